// Cost of reading a notice body into styled runs (the window thread does it each time a notice is
// shown), for 100 kB bodies: script tags, self-closed script tags, an ordinary rich body, character
// references, and deeply nested lists, where the HTML parser's own scope checks grow with the depth.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "ui_model/notice_body.hpp"

using namespace vx;
using Clock = std::chrono::steady_clock;

namespace {

std::string repeated(const std::string& piece, std::size_t size = 100'000) {
  std::string out;
  while (out.size() < size) out += piece;
  return out;
}

struct Timing {
  double wall_ms = 1e300,
         cpu_ms = 1e300;  // the best of a few rounds (the processor time is steadier on a busy machine)
  std::size_t text = 0;   // bytes of text it gave
};

Timing time_render(const std::string& html) {
  Timing t;
  for (int round = 0; round < 5; ++round) {
    const auto t0 = Clock::now();
    const std::clock_t c0 = std::clock();
    const std::vector<BodyRun> runs = render_notice_body(html);
    t.cpu_ms = std::min(t.cpu_ms, 1000.0 * static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC);
    t.wall_ms = std::min(t.wall_ms, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    t.text = body_plain_text(runs).size();
  }
  return t;
}

}  // namespace

int main() {
  struct Body {
    const char* name;
    std::string html;
  };
  const std::vector<Body> bodies = {
      {"<script></script> x 100 kB", repeated("<script></script>")},
      {"<script src=a.js/>x x 100 kB", repeated("<script src=a.js/>x")},
      {"rich paragraphs x 100 kB",
       repeated("<h2>Yangilik</h2><p>Natijalar <b>tezroq</b> saqlanadi, <a href=\"https://vexal.uz\">batafsil</a>.</p>"
                "<ul><li>birinchi</li><li><i>ikkinchi</i></li></ul><hr>")},
      {"references x 100 kB", repeated("&rarr; &eacute; &#1071; &amp; ")},
      {"plain text 100 kB", repeated("Laboratoriya natijalari ")},
      {"unclosed <ul><li> x 100 kB (deep)", repeated("<ul><li>x")},
      {"unclosed <div> x 100 kB (deep)", repeated("<div>")},
      {"unclosed <b>x x 100 kB (deep)", repeated("<b>x")},
      {"unclosed <b><i><u>x x 100 kB (deep)", repeated("<b><i><u>x")},
      {"<a>x<b>x</a> x 100 kB", repeated("<a>x<b>x</a>")},
      {"<p><b>x</p> x 100 kB", repeated("<p><b>x</p>")},
  };
  std::printf("%-38s %10s %10s %10s\n", "body", "wall ms", "cpu ms", "text bytes");
  for (const Body& b : bodies) {
    const Timing t = time_render(b.html);
    std::printf("%-38s %10.2f %10.2f %10zu\n", b.name, t.wall_ms, t.cpu_ms, t.text);
  }
  return 0;
}

// A notice body as text: which tags break lines, what is skipped, how references, links, images and
// self-closed tags show.
#include <gtest/gtest.h>

#include "ui_model/notice_body.hpp"

using namespace vx;

namespace vx {
// GoogleTest finds this by argument-dependent lookup, so it has to sit in the namespace of
// BodyRun. It lets a failed comparison show text, styles and link in the form the tables are
// written in.
void PrintTo(const BodyRun& r, std::ostream* os) {
  *os << "{\"" << r.text << "\", " << r.styles << ", \"" << r.link << "\"}";
}
}  // namespace vx

TEST(NoticeBody, BodyToTextTable) {
  struct Case {
    const char* html;
    const char* text;
  };
  // Neighbouring line breaks are merged: the end of one paragraph and the start of the next give a
  // single newline, and so do two br tags in a row, while an h1 opens with two. An image shows its
  // alt text in brackets, or "Rasm" when it has none.
  const Case cases[] = {
      {"Hello", "Hello"},
      {"<p>One</p><p>Two</p>", "\nOne\nTwo\n"},
      {"<script>alert('x')</script><p>Para</p><a href=\"javascript:alert(1)\">click</a>", "\nPara\nclick"},
      {"<style>p{}</style><iframe><object>in</object>still</iframe>after", "after"},
      {"<ul><li>first</li><li>second</li></ul>", "\n  •  first\n  •  second\n"},
      {"<h1>Title</h1>text", "\n\nTitle\ntext"},
      {"a<br>b<br/><br>c", "a\nb\nc"},
      {"a<hr>b", "a\n────────────────────────────────────────\nb"},
      {"<img src=\"http://x/y.png\" alt=\"Logo\"><img src=x>", "[Logo][Rasm]"},
      {"Tom &amp; Jerry &lt;3 &#1071; &#x263A; &bogus; &nbsp;", "Tom & Jerry <3 Я ☺ &bogus; \u00a0"},
      {"<!-- note -->x<B>y</b>", "xy"},
      {"1 < 2 > 0", "1 < 2 > 0"},
      // Every character reference, named or numeric, with or without its semicolon where HTML allows.
      {"&rarr; &eacute; &notin; &Ouml;&#128512;&#x1F600;&copy 2026", "→ é ∉ Ö😀😀© 2026"},
      {"&#0;&#x110000;&#xD800;", "\ufffd\ufffd\ufffd"},
      // A self-closed element is empty: what follows it shows.
      {"<iframe src=\"https://x.test\"/>a<object data=\"y\"/>b<script src=z />c<style/>d", "abcd"},
      {"<title/>t<textarea/>u<xmp/>v", "tuv"},
      {"<script/>a<script/>b</script>c<script>hidden</script>d", "abcd"},
      {"<p/>x<div/>y", "\nx\ny"},
      // Raw text and comments keep their markup to themselves.
      {"<script>if (a < b) { s = '<p>x</p>'; }</script>after", "after"},
      {"<style>p::after { content: '</p>' }</style>after", "after"},
      {"<!-- <b>bold</b> -->plain", "plain"},
      {"<img alt=\"<script/> &gt; x\"><!-- <script/> -->y<script>'<script/>'</script>z", "[<script/> > x]yz"},
  };
  // The body is first rendered to styled runs and then flattened, so the table covers both steps.
  // The trace names the failing row by its markup.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.html);
    EXPECT_EQ(body_plain_text(render_notice_body(c.html)), c.text);
  }
}

// The address is trimmed, and only http, https and mailto are kept as links. With other schemes
// the link is empty but the text between the tags still shows, as a plain run.
TEST(NoticeBody, OnlyTrimmedWebAndMailLinksBecomeLinks) {
  struct Case {
    const char* href;
    const char* link;
  };
  const Case cases[] = {
      {"  https://vexal.uz/a?b=1 ", "https://vexal.uz/a?b=1"},
      {"http://x.test", "http://x.test"},
      {"mailto:help@vexal.uz", "mailto:help@vexal.uz"},
      {"javascript:alert(1)", ""},
      {"file:///etc/passwd", ""},
      {"tg://resolve", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.href);
    const std::string html = std::string("<a href=\"") + c.href + "\">go</a>";
    const std::vector<BodyRun> runs = render_notice_body(html);
    // Stops here when the run count is wrong, since the next checks index the first run.
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].text, "go");
    EXPECT_EQ(runs[0].link, c.link);
  }
}

// The b and strong tags set the same style, so the first end tag of either ends bold for both: "c"
// is plain although strong is still open, and the later strong end tag changes nothing.
// Neighbouring text with equal style and link joins into one run, hence "ab".
TEST(NoticeBody, StylesLastToTheFirstEndTagOfTheSameStyle) {
  const std::vector<BodyRun> runs = render_notice_body("<b>a<strong>b</b>c</strong><i>d</i><code>e</code>");
  const std::vector<BodyRun> want = {{"ab", body_bold, ""}, {"c", 0, ""}, {"d", body_italic, ""}, {"e", body_code, ""}};
  EXPECT_EQ(runs, want);
}

TEST(NoticeBody, SelfClosedAndMisnestedTagsEndTheirStyle) {
  struct Case {
    const char* html;
    std::vector<BodyRun> runs;
  };
  // A self-closed tag sets no style or link for what follows. An end tag takes away only its own
  // style: in the misnested row "y" loses italic and stays bold. A style never closed lasts to the
  // end of the body, across paragraph breaks, and references inside an address are decoded, so the
  // link holds a bare ampersand.
  const Case cases[] = {
      {"<b/>plain", {{"plain", 0, ""}}},
      {"<u>a<b/>b</u>", {{"ab", body_underline, ""}}},
      {"<a href=\"https://x.test\"/>text", {{"text", 0, ""}}},
      {"<i><b>x</i>y</b>z", {{"x", body_bold | body_italic, ""}, {"y", body_bold, ""}, {"z", 0, ""}}},
      {"<b>unclosed<p>still bold", {{"unclosed\nstill bold", body_bold, ""}}},
      {"<b>Note<script src=\"x.js\"/></b> plain", {{"Note", body_bold, ""}, {" plain", 0, ""}}},
      {"<a href=\"https://x.test/?a=1&amp;b=2\">go</a> on", {{"go", 0, "https://x.test/?a=1&b=2"}, {" on", 0, ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.html);
    EXPECT_EQ(render_notice_body(c.html), c.runs);
  }
}

// Large inputs must give the same result as small ones, with no text lost to a limit on size or
// depth.
TEST(NoticeBody, LongBodiesOfRawTextTagsShowTheirText) {
  // Each pair is 17 characters long, so the loop stops after 5,883 of them. None may add text or a
  // line break of its own.
  std::string scripts;
  while (scripts.size() < 100'000) scripts += "<script></script>";
  EXPECT_EQ(body_plain_text(render_notice_body(scripts + "<p>end</p>")), "\nend\n");
  std::string chain, want;
  // Each script closes itself, so the digit after it is visible text. If one were taken as open,
  // it would hide the digits that follow.
  for (int i = 0; i < 5'000; ++i) {
    chain += "<script src=\"a.js\"/>" + std::to_string(i % 10);
    want += std::to_string(i % 10);
  }
  EXPECT_EQ(body_plain_text(render_notice_body(chain)), want);
  // Nesting deeper than a tree keeps: the text and its styles show all the same.
  std::string deep;
  // This leaves 6,000 elements open. A single b end tag still ends bold for "y", although 2,999
  // other b tags have not been closed.
  for (int i = 0; i < 3'000; ++i) deep += "<span><b>";
  EXPECT_EQ(render_notice_body(deep + "x</b>y"), (std::vector<BodyRun>{{"x", body_bold, ""}, {"y", 0, ""}}));
}

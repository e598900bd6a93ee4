// A notice body as text: which tags break lines, what is skipped, how links and images show.
#include <gtest/gtest.h>

#include "ui_model/notice_body.hpp"

using namespace vx;

TEST(NoticeBody, BodyToTextTable) {
  struct Case {
    const char* html;
    const char* text;
  };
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.html);
    EXPECT_EQ(body_plain_text(render_notice_body(c.html)), c.text);
  }
}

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
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].text, "go");
    EXPECT_EQ(runs[0].link, c.link);
  }
}

TEST(NoticeBody, StylesLastToTheFirstEndTagOfTheSameStyle) {
  const std::vector<BodyRun> runs = render_notice_body("<b>a<strong>b</b>c</strong><i>d</i><code>e</code>");
  const std::vector<BodyRun> want = {
      {"ab", body_bold, ""}, {"c", 0, ""}, {"d", body_italic, ""}, {"e", body_code, ""}};
  EXPECT_EQ(runs, want);
}

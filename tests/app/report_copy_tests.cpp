// The copy of the designed report of the classic list's selection: the HTML payload with the
// plain texts beside it, the plain-text fallback and the boxes.
#include <gtest/gtest.h>

#include "app_fixture.hpp"
#include "common/catalog.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "reports/clipboard.hpp"

using namespace vx;

namespace {

// Copies the selected patients' reports to a fake clipboard that counts what it is given and can
// refuse either form. The application asks for the selection through a callback at the time of the
// copy, so a test fills `selected` first and then calls copy_selected. HTML is tried first and
// plain text only when that is refused. One box then tells the outcome: info if either form got
// through, an error if neither did.
struct ReportCopy : ::testing::Test, test::AppSeams {
  std::shared_ptr<test::FakeClipboardSink> clipboard = std::make_shared<test::FakeClipboardSink>();
  std::unique_ptr<VexalLISApp> app;
  std::vector<std::string> selected;

  void SetUp() override {
    set_log_echo(false);
    dir.create();
    app = std::make_unique<VexalLISApp>(deps());
    app->set_clipboard(clipboard);
    app->selected_keys_op = [this] { return selected; };
    for (const auto& [sample, name] : {std::pair{"A1", "Иванов Иван"}, std::pair{"B2", "Ali & Vali"}}) {
      // Different values, 5.1 for A1 and 7.7 for B2, let a test tell whose result was copied.
      ResultItem it = hl7_result_item(sample, "WBC", sample[0] == 'A' ? "5.1" : "7.7");
      it.patient_name = name;
      app->add_result(ojson(it));
    }
  }
};

TEST_F(ReportCopy, TwoSelectedSessionsGiveOnePayloadWithBothPagesInTheFragment) {
  // The reverse of the order in which the patients were added, so the order checked in the plain
  // text below can only be the selection's.
  selected = {"B2", "A1"};
  app->copy_selected();
  ASSERT_EQ(clipboard->html_puts, 1);
  // The plain text travels with the HTML in the same put, not as a second write that could replace
  // it.
  EXPECT_EQ(clipboard->text_puts, 0);
  const auto content = read_html_clipboard(clipboard->payload);
  ASSERT_TRUE(content);
  std::size_t pages = 0;
  // The tag is searched without its closing bracket so that attributes do not matter, and each
  // search starts one past the last match.
  for (auto p = content->fragment.find("<article"); p != std::string::npos;
       p = content->fragment.find("<article", p + 1))
    ++pages;
  EXPECT_EQ(pages, 2u);
  EXPECT_NE(content->fragment.find("Иванов Иван"), std::string::npos);
  // Escaped in the HTML, while the plain text below keeps the bare ampersand.
  EXPECT_NE(content->fragment.find("Ali &amp; Vali"), std::string::npos);
  EXPECT_EQ(content->html.find("class='toolbar'"), std::string::npos);
  // The offset is the header's own length in bytes: five lines of 13, 22, 20, 26 and 24 make 105.
  // The first two are the 35 characters compared here.
  EXPECT_EQ(clipboard->payload.substr(0, 35), "Version:0.9\r\nStartHTML:0000000105\r\n");
  // Beside it, each selected patient's text on a line of its own, in the selection's order.
  const std::string& plain = clipboard->plain_beside;
  // An assertion, because without a line break the substr calls below would get npos, and the
  // second would throw.
  ASSERT_NE(plain.find('\n'), std::string::npos);
  EXPECT_NE(plain.substr(0, plain.find('\n')).find("Ali & Vali"), std::string::npos);
  EXPECT_NE(plain.substr(plain.find('\n')).find("Иванов Иван"), std::string::npos);
  EXPECT_EQ(plain.find('<'), std::string::npos);
  ASSERT_EQ(messages.boxes.size(), 1u);
  EXPECT_EQ(messages.last().kind, MessageSink::Kind::info);
  EXPECT_EQ(messages.last().title, "Dizayn bilan nusxalash");
  EXPECT_EQ(messages.last().text, "Saqlandi");
}

TEST_F(ReportCopy, WithoutASelectionNothingHappens) {
  app->copy_selected();
  EXPECT_EQ(clipboard->html_puts + clipboard->text_puts, 0);
  EXPECT_TRUE(messages.empty());
}

TEST_F(ReportCopy, ARefusedHtmlCopyFallsBackToTheFirstPatientsPlainText) {
  app->set_language("ru");
  selected = {"B2", "A1"};
  clipboard->refuse_html = true;
  app->copy_selected();
  ASSERT_EQ(clipboard->text_puts, 1);
  const std::string& text = clipboard->text;
  // B2 stands first in the selection, so its name and its 7.7 are copied and nothing of A1.
  EXPECT_NE(text.find("Ali & Vali"), std::string::npos) << text;
  EXPECT_NE(text.find("7.7"), std::string::npos);
  EXPECT_EQ(text.find("Иванов"), std::string::npos);
  EXPECT_EQ(text.find('<'), std::string::npos);
  // The fallback is a single line: no breaks, no double spaces and nothing to trim at the ends.
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text.find("  "), std::string::npos);
  EXPECT_EQ(text, trim(text));
  ASSERT_EQ(messages.boxes.size(), 1u);
  // A copy that went through as plain text still counts as a success.
  EXPECT_EQ(messages.last().kind, MessageSink::Kind::info);
  EXPECT_EQ(messages.last().title, "Копировать с дизайном");
  EXPECT_EQ(messages.last().text, "Сохранено");
}

TEST_F(ReportCopy, WhenBothPathsFailTheBoxNamesTheHtmlFailure) {
  selected = {"A1"};
  clipboard->refuse_html = clipboard->refuse_text = true;
  app->set_language("en");
  app->copy_selected();
  ASSERT_EQ(messages.boxes.size(), 1u);
  EXPECT_EQ(messages.last().kind, MessageSink::Kind::error);
  EXPECT_EQ(messages.last().title, "Copy designed result");
  EXPECT_EQ(messages.last().text, "Clipboard HTML");
  // No clipboard at all: the same error box.
  app->set_clipboard(nullptr);
  app->copy_selected();
  // The sink keeps earlier boxes, so the second copy brings the count to 2.
  ASSERT_EQ(messages.boxes.size(), 2u);
  EXPECT_EQ(messages.last().kind, MessageSink::Kind::error);
  EXPECT_EQ(messages.last().text, "Clipboard band");
}

TEST_F(ReportCopy, AKeyWithoutASessionFallsBackToAnEmptyRecordsText) {
  selected = {"gone"};
  clipboard->refuse_html = true;
  app->copy_selected();
  // An unknown key does not stop the copy: text is still put once, with no other patient's name in
  // it.
  ASSERT_EQ(clipboard->text_puts, 1);
  EXPECT_EQ(clipboard->text.find("Иванов"), std::string::npos);
  EXPECT_EQ(messages.last().kind, MessageSink::Kind::info);
}

}  // namespace

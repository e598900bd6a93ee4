#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "common/json_io.hpp"
#include "common/raw_items.hpp"
#include "reports/print_output.hpp"
#include "reports/result_state.hpp"
#include "patients/profiles.hpp"
#include "app_fixture.hpp"
#include "app_test_access.hpp"
#include "common/json_text.hpp"
#include "common/text.hpp"
#include "link/listener.hpp"
#include "patients/profile_edit.hpp"
#include "patients/session_fragment.hpp"

using namespace vx;
namespace fs = std::filesystem;

namespace {

struct AppFixture : ::testing::Test, test::AppSeams {
  AppFixture() : AppSeams("vexal_lis_data") {}
  std::unique_ptr<VexalLISApp> app;

  void SetUp() override {
    dir.create();
    app = std::make_unique<VexalLISApp>(deps());
  }
  // The application again, its listener binding a port of the system's choice whatever the
  // settings say (the listener's port() tells which): tests running side by side never collide.
  void use_any_port() {
    app.reset();
    ListenerOptions any;
    any.bind_any_port_for_tests = true;
    AppDeps d = deps();
    d.listener_options = any;
    app = std::make_unique<VexalLISApp>(d);
  }

  static ojson item(const std::string& sample, const std::string& code, const std::string& value,
                    const std::string& attachment = "") {
    ResultItem it = hl7_result_item(sample, code, value);
    it.source_addr = "10.0.0.5:700";
    it.attachment_path = attachment;
    return ojson(it);
  }

  fs::path write_file(const std::string& name, const std::string& bytes) {
    fs::path p = dir.attachments_dir() / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
};

// A packet known only by its time (and bytes).
PacketEvent packet_at(std::string time, std::string bytes = "") {
  PacketEvent p;
  p.time = std::move(time);
  p.bytes = std::move(bytes);
  return p;
}

}  // namespace

TEST_F(AppFixture, ConstructorSeedsVariablesAndArmsPump) {
  EXPECT_EQ(app->title(), "RE ROZ Uzivaderaz v6.10.0");
  EXPECT_EQ(link_texts(app->link_status()).status, "To'xtagan");
  EXPECT_EQ(AppTestAccess::vars(*app).port, "5000");
  EXPECT_EQ(AppTestAccess::vars(*app).analyzer_port, "");  // 0 shows as empty text
  EXPECT_EQ(AppTestAccess::vars(*app).analyzer_model, "AUTO_MINDRAY");
  EXPECT_TRUE(fs::exists(dir.config_file()));
  EXPECT_EQ(sched.next_due_in(), 160);          // idle pump, no listener
  EXPECT_TRUE(app->log_view().text().empty());  // nothing purged, nothing logged
}

TEST_F(AppFixture, PumpTakesAtMost350EventsAnd120LogLinesAPass) {
  for (int i = 0; i < 500; ++i) app->ui_queue().put(LogEvent::of("line " + std::to_string(i)));
  sched.advance(160);
  EXPECT_EQ(app->ui_queue().size(), 150u);
  EXPECT_EQ(app->log_view().line_count(), 121u);  // 120 lines and the empty one after the last break
  EXPECT_EQ(sched.next_due_in(), 20);
  sched.advance(20);
  EXPECT_TRUE(app->ui_queue().empty());
  EXPECT_EQ(app->log_view().line_count(), 241u);
  // Of the second pass, lines 350..469 were inserted, 470..499 dropped.
  EXPECT_NE(app->log_view().text().find("line 469\n"), std::string::npos);
  EXPECT_EQ(app->log_view().text().find("line 470"), std::string::npos);
  EXPECT_EQ(sched.next_due_in(), 160);
}

TEST_F(AppFixture, PumpShowsLatestPacketAndCountsThem) {
  for (std::size_t i = 1; i <= 3; ++i)
    app->ui_queue().put(PacketEvent{"10.0.0.5:700", "t" + std::to_string(i), i, "ASTM", "\x05x"});
  sched.advance(160);
  EXPECT_EQ(app->link_activity().packets, 3);
  EXPECT_GT(app->link_activity().last_packet, 0);
  EXPECT_EQ(app->packet_text(),
            "TIME: t3\nFROM: 10.0.0.5:700\nSIZE: 3 bytes\nPROTOCOL: ASTM\n\nCONTROL/TEXT:\n<ENQ>x\n\nCLEAN "
            "TEXT:\nx\n\nHEX:\n05 78");
  AppTestAccess::vars(*app).show_hex = false;
  AppTestAccess::vars(*app).show_control = false;
  app->set_packet(packet_at("t"));
  EXPECT_EQ(app->packet_text(), "TIME: t\nFROM: \nSIZE: 0 bytes\nPROTOCOL: \n\nCLEAN TEXT:\n\n");
}

TEST_F(AppFixture, ClientEventsFillAnalyzerAddressOnlyFromOutsidePeers) {
  app->ui_queue().put(ClientEvent{"127.0.0.1:5555"});
  sched.advance(160);
  EXPECT_EQ(link_texts(app->link_status()).client, "127.0.0.1:5555");
  EXPECT_EQ(link_texts(app->link_status()).last_client_ip, "-");
  EXPECT_EQ(AppTestAccess::vars(*app).analyzer_ip, "");
  app->ui_queue().put(ClientEvent{"10.0.0.5:700"});
  app->ui_queue().put(ClientEvent{"10.0.0.6:701"});
  app->ui_queue().put(ClientEvent{"no-colon"});
  sched.advance(160);
  EXPECT_EQ(AppTestAccess::vars(*app).analyzer_ip, "10.0.0.5");
  EXPECT_EQ(link_texts(app->link_status()).last_client_ip, "10.0.0.6");
  EXPECT_EQ(link_texts(app->link_status()).last_client_port, "701");
  EXPECT_EQ(link_texts(app->link_status()).client, "no-colon");
}

TEST_F(AppFixture, FailingIntakeIsLoggedAndLaterEventsWaitForTheNextPass) {
  int calls = 0;
  app->add_result_op = [&](const ojson&) {
    if (++calls == 1) throw std::runtime_error("boom");
  };
  app->ui_queue().put(LogEvent::of("before"));
  app->ui_queue().put(packet_at("p1"));
  app->ui_queue().put(result_event(item("S1", "WBC", "5")));
  app->ui_queue().put(LogEvent::of("after"));
  app->ui_queue().put(result_event(item("S1", "RBC", "4")));
  sched.advance(160);
  const std::string& t = app->log_view().text();
  EXPECT_NE(t.find("UI queue xato: boom\n"), std::string::npos);
  EXPECT_NE(t.find("before\n"), std::string::npos);
  EXPECT_EQ(t.find("after"), std::string::npos);
  EXPECT_NE(app->packet_text().find("TIME: p1"), std::string::npos);
  EXPECT_EQ(app->ui_queue().size(), 2u);
  EXPECT_EQ(sched.next_due_in(), 20);
  sched.advance(20);
  EXPECT_EQ(calls, 2);
  EXPECT_NE(app->log_view().text().find("after\n"), std::string::npos);
  EXPECT_NE(app->log_view().text().find("Natija: HL7 | sample=S1 | patient= | RBC=4 10^9/L"), std::string::npos);
}

namespace {
UiEvent chunk_of(std::vector<ojson> items) { return results_event(std::move(items)); }
}  // namespace

// A chunk's results as one event leave what the same results as one event each leave: sessions,
// columns, log lines in their order, counters and stamps.
TEST_F(AppFixture, AChunksResultsEventLeavesWhatItsItemsOneByOneLeave) {
  struct Chunk {
    std::vector<ojson> items;
    const char* log;
  };
  const std::vector<Chunk> chunks = {
      {{item("A", "WBC", "5"), item("A", "RBC", "4.1"), item("A", "HGB", "130")}, "m1"},
      {{item("B", "WBC", "7"), item("A", "PLT", "250")}, "m2"},
      {{item("C", "WBC", "3"), item("B", "HGB", "120"), item("C", "RBC", "5")}, "m3"},
  };
  test::AppSeams single_seams("single");
  single_seams.dir.create();
  VexalLISApp single(single_seams.deps());
  std::vector<UiEvent> chunked, singles;
  for (const Chunk& c : chunks) {
    for (std::vector<UiEvent>* to : {&chunked, &singles}) to->push_back(packet_at(c.log, c.log));
    chunked.push_back(chunk_of(c.items));
    for (const ojson& it : c.items) singles.push_back(result_event(it));
    for (std::vector<UiEvent>* to : {&chunked, &singles}) to->push_back(LogEvent::of(c.log));
  }
  app->ui_queue().put_all(chunked);
  single.ui_queue().put_all(singles);
  for (test::AppSeams* s : {static_cast<test::AppSeams*>(this), &single_seams}) s->sched.advance(3000);

  ASSERT_EQ(app->current_sessions().size(), 3u);
  EXPECT_EQ((*app->current_sessions().peek("A"))["rows"].size(), 4u);
  auto b = single.current_sessions().begin();
  for (const auto& e : app->current_sessions()) {
    EXPECT_EQ(e.key, b->key);
    EXPECT_EQ(e.session.dump(), b->session.dump()) << e.key;
    ++b;
  }
  EXPECT_EQ(app->param_columns(), single.param_columns());
  EXPECT_EQ(app->log_view().text(), single.log_view().text());
  std::string lines;
  for (const Chunk& c : chunks)
    for (const ojson& it : c.items) lines += result_log_line(it) + "\n";
  EXPECT_TRUE(app->log_view().text().starts_with(lines + "m1\nm2\nm3\n")) << app->log_view().text();
  EXPECT_EQ(app->link_status().result_count, 8);
  EXPECT_EQ(app->link_activity().packets, single.link_activity().packets);
  EXPECT_EQ(app->link_activity().last_result, single.link_activity().last_result);
  EXPECT_GT(app->link_activity().last_result, 0);
  EXPECT_EQ(app->packet_text(), single.packet_text());
  EXPECT_EQ(beeper.beeps, single_seams.beeper.beeps);
  EXPECT_EQ(app->selected_patient_key(), single.selected_patient_key());
}

// An intake failing inside a chunk costs that result only: the chunk's later results wait in
// front of the later events and go in with the next pass.
TEST_F(AppFixture, AFailedIntakeInsideAChunkPutsTheChunksRestBack) {
  const std::vector<ojson> items = {item("S1", "WBC", "5"), item("S1", "RBC", "4"), item("S1", "HGB", "130")};
  auto line = [&](std::size_t k) { return result_log_line(items[k]) + "\n"; };
  struct Case {
    int failing;        // the call that fails
    std::size_t left;   // events left after the first pass
    std::string shown;  // the log once both passes ran
  };
  const Case cases[] = {
      {1, 2, "UI queue xato: boom\n" + line(1) + line(2) + "after\n"},
      {2, 2, line(0) + "UI queue xato: boom\n" + line(2) + "after\n"},
      {3, 1, line(0) + line(1) + "UI queue xato: boom\nafter\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    SetUp();
    std::vector<std::string> seen;
    app->add_result_op = [&](const ojson& it) {
      seen.push_back(it["test_code"].get<std::string>());
      if (static_cast<int>(seen.size()) == c.failing) throw std::runtime_error("boom");
    };
    std::vector<UiEvent> events;
    events.push_back(chunk_of(items));
    events.push_back(LogEvent::of("after"));
    app->ui_queue().put_all(events);
    sched.advance(160);
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(c.failing));
    EXPECT_EQ(app->ui_queue().size(), c.left);
    EXPECT_EQ(app->log_view().text().find("after"), std::string::npos);
    EXPECT_EQ(sched.next_due_in(), 20);
    sched.advance(20);
    EXPECT_EQ(seen, (std::vector<std::string>{"WBC", "RBC", "HGB"}));  // the failed one is not tried again
    EXPECT_EQ(app->log_view().text(), c.shown);
    EXPECT_TRUE(app->ui_queue().empty());
  }
}

// A pass stops taking events once it holds kUiPassResults results, never inside a chunk; the rest
// go with the next pass, 20 ms later, in their order.
TEST_F(AppFixture, APassTakesChunksUntilItHoldsItsResultBound) {
  const std::size_t per_chunk = kUiPassResults / 4 + 1;  // the fourth chunk reaches the bound
  std::vector<std::string> seen;
  app->add_result_op = [&](const ojson& it) { seen.push_back(it["value"].get<std::string>()); };
  std::vector<UiEvent> events;
  std::size_t n = 0;
  for (int c = 0; c < 6; ++c) {
    std::vector<ojson> items;
    for (std::size_t k = 0; k < per_chunk; ++k)
      items.push_back(item("S" + std::to_string(c), "WBC", std::to_string(n++)));
    events.push_back(chunk_of(std::move(items)));
    events.push_back(LogEvent::of("chunk " + std::to_string(c)));
  }
  app->ui_queue().put_all(events);
  sched.advance(160);
  EXPECT_EQ(seen.size(), 4 * per_chunk);
  EXPECT_EQ(app->ui_queue().size(), 5u);  // the fourth chunk's log, then two chunks and their logs
  EXPECT_EQ(app->log_view().text().find("chunk 3"), std::string::npos);
  EXPECT_NE(app->log_view().text().find("chunk 2\n"), std::string::npos);
  EXPECT_EQ(sched.next_due_in(), 20);
  sched.advance(20);
  ASSERT_EQ(seen.size(), n);
  for (std::size_t k = 0; k < n; ++k) ASSERT_EQ(seen[k], std::to_string(k));
  EXPECT_TRUE(app->ui_queue().empty());
  EXPECT_NE(app->log_view().text().find("chunk 5\n"), std::string::npos);
}

// Chunks whose log lines would not all fit in a pass's kUiPassLogLines wait for the next pass:
// every line is shown, in order, none cut.
TEST_F(AppFixture, APassOfChunksEndsBeforeLogLinesThatWouldNotFit) {
  app->add_result_op = [](const ojson&) {};
  const std::size_t per_log = kUiPassLogLines / 3 + 1;  // the third chunk's lines do not fit
  std::vector<UiEvent> events;
  std::vector<std::string> want;
  for (int c = 0; c < 4; ++c) {
    events.push_back(chunk_of({item("S" + std::to_string(c), "WBC", "1")}));
    std::vector<std::string> lines;
    for (std::size_t k = 0; k < per_log; ++k) {
      want.push_back("chunk " + std::to_string(c) + " line " + std::to_string(k));
      lines.push_back(want.back());
    }
    events.push_back(LogEvent{std::move(lines)});
  }
  app->ui_queue().put_all(events);
  sched.advance(160);
  EXPECT_EQ(app->ui_queue().size(), 3u);  // the third chunk's log, the fourth chunk and its log
  sched.advance(20);
  EXPECT_TRUE(app->ui_queue().empty());
  std::size_t at = 0;
  const std::string& text = app->log_view().text();
  for (const std::string& line : want) {
    at = text.find(line + "\n", at);
    ASSERT_NE(at, std::string::npos) << line;
  }
}

TEST_F(AppFixture, LogViewKeepsItsLast2500Lines) {
  for (int i = 0; i < 2600; ++i) app->add_log("l" + std::to_string(i));
  EXPECT_EQ(app->log_view().line_count(), 2501u);
  EXPECT_EQ(app->log_view().text().substr(0, 6), "l100\nl");
  std::vector<std::string> batch(120, "b");
  AppTestAccess::log(*app).insert_lines(batch);
  EXPECT_EQ(app->log_view().line_count(), 2501u);
  EXPECT_EQ(app->log_view().text().substr(0, 6), "l220\nl");
}

TEST_F(AppFixture, OneResultTimerTable) {
  app->ui_queue().put(result_event(item("S1", "WBC", "12")));
  sched.advance(160);  // the pass runs at 160: measure from there
  ASSERT_TRUE(app->current_sessions().contains("S1"));
  const long long base_refresh = app->dashboard_refreshes();
  auto at = [&](std::int64_t ms) { sched.advance(ms); };
  at(69);
  EXPECT_EQ(app->dashboard_refreshes(), base_refresh);
  at(1);  // 70
  EXPECT_EQ(app->dashboard_refreshes(), base_refresh + 1);
  at(49);
  EXPECT_EQ(app->list_rebuilds(), 0);
  at(1);  // 120
  EXPECT_EQ(app->list_rebuilds(), 1);
  at(230);  // 350
  EXPECT_EQ(app->list_rebuilds(), 2);
  EXPECT_EQ(app->dashboard_refreshes(), base_refresh + 2);  // 220
  at(100);                                                  // 450
  EXPECT_EQ(app->dashboard_refreshes(), base_refresh + 3);
  at(199);  // 649
  EXPECT_EQ(beeper.beeps, 0);
  at(1);  // 650
  EXPECT_EQ(beeper.beeps, 1);
  EXPECT_EQ(link_texts(app->link_status()).status, "\u2713 Apparat natijasi qabul qilindi");
  EXPECT_EQ(app->result_panel_title(), "\u2713 Yangi natija darhol qabul qilindi");
  EXPECT_EQ(app->selected_patient_key(), "");
  at(249);  // 899
  EXPECT_EQ(app->selected_patient_key(), "");
  at(1);  // 900
  EXPECT_EQ(app->selected_patient_key(), "S1");
}

TEST_F(AppFixture, BurstGivesOneBeepPerSessionAndTwoRebuilds) {
  for (int i = 0; i < 10; ++i) {
    app->add_result(item("S1", "P" + std::to_string(i), "1"));
    sched.advance(10);
  }
  // t = 100: the tenth item came at 90.
  sched.advance(2000);
  EXPECT_EQ(beeper.beeps, 1);
  EXPECT_EQ(app->list_rebuilds(), 2);
  app->add_result(item("A", "WBC", "1"));
  sched.advance(100);
  app->add_result(item("B", "WBC", "1"));
  sched.advance(2000);
  EXPECT_EQ(beeper.beeps, 3);
}

TEST_F(AppFixture, GroupingBuildsSessionsRowsAndParams) {
  app->add_result(item(" 123 ", "WBC", " 12.5 "));
  app->add_result(item("123", "HGB", "130"));
  ojson noname = item("123", "", "x");
  noname["test_name"] = "";
  app->add_result(noname);
  ASSERT_EQ(app->current_sessions().size(), 1u);
  const ojson& s = *app->current_sessions().peek("123");
  EXPECT_EQ(s["rows"].size(), 2u);
  EXPECT_EQ(raw_item_count(s), 3u);
  EXPECT_EQ(app->link_status().result_count, 3);
  EXPECT_EQ(link_texts(app->link_status()).count, "3");
  EXPECT_EQ(link_texts(app->link_status()).protocol, "HL7");
  const ojson& row = s["rows"][0];
  EXPECT_EQ(row["value"], "12.5");
  EXPECT_EQ(row["result"], "12.5");
  EXPECT_EQ(row["norma"], "4-10");
  EXPECT_EQ(row["arrow"], "\u2191");
  // After the whole chain the workspace's form stands; grouping alone writes value and arrow.
  EXPECT_EQ(s["params"]["WBC"], "12.5 10^9/L (4-10)");
  SessionMap alone;
  long long n = 0;
  std::string pv;
  std::vector<std::string> cols;
  group_result_item(alone, item("1", "WBC", "12.5"), IntakeCounters{n, pv, cols}, true);
  EXPECT_EQ((*alone.peek("1"))["params"]["WBC"], "12.5 \u2191");
  EXPECT_EQ(s["test_id"], "123");
  EXPECT_EQ(s["examination_time"], "2026-01-01 10:00:00");
  EXPECT_EQ(s["tekshiruv_vaqti"], "2026-01-01 10:00:00");
  EXPECT_EQ(app->param_columns(), (std::vector<std::string>{"WBC", "HGB"}));
}

TEST_F(AppFixture, SessionKeysAndLookup) {
  struct Case {
    std::string sample, patient, ctrl, want_prefix;
  } cases[] = {
      {"S9", "P7", "", "S9"},
      {"", "P7", "", "P7"},
      {"  ", "P7", "", "P7"},
      {"", "", "77", "10.0.0.5:700-77"},
  };
  for (const auto& c : cases) {
    ojson it = item(c.sample, "WBC", "1");
    it["patient_id"] = c.patient;
    it["message_control_id"] = c.ctrl;
    EXPECT_EQ(session_key_for_item(it), c.want_prefix);
  }
  // Without ids and control id the item's own time stamp names the session: the same at every
  // start. Only an item without a time stamp gets the time of grouping, a key of its own.
  ojson none = item("", "WBC", "1");
  EXPECT_EQ(session_key_for_item(none), "10.0.0.5:700-20260101_100000");
  EXPECT_EQ(session_key_for_item(none), session_key_for_item(none));
  none["timestamp"] = "2026-01-01 10:00:01";
  EXPECT_EQ(session_key_for_item(none), "10.0.0.5:700-20260101_100001");
  none.erase("timestamp");
  std::string k1 = session_key_for_item(none), k2 = session_key_for_item(none);
  EXPECT_NE(k1, k2);
  EXPECT_EQ(k1.rfind("10.0.0.5:700-", 0), 0u);
  // A sample id of blanks gives an empty item key but the patient id as session key.
  ojson blank = item("  ", "WBC", "1");
  blank["patient_id"] = "P7";
  EXPECT_EQ(session_key_from_item(blank), "");

  ojson p7 = item("", "WBC", "1");
  p7["patient_id"] = "P7";
  app->add_result(p7);
  ojson s9 = item("S9", "WBC", "1");
  s9["patient_id"] = "P7";
  app->add_result(s9);
  EXPECT_TRUE(app->current_sessions().contains("P7"));
  EXPECT_TRUE(app->current_sessions().contains("S9"));
  EXPECT_EQ(text_field(*find_session_for_item(AppTestAccess::sessions(*app), s9), "key"), "S9");
}

TEST_F(AppFixture, AttachmentsDeduplicatedByContentAndImagesKept) {
  fs::path pdf1 = write_file("a.pdf", "%PDF-1.4 same");
  fs::path pdf2 = write_file("b.pdf", "%PDF-1.4 same");
  app->add_result(item("D", "PDF1", "x", pdf1.string()));
  app->add_result(item("D", "PDF2", "x", pdf2.string()));
  EXPECT_EQ((*app->current_sessions().peek("D"))["attachments"].size(), 1u);

  // With the switch off both PDFs stay.
  std::ofstream(dir.ui_prefs_file()) << R"({"dedupe_graphs_by_hash": false})";
  app->add_result(item("E", "PDF1", "x", pdf1.string()));
  app->add_result(item("E", "PDF2", "x", pdf2.string()));
  EXPECT_EQ((*app->current_sessions().peek("E"))["attachments"].size(), 2u);

  // Identical PNG images leave one path either way; a PDF leaves the list once an image is there.
  fs::path png1 = write_file("a.png", "\x89PNG\r\n\x1a\n same");
  fs::path png2 = write_file("b.png", "\x89PNG\r\n\x1a\n same");
  app->add_result(item("F", "PDF", "x", pdf1.string()));
  app->add_result(item("F", "IMG1", "x", png1.string()));
  app->add_result(item("F", "IMG2", "x", png2.string()));
  EXPECT_EQ((*app->current_sessions().peek("F"))["attachments"], ojson::array({png1.string()}));
  EXPECT_EQ((*app->current_sessions().peek("E"))["attachments"].size(), 2u);  // only PDFs: kept
}

TEST_F(AppFixture, SkippedSessionsEndAsAFullPassWouldLeaveThem) {
  fs::path pdf = write_file("g.pdf", "%PDF-1.4 g");
  fs::path png = dir.attachments_dir() / "g.png";  // named by an item before the file is there
  app->add_result(item("G", "DOC", "x", pdf.string()));
  app->add_result(item("G", "IMG", "x", png.string()));
  app->add_result(item("H", "WBC", "1"));
  ASSERT_EQ((*app->current_sessions().peek("G"))["attachments"].size(), 2u);
  // G is not touched by H's next item, yet its image appearing must show at that pass.
  std::ofstream(png, std::ios::binary) << "\x89PNG\r\n\x1a\n g";
  app->add_result(item("H", "RBC", "1"));
  EXPECT_EQ((*app->current_sessions().peek("G"))["attachments"], ojson::array({png.string()}));
  SessionMap copy;
  for (const auto& e : app->current_sessions()) copy.emplace(e.key, e.session);
  dedupe_attachments_by_hash(copy, true);
  stamp_examination_and_images(copy);
  for (const auto& e : app->current_sessions()) EXPECT_EQ(e.session, *copy.peek(e.key)) << e.key;
}

// ---------------------------------------------------------------- listener start and stop

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
// A loopback socket bound to an OS-chosen port; listening keeps the port taken.
struct HeldPort {
  int fd = -1;
  int port = 0;
  explicit HeldPort(bool listen_on_it) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    if (listen_on_it) ::listen(fd, 1);
  }
  void release() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ~HeldPort() { release(); }
};

}  // namespace

TEST_F(AppFixture, StartServerSavesSettingsStartsAndRefusesASecondStart) {
  use_any_port();  // the listener binds a port of the system's choice; 5077 is what the settings say
  AppTestAccess::vars(*app).bind_ip = "127.0.0.1";
  AppTestAccess::vars(*app).port = "5077";
  app->start_server();
  ASSERT_TRUE(app->server_running()) << (messages.empty() ? "" : messages.last().text);
  EXPECT_TRUE(messages.empty());
  EXPECT_EQ(app->config().port, 5077);
  EXPECT_NE(read_text(dir.config_file()).find("\"port\": 5077"), std::string::npos);
  EXPECT_NE(app->log_view().text().find("Vexal sozlamasi: LIS IP=192.168.1.10, Port=5077"), std::string::npos);
  EXPECT_NE(app->log_view().text().find("DIQQAT: Vexal LIS Server IP aynan 192.168.1.10"), std::string::npos);
  EXPECT_EQ(sched.next_due_in(), 160);  // the pump re-arms at 80 ms from its next pass on
  sched.advance(160);
  EXPECT_EQ(link_texts(app->link_status()).status, "Ishlayapti");
  EXPECT_EQ(sched.next_due_in(), 80);

  VexalLISServer* first = AppTestAccess::server(*app);
  app->start_server();
  EXPECT_EQ(AppTestAccess::server(*app), first);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.last().title, "Ma'lumot");
  EXPECT_EQ(messages.last().text, "Server allaqachon ishlayapti.");

  app->stop_server();
  EXPECT_FALSE(app->server_running());
  EXPECT_EQ(link_texts(app->link_status()).status, "To'xtagan");
}

// A hung or locked keyring: the store is asked once, off the window thread; the listener starts
// meanwhile, and the token is the application's once the store answers.
TEST_F(AppFixture, TheListenerStartsWhileTheCredentialStoreDoesNotAnswer) {
  app.reset();
  test::BlockingSecretStore store(std::map<std::string, std::string>{{TOKEN_SECRET_KEY, "tok-from-store"}});
  ThreadBackground threads;
  ListenerOptions any;
  any.bind_any_port_for_tests = true;
  app = std::make_unique<VexalLISApp>(AppDeps{dir, sched, clock, net, store, messages, beeper, any, &threads});
  ASSERT_TRUE(store.wait_calls(1));  // the read is under way and held
  EXPECT_EQ(app->config().django_api_token, "");
  AppTestAccess::vars(*app).bind_ip = "127.0.0.1";
  app->start_server();
  ASSERT_TRUE(app->server_running()) << (messages.empty() ? "" : messages.last().text);
  EXPECT_EQ(store.writes() + store.removes(), 0);  // an empty token removes nothing it has not seen

  store.release();
  EXPECT_TRUE(wait_for([&] {
    sched.run_due();
    return app->config().django_api_token == "tok-from-store";
  }));
  EXPECT_EQ(AppTestAccess::vars(*app).django_token, "tok-from-store");
  EXPECT_EQ(store.reads(), 1);
  EXPECT_EQ(store.writes() + store.removes(), 0);
  EXPECT_EQ(read_text(dir.config_file()).find("tok-from-store"), std::string::npos);
  app.reset();  // before the store goes
}

// A token still in an older file is the session's at once; it moves into the store, and the file
// loses it, when the store answers.
TEST_F(AppFixture, AFileTokenMovesIntoTheStoreWithoutHoldingUpTheStart) {
  app.reset();
  ojson file = config_to_json(AppConfig{});
  file["django_api_token"] = "tok-in-file";
  write_json_in_place(dir.config_file(), file);
  test::BlockingSecretStore store;
  ThreadBackground threads;
  app = std::make_unique<VexalLISApp>(AppDeps{dir, sched, clock, net, store, messages, beeper, {}, &threads});
  ASSERT_TRUE(store.wait_calls(1));
  EXPECT_EQ(app->config().django_api_token, "tok-in-file");
  EXPECT_NE(read_text(dir.config_file()).find("tok-in-file"), std::string::npos);

  store.release();
  EXPECT_TRUE(wait_for([&] {
    sched.run_due();
    return read_text(dir.config_file()).find("tok-in-file") == std::string::npos;
  }));
  EXPECT_EQ(store.entry(TOKEN_SECRET_KEY).value_or(""), "tok-in-file");
  EXPECT_EQ(app->config().django_api_token, "tok-in-file");
  EXPECT_EQ(store.writes(), 1);
  EXPECT_EQ(store.reads(), 0);
  app.reset();
}

// The store's answer arriving after the application has gone is dropped.
TEST_F(AppFixture, AStoreAnswerAfterTheApplicationIsGoneIsDropped) {
  app.reset();
  test::BlockingSecretStore store(std::map<std::string, std::string>{{TOKEN_SECRET_KEY, "late"}});
  ThreadBackground threads;
  app = std::make_unique<VexalLISApp>(AppDeps{dir, sched, clock, net, store, messages, beeper, {}, &threads});
  ASSERT_TRUE(store.wait_calls(1));
  app.reset();
  store.release();
  EXPECT_TRUE(wait_for([&] { return sched.pending() == 0 && store.reads() == 1; }));
  sched.run_due();  // nothing left to touch the gone application
}

TEST_F(AppFixture, StartServerOnATakenPortShowsTheError) {
  HeldPort taken(true);
  AppDeps configured = deps();
  configured.listener_options.bind_any_port_for_tests = false;  // the port of the settings, taken
  app = std::make_unique<VexalLISApp>(configured);
  AppTestAccess::vars(*app).bind_ip = "127.0.0.1";
  AppTestAccess::vars(*app).port = std::to_string(taken.port);
  app->start_server();
  EXPECT_FALSE(app->server_running());
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.last().title, "Server xato");
  EXPECT_EQ(messages.last().text.rfind("Server port ochilmadi: ", 0), 0u);
  EXPECT_NE(app->log_view().text().find("Server port ochilmadi: "), std::string::npos);
}

TEST_F(AppFixture, InvalidPortShowsItsBoxAndStartsNothing) {
  AppTestAccess::vars(*app).port = "0";
  app->start_server();
  EXPECT_FALSE(AppTestAccess::server(*app));
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.last().title, "Port xato");
}

// Restart listener checks the fields before it stops anything: refused input leaves the running
// listener serving as it was.
TEST_F(AppFixture, RestartWithARefusedFieldLeavesTheListenerRunning) {
  use_any_port();
  AppTestAccess::vars(*app).bind_ip = "127.0.0.1";
  app->start_server();
  ASSERT_TRUE(app->server_running());
  VexalLISServer* running = AppTestAccess::server(*app);
  const std::string file_before = read_text(dir.config_file());
  struct Case {
    std::string SettingsInput::*field;
    const char* value;
    const char* title;
  };
  const Case cases[] = {{&SettingsInput::port, "70000", "Port xato"},
                        {&SettingsInput::port, "0", "Port xato"},
                        {&SettingsInput::analyzer_port, "65536", "Analyzer port xato"},
                        {&SettingsInput::max_raw_days, "-1", "Raw kun xato"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const SettingsInput good = AppTestAccess::vars(*app);
    AppTestAccess::vars(*app).*c.field = c.value;
    const std::size_t boxes = messages.boxes.size();
    app->restart_server();
    ASSERT_EQ(messages.boxes.size(), boxes + 1);
    EXPECT_EQ(messages.last().title, c.title);
    EXPECT_TRUE(app->server_running());
    EXPECT_EQ(AppTestAccess::server(*app), running);
    EXPECT_EQ(read_text(dir.config_file()), file_before);
    AppTestAccess::vars(*app) = good;
  }
  // Valid fields: a new listener.
  app->restart_server();
  EXPECT_TRUE(app->server_running());
  EXPECT_NE(AppTestAccess::server(*app), running);
}

// With no credential store answering, an older file's token stays in the file until a store has
// taken it: starts and saves keep it there, and the next start still has it.
TEST_F(AppFixture, AFileTokenSurvivesRestartsWhileNoStoreAnswers) {
  app.reset();
  ojson file = config_to_json(AppConfig{});
  file["django_api_token"] = "tok-in-file";
  file["allowed_client_ips"] = "127.0.0.1";
  write_json_in_place(dir.config_file(), file);
  secrets.available = false;
  use_any_port();
  EXPECT_EQ(app->config().django_api_token, "tok-in-file");
  AppTestAccess::vars(*app).bind_ip = "127.0.0.1";
  app->start_server();
  ASSERT_TRUE(app->server_running());
  EXPECT_EQ(ojson::parse(read_text(dir.config_file()))["django_api_token"], "tok-in-file");
  std::vector<bool> told;
  ASSERT_TRUE(app->save_settings([&](bool session_only) { told.push_back(session_only); }));
  EXPECT_EQ(told, std::vector<bool>{false});  // still in the file: not for this session only
  EXPECT_EQ(ojson::parse(read_text(dir.config_file()))["django_api_token"], "tok-in-file");
  app->on_close();

  use_any_port();  // the next start
  EXPECT_EQ(app->config().django_api_token, "tok-in-file");
  EXPECT_EQ(AppTestAccess::vars(*app).django_token, "tok-in-file");

  // A token typed while no store answers is this session's only, and the box is told so; the
  // file no longer holds the one it replaced.
  told.clear();
  AppTestAccess::vars(*app).django_token = "tok-typed";
  ASSERT_TRUE(app->save_settings([&](bool session_only) { told.push_back(session_only); }));
  EXPECT_EQ(told, std::vector<bool>{true});
  EXPECT_EQ(ojson::parse(read_text(dir.config_file()))["django_api_token"], "");
  EXPECT_EQ(app->config().django_api_token, "tok-typed");

  // Once a store answers, a save puts the token there.
  secrets.available = true;
  told.clear();
  ASSERT_TRUE(app->save_settings([&](bool session_only) { told.push_back(session_only); }));
  EXPECT_EQ(told, std::vector<bool>{false});
  EXPECT_EQ(secrets.entries[TOKEN_SECRET_KEY], "tok-typed");
  EXPECT_EQ(read_text(dir.config_file()).find("tok-typed"), std::string::npos);
}

// An older file's token moves into a store that answers later, at a save, and leaves the file.
TEST_F(AppFixture, AFileTokenMovesAtTheFirstSaveAStoreAnswers) {
  app.reset();
  ojson file = config_to_json(AppConfig{});
  file["django_api_token"] = "tok-in-file";
  write_json_in_place(dir.config_file(), file);
  secrets.available = false;
  use_any_port();
  secrets.available = true;
  ASSERT_TRUE(app->save_settings());
  EXPECT_EQ(secrets.entries[TOKEN_SECRET_KEY], "tok-in-file");
  EXPECT_EQ(ojson::parse(read_text(dir.config_file()))["django_api_token"], "");
  EXPECT_EQ(app->config().django_api_token, "tok-in-file");
}

// The credential store is written on a worker, never on the window thread; writes land in the
// order they were asked for, and a token the store is known to hold is not written again.
TEST_F(AppFixture, SavesWriteTheCredentialStoreOffTheWindowThreadInOrder) {
  app.reset();
  test::HeldTasks held;
  AppDeps d = deps();
  d.background = &held;
  app = std::make_unique<VexalLISApp>(d);
  held.run_all();  // the store's first answer: no token
  sched.run_due();
  const int writes = secrets.writes, removes = secrets.removes;
  std::vector<bool> told;
  AppTestAccess::vars(*app).django_token = "tok-A";
  ASSERT_TRUE(app->save_settings([&](bool session_only) { told.push_back(session_only); }));
  EXPECT_EQ(secrets.writes, writes);  // not on the window thread
  EXPECT_TRUE(told.empty());
  AppTestAccess::vars(*app).django_token = "tok-B";
  ASSERT_TRUE(app->save_settings([&](bool session_only) { told.push_back(session_only); }));
  ASSERT_EQ(held.tasks.size(), 2u);
  std::swap(held.tasks[0], held.tasks[1]);  // the later write reaches the store first
  held.run_all();
  sched.run_due();
  EXPECT_EQ(secrets.entries[TOKEN_SECRET_KEY], "tok-B");
  EXPECT_EQ(secrets.writes, writes + 1);  // the overtaken one is not written after it
  EXPECT_EQ(told, (std::vector<bool>{false, false}));

  told.clear();
  ASSERT_TRUE(app->save_settings([&](bool session_only) { told.push_back(session_only); }));
  EXPECT_TRUE(held.tasks.empty());  // the store holds it already
  EXPECT_EQ(told, std::vector<bool>{false});
  EXPECT_EQ(secrets.removes, removes);

  // A refused save writes nothing and tells nothing.
  told.clear();
  AppTestAccess::vars(*app).port = "70000";
  EXPECT_FALSE(app->save_settings([&](bool session_only) { told.push_back(session_only); }));
  EXPECT_TRUE(held.tasks.empty());
  EXPECT_TRUE(told.empty());
  EXPECT_EQ(messages.last().title, "Port xato");
}

TEST_F(AppFixture, CloseStopsTheListenerAndEndsThePump) {
  use_any_port();
  AppTestAccess::vars(*app).bind_ip = "127.0.0.1";
  app->start_server();
  ASSERT_TRUE(app->server_running());
  bool window_closed = false;
  app->on_close_window = [&] { window_closed = true; };
  app->on_close();
  EXPECT_TRUE(window_closed);
  EXPECT_FALSE(app->server_running());
  EXPECT_EQ(sched.pending(), 0u);
}

TEST_F(AppFixture, ConstructorPurgesOldRawCapturesAndSaysHowMany) {
  app.reset();
  for (int i = 0; i < 3; ++i) {
    fs::path p = dir.raw_dir() / ("HL7_x_" + std::to_string(i) + ".bin");
    std::ofstream(p) << "x";
    // Old by the application's clock, the one the purge goes by.
    fs::last_write_time(p, fs::file_time_type::clock::from_sys(clock.wall_now() - std::chrono::hours(24 * 40)));
  }
  std::ofstream(dir.raw_dir() / "fresh.bin") << "x";
  app = std::make_unique<VexalLISApp>(deps());
  EXPECT_EQ(app->log_view().text(), "Eski raw fayllar tozalandi: 3 ta\n");
  EXPECT_TRUE(fs::exists(dir.raw_dir() / "fresh.bin"));
}

TEST_F(AppFixture, ResultForADeletedPatientRestoresIt) {
  AppTestAccess::workspace(*app).data()["deleted_keys"] = ojson::array({"S5", "OTHER"});
  AppTestAccess::workspace(*app).save();
  app->add_result(item("S5", "WBC", "5"));
  EXPECT_TRUE(app->current_sessions().contains("S5"));
  EXPECT_EQ(AppTestAccess::workspace(*app).data()["deleted_keys"], ojson::array({"OTHER"}));
  auto stored = read_json_file(dir.workspace_file());
  ASSERT_TRUE(stored.value);
  EXPECT_EQ((*stored.value)["deleted_keys"], ojson::array({"OTHER"}));
  // Laying the workspace over the session makes no record: the patient has nothing stored.
  EXPECT_FALSE(AppTestAccess::workspace(*app).data()["patients"].contains("S5"));
  EXPECT_FALSE((*stored.value)["patients"].contains("S5"));
}

TEST_F(AppFixture, DisabledParameterMakesNoRowYetOuterStepsRun) {
  app->add_result(item("S7", "WBC", "5"));  // registers WBC in the profile and opens S7
  ojson profile = load_profile(dir.profiles_file(), "AUTO_MINDRAY");
  profile["parameters"]["HGB"] = ojson{{"enabled", false}};
  profile["parameters"]["WBC"]["name_uz"] = "Leykotsitlar";
  save_profile(dir.profiles_file(), "AUTO_MINDRAY", profile);
  sched.advance(2000);
  const int beeps = beeper.beeps;
  const long long count = app->link_status().result_count;

  app->add_result(item("S7", "HGB", "130"));
  EXPECT_EQ(app->link_status().result_count, count);  // no count
  const ojson& s = *app->current_sessions().peek("S7");
  EXPECT_EQ(s["rows"].size(), 1u);
  sched.advance(2000);
  EXPECT_EQ(beeper.beeps, beeps + 1);  // the session still signals the arrival

  app->add_result(item("S7", "WBC", "6"));
  bool named = false;
  for (const auto& r : (*app->current_sessions().peek("S7"))["rows"]) named |= r["test_name"] == "Leykotsitlar";
  EXPECT_TRUE(named);
}

// Analyzers send each patient's ranges by age and sex: a child's sample after an adult's keeps its
// own ranges on the screen and on paper, and takes no arrow from the adult's.
TEST_F(AppFixture, EachPatientKeepsTheRangesItsAnalyzerSent) {
  auto line = [](const char* sample, const char* code, const char* value, const char* unit, const char* ref) {
    ojson it = item(sample, code, value);
    it["unit"] = unit;
    it["reference_range"] = ref;
    return it;
  };
  app->add_result(line("ADULT", "HGB", "135", "g/L", "120-160"));
  app->add_result(line("ADULT", "WBC", "6.1", "10^9/L", "4.0-10.0"));
  app->add_result(line("CHILD", "HGB", "115", "g/L", "110-140"));
  app->add_result(line("CHILD", "WBC", "12.0", "10^9/L", "5.0-15.0"));

  struct Want {
    const char* code;
    const char* ref;
  };
  const Want child[] = {{"HGB", "110-140"}, {"WBC", "5.0-15.0"}};
  const ojson& rows = (*app->current_sessions().peek("CHILD"))["rows"];
  for (const Want& w : child) {
    const ojson* row = nullptr;
    for (const auto& r : rows)
      if (r.value("_source_code", "") == w.code) row = &r;
    ASSERT_NE(row, nullptr) << w.code;
    EXPECT_EQ((*row)["reference_range"], w.ref) << w.code;
    EXPECT_EQ(result_state_of("", (*row)["value"].get<std::string>(), (*row)["reference_range"].get<std::string>()),
              ResultState::normal)
        << w.code;
  }
  std::string html = app->build_print_html({"CHILD"});
  for (const Want& w : child)
    EXPECT_NE(html.find(std::string("<td class='norm-cell'>") + w.ref + "</td>"), std::string::npos) << w.code;
  EXPECT_EQ(html.find("120-160"), std::string::npos);
  EXPECT_EQ(html.find("4.0-10.0"), std::string::npos);
  EXPECT_EQ(html.find("<span class='abn-arrow"), std::string::npos);
  EXPECT_EQ(html.find("<tr class='abnormal"), std::string::npos);

  // A range the laboratory sets in the profile is every patient's.
  ojson profile = load_profile(dir.profiles_file(), "AUTO_MINDRAY");
  EXPECT_EQ(profile["parameters"]["HGB"]["reference"], "");
  profile["parameters"]["HGB"]["reference"] = "120-150";
  profile["parameters"]["HGB"]["lab_set"] = {"reference"};
  save_profile(dir.profiles_file(), "AUTO_MINDRAY", profile);
  html = app->build_print_html({"CHILD"});
  EXPECT_NE(html.find("<td class='norm-cell'>120-150</td>"), std::string::npos);
  EXPECT_NE(html.find("<tr class='abnormal low'>"), std::string::npos);
}

// The first patient's unit is no later patient's: each row keeps the unit and range its analyzer
// sent for the patient, in a fresh profile and in one written by an earlier version, which holds
// every code with the first patient's unit and range and no mark of what the laboratory set. What
// the laboratory sets in the parameter tab is every patient's.
TEST_F(AppFixture, EachPatientKeepsTheUnitsAndRangesItsAnalyzerSent) {
  auto line = [](const char* sample, const char* code, const char* value, const char* unit, const char* ref) {
    ojson it = item(sample, code, value);
    it["unit"] = unit;
    it["reference_range"] = ref;
    return it;
  };
  auto cells = [&](const std::string& key, const char* unit, const char* ref) {
    const std::string html = app->build_print_html({key});
    return html.find(std::string("<td class='unit-cell'>") + unit + "</td>") != std::string::npos &&
           html.find(std::string("<td class='norm-cell'>") + ref + "</td>") != std::string::npos;
  };
  auto row_of = [&](const std::string& key, const char* code) {
    for (const ojson& r : (*app->current_sessions().peek(key))["rows"])
      if (r.value("_source_code", "") == code) return r;
    return ojson();
  };

  // A fresh profile: the first patient registers HGB in g/dL and PLT in 10*3/uL.
  app->add_result(line("A", "HGB", "14.1", "g/dL", "12.0-16.0"));
  app->add_result(line("A", "PLT", "250", "10*3/uL", "150-400"));
  app->add_result(line("B", "HGB", "141", "g/L", "120-160"));
  app->add_result(line("B", "PLT", "250", "10*9/L", "150-400"));
  EXPECT_EQ(row_of("B", "HGB")["unit"], "g/L");
  EXPECT_EQ(row_of("B", "PLT")["unit"], "10*9/L");
  EXPECT_TRUE(cells("B", "g/L", "120-160"));
  EXPECT_TRUE(cells("B", "10*9/L", "150-400"));
  EXPECT_TRUE(cells("A", "g/dL", "12.0-16.0"));
  EXPECT_EQ(app->build_print_html({"B"}).find("g/dL"), std::string::npos);
  EXPECT_EQ(app->build_print_html({"B"}).find("10*3/uL"), std::string::npos);

  // A file of an earlier version: the adult's ranges registered, no marks. A child's count keeps
  // its own ranges and takes no arrow.
  ojson old = load_profile(dir.profiles_file(), "AUTO_MINDRAY");
  old["parameters"]["HGB"]["reference"] = "120-160";
  old["parameters"]["HGB"]["unit"] = "g/L";
  old["parameters"]["WBC"] = {{"code", "WBC"},    {"name_uz", "WBC"},        {"name_ru", "WBC"}, {"name_en", "WBC"},
                              {"unit", "10^9/L"}, {"reference", "4.0-10.0"}, {"enabled", true},  {"order", 3}};
  save_profile(dir.profiles_file(), "AUTO_MINDRAY", old);
  app->add_result(line("CHILD", "HGB", "115", "g/dL", "110-140"));
  app->add_result(line("CHILD", "WBC", "12.0", "10*3/uL", "5.0-15.0"));
  EXPECT_EQ(row_of("CHILD", "HGB")["reference_range"], "110-140");
  EXPECT_EQ(row_of("CHILD", "WBC")["unit"], "10*3/uL");
  std::string html = app->build_print_html({"CHILD"});
  EXPECT_TRUE(cells("CHILD", "g/dL", "110-140"));
  EXPECT_TRUE(cells("CHILD", "10*3/uL", "5.0-15.0"));
  EXPECT_EQ(html.find("<span class='abn-arrow"), std::string::npos);
  EXPECT_EQ(html.find("4.0-10.0"), std::string::npos);
  // The parameter tab keeps a registered value the analyzer's when it saves a new name ...
  ParameterEdit rename{"HGB", "Gemoglobin", "Gemoglobin", "Hemoglobin", "g/L", "120-160", "1", true};
  ASSERT_TRUE(app->save_parameter_entry(rename));
  EXPECT_TRUE(cells("CHILD", "g/dL", "110-140"));
  EXPECT_EQ(load_profile(dir.profiles_file(), "AUTO_MINDRAY")["parameters"]["HGB"]["lab_set"], ojson::array());
  // ... and a range it changes is every patient's, on screen and on paper.
  ParameterEdit set = rename;
  set.reference = "120-150";
  ASSERT_TRUE(app->save_parameter_entry(set));
  EXPECT_EQ(load_profile(dir.profiles_file(), "AUTO_MINDRAY")["parameters"]["HGB"]["lab_set"], ojson({"reference"}));
  EXPECT_EQ(row_of("CHILD", "HGB")["reference_range"], "120-150");
  EXPECT_TRUE(cells("CHILD", "g/dL", "120-150"));
  EXPECT_NE(app->build_print_html({"CHILD"}).find("<tr class='abnormal low'>"), std::string::npos);
  // Results arriving after it take it too.
  app->add_result(line("D", "HGB", "119", "g/L", "110-140"));
  EXPECT_EQ(row_of("D", "HGB")["reference_range"], "120-150");
  EXPECT_EQ(row_of("D", "HGB")["unit"], "g/L");
}

TEST_F(AppFixture, ReportHasOnePagePerSelectedPatient) {
  ojson a = item("A1", "WBC", "5");
  a["patient_name"] = "<b>Ali</b>";
  app->add_result(a);
  app->add_result(item("B2", "WBC", "6"));
  auto count = [](const std::string& html, const std::string& what) {
    std::size_t n = 0;
    for (auto p = html.find(what); p != std::string::npos; p = html.find(what, p + 1)) ++n;
    return n;
  };
  std::string all = app->build_print_html();
  EXPECT_EQ(count(all, "<article"), 2u);
  EXPECT_EQ(all.find("<b>Ali</b>"), std::string::npos);
  EXPECT_NE(all.find("&lt;b&gt;Ali&lt;/b&gt;"), std::string::npos);
  EXPECT_EQ(count(app->build_print_html({"B2"}), "<article"), 1u);
}

namespace {
struct InlineWork : Background {
  void run(std::function<void()> work) override { work(); }
};
std::string file_from_uri(std::string uri) { return uri.rfind("file://", 0) == 0 ? uri.substr(7) : uri; }
}  // namespace

TEST_F(AppFixture, PrintPatientPrintsThatSessionOnly) {
  test::FakeUrlOpener urls;
  test::FakeBrowserLocator browsers;
  test::FakeProcessRunner runner;
  InlineWork work;
  TempDir tmp_pages;
  app->set_printing(std::make_unique<PrintActions>(
                        PrintServices{messages, urls, browsers, runner, sched, work, clock, tmp_pages.path}),
                    {});
  std::string selected;
  app->select_key_op = [&](const std::string& k) { selected = k; };
  ojson a = item("A1", "WBC", "5");
  a["patient_name"] = "Ali Valiyev";
  ojson b = item("B2", "WBC", "6");
  b["patient_name"] = "Bobur Karimov";
  app->add_result(a);
  app->add_result(b);
  app->print_patient("B2");
  ASSERT_EQ(urls.opened.size(), 1u) << (messages.empty() ? "" : messages.last().text);
  EXPECT_EQ(selected, "B2");
  std::string page = read_text(file_from_uri(urls.opened[0]));
  EXPECT_NE(page.find("Bobur Karimov"), std::string::npos);
  EXPECT_EQ(page.find("Ali Valiyev"), std::string::npos);
}

TEST_F(AppFixture, BatchPrintAndPdfReportToTheirOwnerAndAskThroughItsDialog) {
  test::FakeUrlOpener urls;
  test::FakeBrowserLocator browsers;
  test::FakeProcessRunner runner;
  InlineWork work;
  TempDir tmp_pages;
  int main_asked = 0, owner_asked = 0;
  app->set_printing(std::make_unique<PrintActions>(
                        PrintServices{messages, urls, browsers, runner, sched, work, clock, tmp_pages.path}),
                    [&](const SaveFileRequest&) -> std::optional<fs::path> {
                      ++main_asked;
                      return std::nullopt;
                    });
  auto owner = std::make_shared<test::FakeMessageSink>();
  const SaveFileDialog owner_dialog = [&](const SaveFileRequest&) -> std::optional<fs::path> {
    ++owner_asked;
    return std::nullopt;
  };
  app->add_result(item("A1", "WBC", "5"));
  app->print_checked({}, owner);  // nothing checked
  app->export_checked_pdf({}, owner, owner_dialog);
  ASSERT_EQ(owner->boxes.size(), 2u);
  EXPECT_EQ(owner->last().text, tr(CatalogId::batch_print, Lang::uz, "nothing_checked"));
  EXPECT_TRUE(messages.empty());
  app->export_checked_pdf({"A1"}, owner, owner_dialog);  // the owner's dialog, cancelled
  EXPECT_EQ(owner_asked, 1);
  EXPECT_EQ(main_asked, 0);
  // Without an owner: the main window's boxes and dialog.
  app->print_checked({});
  app->export_checked_pdf({"A1"});
  EXPECT_EQ(messages.boxes.size(), 1u);
  EXPECT_EQ(main_asked, 1);
  EXPECT_EQ(owner->boxes.size(), 2u);
}

TEST_F(AppFixture, EveryResultGetsItsOwnDelayedShowInArrivalOrder) {
  app->add_result(item("A", "WBC", "1"));
  sched.advance(100);
  app->add_result(item("B", "WBC", "1"));
  sched.advance(50);
  app->add_result(item("A", "RBC", "2"));
  sched.advance(749);  // 899
  EXPECT_EQ(app->selected_patient_key(), "");
  sched.advance(1);  // 900: A's show
  EXPECT_EQ(app->selected_patient_key(), "A");
  sched.advance(100);  // 1000: B's show
  EXPECT_EQ(app->selected_patient_key(), "B");
  sched.advance(49);
  EXPECT_EQ(app->selected_patient_key(), "B");
  sched.advance(1);  // 1050: A again
  EXPECT_EQ(app->selected_patient_key(), "A");
}

// Shows due together are drawn once, of the session the sequence ends on; a session gone since its
// result shows the one shown before it.
TEST_F(AppFixture, ShowsDueTogetherShowTheSessionTheirSequenceEndsOn) {
  std::vector<std::string> shown;
  app->on_show_session = [&](const std::string& key) { shown.push_back(key); };
  std::vector<UiEvent> events;
  for (const char* key : {"A", "A", "B", "C"}) events.push_back(result_event(item(key, "WBC", "1")));
  app->ui_queue().put_all(events);
  sched.advance(200);  // one pass
  app->delete_patients({"C"});
  sched.advance(900);
  EXPECT_EQ(shown, std::vector<std::string>{"B"});
  EXPECT_EQ(app->selected_patient_key(), "B");
}

namespace {
// Sends bytes as an analyzer would and reads up to the end of the first MLLP frame.
std::string send_and_read_ack(std::uint16_t port, const std::string& bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
    char buf[4096];
    while (got.find("\x1c\r") == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return got;
}
}  // namespace

TEST_F(AppFixture, ResultsSentByAnAnalyzerBecomeSessionRowsAndLogLines) {
  use_any_port();
  AppTestAccess::vars(*app).bind_ip = "127.0.0.1";
  app->start_server();
  ASSERT_TRUE(app->server_running());

  const std::string msg =
      "MSH|^~\\&|BC-6000|MINDRAY|LIS|LAB|20260101120000||ORU^R01|C77|P|2.3.1\r"
      "PID|1||P7||DOE^JOHN\r"
      "OBR|1||S-TCP\r"
      "OBX|1|NM|WBC^WBC||12.1|10^9/L|4-10|H|||F\r"
      "OBX|2|NM|RBC^RBC||4.6|10^12/L|3.5-5.5|N|||F\r";
  const std::string ack = send_and_read_ack(AppTestAccess::server(*app)->port(), "\x0b" + msg + "\x1c\r");
  EXPECT_NE(ack.find("MSA|AA|C77"), std::string::npos) << ack;

  // The listener hands the lines to the window queue from its own threads; the pump takes them.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto rows_of_sample = [&]() -> std::size_t {
    const ojson* s = app->current_sessions().peek("S-TCP");
    return s ? (*s)["rows"].size() : 0;
  };
  while (rows_of_sample() < 2 && std::chrono::steady_clock::now() < deadline) {
    sched.advance(80);
    std::this_thread::yield();
  }
  ASSERT_EQ(rows_of_sample(), 2u);
  const ojson& s = *app->current_sessions().peek("S-TCP");
  EXPECT_EQ(s["patient_id"], "P7");
  EXPECT_EQ(s["rows"][0]["test_code"], "WBC");
  EXPECT_EQ(s["rows"][0]["arrow"], "\u2191");
  EXPECT_EQ(s["rows"][1]["value"], "4.6");
  EXPECT_EQ(app->link_status().result_count, 2);
  EXPECT_NE(app->log_view().text().find("Natija: HL7 | sample=S-TCP | patient=P7 | WBC=12.1 10^9/L"), std::string::npos)
      << app->log_view().text();
  app->on_close();
}

namespace {
// A count of sample S-RR under the control id, its three values in WBC, HGB, PLT order.
std::string rerun_count(const char* control_id, const char* wbc, const char* hgb, const char* plt) {
  return std::string("\x0b") + "MSH|^~\\&|BC-6000|MINDRAY|LIS|LAB|20260101120000||ORU^R01|" + control_id +
         "|P|2.3.1\r"
         "PID|1||P8||ROE^ANNA\r"
         "OBR|1||S-RR\r"
         "OBX|1|NM|WBC^WBC||" +
         wbc +
         "|10^9/L|4-10||||F\r"
         "OBX|2|NM|HGB^HGB||" +
         hgb +
         "|g/L|120-160||||F\r"
         "OBX|3|NM|PLT^PLT||" +
         plt + "|10^9/L|150-400||||F\r\x1c\r";
}

std::size_t history_lines(const DataDir& dir) {
  std::ifstream in(dir.results_jsonl());
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) n += !line.empty();
  return n;
}

// What the views read of the session: each code once, with its value.
std::vector<std::string> shown_values(VexalLISApp& app, const std::string& key) {
  std::vector<std::string> out;
  if (auto rows = app.visible_rows(key))
    for (const ojson* r : *rows) out.push_back(text_field(*r, "test_code") + "=" + text_field(*r, "value"));
  return out;
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}
}  // namespace

// The analyzer measures the sample again (WBC 12.0, then 7.1) and, missing the acknowledgement,
// sends the second count once more: every view, the report, the fragment and the formulas read the
// newest count once; the earlier rows stay in the session with their ids; the resend is answered
// and kept in the history but adds nothing, neither now nor after a restart.
TEST_F(AppFixture, ARerunShowsItsNewestValuesOnceAndAResendAddsNothing) {
  ojson profile = load_profile(dir.profiles_file(), "AUTO_MINDRAY");
  profile["formulas"] = ojson::array({{{"code", "W2"}, {"formula", "{WBC} * 2"}, {"decimals", 1}}});
  save_profile(dir.profiles_file(), "AUTO_MINDRAY", profile);
  use_any_port();
  AppTestAccess::vars(*app).bind_ip = "127.0.0.1";
  app->start_server();
  ASSERT_TRUE(app->server_running());
  const std::uint16_t port = AppTestAccess::server(*app)->port();

  auto wait_for = [&](auto&& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      sched.advance(80);
      std::this_thread::yield();
    }
    return done();
  };
  auto rows = [&]() -> std::size_t {
    const ojson* s = app->current_sessions().peek("S-RR");
    return s ? (*s)["rows"].size() : 0;
  };
  EXPECT_NE(send_and_read_ack(port, rerun_count("C1", "12.0", "150", "300")).find("MSA|AA|C1"), std::string::npos);
  ASSERT_TRUE(wait_for([&] { return rows() == 4; }));  // three results and the formula
  EXPECT_NE(send_and_read_ack(port, rerun_count("C2", "7.1", "140", "250")).find("MSA|AA|C2"), std::string::npos);
  ASSERT_TRUE(wait_for([&] { return rows() == 7; }));
  EXPECT_NE(send_and_read_ack(port, rerun_count("C2", "7.1", "140", "250")).find("MSA|AA|C2"), std::string::npos);
  ASSERT_TRUE(
      wait_for([&] { return app->log_view().text().find("Takror yuborilgan xabar (C2") != std::string::npos; }));
  EXPECT_EQ(history_lines(dir), 9u);  // the resend is kept as received

  auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    const ojson& s = *app->current_sessions().peek("S-RR");
    EXPECT_EQ(s["rows"].size(), 7u);
    EXPECT_EQ(shown_values(*app, "S-RR"), (std::vector<std::string>{"WBC=7.1", "HGB=140", "PLT=250", "W2=14.2"}));
    std::vector<std::string> ids;
    for (const ojson& r : s["rows"])
      if (text_field(r, "test_code") == "WBC")
        ids.push_back(text_field(r, "_v65_uid") + (r.contains("_superseded") ? " earlier" : ""));
    EXPECT_EQ(ids, (std::vector<std::string>{"WBC#0 earlier", "WBC#1"}));
    EXPECT_EQ(s["params"]["WBC"], "7.1 10^9/L (4-10)");
    const std::string html = app->build_print_html({"S-RR"});
    EXPECT_EQ(count_of(html, ">WBC<"), 1u);
    EXPECT_EQ(count_of(html, ">HGB<"), 1u);
    EXPECT_EQ(html.find("12.0"), std::string::npos);
    EXPECT_NE(html.find("7.1"), std::string::npos);
    const std::string fragment = ckeditor_html(s, nullptr, FragmentInputs{});
    EXPECT_EQ(fragment.find("12.0"), std::string::npos) << fragment;
    EXPECT_EQ(count_of(fragment, ">7.1"), 1u) << fragment;
  };
  check("live");
  app->on_close();

  app = std::make_unique<VexalLISApp>(deps());
  app->load_history();
  check("after a restart");
}

// ---------------------------------------------------------------- workspace operations

namespace {
std::vector<std::string> visible_codes(VexalLISApp& app, const std::string& key) {
  std::vector<std::string> codes;
  if (auto rows = app.visible_rows(key))
    for (const ojson* r : *rows) codes.push_back(text_field(*r, "test_code"));
  return codes;
}
ojson stored_hidden_rows(const DataDir& dir, const std::string& key) {
  auto stored = read_json_file(dir.workspace_file());
  if (!stored.value) return nullptr;
  return (*stored.value)["patients"][key]["hidden_rows"];
}
}  // namespace

TEST_F(AppFixture, HidingAndRestoringRowsSavesLaysTheWorkspaceOverAndRebuilds) {
  app->add_result(item("S1", "WBC", "5"));
  app->add_result(item("S1", "HGB", "130"));
  sched.advance(2000);
  const long long rebuilds = app->list_rebuilds();
  const std::string wbc_id = text_field((*app->current_sessions().peek("S1"))["rows"][0], "_v65_uid");
  ASSERT_FALSE(wbc_id.empty());

  EXPECT_TRUE(app->hide_rows("S1", {wbc_id}).saved);
  EXPECT_EQ(visible_codes(*app, "S1"), std::vector<std::string>{"HGB"});
  EXPECT_EQ(stored_hidden_rows(dir, "S1"), ojson::array({wbc_id}));
  EXPECT_EQ(app->list_rebuilds(), rebuilds + 1);

  EXPECT_TRUE(app->restore_rows("S1").saved);
  EXPECT_EQ(visible_codes(*app, "S1"), (std::vector<std::string>{"WBC", "HGB"}));
  EXPECT_EQ(stored_hidden_rows(dir, "S1"), nullptr);  // the record holds nothing now: not written
  EXPECT_EQ(app->list_rebuilds(), rebuilds + 2);
  EXPECT_FALSE(app->visible_rows("nobody"));
}

TEST_F(AppFixture, AFailedWorkspaceSaveIsReportedAndWritesNothingHalfway) {
  app->add_result(item("S1", "WBC", "5"));
  app->add_result(item("S1", "HGB", "130"));
  const std::string wbc_id = text_field((*app->current_sessions().peek("S1"))["rows"][0], "_v65_uid");
  // The workspace's name is taken by a folder: the new file cannot take its place.
  fs::remove(dir.workspace_file());
  fs::create_directories(dir.workspace_file());
  std::ofstream(dir.workspace_file() / "keep.txt") << "kept";
  auto siblings = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.workspace_file().parent_path()))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto before = siblings();
  const long long rebuilds = app->list_rebuilds();

  struct Case {
    const char* what;
    std::function<SaveOutcome()> run;
    std::vector<std::string> visible;
  } cases[] = {
      {"hide", [&] { return app->hide_rows("S1", {wbc_id}); }, {"HGB"}},
      {"restore", [&] { return app->restore_rows("S1"); }, {"WBC", "HGB"}},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(c.run().saved) << c.what;
    // The change stays in memory and on the session; on disk nothing new, no temporary left.
    EXPECT_EQ(visible_codes(*app, "S1"), c.visible) << c.what;
    EXPECT_EQ(siblings(), before) << c.what;
    EXPECT_EQ(read_text(dir.workspace_file() / "keep.txt"), "kept") << c.what;
  }
  EXPECT_EQ(app->list_rebuilds(), rebuilds + 2);  // the list shows the change either way
}

TEST_F(AppFixture, DeletingPatientsMovesThemToTheTrashAndRebuilds) {
  app->add_result(item("A", "WBC", "5"));
  app->add_result(item("B", "WBC", "6"));
  const long long rebuilds = app->list_rebuilds();
  EXPECT_EQ(app->delete_patients({"A", "A", "nobody"}), 1u);
  EXPECT_FALSE(app->current_sessions().contains("A"));
  EXPECT_TRUE(app->current_sessions().contains("B"));
  EXPECT_EQ(app->list_rebuilds(), rebuilds + 1);
  auto stored = read_json_file(dir.workspace_file());
  ASSERT_TRUE(stored.value);
  EXPECT_EQ((*stored.value)["deleted_keys"], ojson::array({"A"}));
  EXPECT_TRUE((*stored.value)["trash"].contains("A"));
}

TEST(LinkTexts, ValuesBecomeTheStatusCardTexts) {
  LinkStatus s;
  LinkTexts t = link_texts(s);
  EXPECT_EQ(t.status, "To'xtagan");
  for (const std::string* text : {&t.client, &t.protocol, &t.last_client_ip, &t.last_client_port})
    EXPECT_EQ(*text, "-");
  EXPECT_EQ(t.count, "0");
  s.state = LinkStatus::State::reported;
  s.reported = "Ishlayapti";
  s.client = "";
  s.protocol = "ASTM";
  s.result_count = 12;
  t = link_texts(s);
  EXPECT_EQ(t.status, "Ishlayapti");
  EXPECT_EQ(t.client, "");  // an empty peer name shows as given
  EXPECT_EQ(t.protocol, "ASTM");
  EXPECT_EQ(t.count, "12");
  s.state = LinkStatus::State::result_received;
  const std::pair<const char*, const char*> received[] = {{"uz", "\u2713 Apparat natijasi qabul qilindi"},
                                                          {"RU", "\u2713 Результат анализатора получен"},
                                                          {"en", "\u2713 Analyzer result received"}};
  for (const auto& [lang, text] : received) {
    s.received_language = lang;
    EXPECT_EQ(link_texts(s).status, text) << lang;
  }
}

// The listener end to end on an OS-chosen loopback port with a temporary data directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/log.hpp"
#include "common/manual_clock.hpp"
#include "common/sessions.hpp"
#include "common/text.hpp"
#include "link/framing.hpp"
#include "link/hl7.hpp"
#include "link/file_limit.hpp"
#include "link/listener.hpp"
#include "test_support.hpp"

using namespace vx;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vxtest::FsizeLimit;

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> lines_of(const std::string& text, const char* sep = "\n") {
  std::vector<std::string> out;
  std::size_t pos = 0, n = std::strlen(sep);
  while (pos < text.size()) {
    std::size_t e = text.find(sep, pos);
    if (e == std::string::npos) {
      out.push_back(text.substr(pos));
      break;
    }
    out.push_back(text.substr(pos, e - pos));
    pos = e + n;
  }
  return out;
}

std::vector<std::string> control_ids_of(const std::string& jsonl) {
  std::vector<std::string> ids;
  for (const std::string& line : lines_of(jsonl))
    ids.push_back(ojson::parse(line)["message_control_id"].get<std::string>());
  return ids;
}

// A blocking test client with read time-outs.
class Client {
 public:
  explicit Client(std::uint16_t port, const char* source = nullptr) {
    fd_ = open_loopback_client(port, connected_, source);
    sockaddr_in local{};
    socklen_t len = sizeof local;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len);
    char ip[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &local.sin_addr, ip, sizeof ip);
    addr_ = std::string(ip) + ":" + std::to_string(ntohs(local.sin_port));
  }
  ~Client() { close(); }
  Client(const Client&) = delete;

  bool connected() const { return connected_; }
  const std::string& addr() const { return addr_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool send(std::string_view s) {
    while (!s.empty()) {
      ssize_t w = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (w < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      s.remove_prefix(static_cast<std::size_t>(w));
    }
    return true;
  }

  // Reads until done(buffer) holds; false on close, error or time-out.
  bool read_until(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds timeout = 5000ms) {
    auto end = Clock::now() + timeout;
    char tmp[65536];
    while (!done(buf_)) {
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, left);
      if (r <= 0) continue;
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) {
        eof_ = true;
        return done(buf_);
      }
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
    return true;
  }

  std::optional<std::string> read_mllp(std::chrono::milliseconds timeout = 5000ms) {
    if (!read_until([](const std::string& b) { return b.find("\x1c\r") != std::string::npos; }, timeout))
      return std::nullopt;
    std::size_t e = buf_.find("\x1c\r") + 2;
    std::string out = buf_.substr(0, e);
    buf_.erase(0, e);
    return out;
  }

  std::optional<std::string> read_bytes(std::size_t n, std::chrono::milliseconds timeout = 5000ms) {
    if (!read_until([n](const std::string& b) { return b.size() >= n; }, timeout)) return std::nullopt;
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }

  // True when nothing the server sent waits to be read.
  bool nothing_to_read() {
    if (!buf_.empty()) return false;
    char c;
    ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  // Ends the sending side only: the replies can still be read.
  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }

  // True when the server has closed the connection by now (nothing is read).
  bool peer_closed() {
    if (eof_) return true;
    char c;
    ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }

  // True once the server closed the connection.
  bool wait_closed(std::chrono::milliseconds timeout = 5000ms) {
    read_until([this](const std::string&) { return eof_; }, timeout);
    return eof_;
  }

  std::string& buffer() { return buf_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  std::string addr_;
  std::string buf_;
};

std::string oru(const std::string& ctrl, const std::string& sample, int obx_count) {
  std::string m = "MSH|^~\\&|BC-6000|MINDRAY|LIS|LAB|20260101120000||ORU^R01|" + ctrl + "|P|2.3.1\r";
  m += "PID|1||P7||DOE^JOHN\r";
  m += "OBR|1||" + sample + "\r";
  static const char* const codes[] = {"WBC", "RBC", "HGB", "HCT", "PLT", "MCV", "MCH"};
  for (int i = 0; i < obx_count; ++i)
    m += "OBX|" + std::to_string(i + 1) + "|NM|" + codes[i % 7] + "^" + codes[i % 7] + "||" + std::to_string(5 + i) +
         ".1|10^9/L|4-10|N|||F\r";
  return m;
}
std::string mllp(const std::string& m) { return "\x0b" + m + "\x1c\r"; }

std::string astm_frame(char fn, const std::string& text, bool last) {
  std::string body = std::string(1, fn) + text + (last ? "\x03" : "\x17");
  return "\x02" + body + StreamProtocolParser::calc_astm_checksum(body) + "\r\n";
}

// A queued event as the checks read it: its kind and what it carries as JSON (a log event's one line
// as its text, several as their list).
struct Seen {
  std::string kind;
  ojson payload;
};

Seen seen_packet(const PacketEvent& p) {
  return Seen{"packet", ojson{{"addr", p.addr},
                              {"time", p.time},
                              {"size", p.size},
                              {"protocol_guess", p.protocol_guess},
                              {"bytes", p.bytes}}};
}

// The lines of a "log" event without their time stamps: one text, or the list a chunk put together.
std::vector<std::string> texts_of_log(const Seen& e) {
  std::vector<std::string> out;
  auto add = [&out](const ojson& line) {
    std::string s = line.get<std::string>();
    auto p = s.find("] ");
    out.push_back(p == std::string::npos ? s : s.substr(p + 2));
  };
  if (e.payload.is_array()) {
    for (const ojson& line : e.payload) add(line);
  } else {
    add(e.payload);
  }
  return out;
}

std::size_t count_lines(const fs::path& p) {
  std::string t = read_text(p);
  return static_cast<std::size_t>(std::count(t.begin(), t.end(), '\n'));
}

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_log_echo(false);
    static std::atomic<int> seq{0};
    root_ = fs::temp_directory_path() / ("vexal_listener_" + std::to_string(::getpid()) + "_" + std::to_string(seq++) +
                                         "_" + std::to_string(std::random_device{}()));
    dir_.root = root_;
    dir_.create();
  }
  // The listener stopped and what it queued gone: a case of a table starts as a test does.
  void start_over() {
    server_.reset();
    q_.take(SIZE_MAX);
    events_.clear();
    kinds_.clear();
  }
  void TearDown() override {
    server_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  static AppConfig loopback_cfg() {
    AppConfig c;
    c.bind_ip = "127.0.0.1";
    c.display_ip = "127.0.0.1";
    c.port = 0;
    return c;
  }

  VexalLISServer& start(AppConfig c = loopback_cfg(), ListenerOptions o = {}) {
    o.bind_any_port_for_tests = true;
    server_ = std::make_unique<VexalLISServer>(std::move(c), q_, dir_, o);
    auto [ok, msg] = server_->start();
    EXPECT_TRUE(ok) << msg;
    EXPECT_NE(server_->port(), 0);
    return *server_;
  }
  // A listener whose quiet times and idle ages go by the test's clock.
  VexalLISServer& start_on(ManualClock& clock) {
    ListenerOptions o;
    o.clock = &clock;
    return start(loopback_cfg(), o);
  }

  // Moves everything queued so far into events_, a "results" event as its items' "result" events,
  // so the checks see every item in its place.
  void drain() {
    auto v = q_.take(SIZE_MAX);
    for (auto& e : v) {
      kinds_.push_back(event_kind(e));
      std::visit(Overloaded{
                     [&](LogEvent& l) {
                       events_.push_back(Seen{"log", l.lines.size() == 1 ? ojson(l.lines[0]) : ojson(l.lines)});
                     },
                     [&](StatusEvent& st) {
                       events_.push_back(Seen{"status", st.text});
                     },
                     [&](StorageEvent& st) {
                       events_.push_back(Seen{"storage", st.held});
                     },
                     [&](ClientEvent& cl) {
                       events_.push_back(Seen{"client", cl.addr});
                     },
                     [&](PacketEvent& p) { events_.push_back(seen_packet(p)); },
                     [&](ResultsEvent& r) {
                       EXPECT_FALSE(r.items.empty());
                       kinds_.back() += "/" + std::to_string(r.items.size());
                       for (auto& item : r.items) events_.push_back(Seen{"result", std::move(item)});
                     },
                 },
                 e);
    }
  }
  std::vector<std::string> logs() {
    drain();
    std::vector<std::string> out;
    for (auto& e : events_)
      if (e.kind == "log")
        for (std::string& line : texts_of_log(e)) out.push_back(std::move(line));
    return out;
  }
  std::size_t count_log(std::string_view needle) {
    auto l = logs();
    return static_cast<std::size_t>(
        std::count_if(l.begin(), l.end(), [&](const std::string& s) { return s.find(needle) != std::string::npos; }));
  }
  bool wait_log(std::string_view needle, std::size_t n = 1, std::chrono::milliseconds t = 5000ms) {
    return wait_for([&] { return count_log(needle) >= n; }, t);
  }
  std::vector<const Seen*> of_kind(std::string_view kind) {
    drain();
    std::vector<const Seen*> out;
    for (auto& e : events_)
      if (e.kind == kind) out.push_back(&e);
    return out;
  }
  bool wait_kind(std::string_view kind, std::size_t n, std::chrono::milliseconds t = 5000ms) {
    return wait_for([&] { return of_kind(kind).size() >= n; }, t);
  }
  bool wait_lines(const fs::path& p, std::size_t n, std::chrono::milliseconds t = 5000ms) {
    return wait_for([&] { return count_lines(p) >= n; }, t);
  }
  std::vector<fs::path> raw_files(std::string_view prefix) {
    std::vector<fs::path> out;
    for (auto& e : fs::directory_iterator(dir_.raw_dir()))
      if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path root_;
  DataDir dir_;
  UiQueue q_;
  std::vector<Seen> events_;        // drained, a results event as its items' "result" events
  std::vector<std::string> kinds_;  // the events as queued: their kinds, a "results" with its count
  // Declared after a local the listener uses (a history writer), it stops the listener first.
  struct StopFirst {
    std::unique_ptr<VexalLISServer>& server;
    ~StopFirst() { server.reset(); }
  };
  // Tests that drive the listener's time use this one: it outlives the listener, whose threads
  // read it until they are joined.
  ManualClock clock_;
  std::unique_ptr<VexalLISServer> server_;
};

TEST_F(ListenerTest, StartAndStopReportTheirState) {
  auto& s = start();
  EXPECT_TRUE(s.is_running());
  auto again = s.start();
  EXPECT_FALSE(again.first);
  EXPECT_EQ(again.second, "Server allaqachon ishlayapti.");
  // The accept thread carries its name.
  EXPECT_TRUE(wait_for([] {
    for (auto& t : fs::directory_iterator("/proc/self/task"))
      if (trim(read_text(t.path() / "comm")) == "lis-accept-loop") return true;
    return false;
  }));

  s.stop();
  EXPECT_FALSE(s.is_running());
  auto l = logs();
  ASSERT_GE(l.size(), 3u);
  EXPECT_EQ(l[0], "Server ishga tushdi. Bind IP=127.0.0.1, Display IP=127.0.0.1, Port=" + std::to_string(s.port()));
  EXPECT_EQ(l.back(), "Server to'xtatildi.");
  auto st = of_kind("status");
  ASSERT_EQ(st.size(), 2u);
  EXPECT_EQ(st[0]->payload, "Ishlayapti");
  EXPECT_EQ(st[1]->payload, "To'xtagan");
  s.stop();  // a second stop changes nothing
  EXPECT_EQ(of_kind("status").size(), 2u);
  // Log events carry "[now] " before the text.
  drain();
  std::string first = events_[0].payload.get<std::string>();
  EXPECT_EQ(first.size(), std::string("[2026-01-01 00:00:00] ").size() + l[0].size());
  EXPECT_EQ(first[0], '[');
  EXPECT_EQ(first.substr(20, 2), "] ");
}

TEST_F(ListenerTest, StartFailuresComeBackAsMessages) {
  AppConfig zero = loopback_cfg();
  VexalLISServer no_test_port(zero, q_, dir_);  // port 0 only with the test option
  auto r = no_test_port.start();
  EXPECT_FALSE(r.first);
  EXPECT_EQ(r.second, "Port 1 dan 65535 gacha bo'lishi kerak.");
  AppConfig high = loopback_cfg();
  high.port = 65536;
  EXPECT_EQ(VexalLISServer(high, q_, dir_).start().second, "Port 1 dan 65535 gacha bo'lishi kerak.");

  auto& running = start();
  AppConfig taken = loopback_cfg();
  taken.port = running.port();
  VexalLISServer second(taken, q_, dir_);
  r = second.start();
  EXPECT_FALSE(r.first);
  EXPECT_EQ(r.second,
            "Server port ochilmadi: Address already in use. Port band, IP noto'g'ri yoki firewall bloklagan bo'lishi "
            "mumkin.");
  EXPECT_FALSE(second.is_running());

  AppConfig foreign = loopback_cfg();
  foreign.bind_ip = "203.0.113.7";  // not an address of this computer
  ListenerOptions o;
  o.bind_any_port_for_tests = true;
  r = VexalLISServer(foreign, q_, dir_, o).start();
  EXPECT_FALSE(r.first);
  EXPECT_TRUE(r.second.starts_with("Server port ochilmadi: Cannot assign requested address.")) << r.second;
}

TEST_F(ListenerTest, AstmTransferIsAcknowledgedStoredAndCapturedOnce) {
  auto& s = start();
  Client c(s.port());
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(wait_kind("client", 1));
  EXPECT_EQ(of_kind("client")[0]->payload, c.addr());

  ASSERT_TRUE(c.send("\x05"));
  EXPECT_EQ(c.read_bytes(1), std::string("\x06"));
  std::string frame = astm_frame(
      '1', "H|\\^&|||BC-6000\rP|1||123||DOE^JANE\rO|1|S42\rR|1|^^^WBC|6.1|10^9/L\rR|2|^^^HGB|13.2|g/dL\rL|1\r", true);
  ASSERT_TRUE(c.send(frame));
  EXPECT_EQ(c.read_bytes(1), std::string("\x06"));
  ASSERT_TRUE(c.send("\x04"));
  ASSERT_TRUE(wait_log("ASTM EOT olindi -> " + c.addr()));

  EXPECT_EQ(count_log("ASTM ENQ olindi, ACK yuborildi -> " + c.addr()), 1u);
  EXPECT_EQ(count_log("ASTM frame #1 OK, ACK -> " + c.addr()), 1u);
  EXPECT_EQ(count_log("ASTM yakuniy frame qayta ishlandi: 2 natija -> " + c.addr()), 1u);
  // At the ETX frame; the EOT then saves the one byte received since.
  ASSERT_TRUE(wait_log("Raw ASTM saqlandi: ", 2));
  EXPECT_EQ(count_log("partial"), 0u);

  // A chunk's packet event comes before what its bytes produced.
  drain();
  auto first_of = [&](auto pred) { return std::find_if(events_.begin(), events_.end(), pred) - events_.begin(); };
  EXPECT_LT(first_of([](const Seen& e) { return e.kind == "packet"; }), first_of([](const Seen& e) {
              return e.kind == "log" && texts_of_log(e).front().starts_with("ASTM ENQ olindi");
            }));

  auto results = of_kind("result");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]->payload["sample_id"], "S42");
  EXPECT_EQ(results[0]->payload["patient_name"], "DOE JANE");
  EXPECT_EQ(results[1]->payload["test_code"], "HGB");
  EXPECT_EQ(results[0]->payload.size(), 16u);

  // Packet events: the first chunk of a connection shows "UNKNOWN", later ones the guess.
  auto packets = of_kind("packet");
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_EQ(packets[0]->payload["protocol_guess"], "UNKNOWN");
  EXPECT_EQ(packets[1]->payload["protocol_guess"], "ASTM");
  // The bytes themselves: the window builds the views of the packet it shows.
  EXPECT_FALSE(packets[1]->payload["time"].get<std::string>().empty());
  EXPECT_EQ(packets[1]->payload["size"], frame.size());
  EXPECT_EQ(packets[1]->payload["bytes"], frame);
  EXPECT_EQ(packets[1]->payload["addr"], c.addr());

  // The capture holds every byte from ENQ to the closing frame.
  auto raws = raw_files("ASTM_127.0.0.1_" + c.addr().substr(10) + "_");
  ASSERT_EQ(raws.size(), 2u);
  EXPECT_EQ(read_text(raws[0]), "\x05" + frame);
  EXPECT_EQ(read_text(raws[1]), "\x04");

  ASSERT_TRUE(wait_lines(dir_.results_jsonl(), 2));
  ASSERT_TRUE(wait_lines(dir_.results_csv(), 3));
  auto jl = lines_of(read_text(dir_.results_jsonl()));
  EXPECT_EQ(ojson::parse(jl[0])["test_code"], "WBC");
  std::string csv = read_text(dir_.results_csv());
  EXPECT_TRUE(csv.starts_with("\xEF\xBB\xBFtimestamp,protocol,source_addr,"));
  EXPECT_EQ(lines_of(csv, "\r\n").size(), 3u);

  c.close();
  ASSERT_TRUE(wait_log("Client sessiya tugadi: " + c.addr()));
  EXPECT_EQ(count_log("Ulanish yopildi: " + c.addr()), 1u);
}

// One transmission, H P O R R R L, cut into frames three ways: a record per ETX frame (one record per
// low-level message), ETB chunks of one message, and one frame.
TEST_F(ListenerTest, AstmRecordsKeepTheirPatientHoweverTheFramesAreCut) {
  const std::vector<std::string> records = {
      "H|\\^&|||BC-6000\r",   "P|1||P-SA1||Karimova^Dilnoza\r", "O|1|SA1\r", "R|1|^^^WBC|6.1|10^9/L\r",
      "R|2|^^^HGB|135|g/L\r", "R|3|^^^PLT|250|10^9/L\r",        "L|1|N\r"};
  std::string whole;
  for (const auto& r : records) whole += r;
  std::vector<std::vector<std::string>> cuts;  // frames, each ending ETX ("E") or ETB ("B")
  std::vector<std::string> per_record, chunks;
  for (const auto& r : records) per_record.push_back("E" + r);
  for (std::size_t i = 0; i < whole.size(); i += 23)
    chunks.push_back((i + 23 >= whole.size() ? "E" : "B") + whole.substr(i, 23));
  cuts = {per_record, chunks, {"E" + whole}};

  auto& s = start();
  std::size_t seen = 0;
  for (const auto& frames : cuts) {
    Client c(s.port());
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send("\x05"));
    ASSERT_EQ(c.read_bytes(1), std::string("\x06"));
    for (std::size_t i = 0; i < frames.size(); ++i) {
      ASSERT_TRUE(c.send(astm_frame(static_cast<char>('1' + i % 8), frames[i].substr(1), frames[i][0] == 'E')));
      ASSERT_EQ(c.read_bytes(1), std::string("\x06"));
    }
    ASSERT_TRUE(c.send("\x04"));
    ASSERT_TRUE(wait_kind("result", seen + 3));
    auto results = of_kind("result");
    ASSERT_EQ(results.size(), seen + 3);
    for (std::size_t i = seen; i < seen + 3; ++i) {
      EXPECT_EQ(results[i]->payload["sample_id"], "SA1") << frames.size() << " frames";
      EXPECT_EQ(results[i]->payload["patient_id"], "P-SA1");
      EXPECT_EQ(results[i]->payload["patient_name"], "Karimova Dilnoza");
    }
    EXPECT_EQ(results[seen + 2]->payload["test_code"], "PLT");
    seen += 3;
  }
  ASSERT_TRUE(wait_lines(dir_.results_jsonl(), seen));
  for (const auto& line : lines_of(read_text(dir_.results_jsonl()))) EXPECT_EQ(ojson::parse(line)["sample_id"], "SA1");
}

// The running patient and sample start afresh at EOT and at ENQ; two patients in one transmission keep their own.
TEST_F(ListenerTest, AstmRunningValuesEndWithTheTransmission) {
  auto& s = start();
  Client c(s.port());
  ASSERT_TRUE(c.connected());
  auto send_frame = [&](const std::string& text) {
    ASSERT_TRUE(c.send(astm_frame('1', text, true)));
    ASSERT_EQ(c.read_bytes(1), std::string("\x06"));
  };
  auto enq = [&] {
    ASSERT_TRUE(c.send("\x05"));
    ASSERT_EQ(c.read_bytes(1), std::string("\x06"));
  };
  enq();
  for (const char* r : {"H|\\^&", "P|1||P1||A^B", "O|1|S1", "R|1|^^^WBC|1", "P|2||P2||C^D", "O|2|S2", "R|2|^^^WBC|2"})
    send_frame(std::string(r) + "\r");
  ASSERT_TRUE(c.send("\x04"));
  enq();
  send_frame("R|1|^^^WBC|3\r");  // after EOT: no patient of the first transmission
  send_frame("P|1||P3||E^F\rO|1|S3\r");
  enq();  // a new ENQ in the middle starts the transmission afresh
  send_frame("R|1|^^^WBC|4\r");
  ASSERT_TRUE(c.send("\x04"));
  ASSERT_TRUE(wait_kind("result", 4));
  auto r = of_kind("result");
  ASSERT_EQ(r.size(), 4u);
  const std::pair<const char*, const char*> want[] = {{"S1", "P1"}, {"S2", "P2"}, {"", ""}, {"", ""}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(r[i]->payload["sample_id"], want[i].first) << i;
    EXPECT_EQ(r[i]->payload["patient_id"], want[i].second) << i;
  }
  EXPECT_EQ(r[1]->payload["patient_name"], "C D");
  EXPECT_EQ(r[3]->payload["patient_name"], "");
}

// A frame sent again after a lost ACK (same number, same bytes) is acknowledged and not taken
// twice, also when it closed its message; a later frame of the same number but other text is new.
TEST_F(ListenerTest, AstmFrameRepeatedAfterALostAckIsTakenOnce) {
  auto& s = start();
  Client c(s.port());
  ASSERT_TRUE(c.connected());
  auto answer = [&](const std::string& bytes) {
    EXPECT_TRUE(c.send(bytes));
    return c.read_bytes(1).value_or("");
  };
  const std::string f1 = astm_frame('1', "H|\\^&\rP|1||P1||A^B\rO|1|S1\r", false);
  const std::string f2 = astm_frame('2', "R|1|^^^WBC|6.1|10^9/L\rR|2|^^^PLT|2", false);
  const std::string f3 = astm_frame('3', "25|10^9/L\rL|1\r", true);
  EXPECT_EQ(answer("\x05"), "\x06");
  for (const std::string* f : {&f1, &f2, &f2, &f3, &f3}) EXPECT_EQ(answer(*f), "\x06");
  EXPECT_EQ(answer(astm_frame('3', "P|1||P2||C^D\rO|1|S2\rR|1|^^^HGB|14.1|g/dL\rL|1\r", true)), "\x06");
  ASSERT_TRUE(c.send("\x04"));
  ASSERT_TRUE(wait_log("ASTM EOT olindi -> " + c.addr()));
  ASSERT_TRUE(wait_lines(dir_.results_jsonl(), 3));
  s.stop();

  std::vector<std::string> stored;
  for (const std::string& line : lines_of(read_text(dir_.results_jsonl()))) {
    ojson j = ojson::parse(line);
    stored.push_back(j["sample_id"].get<std::string>() + ":" + j["test_code"].get<std::string>() + "=" +
                     j["value"].get<std::string>());
  }
  EXPECT_EQ(stored, (std::vector<std::string>{"S1:WBC=6.1", "S1:PLT=225", "S2:HGB=14.1"}));
  EXPECT_EQ(of_kind("result").size(), 3u);
  EXPECT_EQ(count_log("ASTM frame #2 qayta yuborildi, ACK, takror tashlandi -> " + c.addr()), 1u);
  EXPECT_EQ(count_log("ASTM frame #3 qayta yuborildi, ACK, takror tashlandi -> " + c.addr()), 1u);
}

TEST_F(ListenerTest, Hl7MessagesGetOneAcknowledgementInTheirOwnFraming) {
  auto& s = start();
  Client c(s.port());
  ASSERT_TRUE(c.connected());

  std::string m1 = oru("42", "S100", 2);
  ASSERT_TRUE(c.send(mllp(m1)));
  auto ack = c.read_mllp();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->front(), '\x0b');
  EXPECT_NE(ack->find("||ACK|42|P|2.3.1\rMSA|AA|42\r\x1c\r"), std::string::npos) << *ack;
  EXPECT_TRUE(ack->starts_with("\x0bMSH|^~\\&|LIS|LAB|BC-6000|MINDRAY|"));

  // The same kind of message sent plain gets a plain acknowledgement.
  std::string m2 = oru("43", "S101", 3);
  ASSERT_TRUE(c.send(m2));
  ASSERT_TRUE(c.read_until([](const std::string& b) { return b.ends_with("MSA|AA|43\r"); }));
  EXPECT_EQ(c.buffer().find('\x0b'), std::string::npos);
  EXPECT_EQ(std::count(c.buffer().begin(), c.buffer().end(), '\r'), 2);
  c.buffer().clear();

  ASSERT_TRUE(wait_log("HL7/PLAIN message olindi: 3 OBX, ACK yuborildi -> " + c.addr()));
  EXPECT_EQ(count_log("HL7/MLLP message olindi: 2 OBX, ACK yuborildi -> " + c.addr()), 1u);
  ASSERT_TRUE(wait_lines(dir_.results_jsonl(), 5));
  auto jl = lines_of(read_text(dir_.results_jsonl()));
  ASSERT_EQ(jl.size(), 5u);
  EXPECT_EQ(ojson::parse(jl[0])["message_control_id"], "42");
  EXPECT_EQ(ojson::parse(jl[4])["sample_id"], "S101");
  EXPECT_TRUE(wait_lines(dir_.results_csv(), 6));

  // HL7 captures hold the message text without framing.
  ASSERT_TRUE(wait_log("Raw HL7 saqlandi: ", 2));
  auto raws = raw_files("HL7_127.0.0.1_");
  ASSERT_EQ(raws.size(), 2u);
  std::set<std::string> contents{read_text(raws[0]), read_text(raws[1])};
  EXPECT_EQ(contents, (std::set<std::string>{m1, m2}));

  // A message without OBX is still acknowledged.
  ASSERT_TRUE(c.send(mllp("MSH|^~\\&|A|B|C|D|1||ORU^R01|44|P|2.3.1\r")));
  ack = c.read_mllp();
  ASSERT_TRUE(ack);
  EXPECT_NE(ack->find("MSA|AA|44\r"), std::string::npos);
  EXPECT_TRUE(wait_log("HL7 test/empty message bo'lishi mumkin: OBX yo'q, lekin ACK yuborildi."));
}

// A plain message that reaches the listener in pieces, each ending after a CR, is answered once
// and stored whole: when the sender has gone quiet (on the listener's clock), or when it closes.
TEST_F(ListenerTest, PlainHl7InPiecesIsAnsweredOnceWhenTheSenderGoesQuietOrCloses) {
  ManualClock& clock = clock_;
  ListenerOptions o;
  o.clock = &clock;
  AppConfig cfg = loopback_cfg();
  cfg.protocol_mode = "HL7_PLAIN";
  auto& s = start(cfg, o);

  const std::string m = oru("50", "S500", 5);
  std::vector<std::size_t> line_ends;
  for (std::size_t i = 0; i < m.size(); ++i)
    if (m[i] == '\r') line_ends.push_back(i + 1);
  line_ends.pop_back();  // the message's own end
  struct Case {
    std::string name;
    std::vector<std::size_t> cuts;
    bool close;  // the sender closes its side instead of going quiet
  };
  std::vector<Case> cases{{"one segment per write", line_ends, false}, {"segments, then close", line_ends, true}};
  for (std::size_t cut : line_ends) cases.push_back({"cut after " + std::to_string(cut), {cut}, false});

  std::size_t stored = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client cl(s.port());
    ASSERT_TRUE(cl.connected());
    std::vector<std::string> pieces;
    std::size_t from = 0;
    for (std::size_t cut : c.cuts) {
      pieces.push_back(m.substr(from, cut - from));
      from = cut;
    }
    pieces.push_back(m.substr(from));
    // Each piece is sent once the listener has taken the one before: one receive each.
    std::size_t taken_before = 0;
    for (const Seen* e : of_kind("packet")) taken_before += e->payload["size"].get<std::size_t>();
    std::size_t sent = 0;
    for (const std::string& piece : pieces) {
      ASSERT_TRUE(cl.send(piece));
      sent += piece.size();
      ASSERT_TRUE(wait_for([&] {
        std::size_t taken = 0;
        for (const Seen* e : of_kind("packet")) taken += e->payload["size"].get<std::size_t>();
        return taken == taken_before + sent;
      }));
      // A piece's reply would be out before its packet is shown: none came.
      EXPECT_TRUE(cl.nothing_to_read()) << "after " << sent << " bytes";
    }
    if (c.close)
      cl.shutdown_write();
    else
      clock.advance_ms(PLAIN_HL7_QUIET_MS);
    ASSERT_TRUE(cl.read_until([](const std::string& b) { return b.ends_with("MSA|AA|50\r"); }));
    stored += 5;
    ASSERT_TRUE(wait_lines(dir_.results_jsonl(), stored));
    if (c.close) {
      EXPECT_TRUE(cl.wait_closed());
    }
    EXPECT_EQ(lines_of(cl.buffer(), "MSA|").size(), 2u);  // one reply
  }
  // The message's log line follows its reply out.
  wait_log("HL7/PLAIN message olindi: 5 OBX, ACK yuborildi", cases.size());
  EXPECT_EQ(count_log("HL7/PLAIN message olindi: 5 OBX, ACK yuborildi"), cases.size());
  EXPECT_EQ(count_log("Noise/unknown byte"), 0u);
  s.stop();
  auto jl = lines_of(read_text(dir_.results_jsonl()));
  ASSERT_EQ(jl.size(), stored);  // every OBX once per message
  for (std::size_t i = 0; i < jl.size(); ++i) {
    EXPECT_EQ(ojson::parse(jl[i])["value"], std::to_string(5 + i % 5) + ".1");
  }
}

// A stray byte costs only itself: the message after it gets its own reply at once.
TEST_F(ListenerTest, StrayBytesLeaveTheNextMessageItsOwnReply) {
  auto& s = start();
  const std::string m1 = oru("81", "S81", 1), m2 = oru("82", "S82", 2);
  const std::string query = "MSH|^~\\&|BC|MR|LIS|LAB|20260101||QBP^Q11|83|P|2.3.1\rQPD|Q11^Query|Q83|S83\r";
  const std::string bom = "\xEF\xBB\xBF";
  struct Case {
    const char* name;
    std::string data;
    std::vector<std::string> replies;  // "\x06", or a text the MLLP reply holds
  };
  const Case cases[] = {
      {"stray STX before a block", "\x02" + mllp(m1), {"MSA|AA|81\r"}},
      {"aborted frame before a block",
       "\x02"
       "1R|1|^^^WBC|5" +
           mllp(m1),
       {"MSA|AA|81\r"}},
      {"stray VT before ENQ", "\x0b\x05" + astm_frame('1', "H|\\^&\rL|1\r", true) + "\x04", {"\x06", "\x06"}},
      {"blocks ended FS LF", "\x0b" + m1 + "\x1c\n" + "\x0b" + m2 + "\x1c\n", {"MSA|AA|81\r", "MSA|AA|82\r"}},
      {"block ended straight before the next", "\x0b" + m1 + "\x1c" + mllp(m2), {"MSA|AA|81\r", "MSA|AA|82\r"}},
      {"byte order mark", mllp(bom + m1), {"MSA|AA|81\r"}},
      {"byte order mark before a query", mllp(bom + query), {"RSP^K11|83|P|2.3.1\rMSA|AA|83\rQAK|S83|"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client cl(s.port());
    ASSERT_TRUE(cl.connected());
    ASSERT_TRUE(cl.send(c.data));
    for (const std::string& want : c.replies) {
      if (want == "\x06") {
        EXPECT_EQ(cl.read_bytes(1), want);
        continue;
      }
      auto reply = cl.read_mllp();
      ASSERT_TRUE(reply);
      EXPECT_NE(reply->find(want), std::string::npos) << vx::human_control_names(*reply);
    }
    // One reply per message: nothing else follows.
    ASSERT_TRUE(cl.send(mllp(oru("99", "S99", 1))));
    auto last = cl.read_mllp();
    ASSERT_TRUE(last);
    EXPECT_NE(last->find("MSA|AA|99\r"), std::string::npos) << vx::human_control_names(*last);
  }
}

// A frame start that never ends is dropped once its sender has been quiet a while, in one log
// line, and the connection reads the next message: here a plain one, which nothing else frees.
TEST_F(ListenerTest, AnUnfinishedUnitIsDroppedAfterTheQuietTimeAndTheNextMessageIsRead) {
  ManualClock& clock = clock_;
  auto& s = start_on(clock);
  Client c(s.port());
  ASSERT_TRUE(c.connected());
  const std::string stray =
      "\x02"
      "1R|1|^^^WBC|6";
  ASSERT_TRUE(c.send(stray));
  ASSERT_TRUE(wait_kind("packet", 1));
  clock.advance_ms(UNIT_QUIET_MS - 1);
  ASSERT_TRUE(c.send(mllp(oru("70", "S70", 1))));  // not quiet: the block gives way all the same
  auto ack = c.read_mllp();
  ASSERT_TRUE(ack);
  EXPECT_NE(ack->find("MSA|AA|70\r"), std::string::npos);

  ASSERT_TRUE(c.send(stray));
  ASSERT_TRUE(wait_kind("packet", 3));
  clock.advance_ms(UNIT_QUIET_MS);
  ASSERT_TRUE(wait_log("Tugallanmagan paket " + std::to_string(stray.size()) + " bayt, " +
                       std::to_string(UNIT_QUIET_MS) + " ms jimlikdan keyin tashlandi -> " + c.addr()));
  const std::string plain = oru("71", "S71", 2);
  ASSERT_TRUE(c.send(plain));
  ASSERT_TRUE(wait_kind("packet", 4));
  clock.advance_ms(PLAIN_HL7_QUIET_MS);
  ASSERT_TRUE(c.read_until([](const std::string& b) { return b.ends_with("MSA|AA|71\r"); }));
  ASSERT_TRUE(wait_lines(dir_.results_jsonl(), 3));
  EXPECT_EQ(count_log("Tugallanmagan paket"), 1u);
  // The first stray frame start gave way to the block: logged as noise once, with its bytes.
  EXPECT_EQ(count_log("Noise/unknown byte: HEX=" + hex_view(stray) + " -> " + c.addr()), 1u);
  EXPECT_EQ(count_log("Noise/unknown byte"), 1u);
}

// A plain message holding no result, reply or query is answered once its sender goes quiet.
TEST_F(ListenerTest, PlainMessagesWithoutResultsAreAnsweredAfterTheQuietTime) {
  ManualClock& clock = clock_;
  auto& s = start_on(clock);
  Client c(s.port());
  ASSERT_TRUE(c.connected());
  const std::string messages[] = {
      "MSH|^~\\&|BC-6000|MINDRAY|LIS|LAB|20260101120000||ADT^A04|91|P|2.3.1\rEVN|A04|20260101\rPID|1||P91||DOE^JANE\r",
      "MSH|^~\\&|BC-6000|MINDRAY|LIS|LAB|20260101120000||ORU^R01|92|P|2.3.1\nPID|1||P92||DOE^JOHN\n",
  };
  std::size_t packets = 0;
  for (const std::string& m : messages) {
    SCOPED_TRACE(m);
    c.buffer().clear();
    ASSERT_TRUE(c.send(m));
    ASSERT_TRUE(wait_kind("packet", ++packets));
    EXPECT_TRUE(c.nothing_to_read());
    clock.advance_ms(PLAIN_HL7_QUIET_MS);
    const std::string id = m.substr(m.find("|P|") - 2, 2);
    ASSERT_TRUE(c.read_until([&](const std::string& b) { return b.ends_with("MSA|AA|" + id + "\r"); }));
    EXPECT_EQ(c.buffer().find('\x0b'), std::string::npos);
    EXPECT_EQ(lines_of(c.buffer(), "MSA|").size(), 2u);
  }
  ASSERT_TRUE(wait_log("HL7/PLAIN message olindi: 0 OBX, ACK yuborildi -> " + c.addr(), 2));
  EXPECT_EQ(count_log("Tugallanmagan paket"), 0u);
}

TEST_F(ListenerTest, QueryIsAnsweredWithoutAcknowledgement) {
  auto& s = start();
  Client c(s.port());
  std::string qbp = "MSH|^~\\&|BC|MR|LIS|LAB|20260101||QBP^Q11|77|P|2.3.1\rQPD|Q11^Query|Q77|S55\r";
  ASSERT_TRUE(c.send(mllp(qbp)));
  auto answer = c.read_mllp();
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->find("||RSP^K11|77|P|2.3.1\rMSA|AA|77\rQAK|S55|NF|"), std::string::npos) << *answer;
  // The next reply on the wire belongs to the next message: no ACK came for the query.
  ASSERT_TRUE(c.send(mllp(oru("78", "S1", 1))));
  auto ack = c.read_mllp();
  ASSERT_TRUE(ack);
  EXPECT_NE(ack->find("MSA|AA|78\r"), std::string::npos) << *ack;
  ASSERT_TRUE(wait_log("HL7/MLLP LIS query olindi, query response yuborildi. Sample=S55 -> " + c.addr()));
  ASSERT_TRUE(wait_log("HL7/MLLP message olindi: 1 OBX, ACK yuborildi"));
  EXPECT_EQ(count_log("ACK yuborildi"), 1u);
}

TEST_F(ListenerTest, QueryAnswerHookIsUsed) {
  server_ = std::make_unique<VexalLISServer>(loopback_cfg(), q_, dir_, ListenerOptions{true});
  server_->query_answer = [](std::string_view msg, const AppConfig&, bool wrap) {
    return std::string(wrap ? "\x0b" : "") + "ORDER" + (wrap ? "\x1c\r" : "");
  };
  ASSERT_TRUE(server_->start().first);
  Client c(server_->port());
  ASSERT_TRUE(c.send(mllp("MSH|^~\\&|A|B|C|D|1||QRY^Q02|9|P|2.3.1\rQRD|1|R|I|9|||RD|S9\r")));
  EXPECT_EQ(c.read_mllp(), std::string("\x0bORDER\x1c\r"));
}

TEST_F(ListenerTest, ParseFailureGetsOneErrorAcknowledgementAndIsCaptured) {
  AppConfig cfg = loopback_cfg();
  cfg.analyzer_model = "GENERIC";
  cfg.hl7_mapping["obx_value_field"] = "five";
  auto& s = start(cfg);
  Client c(s.port());
  std::string m = oru("50", "S1", 1);
  ASSERT_TRUE(c.send(mllp(m)));
  auto ack = c.read_mllp();
  ASSERT_TRUE(ack);
  EXPECT_NE(ack->find("MSA|AE|50\r"), std::string::npos) << *ack;
  // Next reply is the query answer: the failed message got exactly one acknowledgement.
  ASSERT_TRUE(c.send(mllp("MSH|^~\\&|A|B|C|D|1||QBP^Q11|51|P|2.3.1\rQPD|Q11|S2\r")));
  auto answer = c.read_mllp();
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->find("RSP^K11|51"), std::string::npos) << *answer;
  ASSERT_TRUE(wait_log("HL7/MLLP parse xato, AE ACK yuborildi: "));
  ASSERT_TRUE(wait_log("Raw HL7 saqlandi: "));
  auto raws = raw_files("HL7_");
  ASSERT_GE(raws.size(), 1u);
  EXPECT_EQ(read_text(raws[0]), m);
  EXPECT_TRUE(of_kind("result").empty());
}

TEST_F(ListenerTest, NoiseRunIsLoggedAsOneLine) {
  auto& s = start();
  Client c(s.port());
  ASSERT_TRUE(c.send(std::string("XYZ\r\n\0\x7f", 7)));
  ASSERT_TRUE(wait_log("Noise/unknown byte: "));
  ASSERT_TRUE(c.send("\r\n"));  // line ends alone are dropped silently
  ASSERT_TRUE(
      c.send(std::string("Q\x05"
                         "A",
                         3)));
  EXPECT_EQ(c.read_bytes(1), std::string("\x06"));
  ASSERT_TRUE(wait_log("Noise/unknown byte: HEX=41 -> "));
  auto l = logs();
  std::vector<std::string> noise;
  for (auto& x : l)
    if (x.starts_with("Noise/")) noise.push_back(x);
  EXPECT_EQ(noise, (std::vector<std::string>{"Noise/unknown byte: HEX=58 59 5A 7F -> " + c.addr(),
                                             "Noise/unknown byte: HEX=51 -> " + c.addr(),
                                             "Noise/unknown byte: HEX=41 -> " + c.addr()}));
}

// A flood of noise over many chunks writes a line a second at most, each with the run's length and
// its first bytes only; the unit after it ends the run.
TEST_F(ListenerTest, ANoiseFloodWritesALineASecondAtMost) {
  ManualClock& clock = clock_;
  auto& s = start_on(clock);
  Client c(s.port());
  ASSERT_TRUE(c.connected());
  const std::string garbage(1000, 'z');
  std::size_t packets = 0;
  auto flood = [&](int chunks) {
    for (int i = 0; i < chunks; ++i) {
      ASSERT_TRUE(c.send(garbage));
      ASSERT_TRUE(wait_kind("packet", ++packets));
    }
  };
  flood(1);
  flood(40);
  clock.advance_ms(1000);
  flood(1);
  flood(9);
  ASSERT_TRUE(c.send("\x05"));
  EXPECT_EQ(c.read_bytes(1), std::string("\x06"));
  ASSERT_TRUE(wait_log("ASTM ENQ olindi"));
  std::vector<std::string> noise;
  for (const std::string& line : logs())
    if (line.starts_with("Noise/")) noise.push_back(line);
  const std::string shown = "Noise/unknown byte: HEX=" + hex_view(std::string(32, 'z')) + " ... (";
  EXPECT_EQ(noise, (std::vector<std::string>{shown + "1000 bayt) -> " + c.addr(), shown + "41000 bayt) -> " + c.addr(),
                                             shown + "9000 bayt) -> " + c.addr()}));
}

// Garbage full of control bytes (an ENQ and an EOT a unit each) logs at most 200 lines a second
// per connection; what was left out is counted once the next second begins and at the end.
TEST_F(ListenerTest, AConnectionLogsAtMostItsLinesASecond) {
  ManualClock& clock = clock_;
  auto& s = start_on(clock);
  Client c(s.port());
  ASSERT_TRUE(c.connected());
  std::string burst;
  for (int i = 0; i < 150; ++i) burst += "\x04\x04";  // 300 EOT lines
  ASSERT_TRUE(c.send(burst));
  ASSERT_TRUE(wait_kind("packet", 1));
  clock.advance_ms(1000);
  ASSERT_TRUE(c.send("\x04"));
  ASSERT_TRUE(wait_kind("packet", 2));
  c.close();
  ASSERT_TRUE(wait_log("Client sessiya tugadi: "));
  const std::string left = "Bu ulanishning yana ";
  std::vector<std::string> counted;
  for (const std::string& line : logs())
    if (line.starts_with(left)) counted.push_back(line.substr(left.size()));
  EXPECT_EQ(count_log("ASTM EOT olindi -> "), 201u);
  const std::string tail = " ta log qatori yozilmadi (soniyasiga 200 tadan ortig'i) -> ";
  ASSERT_EQ(counted.size(), 1u);
  EXPECT_TRUE(counted[0].starts_with("100" + tail)) << counted[0];
}

TEST_F(ListenerTest, AllowListRefusesOthersWithOneLine) {
  AppConfig cfg = loopback_cfg();
  cfg.allowed_client_ips = "10.9.9.9, 192.168.0.0/16";
  auto& s = start(cfg);
  Client c(s.port());
  EXPECT_TRUE(c.wait_closed());
  ASSERT_TRUE(wait_log("Rad etildi: "));
  auto l = logs();
  EXPECT_EQ(std::count(l.begin(), l.end(), "Rad etildi: " + c.addr() + ". allowed_client_ips ro'yxatida yo'q."), 1);
  EXPECT_EQ(l.size(), 3u);  // two start lines and the refusal
  EXPECT_TRUE(of_kind("client").empty());
  s.stop();

  AppConfig open = loopback_cfg();
  open.allowed_client_ips = "10.9.9.9;127.0.0.0/8";
  events_.clear();
  auto& s2 = start(open);
  Client c2(s2.port());
  ASSERT_TRUE(wait_kind("client", 1));
  EXPECT_EQ(count_log("Rad etildi"), 0u);
}

TEST_F(ListenerTest, SilenceAndPeerCloseFlushThePartialAstmMessage) {
  ListenerOptions o;
  o.receive_timeout_ms = 150;
  auto& s = start(loopback_cfg(), o);
  std::string partial = astm_frame('1', "H|\\^&\rP|1||9||X\rO|1|S7\rR|1|^^^PLT|250|10^9/L\r", false);

  Client quiet(s.port());
  ASSERT_TRUE(quiet.send("\x05" + partial));
  EXPECT_EQ(quiet.read_bytes(2), std::string("\x06\x06"));
  ASSERT_TRUE(wait_log("Timeout: " + quiet.addr() + ". Paket kelmadi yoki aloqa jim qoldi."));
  ASSERT_TRUE(wait_log("Client sessiya tugadi: " + quiet.addr()));
  EXPECT_EQ(count_log("ASTM partial message qayta ishlanmoqda: timeout"), 1u);
  EXPECT_TRUE(quiet.wait_closed());

  Client closer(s.port());
  ASSERT_TRUE(closer.send(partial));
  EXPECT_EQ(closer.read_bytes(1), std::string("\x06"));
  closer.close();
  ASSERT_TRUE(wait_log("ASTM partial message qayta ishlanmoqda: connection closed before EOT"));
  ASSERT_TRUE(wait_lines(dir_.results_jsonl(), 2));
  for (auto& line : lines_of(read_text(dir_.results_jsonl()))) EXPECT_EQ(ojson::parse(line)["sample_id"], "S7");
  EXPECT_EQ(count_log("Raw ASTM"), 0u);  // a flush saves no capture
}

TEST_F(ListenerTest, FullReceiveGivesOnePacketWithItsBytes) {
  auto& s = start();
  Client c(s.port());
  // An MLLP start that never ends: the bytes stay in the parser and nothing is logged per byte.
  std::string big = "\x0b" + std::string(1 << 20, 'A');
  ASSERT_TRUE(c.send(big));
  std::size_t total = 0;
  ASSERT_TRUE(wait_for([&] {
    total = 0;
    for (auto* p : of_kind("packet")) total += p->payload["size"].get<std::size_t>();
    return total >= big.size();
  }));
  EXPECT_EQ(total, big.size());
  const Seen* full = nullptr;
  for (auto* p : of_kind("packet")) {
    EXPECT_LE(p->payload["size"].get<std::size_t>(), 65536u);
    if (p->payload["size"] == 65536 && p != of_kind("packet")[0]) full = p;
  }
  ASSERT_NE(full, nullptr) << "no receive returned 64 KiB";
  EXPECT_TRUE(full->payload["bytes"] == std::string(65536, 'A'));
  EXPECT_EQ(of_kind("packet")[0]->payload["protocol_guess"], "UNKNOWN");
}

TEST_F(ListenerTest, OverflowingUnitClosesTheConnectionOnce) {
  auto& s = start();
  Client c(s.port());
  ASSERT_TRUE(c.send(mllp(oru("60", "S60", 2))));
  ASSERT_TRUE(c.read_mllp());
  std::string big = "\x0b" + std::string(StreamProtocolParser::kMaxBuffered + 4096, 'B');
  c.send(big);  // the server may close before all of it is taken
  EXPECT_TRUE(c.wait_closed(20000ms));
  ASSERT_TRUE(wait_log("Client sessiya tugadi: " + c.addr(), 1, 20000ms));
  EXPECT_EQ(count_log("MiB dan oshdi"), 1u);
  EXPECT_EQ(count_log("Qabul buferi 64 MiB dan oshdi, tugallanmagan xabar tashlandi va ulanish yopildi: " + c.addr()),
            1u);
  // What came before stays handled.
  EXPECT_TRUE(wait_lines(dir_.results_jsonl(), 2));
  EXPECT_EQ(count_log("HL7/MLLP message olindi: 2 OBX"), 1u);
}

TEST_F(ListenerTest, ConnectionCapRefusesTheSixtyFifth) {
  auto& s = start();
  std::vector<std::unique_ptr<Client>> clients;
  // From as many addresses as their share needs; one at a time, so the listen queue of 20 never
  // overflows into SYN retries.
  for (std::size_t i = 0; i < MAX_CLIENT_CONNECTIONS; ++i) {
    const std::string from = "127.0.0." + std::to_string(2 + i / MAX_CONNECTIONS_PER_ADDRESS);
    clients.push_back(std::make_unique<Client>(s.port(), from.c_str()));
    ASSERT_TRUE(wait_kind("client", i + 1));
  }
  // A new address, but nothing has been silent long enough to make room for it.
  Client extra(s.port());
  EXPECT_TRUE(extra.wait_closed());
  ASSERT_TRUE(wait_log("Ulanishlar soni chegarada (64 ta), ulanish yopildi: " + extra.addr()));
  EXPECT_EQ(of_kind("client").size(), MAX_CLIENT_CONNECTIONS);

  // Once one ends, a new one is admitted and served.
  std::string gone = clients[0]->addr();
  clients[0].reset();
  ASSERT_TRUE(wait_log("Client sessiya tugadi: " + gone));
  Client next(s.port());
  ASSERT_TRUE(next.send("\x05"));
  EXPECT_EQ(next.read_bytes(1), std::string("\x06"));
  EXPECT_EQ(of_kind("client").size(), MAX_CLIENT_CONNECTIONS + 1);
}

TEST_F(ListenerTest, SeveralClientsAtOnce) {
  auto& s = start();
  constexpr int kClients = 8, kMessages = 25;
  std::atomic<int> acked{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kClients; ++t)
    threads.emplace_back([&, t] {
      Client c(s.port());
      for (int i = 0; i < kMessages; ++i) {
        std::string ctrl = std::to_string(t) + "-" + std::to_string(i);
        if (!c.send(mllp(oru(ctrl, "S" + ctrl, 2)))) return;
        auto ack = c.read_mllp();
        if (ack && ack->find("MSA|AA|" + ctrl + "\r") != std::string::npos) ++acked;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(acked.load(), kClients * kMessages);
  ASSERT_TRUE(wait_lines(dir_.results_jsonl(), kClients * kMessages * 2));
  ASSERT_TRUE(wait_lines(dir_.results_csv(), kClients * kMessages * 2 + 1));
  EXPECT_TRUE(wait_for([&] { return raw_files("HL7_").size() == static_cast<std::size_t>(kClients * kMessages); }));
  std::set<std::string> ids;
  for (auto& line : lines_of(read_text(dir_.results_jsonl())))
    ids.insert(ojson::parse(line)["message_control_id"].get<std::string>());
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kClients * kMessages));
}

// Bursts from several connections make chunks of every size, some larger than a drain: each
// connection's results reach both files once, whole, in the order they were sent.
TEST_F(ListenerTest, BurstsReachBothFilesOnceWholeAndInOrder) {
  auto& s = start();
  constexpr int kClients = 4, kMessages = 150, kObx = 3, kBigObx = 300;
  auto obx_of = [](int message) { return message == 0 ? kBigObx : kObx; };  // each connection's first is large
  std::atomic<int> acked{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kClients; ++t)
    threads.emplace_back([&, t] {
      Client c(s.port());
      std::string burst;
      for (int i = 0; i < kMessages; ++i) {
        const std::string ctrl = "c" + std::to_string(t) + "m" + std::to_string(i);
        burst += mllp(oru(ctrl, "S" + ctrl, obx_of(i)));
      }
      if (!c.send(burst)) return;
      for (int i = 0; i < kMessages; ++i) {
        auto ack = c.read_mllp(10000ms);
        if (!ack) return;
        if (ack->find("MSA|AA|c" + std::to_string(t) + "m" + std::to_string(i) + "\r") != std::string::npos) ++acked;
      }
    });
  for (auto& t : threads) t.join();
  ASSERT_EQ(acked.load(), kClients * kMessages);
  const std::size_t per_client = kBigObx + (kMessages - 1) * kObx, total = kClients * per_client;
  ASSERT_TRUE(wait_lines(dir_.results_jsonl(), total));
  ASSERT_TRUE(wait_lines(dir_.results_csv(), total + 1));
  s.stop();

  // (control id, raw line) in file order, by connection.
  using Keys = std::map<std::string, std::vector<std::pair<std::string, std::string>>>;
  auto expected = [&] {
    Keys want;
    for (int t = 0; t < kClients; ++t)
      for (int i = 0; i < kMessages; ++i) {
        const std::string ctrl = "c" + std::to_string(t) + "m" + std::to_string(i);
        std::istringstream msg(oru(ctrl, "S" + ctrl, obx_of(i)));
        for (std::string seg; std::getline(msg, seg, '\r');)
          if (seg.starts_with("OBX|")) want["c" + std::to_string(t)].emplace_back(ctrl, seg);
      }
    return want;
  }();
  Keys jsonl, csv;
  const std::string jtext = read_text(dir_.results_jsonl());
  ASSERT_TRUE(jtext.ends_with("}\n"));
  for (const std::string& line : lines_of(jtext)) {
    ojson j = ojson::parse(line);
    const std::string ctrl = j["message_control_id"].get<std::string>();
    jsonl[ctrl.substr(0, ctrl.find('m'))].emplace_back(ctrl, j["raw_line"].get<std::string>());
  }
  const std::string ctext = read_text(dir_.results_csv());
  ASSERT_TRUE(ctext.ends_with("\r\n"));
  auto rows = lines_of(ctext, "\r\n");
  ASSERT_EQ(rows.size(), total + 1);
  EXPECT_TRUE(rows[0].starts_with("\xEF\xBB\xBFtimestamp,"));
  for (std::size_t i = 1; i < rows.size(); ++i) {
    std::vector<std::string> f;
    std::istringstream row(rows[i]);
    for (std::string cell; std::getline(row, cell, ',');) f.push_back(cell);
    ASSERT_EQ(f.size(), 16u) << rows[i];
    csv[f[15].substr(0, f[15].find('m'))].emplace_back(f[15], f[13]);
  }
  EXPECT_EQ(jsonl, expected);
  EXPECT_EQ(csv, expected);
}

// A drain that cannot be written whole is cut back from the JSONL, and the CSV does not get it
// either: the message is answered AE and nothing of it is kept. Meanwhile new results are
// refused; once there is room the messages sent again are stored whole and once.
TEST_F(ListenerTest, AFailedDrainIsCutBackAnsweredAEAndStoredWhenSentAgain) {
  ListenerOptions o;
  o.held_retry_ms = 50;
  auto& s = start(loopback_cfg(), o);
  Client c(s.port());
  auto send = [&](const std::string& id) {
    EXPECT_TRUE(c.send(mllp(oru(id, "S" + id, 1))));
    auto ack = c.read_mllp();
    EXPECT_TRUE(ack);
    return ack.value_or("");
  };
  EXPECT_NE(send("1").find("MSA|AA|1\r"), std::string::npos);
  ASSERT_TRUE(wait_lines(dir_.results_jsonl(), 1));
  ASSERT_TRUE(wait_lines(dir_.results_csv(), 2));
  const std::string jsonl_before = read_text(dir_.results_jsonl());
  const std::string csv_before = read_text(dir_.results_csv());
  {
    // Room for half of the next JSON line: its write stops part way. The CSV's next row fits.
    const std::size_t limit = jsonl_before.size() * 3 / 2;
    ASSERT_LT(csv_before.size() * 3 / 2, limit);
    FsizeLimit fill(static_cast<rlim_t>(limit));
    EXPECT_NE(send("2").find("MSA|AE|2\r"), std::string::npos);  // answered once the write failed
    EXPECT_TRUE(s.results_held());
    EXPECT_EQ(read_text(dir_.results_jsonl()), jsonl_before);
    EXPECT_EQ(read_text(dir_.results_csv()), csv_before);
    EXPECT_NE(send("3").find("MSA|AE|3\r"), std::string::npos);
  }
  // The analyzer sends them again until they are taken.
  for (const char* id : {"2", "3"})
    ASSERT_TRUE(wait_for([&] { return send(id).find(std::string("MSA|AA|") + id + "\r") != std::string::npos; }));
  ASSERT_FALSE(s.results_held());
  s.stop();
  const std::string jsonl = read_text(dir_.results_jsonl());
  ASSERT_TRUE(jsonl.starts_with(jsonl_before));
  EXPECT_EQ(control_ids_of(jsonl), (std::vector<std::string>{"1", "2", "3"}));
  auto rows = lines_of(read_text(dir_.results_csv()), "\r\n");
  ASSERT_EQ(rows.size(), 4u);
  for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_TRUE(rows[i].ends_with("," + std::to_string(i))) << rows[i];
  std::vector<std::string> shown;
  for (const Seen* e : of_kind("result")) shown.push_back(e->payload["message_control_id"].get<std::string>());
  EXPECT_EQ(shown, (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(count_log("Natijani fon rejimida saqlash xatosi: "), 1u);
  EXPECT_EQ(count_log("Natijalar yana saqlanmoqda: "), 1u);
}

// Everything acknowledged before or during a stop is in both history files, exactly once.
TEST_F(ListenerTest, StopUnderLoadLosesNothing) {
  auto& s = start();
  constexpr int kClients = 6, kObx = 3;
  std::mutex mu;
  std::vector<std::string> acked;
  std::atomic<int> n_acked{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kClients; ++t)
    threads.emplace_back([&, t] {
      Client c(s.port());
      for (int i = 0;; ++i) {
        std::string ctrl = "c" + std::to_string(t) + "m" + std::to_string(i);
        // Two messages per round trip, so the server often holds unanswered bytes at the stop.
        std::string ctrl2 = ctrl + "b";
        if (!c.send(mllp(oru(ctrl, "S" + ctrl, kObx)) + mllp(oru(ctrl2, "S" + ctrl2, kObx)))) return;
        for (const std::string& id : {ctrl, ctrl2}) {
          auto ack = c.read_mllp(10000ms);
          if (!ack) return;
          if (ack->find("MSA|AA|" + id + "\r") != std::string::npos) {
            std::lock_guard lk(mu);
            acked.push_back(id);
            ++n_acked;
          }
        }
      }
    });
  // An ASTM sender whose acknowledged frames are still open at the stop.
  Client astm(s.port());
  ASSERT_TRUE(astm.send("\x05" + astm_frame('1', "H|\\^&\rP|1||77\rO|1|SA\rR|1|^^^WBC|4.4\r", false)));
  ASSERT_EQ(astm.read_bytes(2), std::string("\x06\x06"));

  ASSERT_TRUE(wait_for([&] { return n_acked.load() >= 600; }, 20000ms));
  s.stop();
  for (auto& t : threads) t.join();
  EXPECT_FALSE(s.is_running());

  // The stop wrote everything before it reported.
  auto l = logs();
  EXPECT_EQ(l.back(), "Server to'xtatildi.");
  EXPECT_EQ(of_kind("status").back()->payload, "To'xtagan");
  EXPECT_EQ(count_log("ASTM partial message qayta ishlanmoqda: server stopped"), 1u);
  EXPECT_EQ(count_log("tugamadi"), 0u);

  std::map<std::string, int> jsonl_count, csv_count;
  for (auto& line : lines_of(read_text(dir_.results_jsonl())))
    ++jsonl_count[ojson::parse(line)["message_control_id"].get<std::string>()];
  auto rows = lines_of(read_text(dir_.results_csv()), "\r\n");
  for (std::size_t i = 1; i < rows.size(); ++i) ++csv_count[rows[i].substr(rows[i].rfind(',') + 1)];
  for (const auto& id : acked) {
    EXPECT_EQ(jsonl_count[id], kObx) << id;
    EXPECT_EQ(csv_count[id], kObx) << id;
  }
  for (auto& [id, n] : jsonl_count) EXPECT_EQ(n, id.empty() ? 1 : kObx) << "duplicated " << id;
  EXPECT_EQ(jsonl_count[""], 1);  // the ASTM item
  EXPECT_EQ(csv_count[""], 1);
  // Every item shown to the window was written, and every handled message has its capture.
  std::size_t shown = of_kind("result").size();
  EXPECT_EQ(count_lines(dir_.results_jsonl()), shown);
  EXPECT_EQ(raw_files("HL7_").size(), jsonl_count.size() - 1);
}

// A peer that never reads its acknowledgements blocks the connection in a send; the stop gives it
// the bounded wait, then forces it, and still writes everything it handled.
TEST_F(ListenerTest, StopForcesAConnectionStuckInASend) {
  ListenerOptions o;
  o.join_timeout_ms = 200;
  auto& s = start(loopback_cfg(), o);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int small = 2048;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(s.port());
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // An acknowledgement longer than the kernel's send buffer (the control id appears twice in it)
  // keeps the server in its send once the first bytes have reached us.
  std::string message = mllp(oru(std::string(3 << 20, 'C'), "S", 1));
  ASSERT_EQ(::send(fd, message.data(), message.size(), MSG_NOSIGNAL), static_cast<ssize_t>(message.size()));
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 20000), 1);
  s.stop();  // returns: the connection is forced closed instead of waited for
  EXPECT_EQ(count_log("ta ulanish 0.2 s ichida tugamadi, majburan yopilmoqda."), 1u);
  EXPECT_EQ(count_log("HL7 ACK yuborilmadi: "), 1u);
  EXPECT_EQ(count_lines(dir_.results_jsonl()), 1u);
  ::close(fd);
}

TEST_F(ListenerTest, AcceptFailureMarksTheListenerStopped) {
  auto& s = start();
  // Break the listening socket under the accept thread: its accept then fails.
  int listen_fd = -1;
  for (int fd = 0; fd < 4096; ++fd) {
    int acc = 0;
    socklen_t len = sizeof acc;
    sockaddr_in a{};
    socklen_t alen = sizeof a;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &acc, &len) == 0 && acc &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &alen) == 0 && ntohs(a.sin_port) == s.port())
      listen_fd = fd;
  }
  ASSERT_GE(listen_fd, 0);
  ::shutdown(listen_fd, SHUT_RDWR);
  ASSERT_TRUE(wait_for([&] { return !s.is_running(); }));
  ASSERT_TRUE(wait_log("Accept loop xatolik: "));
  auto st = of_kind("status");
  ASSERT_EQ(st.size(), 2u);
  EXPECT_EQ(st[1]->payload, "To'xtagan");
  // The port is free again for a restart while the failed object still exists.
  AppConfig same = loopback_cfg();
  same.port = s.port();
  UiQueue other;
  VexalLISServer restarted(same, other, dir_);
  auto r = restarted.start();
  EXPECT_TRUE(r.first) << r.second;
  s.stop();  // the later stop still joins everything and says so
  EXPECT_EQ(logs().back(), "Server to'xtatildi.");
}

TEST_F(ListenerTest, WriteFailuresAreLoggedAndServiceGoesOn) {
  // Raw captures and the JSONL history cannot be written; the CSV can.
  fs::remove_all(dir_.raw_dir());
  std::ofstream(dir_.raw_dir()) << "not a folder";
  fs::create_directories(dir_.results_jsonl());
  auto& s = start();
  Client c(s.port());
  // Both in one chunk, one write of the JSONL for both: both answered AE, and the CSV, which
  // could take them, gets neither (the JSONL is the history replayed at start).
  ASSERT_TRUE(c.send(mllp(oru("1", "S", 1)) + mllp(oru("2", "S", 1))));
  for (const char* id : {"1", "2"}) {
    auto ack = c.read_mllp();
    ASSERT_TRUE(ack);
    EXPECT_NE(ack->find(std::string("MSA|AE|") + id + "\r"), std::string::npos);
  }
  ASSERT_TRUE(wait_log("Raw HL7 saqlanmadi: ", 2));
  EXPECT_EQ(count_lines(dir_.results_csv()), 0u);
  EXPECT_EQ(count_log("Natijani fon rejimida saqlash xatosi: "), 1u);
  EXPECT_TRUE(of_kind("result").empty());
  EXPECT_EQ(count_log("Client xatolik"), 0u);
  EXPECT_EQ(count_log("Client sessiya tugadi"), 0u);
}

}  // namespace

TEST_F(ListenerTest, AChunksLogLinesComeAsOneEventInTheirOrder) {
  auto& s = start();
  Client c(s.port());
  // ENQ and a frame in one write: one receive, two lines.
  ASSERT_TRUE(c.send("\x05" + astm_frame('1', "H|\\^&\r", false)));
  ASSERT_TRUE(wait_log("ASTM frame #1 OK, ACK -> " + c.addr()));
  drain();
  const Seen* batch = nullptr;
  for (const Seen& e : events_)
    if (e.kind == "log" && e.payload.is_array()) batch = &e;
  ASSERT_NE(batch, nullptr);
  EXPECT_EQ(texts_of_log(*batch), (std::vector<std::string>{"ASTM ENQ olindi, ACK yuborildi -> " + c.addr(),
                                                            "ASTM frame #1 OK, ACK -> " + c.addr()}));
  EXPECT_EQ(count_log("ASTM ENQ olindi"), 1u);
}

// Results next to each other in a chunk reach the window as one event; two messages in one write
// keep their own events, on either side of the chunk's log, with their items in order.
TEST_F(ListenerTest, AChunksResultsComeAsOneEventPerMessageInTheirOrder) {
  auto& s = start();
  Client c(s.port());
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.send(mllp(oru("61", "S61", 3)) + mllp(oru("62", "S62", 2))));
  ASSERT_TRUE(c.read_until([](const std::string& b) { return b.find("MSA|AA|62") != std::string::npos; }));
  ASSERT_TRUE(wait_kind("result", 5));
  std::vector<std::string> results;
  for (const std::string& k : kinds_)
    if (k.starts_with("results")) results.push_back(k);
  EXPECT_EQ(results, (std::vector<std::string>{"results/3", "results/2"}));
  std::vector<std::string> got;
  for (const Seen* e : of_kind("result"))
    got.push_back(e->payload["sample_id"].get<std::string>() + ":" + e->payload["test_code"].get<std::string>());
  EXPECT_EQ(got, (std::vector<std::string>{"S61:WBC", "S61:RBC", "S61:HGB", "S62:WBC", "S62:RBC"}));
  // Between the two messages' results sits the log of the chunk that held the first.
  auto first = std::find(kinds_.begin(), kinds_.end(), "results/3");
  auto second = std::find(kinds_.begin(), kinds_.end(), "results/2");
  EXPECT_NE(std::find(first, second, "log"), second);
}

// A window that falls behind holds the analyzer back between chunks instead of letting its queue
// grow: each acknowledged result is stored and queued, the next message waits for room, and a
// stop ends the wait without losing anything.
TEST_F(ListenerTest, AFullWindowQueueHoldsTheNextMessageBackUntilThereIsRoom) {
  ListenerOptions o;
  o.max_queued_results = 4;
  auto& s = start(loopback_cfg(), o);
  Client c(s.port());
  ASSERT_TRUE(c.connected());
  auto acked = [&](const std::string& id, std::chrono::milliseconds t) {
    return c.read_until([&](const std::string& b) { return b.find("MSA|AA|" + id) != std::string::npos; }, t);
  };
  // Five results: over the limit once they are queued, and still acknowledged.
  ASSERT_TRUE(c.send(mllp(oru("71", "S71", 5))));
  ASSERT_TRUE(acked("71", 5000ms));
  ASSERT_TRUE(wait_for([&] { return q_.results() == 5; }));
  ASSERT_TRUE(c.send(mllp(oru("72", "S72", 1))));
  EXPECT_FALSE(acked("72", 300ms));  // nobody takes from the queue: the message is not read yet
  EXPECT_EQ(q_.results(), 5u);
  drain();  // the window catches up
  ASSERT_TRUE(acked("72", 5000ms));
  ASSERT_TRUE(wait_for([&] { return q_.results() == 1; }));
  EXPECT_EQ(q_.results(), 1u);

  // Held back again, then stopped: both messages whose acknowledgements went out are in the files.
  ASSERT_TRUE(c.send(mllp(oru("73", "S73", 4))));
  ASSERT_TRUE(acked("73", 5000ms));
  ASSERT_TRUE(c.send(mllp(oru("74", "S74", 1))));
  EXPECT_FALSE(acked("74", 200ms));
  const auto t0 = std::chrono::steady_clock::now();
  s.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3000ms);
  EXPECT_EQ(count_lines(dir_.results_jsonl()), 10u);
}

TEST(UiQueueRoom, CountsTheResultsItHoldsAndWakesAWaiterWhenThereIsRoom) {
  UiQueue q;
  std::vector<UiEvent> evs;
  evs.push_back(results_event({1, 2, 3}));
  evs.push_back(LogEvent::of("x"));
  evs.push_back(result_event(ojson::object()));
  q.put_all(evs);
  EXPECT_EQ(q.results(), 4u);
  EXPECT_TRUE(q.wait_for_room(4, 0ms));
  EXPECT_FALSE(q.wait_for_room(3, 10ms));
  auto first = q.take(1);
  EXPECT_EQ(q.results(), 1u);
  q.put_front(std::move(first));
  EXPECT_EQ(q.results(), 4u);
  // Whether the take comes before or during the wait, the waiter sees the room.
  std::thread taker([&] { q.take(2, 100); });
  EXPECT_TRUE(q.wait_for_room(1, 5000ms));
  taker.join();
  EXPECT_EQ(q.results(), 1u);
  q.take(SIZE_MAX);
  EXPECT_EQ(q.results(), 0u);
}

// ---- one host cannot take every connection; results that cannot be stored are refused ----

namespace {

// History appends that fail on demand, as on a full disk; otherwise they reach the files.
struct FailingWriter : HistoryWriter {
  std::atomic<bool> fail_jsonl{false}, fail_csv{false};
  std::atomic<int> failures{0};
  void append_jsonl(const fs::path& path, std::string_view lines) override {
    if (fail_jsonl) fail(path);
    HistoryWriter::append_jsonl(path, lines);
  }
  void append_csv(const fs::path& path, std::string_view rows) override {
    if (fail_csv) fail(path);
    HistoryWriter::append_csv(path, rows);
  }
  // A listener writing through it, trying again 50 ms of `clock` after a failure.
  ManualClock clock;
  ListenerOptions options() {
    ListenerOptions o;
    o.history_writer = this;
    o.held_retry_ms = 50;
    o.persist_poll_ms = 10;
    o.clock = &clock;
    return o;
  }
  void fail(const fs::path& path) {
    ++failures;
    throw std::system_error(ENOSPC, std::system_category(), "cannot write " + path.string());
  }
};

}  // namespace

// Another host opens 200 connections and sends nothing: it gets its share, the rest are closed
// with one log line a minute, and the analyzer's result is acknowledged and stored at once.
TEST_F(ListenerTest, AFloodFromOneHostLeavesRoomForTheAnalyzer) {
  ManualClock& clock = clock_;
  auto& s = start_on(clock);
  std::vector<std::unique_ptr<Client>> flood;
  for (int i = 0; i < 200; ++i) {
    const std::size_t admitted = of_kind("client").size();
    flood.push_back(std::make_unique<Client>(s.port(), "127.0.0.2"));
    ASSERT_TRUE(flood.back()->connected());
    Client& c = *flood.back();
    ASSERT_TRUE(wait_for([&] { return c.peer_closed() || of_kind("client").size() > admitted; })) << i;
  }
  EXPECT_EQ(of_kind("client").size(), MAX_CONNECTIONS_PER_ADDRESS);
  EXPECT_EQ(count_log("Bir manzildan ulanishlar chegarada (8 ta), ulanish yopildi: 127.0.0.2:"), 1u);
  EXPECT_EQ(count_log("Ulanishlar soni chegarada"), 0u);
  // A minute later the next refusal is logged again, with the number passed over.
  clock.advance_ms(REFUSAL_LOG_SECONDS * 1000);
  Client late(s.port(), "127.0.0.2");
  EXPECT_TRUE(late.wait_closed());
  ASSERT_TRUE(wait_log("Bir manzildan ulanishlar chegarada (8 ta), ulanish yopildi: " + late.addr() +
                       " (oldingi xabardan beri yana 191 ta)"));
  EXPECT_EQ(count_log("Bir manzildan ulanishlar chegarada"), 2u);

  const auto sent = std::chrono::steady_clock::now();
  Client analyzer(s.port());
  ASSERT_TRUE(analyzer.send(mllp(oru("77", "S77", 3))));
  auto ack = analyzer.read_mllp(1000ms);
  ASSERT_TRUE(ack);
  EXPECT_NE(ack->find("MSA|AA|77\r"), std::string::npos) << *ack;
  ASSERT_TRUE(wait_lines(dir_.results_jsonl(), 3, 1000ms));
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 1000ms);
  EXPECT_EQ(std::count_if(flood.begin(), flood.end(), [](auto& c) { return !c->peer_closed(); }),
            static_cast<std::ptrdiff_t>(MAX_CONNECTIONS_PER_ADDRESS));
}

// With every connection taken, a new address gets the place of the connection idle longest,
// 30 s at least; one that brought a whole message within that time, or a second one of an address
// already in, gets no room. Bytes that never make a message (a trickle, an ENQ) do not count.
TEST_F(ListenerTest, ANewAddressTakesThePlaceOfTheLongestSilent) {
  ManualClock& clock = clock_;
  ListenerOptions o;
  o.clock = &clock;
  o.max_connections = 4;
  o.max_connections_per_address = 2;
  auto& s = start(loopback_cfg(), o);
  auto admitted = [&](const char* from) {
    const std::size_t before = of_kind("client").size();
    auto c = std::make_unique<Client>(s.port(), from);
    EXPECT_TRUE(wait_kind("client", before + 1)) << from;
    return c;
  };
  auto refused = [&](const char* from) {
    Client c(s.port(), from);
    EXPECT_TRUE(c.wait_closed()) << from;
  };
  int sent = 0;
  auto message = [&](Client& c) {
    const std::string id = "T" + std::to_string(++sent);
    ASSERT_TRUE(c.send(mllp(oru(id, "S" + id, 1))));
    auto ack = c.read_mllp();
    ASSERT_TRUE(ack);
    EXPECT_NE(ack->find("MSA|AA|" + id + "\r"), std::string::npos);
  };
  auto trickle = [&](Client& c, const char* bytes) {
    const std::size_t packets = of_kind("packet").size();
    ASSERT_TRUE(c.send(bytes));
    ASSERT_TRUE(wait_kind("packet", packets + 1));
  };
  auto a1 = admitted("127.0.0.2"), a2 = admitted("127.0.0.2"), b1 = admitted("127.0.0.3");
  clock.advance_ms(5000);
  auto b2 = admitted("127.0.0.3");
  clock.advance_ms(5000);
  message(*b1);  // at 10 s
  clock.advance_ms(12000);
  message(*a1);          // at 22 s
  refused("127.0.0.2");  // beyond its share
  refused("127.0.0.2");
  for (int i = 0; i < 19; ++i) {  // a2 and b2 trickle a byte a second that never makes a message
    clock.advance_ms(1000);
    trickle(*a2, "x");
    trickle(*b2, i == 0 ? "\x05" : "y");
  }
  // 41 s: a2 idle 41 s, b2 36 s, b1 31 s, a1 19 s

  auto c1 = admitted("127.0.0.4");
  EXPECT_TRUE(a2->wait_closed());
  refused("127.0.0.4");  // its address has a connection: no room made
  auto d1 = admitted("127.0.0.5");
  EXPECT_TRUE(b2->wait_closed());
  auto e1 = admitted("127.0.0.6");
  EXPECT_TRUE(b1->wait_closed());
  refused("127.0.0.7");  // only a1 (19 s) and the new ones are left
  refused("127.0.0.7");
  message(*a1);

  const std::string room = "Ulanishlar soni chegarada: eng uzoq jim turgan ulanish yopildi (";
  std::vector<std::string> closed;
  for (const std::string& line : logs())
    if (line.starts_with(room)) closed.push_back(line.substr(room.size()));
  EXPECT_EQ(closed, (std::vector<std::string>{"41 s jim): " + a2->addr() + ", o'rniga: " + c1->addr(),
                                              "36 s jim): " + b2->addr() + ", o'rniga: " + d1->addr(),
                                              "31 s jim): " + b1->addr() + ", o'rniga: " + e1->addr()}));
  EXPECT_EQ(count_log("Bir manzildan ulanishlar chegarada (2 ta), ulanish yopildi: 127.0.0.2:"), 1u);
  EXPECT_EQ(count_log("Ulanishlar soni chegarada (4 ta), ulanish yopildi: 127.0.0.4:"), 1u);
  EXPECT_EQ(count_log("Ulanishlar soni chegarada (4 ta), ulanish yopildi: 127.0.0.7:"), 1u);
  // A connection closed for room says so once, not as a peer's close.
  EXPECT_EQ(count_log("Ulanish yopildi: " + a2->addr()), 0u);
  ASSERT_TRUE(wait_log("Client sessiya tugadi: " + b1->addr()));
}

// Whichever history file cannot be written, nothing answered AA is held only in memory: a JSONL
// that cannot take a message's results gets it answered AE (the CSV gets none of it), a CSV that
// cannot take rows already in the JSONL has them kept and written once it can. Meanwhile new
// results are answered AE and not shown, queries and messages without results as usual; the
// messages answered AE come again and are stored once each.
TEST_F(ListenerTest, ResultsThatCannotBeStoredAreRefusedAndNeverAcknowledged) {
  struct Case {
    const char* what;
    bool jsonl, csv;
    const char* second;   // the answer to the message whose write fails
    std::size_t written;  // rows written late, once there is room
  };
  for (const Case& k :
       {Case{"JSONL", true, false, "AE", 0}, Case{"CSV", false, true, "AA", 1}, Case{"both", true, true, "AE", 0}}) {
    SCOPED_TRACE(k.what);
    start_over();
    fs::remove(dir_.results_jsonl());
    fs::remove(dir_.results_csv());

    FailingWriter w;
    StopFirst stop_first{server_};  // the listener stops before what it writes through goes
    auto& s = start(loopback_cfg(), w.options());
    Client c(s.port());
    auto reply = [&](const std::string& message) {
      EXPECT_TRUE(c.send(mllp(message)));
      return c.read_mllp().value_or("");
    };
    EXPECT_NE(reply(oru("1", "S1", 1)).find("MSA|AA|1\r"), std::string::npos);
    EXPECT_EQ(count_lines(dir_.results_jsonl()), 1u);  // on the disk before the AA went out
    // The CSV beside it follows the answer.
    EXPECT_TRUE(wait_for([&] { return count_lines(dir_.results_csv()) == 2u; }));

    w.fail_jsonl = k.jsonl;
    w.fail_csv = k.csv;
    EXPECT_NE(reply(oru("2", "S2", 1)).find(std::string("MSA|") + k.second + "|2\r"), std::string::npos);
    EXPECT_TRUE(wait_for([&] { return s.results_held(); }));
    EXPECT_NE(reply(oru("3", "S3", 1)).find("MSA|AE|3\r"), std::string::npos);
    EXPECT_NE(reply("MSH|^~\\&|BC|MR|LIS|LAB|20260101||QBP^Q11|Q1|P|2.3.1\rQPD|Q11^Query|Q1|S9\r").find("RSP^K11|Q1"),
              std::string::npos);
    EXPECT_NE(reply(oru("4", "S4", 0)).find("MSA|AA|4\r"), std::string::npos);
    // Held rows are tried again; with none, the next message is. It says so only once.
    const int tried = w.failures.load();
    w.clock.advance_ms(50);
    if (k.written > 0) {
      ASSERT_TRUE(wait_for([&] { return w.failures.load() > tried; }));
      EXPECT_TRUE(s.results_held());
    } else {
      ASSERT_TRUE(wait_for([&] { return !s.results_held(); }));
      EXPECT_NE(reply(oru("3", "S3", 1)).find("MSA|AE|3\r"), std::string::npos);
      EXPECT_EQ(w.failures.load(), tried + 1);
      EXPECT_TRUE(s.results_held());
    }

    w.fail_jsonl = w.fail_csv = false;
    w.clock.advance_ms(50);
    ASSERT_TRUE(wait_for([&] { return !s.results_held(); }));
    if (std::string(k.second) == "AE") {
      EXPECT_NE(reply(oru("2", "S2", 1)).find("MSA|AA|2\r"), std::string::npos);
    }
    EXPECT_NE(reply(oru("3", "S3", 1)).find("MSA|AA|3\r"), std::string::npos);
    EXPECT_EQ(count_lines(dir_.results_jsonl()), 3u);
    EXPECT_TRUE(wait_for([&] { return count_lines(dir_.results_csv()) == 4u; }));
    s.stop();

    EXPECT_EQ(control_ids_of(read_text(dir_.results_jsonl())), (std::vector<std::string>{"1", "2", "3"}));
    auto rows = lines_of(read_text(dir_.results_csv()), "\r\n");
    ASSERT_EQ(rows.size(), 4u);
    for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_TRUE(rows[i].ends_with("," + std::to_string(i))) << rows[i];
    std::vector<std::string> shown;
    for (const Seen* e : of_kind("result")) shown.push_back(e->payload["message_control_id"].get<std::string>());
    EXPECT_EQ(shown, (std::vector<std::string>{"1", "2", "3"}));
    std::vector<ojson> storage;
    for (const Seen* e : of_kind("storage")) storage.push_back(e->payload);
    EXPECT_EQ(storage, (std::vector<ojson>{true, false}));
    EXPECT_EQ(count_log("Natijani fon rejimida saqlash xatosi: "), 1u);
    EXPECT_EQ(count_log("Natijalar yana saqlanmoqda: kutib turgan " + std::to_string(k.written) + " ta natija yozildi"),
              1u);
    EXPECT_EQ(count_log("HL7/MLLP message olindi: 1 OBX, natijalar saqlanmayapti, AE ACK yuborildi -> " + c.addr()),
              1u);
  }
}

// ASTM: the frame that closes a message whose results cannot be written is answered NAK, and so,
// while results cannot be stored, is every closing frame; none of them is kept. A message the
// sender gives up on is dropped whole; one whose closing frame comes again once there is room is
// taken once, with the frames and the patient that came before it.
TEST_F(ListenerTest, AstmClosingFramesAreRefusedWhileResultsCannotBeStored) {
  FailingWriter w;
  StopFirst stop_first{server_};  // the listener stops before what it writes through goes
  w.fail_jsonl = true;
  auto& s = start(loopback_cfg(), w.options());
  Client c(s.port());
  auto answer = [&](const std::string& bytes) {
    EXPECT_TRUE(c.send(bytes));
    return c.read_bytes(1).value_or("");
  };
  auto room_again = [&] {
    w.fail_jsonl = false;
    w.clock.advance_ms(50);
    return wait_for([&] { return !s.results_held(); });
  };
  const std::string ack = "\x06", nak = "\x15";
  const std::string first = astm_frame('1', "H|\\^&\rP|1||P2\rO|1|SB1\r", false);
  const std::string closing = astm_frame('2', "R|1|^^^WBC|5.5\rR|2|^^^RBC|4.1\rL|1\r", true);

  EXPECT_EQ(answer("\x05"), ack);
  EXPECT_EQ(answer(astm_frame('1', "H|\\^&\rP|1||P1\rO|1|SA1\rR|1|^^^WBC|4.4\rL|1\r", true)), nak);
  EXPECT_TRUE(s.results_held());
  ASSERT_TRUE(c.send("\x04"));

  EXPECT_EQ(answer("\x05"), ack);
  EXPECT_EQ(answer(first), ack);
  EXPECT_EQ(answer(closing), nak);
  ASSERT_TRUE(c.send("\x04"));  // the sender gives up
  ASSERT_TRUE(
      wait_log("ASTM xabarning yakuniy frame'i rad etilgan (NAK): qabul qilingan qismi tashlandi -> " + c.addr()));

  EXPECT_EQ(answer("\x05"), ack);
  EXPECT_EQ(answer(first), ack);
  EXPECT_EQ(answer(closing), nak);
  EXPECT_EQ(answer(closing), nak);
  ASSERT_TRUE(room_again());
  EXPECT_EQ(answer(closing), ack);
  ASSERT_TRUE(c.send("\x04"));

  // The write of this one fails: its first frame and patient stay for the copy sent again.
  w.fail_jsonl = true;
  EXPECT_EQ(answer("\x05"), ack);
  EXPECT_EQ(answer(astm_frame('1', "H|\\^&\rP|1||P3\rO|1|SC1\r", false)), ack);
  const std::string closing_c = astm_frame('2', "R|1|^^^HGB|130\rL|1\r", true);
  EXPECT_EQ(answer(closing_c), nak);
  ASSERT_TRUE(room_again());
  EXPECT_EQ(answer(closing_c), ack);
  ASSERT_TRUE(c.send("\x04"));
  ASSERT_TRUE(wait_log("ASTM EOT olindi", 4));
  s.stop();

  std::vector<std::string> shown, stored;
  for (const Seen* e : of_kind("result"))
    shown.push_back(e->payload["sample_id"].get<std::string>() + ":" + e->payload["test_code"].get<std::string>());
  for (const std::string& line : lines_of(read_text(dir_.results_jsonl()))) {
    ojson j = ojson::parse(line);
    stored.push_back(j["sample_id"].get<std::string>() + ":" + j["test_code"].get<std::string>() + ":" +
                     j["patient_id"].get<std::string>());
  }
  EXPECT_EQ(shown, (std::vector<std::string>{"SB1:WBC", "SB1:RBC", "SC1:HGB"}));
  EXPECT_EQ(stored, (std::vector<std::string>{"SB1:WBC:P2", "SB1:RBC:P2", "SC1:HGB:P3"}));
  EXPECT_EQ(count_log("ASTM frame #2: natijalar saqlanmayapti, NAK -> " + c.addr()), 3u);
}

namespace {

// A Mindray result whose only order number is the test panel in OBR-4.
std::string panel_oru(const std::string& ctrl, const std::string& pid, const std::string& name,
                      const std::string& charset = "") {
  return "MSH|^~\\&|BC-6000|MINDRAY|LIS|LAB|20260101120000||ORU^R01|" + ctrl + "|P|2.3.1||||||" + charset + "\r" +
         "PID|1||" + pid + "||" + name + "\rOBR|1|||00001^Automated Count^99MRC\r" +
         "OBX|1|NM|WBC^WBC||6.2|10^9/L|4-10|N|||F\r";
}

std::vector<ojson> jsonl_items(const fs::path& p) {
  std::vector<ojson> out;
  for (const std::string& line : lines_of(read_text(p))) out.push_back(ojson::parse(line));
  return out;
}

}  // namespace

TEST_F(ListenerTest, PanelCodeIsNoSampleIdSoTwoPatientsStayApart) {
  auto& s = start();
  Client c(s.port());
  for (const char* ctrl : {"1", "2"}) {
    ASSERT_TRUE(c.send(mllp(panel_oru(ctrl, std::string("P") + ctrl, std::string("DOE^") + ctrl))));
    auto ack = c.read_mllp();
    ASSERT_TRUE(ack);
    EXPECT_NE(ack->find(std::string("MSA|AA|") + ctrl + "\r"), std::string::npos) << *ack;
  }
  ASSERT_TRUE(wait_lines(dir_.results_jsonl(), 2));
  auto items = jsonl_items(dir_.results_jsonl());
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["sample_id"], "");
  EXPECT_EQ(items[1]["sample_id"], "");
  EXPECT_EQ(items[0]["patient_id"], "P1");
  EXPECT_EQ(items[1]["patient_id"], "P2");
  EXPECT_NE(session_key_for_item(items[0]), session_key_for_item(items[1]));
}

TEST_F(ListenerTest, BatchMessagesGetTheirOwnAcknowledgementsAndPatients) {
  auto& s = start();
  Client c(s.port());
  const std::string batch = "FHS|^~\\&|BC-6000|MINDRAY\rBHS|^~\\&|BC-6000|MINDRAY\r" + oru("61", "S61", 2) +
                            panel_oru("62", "P62", "ROE^ANN") + "BTS|2\rFTS|1\r";
  ASSERT_TRUE(c.send(mllp(batch)));
  // One MLLP block per message, in order; the next reply on the wire is the next message's.
  for (const char* ctrl : {"61", "62"}) {
    auto ack = c.read_mllp();
    ASSERT_TRUE(ack);
    EXPECT_TRUE(ack->starts_with("\x0bMSH|^~\\&|LIS|LAB|BC-6000|MINDRAY|")) << *ack;
    EXPECT_TRUE(ack->ends_with(std::string("||ACK|") + ctrl + "|P|2.3.1\rMSA|AA|" + ctrl + "\r\x1c\r")) << *ack;
  }
  ASSERT_TRUE(c.send(mllp(oru("63", "S63", 1))));
  auto next = c.read_mllp();
  ASSERT_TRUE(next);
  EXPECT_NE(next->find("MSA|AA|63\r"), std::string::npos) << *next;

  ASSERT_TRUE(wait_lines(dir_.results_jsonl(), 4));
  auto items = jsonl_items(dir_.results_jsonl());
  ASSERT_EQ(items.size(), 4u);
  for (int i : {0, 1}) {
    EXPECT_EQ(items[i]["message_control_id"], "61");
    EXPECT_EQ(items[i]["patient_id"], "P7");
    EXPECT_EQ(items[i]["sample_id"], "S61");
  }
  EXPECT_EQ(items[2]["message_control_id"], "62");
  EXPECT_EQ(items[2]["patient_id"], "P62");
  EXPECT_EQ(items[2]["patient_name"], "ROE ANN");
  EXPECT_EQ(items[2]["sample_id"], "");
  ASSERT_TRUE(wait_log("HL7/MLLP message olindi: ", 3));  // the log follows the replies
  EXPECT_EQ(count_log("HL7/MLLP message olindi: "), 3u);
}

TEST_F(ListenerTest, CyrillicNamesInTheirDeclaredCharsetAreStoredAsUtf8) {
  auto& s = start();
  Client c(s.port());
  const std::vector<std::pair<std::string, std::string>> sent = {
      {"8859/5", "\xb8\xd2\xd0\xdd\xde\xd2^\xb8\xd2\xd0\xdd"},
      {"CP1251", "\xc8\xe2\xe0\xed\xee\xe2^\xc8\xe2\xe0\xed"},
      {"WINDOWS-1251", "\xc8\xe2\xe0\xed\xee\xe2^\xc8\xe2\xe0\xed"},
  };
  int ctrl = 70;
  for (const auto& [charset, name] : sent) {
    ++ctrl;
    ASSERT_TRUE(c.send(mllp(panel_oru(std::to_string(ctrl), "P" + std::to_string(ctrl), name, charset))));
    auto ack = c.read_mllp();
    ASSERT_TRUE(ack);
    EXPECT_NE(ack->find("MSA|AA|" + std::to_string(ctrl) + "\r"), std::string::npos) << *ack;
  }
  ASSERT_TRUE(wait_lines(dir_.results_jsonl(), 3));
  auto items = jsonl_items(dir_.results_jsonl());
  ASSERT_EQ(items.size(), 3u);
  for (std::size_t i = 0; i < items.size(); ++i) EXPECT_EQ(items[i]["patient_name"], "Иванов Иван") << sent[i].first;
  EXPECT_TRUE(wait_for([&] { return read_text(dir_.results_csv()).find("Иванов Иван") != std::string::npos; }));
}

TEST_F(ListenerTest, AnotherFieldSeparatorOrAStrayNulStillStoresTheResult) {
  auto& s = start();
  Client c(s.port());
  const std::string hash =
      "MSH#^~\\&#BC-6000#MINDRAY#LIS#LAB#20260101120000##ORU^R01#81#P#2.3.1\rPID#1##P81##DOE^JOHN\r"
      "OBR#1##S81\rOBX#1#NM#WBC^WBC##7.5#10^9/L#4-10#N###F\r";
  ASSERT_TRUE(c.send(mllp(hash)));
  auto ack = c.read_mllp();
  ASSERT_TRUE(ack);
  EXPECT_TRUE(ack->ends_with("||ACK|81|P|2.3.1\rMSA|AA|81\r\x1c\r")) << *ack;
  EXPECT_TRUE(ack->starts_with("\x0bMSH|^~\\&|LIS|LAB|BC-6000|MINDRAY|")) << *ack;

  std::string nul = oru("82", "S82", 1);
  nul.replace(nul.find("DOE^JOHN"), 8, std::string("DO\0E^JO\x01HN", 11));
  ASSERT_TRUE(c.send(mllp(nul)));
  ack = c.read_mllp();
  ASSERT_TRUE(ack);
  EXPECT_NE(ack->find("MSA|AA|82\r"), std::string::npos) << *ack;

  ASSERT_TRUE(wait_lines(dir_.results_jsonl(), 2));
  auto items = jsonl_items(dir_.results_jsonl());
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["sample_id"], "S81");
  EXPECT_EQ(items[0]["patient_id"], "P81");
  EXPECT_EQ(items[0]["patient_name"], "DOE JOHN");
  EXPECT_EQ(items[0]["test_code"], "WBC");
  EXPECT_EQ(items[0]["value"], "7.5");
  EXPECT_EQ(items[0]["status"], "F");
  EXPECT_EQ(items[1]["patient_name"], "DOE JOHN");
}

TEST_F(ListenerTest, AcknowledgementFromTheAnalyzerGetsNoReply) {
  auto& s = start();
  Client c(s.port());
  ASSERT_TRUE(c.send(mllp("MSH|^~\\&|BC-6000|MINDRAY|LIS|LAB|20260101||ACK^R01|90|P|2.3.1\rMSA|AA|5\r")));
  ASSERT_TRUE(wait_log("HL7/MLLP ACK olindi, javob yuborilmadi -> " + c.addr()));
  ASSERT_TRUE(
      c.send("MSH|^~\\&|BC-6000|MINDRAY|LIS|LAB|20260101||ORU^R01|91|P|2.3.1\rMSA|AA|6\r"
             "MSH|^~\\&|BC-6000|MINDRAY|LIS|LAB|20260101||ORU^R01|92|P|2.3.1\rOBX|1|NM|WBC||5\r"));
  ASSERT_TRUE(wait_log("HL7/PLAIN ACK olindi, javob yuborilmadi -> " + c.addr()));
  // The first reply on the wire is the result's: neither acknowledgement was answered.
  ASSERT_TRUE(c.read_until([](const std::string& b) { return b.ends_with("MSA|AA|92\r"); }));
  EXPECT_EQ(c.buffer().find("MSA|AA|9"), c.buffer().rfind("MSA|"));
  EXPECT_EQ(std::count(c.buffer().begin(), c.buffer().end(), '\r'), 2) << c.buffer();
  ASSERT_TRUE(c.send(mllp(oru("93", "S93", 1))));
  auto ack = c.read_mllp();
  ASSERT_TRUE(ack);
  EXPECT_NE(ack->find("MSA|AA|93\r"), std::string::npos) << *ack;
  ASSERT_TRUE(wait_log("HL7/MLLP message olindi: 1 OBX, ACK yuborildi -> " + c.addr()));
  EXPECT_EQ(count_log("ACK yuborildi"), 2u);
}

// ---- the acknowledgement follows the sync ----

namespace {

// A sync step the test holds shut, or makes fail; the appends reach the files as usual.
struct GatedSync : HistoryWriter {
  std::mutex mu;
  std::condition_variable cv;
  bool open = true;
  int waiting = 0;
  std::atomic<int> fail_errno{0};
  std::atomic<int> syncs{0};
  int sync(int fd) override {
    {
      std::unique_lock lk(mu);
      ++waiting;
      cv.notify_all();
      cv.wait(lk, [&] { return open; });
      --waiting;
    }
    ++syncs;
    if (int e = fail_errno.load()) return e;
    return HistoryWriter::sync(fd);
  }
  void shut() {
    std::lock_guard lk(mu);
    open = false;
  }
  void release() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
  bool wait_blocked() {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 5s, [&] { return waiting > 0; });
  }
};

const std::string kQuery = "MSH|^~\\&|BC|MR|LIS|LAB|20260101||QBP^Q11|Q9|P|2.3.1\rQPD|Q11^Query|Q9|S9\r";

}  // namespace

// While the sync of a message's results has not returned, its AA and the query answer behind it
// in the same write wait, in their order, and the window has not been told; other connections'
// replies that store nothing go out meanwhile. Once the sync returns, the AA finds its line in
// the JSONL and the window gets the result.
TEST_F(ListenerTest, TheAcknowledgementWaitsForTheSyncAndKeepsItsPlace) {
  GatedSync g;
  StopFirst stop_first{server_};  // the listener stops before what it writes through goes
  ListenerOptions o;
  o.history_writer = &g;
  auto& s = start(loopback_cfg(), o);
  Client a(s.port()), b(s.port());
  g.shut();
  ASSERT_TRUE(a.send(mllp(oru("1", "S1", 2)) + mllp(kQuery)));
  ASSERT_TRUE(g.wait_blocked());
  EXPECT_EQ(count_lines(dir_.results_jsonl()), 2u);  // written, not yet synced

  // No results, nothing to wait for: an empty message, an ENQ and a frame that closes nothing.
  ASSERT_TRUE(b.send(mllp(oru("2", "S2", 0))));
  auto empty = b.read_mllp();
  ASSERT_TRUE(empty);
  EXPECT_NE(empty->find("MSA|AA|2\r"), std::string::npos);
  ASSERT_TRUE(b.send("\x05"));
  EXPECT_EQ(b.read_bytes(1), std::string("\x06"));
  ASSERT_TRUE(b.send(astm_frame('1', "H|\\^&\rP|1||P1\rO|1|SA1\r", false)));
  EXPECT_EQ(b.read_bytes(1), std::string("\x06"));

  EXPECT_FALSE(a.read_mllp(200ms));
  EXPECT_EQ(q_.results(), 0u);
  g.release();
  auto ack = a.read_mllp();
  ASSERT_TRUE(ack);
  EXPECT_NE(ack->find("MSA|AA|1\r"), std::string::npos) << *ack;
  EXPECT_GE(g.syncs.load(), 1);
  auto answer = a.read_mllp();
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->find("RSP^K11|Q9"), std::string::npos) << *answer;
  ASSERT_TRUE(wait_kind("result", 2));
  EXPECT_EQ(of_kind("result").size(), 2u);
}

// A sync that fails: the lines just written are cut back from the JSONL, the CSV gets none, the
// message is answered as not stored (HL7 AE, ASTM NAK of its closing frame) and not shown.
TEST_F(ListenerTest, AFailedSyncAnswersTheMessageAsNotStored) {
  struct Case {
    const char* what;
    const char* opening;  // answered ACK first; none for HL7
    std::string message;
    std::string want;  // found in the reply
  };
  const Case cases[] = {
      {"HL7", nullptr, mllp(oru("5", "S5", 3)), "MSA|AE|5\r"},
      {"ASTM", "\x05", astm_frame('1', "H|\\^&\rP|1||P1\rO|1|SA1\rR|1|^^^WBC|4.4\rL|1\r", true), "\x15"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    start_over();
    GatedSync g;
    StopFirst stop_first{server_};  // the listener stops before what it writes through goes
    g.fail_errno = EIO;
    ListenerOptions o;
    o.history_writer = &g;
    auto& s = start(loopback_cfg(), o);
    const std::string jsonl_before = read_text(dir_.results_jsonl()), csv_before = read_text(dir_.results_csv());
    Client c(s.port());
    if (k.opening) {
      ASSERT_TRUE(c.send(k.opening));
      EXPECT_EQ(c.read_bytes(1), std::string("\x06"));
    }
    ASSERT_TRUE(c.send(k.message));
    auto reply = k.opening ? c.read_bytes(1) : c.read_mllp();
    ASSERT_TRUE(reply);
    EXPECT_NE(reply->find(k.want), std::string::npos) << *reply;
    EXPECT_EQ(g.syncs.load(), 1);
    EXPECT_TRUE(s.results_held());
    EXPECT_EQ(read_text(dir_.results_jsonl()), jsonl_before);
    EXPECT_EQ(read_text(dir_.results_csv()), csv_before);
    ASSERT_TRUE(wait_log("Natijalar saqlanmadi ("));
    EXPECT_TRUE(of_kind("result").empty());
    EXPECT_EQ(count_log("cannot sync " + dir_.results_jsonl().string()), 2u);  // the hold's line and the message's
  }
}

// ---- an ASTM message is capped like an HL7 one; one connection's backlog holds up nobody ----

namespace {
// ETB frames of `text_bytes` each, numbered as a sender numbers them, the frame text an R record
// cut short so that nothing of it could become a result on its own.
std::string etb_frames(std::size_t frames, std::size_t text_bytes, int first_no = 1) {
  std::string out;
  const std::string text(text_bytes, 'x');
  for (std::size_t i = 0; i < frames; ++i)
    out += astm_frame(static_cast<char>('0' + (first_no + static_cast<int>(i)) % 8), text, false);
  return out;
}
const std::string kAstmHead = "H|\\^&\rP|1||P9\rO|1|S9\rR|1|^^^WBC|4.4\r";
}  // namespace

// The frames of one message may hold up to the cap; the frame that would pass it is answered NAK
// and the message dropped with one line; the frames after it, its closing one included, are NAKed
// and nothing of them is kept, until the sender ends the transmission. The next one is taken.
TEST_F(ListenerTest, AnAstmMessagePastTheCapIsDroppedAndNakedUntilTheTransmissionEnds) {
  constexpr std::size_t kCap = 4096;
  constexpr std::size_t kConnLogLines = 200;  // a connection's lines a second
  struct Case {
    const char* what;
    std::size_t filler_frames;  // frames after the head frame
    std::size_t filler_bytes;   // the text of each
    std::size_t tail_bytes;     // the closing frame's text beyond "L|1\r"
    bool taken;
  };
  const std::size_t head = kAstmHead.size(), close = std::string("L|1\r").size();
  const Case cases[] = {
      {"exactly at the cap", 30, 100, kCap - head - 30 * 100 - close, true},
      {"one byte past the cap", 30, 100, kCap - head - 30 * 100 - close + 1, false},
      {"far past the cap", 200, 100, 0, false},
      // More frames before the cap than the connection may log in a second: its line still comes.
      {"past the cap after the log budget is spent", 600, 10, 0, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    start_over();
    fs::remove(dir_.results_jsonl());
    ManualClock& clock = clock_;  // one second of log budget throughout
    ListenerOptions o;
    o.max_astm_message_bytes = kCap;
    o.clock = &clock;
    auto& s = start(loopback_cfg(), o);
    Client c(s.port());
    // A sender waits for each answer; past a NAK it sends the next frame all the same.
    std::string answers;
    auto send_frame = [&](const std::string& f) {
      ASSERT_TRUE(c.send(f));
      auto a = c.read_bytes(1);
      ASSERT_TRUE(a);
      answers += *a;
    };
    send_frame("\x05");
    send_frame(astm_frame('1', kAstmHead, false));
    for (std::size_t i = 0; i < k.filler_frames; ++i)
      send_frame(etb_frames(1, k.filler_bytes, 2 + static_cast<int>(i)));
    send_frame(astm_frame('7', std::string(k.tail_bytes, ' ') + "L|1\r", true));
    const std::size_t frames = 2 + k.filler_frames;  // the head, the filler and the closing frame
    if (k.taken) {
      EXPECT_EQ(answers, std::string(1 + frames, ACK));
      ASSERT_TRUE(wait_lines(dir_.results_jsonl(), 1));
    } else {
      // ACK up to the frame that passed the cap, NAK from there on.
      const std::size_t fits = (kCap - head) / k.filler_bytes + 1;
      const std::size_t acked = 1 + std::min(fits, frames - 1);
      EXPECT_EQ(answers, std::string(acked, ACK) + std::string(1 + frames - acked, NAK));
      ASSERT_TRUE(wait_log("bayt chegarasidan oshdi"));
      EXPECT_EQ(count_log("ASTM xabar 4096 bayt chegarasidan oshdi"), 1u);
      if (acked < kConnLogLines) {
        EXPECT_EQ(count_log("ASTM frame #"), acked - 1);  // none for a NAKed frame
      }
      EXPECT_EQ(count_log("ASTM yakuniy frame"), 0u);
    }
    // The transmission ends; the next one is taken whole and alone.
    ASSERT_TRUE(c.send("\x04"));
    send_frame("\x05");
    send_frame(astm_frame('1', "H|\\^&\rP|1||P10\rO|1|S10\rR|1|^^^HGB|13.1\rL|1\r", true));
    EXPECT_EQ(answers.back(), ACK);
    ASSERT_TRUE(wait_lines(dir_.results_jsonl(), k.taken ? 2 : 1));
    std::vector<std::string> samples;
    for (auto& line : lines_of(read_text(dir_.results_jsonl())))
      samples.push_back(ojson::parse(line)["sample_id"].get<std::string>());
    const std::vector<std::string> want =
        k.taken ? std::vector<std::string>{"S9", "S10"} : std::vector<std::string>{"S10"};
    EXPECT_EQ(samples, want);
  }
}

// A sender streaming tiny ETB frames as fast as it can, reading its ACKs: the stop ends its
// connection after the chunk in hand, whatever waits behind it, within a bound far below the
// forced close.
TEST_F(ListenerTest, AStopEndsAnEtbStreamWithoutWorkingThroughItsBacklog) {
  auto& s = start();
  Client c(s.port());
  ASSERT_TRUE(c.send("\x05" + astm_frame('1', kAstmHead, false)));
  ASSERT_EQ(c.read_bytes(2), std::string("\x06\x06"));
  std::atomic<bool> sending{true};
  std::atomic<std::size_t> sent{0};
  const std::string block = etb_frames(8192, 1, 2);
  std::thread sender([&] {
    while (sending && c.send(block)) sent += block.size();
  });
  std::thread reader([&] { c.read_until([](const std::string&) { return false; }, 30000ms); });
  ASSERT_TRUE(wait_for(
      [&] {
        std::size_t got = 0;
        for (auto* p : of_kind("packet")) got += p->payload["size"].get<std::size_t>();
        return got >= (2u << 20);
      },
      30000ms));
  const auto t0 = std::chrono::steady_clock::now();
  s.stop();
  const auto took = std::chrono::steady_clock::now() - t0;
  sending = false;
  c.shutdown_write();
  sender.join();
  reader.join();
  EXPECT_LT(took, 1500ms);
  EXPECT_EQ(count_log("tugamadi"), 0u);
  // The head frame's result, handed over by the flush (its line may be past the connection's log budget).
  EXPECT_EQ(count_lines(dir_.results_jsonl()), 1u);
}

// The window's queue over its limit holds back only the connection that filled it: another one
// within its share (the limit over the open connections) is read and answered at once, and is
// held back in turn once it outruns the window itself.
TEST_F(ListenerTest, TheWindowHoldsBackOnlyTheConnectionThatOutrunsIt) {
  ListenerOptions o;
  o.max_queued_results = 4;  // two connections: a share of two each
  auto& s = start(loopback_cfg(), o);
  Client flood(s.port(), "127.0.0.2"), analyzer(s.port(), "127.0.0.3");
  ASSERT_TRUE(wait_kind("client", 2));
  auto acked = [](Client& c, const std::string& id, std::chrono::milliseconds t) {
    return c.read_until([&](const std::string& b) { return b.find("MSA|AA|" + id + "\r") != std::string::npos; }, t);
  };
  ASSERT_TRUE(flood.send(mllp(oru("f1", "SF1", 5))));
  ASSERT_TRUE(acked(flood, "f1", 5000ms));
  ASSERT_TRUE(wait_for([&] { return q_.results() == 5; }));
  ASSERT_TRUE(flood.send(mllp(oru("f2", "SF2", 1))));

  for (const char* id : {"a1", "a2"}) {
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(analyzer.send(mllp(oru(id, std::string("S") + id, 1))));
    EXPECT_TRUE(acked(analyzer, id, 1000ms)) << id;
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 1000ms);
  }
  ASSERT_TRUE(analyzer.send(mllp(oru("a3", "Sa3", 1))));  // read: two of its own were within its share
  ASSERT_TRUE(acked(analyzer, "a3", 1000ms));
  ASSERT_TRUE(analyzer.send(mllp(oru("a4", "Sa4", 1))));  // three queued now: over its share
  EXPECT_FALSE(acked(analyzer, "a4", 300ms));
  EXPECT_FALSE(acked(flood, "f2", 1ms));
  EXPECT_EQ(q_.results(), 8u);

  drain();  // the window catches up: both go on
  EXPECT_TRUE(acked(flood, "f2", 5000ms));
  EXPECT_TRUE(acked(analyzer, "a4", 5000ms));
  ASSERT_TRUE(wait_lines(dir_.results_jsonl(), 10));
  ASSERT_TRUE(wait_for([&] { return q_.results() == 2; }));
}

#include "link/listener.hpp"

#include <asio.hpp>

#include <algorithm>
#include <limits>
#include <cerrno>
#include <chrono>
#include <exception>
#include <iterator>
#include <system_error>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "common/log.hpp"
#include "common/text.hpp"
#include "link/astm.hpp"
#include "link/framing.hpp"
#include "link/hl7.hpp"
#include "link/orders.hpp"
#include "link/result_files.hpp"

namespace vx {

static_assert(MAX_ASTM_MESSAGE_BYTES == StreamProtocolParser::kMaxBuffered,
              "an ASTM message is capped like an HL7 one");

namespace {

using asio::ip::tcp;
using steady = std::chrono::steady_clock;

const char* const kStatusRunning = "Ishlayapti";
constexpr auto kRawGather = std::chrono::milliseconds(2);
constexpr int kRawNice = 10;
const char* const kStatusStopped = "To'xtagan";
// A drain takes whole chunks up to about this many items: one sync serves every connection
// waiting, while a backlog still reaches the files in bounded appends, the oldest first.
constexpr std::size_t kDrainItems = 8192;
// The history worker goes before the other threads of the listener when the system lets it:
// under a loaded machine its drains are what a kill must not find waiting.
constexpr int kPersistNice = -5;

void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

// Without the right to raise it, the thread keeps the priority it has.
void raise_priority_if_allowed(int nice) {
  [[maybe_unused]] int r = ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), nice);
}

// No-delay and keep-alive probing; each failure is ignored.
void apply_connection_options(int fd) {
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  int idle = 30, intvl = 10;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl);
}

std::string errno_text(int err) { return std::system_category().message(err); }

// 0 on success, else the errno of the failed send. Never raises SIGPIPE.
int send_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return 0;
}

// Accept errors that concern one pending connection, not the listening socket.
bool transient_accept_error(const asio::error_code& ec) {
  if (ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::interrupted ||
      ec == asio::error::connection_aborted)
    return true;
  switch (ec.value()) {
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EPERM:
    case ECONNRESET: return ec.category() == asio::system_category();
    default: return false;
  }
}

}  // namespace

struct VexalLISServer::Net {
  asio::io_context ctx;
  tcp::acceptor acceptor{ctx};
};

struct VexalLISServer::Connection {
  explicit Connection(tcp::socket s) : sock(std::move(s)), fd(sock.native_handle()) {}
  tcp::socket sock;
  int fd;
  std::string ip;
  std::string addr;
  std::thread thread;
  bool closed = false;                      // under conns_mu_
  bool done = false;                        // under conns_mu_
  std::atomic<std::int64_t> last_rx_ms{0};  // when its last byte came (at accept: the accept)
  // When it last brought a whole message or frame (at accept: the accept): a peer that trickles
  // bytes and never finishes one counts as idle when room is made.
  std::atomic<std::int64_t> last_unit_ms{0};
  std::atomic<bool> evicted{false};  // closed to make room for a new address
};

// A connection's chunk on its way to the disk: the worker says how it went.
struct VexalLISServer::Commit {
  std::condition_variable cv;  // under persist_mu_
  bool done = false;
  bool stored = false;
  std::string error;  // why not
};

namespace {
constexpr std::size_t kNoLogSlot = static_cast<std::size_t>(-1);
constexpr std::size_t kChunkEvents = 16;
constexpr std::size_t kNoiseShown = 32;              // bytes of a noise run shown in its log line
constexpr std::int64_t kNoiseLogIntervalMs = 1000;   // a run going on logs at most this often
constexpr std::size_t kConnLogLinesPerSecond = 200;  // a packet, a log event and the results of a message or two
}  // namespace

// Where a connection's results stand in the window's queue: the feeder adds them as it queues
// them, the connection takes off those the window has passed.
struct VexalLISServer::WindowShare {
  std::mutex mu;
  // The place just after a chunk's results in the count of results queued, and how many, oldest first.
  std::deque<std::pair<std::uint64_t, std::size_t>> placed;
};

// Everything one connection thread keeps; never shared.
struct VexalLISServer::ConnState {
  ConnState(Connection& c, const AppConfig& cfg)
      : conn(c), addr(c.addr), parser(cfg.strict_astm_checksum, cfg.protocol_mode) {}
  Connection& conn;
  const std::string& addr;
  StreamProtocolParser parser;
  ASTMAssembler assembler;
  AstmRunningValues astm_running;  // the current transmission's patient and sample
  std::string raw;                 // the raw capture
  const char* guess = "UNKNOWN";
  bool astm_refused = false;    // the current message's closing frame was answered NAK
  bool astm_oversized = false;  // the current message passed the cap: NAK until EOT or ENQ
  std::string last_frame;       // the raw bytes of the frame accepted last in this transmission
  std::vector<ParserEvent> events;
  // The current run of noise bytes: how many, and the first few for the log line.
  std::string noise;
  std::size_t noise_bytes = 0;
  // The log lines of the current second, and how many were left out.
  std::int64_t log_second_ms = std::numeric_limits<std::int64_t>::min() / 2;
  std::size_t log_second_lines = 0, log_left_out = 0;
  std::int64_t noise_logged_ms = std::numeric_limits<std::int64_t>::min();
  // Produced while a chunk is handled, handed over together at its end.
  std::vector<UiEvent> ui;
  // The chunk's log lines travel as one event, put where its first line was logged.
  std::size_t log_slot = kNoLogSlot;
  std::vector<std::string> program_log;  // the same lines for the program log, one write per chunk
  std::vector<ResultItem> results;
  std::vector<RawCapture> captures;
  // Replies behind one that waits for the chunk's results, in their order.
  struct Reply {
    std::string bytes;
    std::string instead;  // when the results could not be stored; empty: the reply does not wait
    const char* failure;  // the log line's start when it cannot be sent
  };
  std::vector<Reply> replies;
  Commit commit;
  // A closing frame whose ACK waits: what the message was before it, so that a NAK lets the
  // sender's copy of the frame complete it again.
  bool astm_undo = false;
  std::string astm_undo_text;
  AstmRunningValues astm_undo_running;
  // Its results handed to the window so far, and of those the ones the window has taken.
  std::shared_ptr<WindowShare> share = std::make_shared<WindowShare>();
  std::uint64_t handed = 0, taken = 0;
};

VexalLISServer::VexalLISServer(AppConfig cfg, UiQueue& ui_queue, const DataDir& dir, ListenerOptions opts)
    : cfg_(std::move(cfg)),
      ui_queue_(ui_queue),
      dir_(dir),
      opts_(opts),
      clock_(opts_.clock ? *opts_.clock : global_clock()),
      history_writer_(opts_.history_writer ? *opts_.history_writer : file_history_writer()) {
  query_answer = [&store = worklist_store(dir_.worklist_file())](std::string_view message, const AppConfig& c,
                                                                 bool wrap_mllp) {
    return build_worklist_query_response(message, c, wrap_mllp, store);
  };
  allow_list_ = parse_allowed_ips(cfg_.allowed_client_ips);
}

VexalLISServer::~VexalLISServer() {
  stop();
  for (int& fd : wake_fds_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

namespace {
// A line of the window log: "[time] text".
std::string stamped_line(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 24);
  line += '[';
  line += now_str();
  line += "] ";
  line += text;
  return line;
}
}  // namespace

void VexalLISServer::log(std::string_view text) {
  log_info(text);
  ui_queue_.put(LogEvent::of(stamped_line(text)));
}

// A connection's lines reach the program log through the worker; its last line follows them there.
void VexalLISServer::log_after_queued(std::string text) {
  Bundle b;
  b.ui.push_back(LogEvent::of(stamped_line(text)));
  feed(std::move(b));
  std::vector<RawCapture> none;
  std::vector<std::string> line{std::move(text)};
  store(none, line);
}

std::pair<bool, std::string> VexalLISServer::start() {
  std::lock_guard life(lifecycle_mu_);
  if (running_.load()) return {false, "Server allaqachon ishlayapti."};
  // A listener object runs once; every start from the window creates a new one.
  if (started_) return {false, "Server to'xtatilgan; qayta ishga tushirish uchun yangi server yarating."};
  const int lowest = opts_.bind_any_port_for_tests ? 0 : 1;
  if (cfg_.port < lowest || cfg_.port > 65535) return {false, "Port 1 dan 65535 gacha bo'lishi kerak."};
  const int port = opts_.bind_any_port_for_tests ? 0 : cfg_.port;

  auto fail = [](const std::string& exc) {
    return std::pair<bool, std::string>{
        false, "Server port ochilmadi: " + exc + ". Port band, IP noto'g'ri yoki firewall bloklagan bo'lishi mumkin."};
  };

  auto net = std::make_unique<Net>();
  asio::error_code ec;
  std::string bind_ip = cfg_.bind_ip.empty() ? std::string("0.0.0.0") : cfg_.bind_ip;
  asio::ip::address_v4 address = asio::ip::make_address_v4(bind_ip, ec);
  if (ec) {
    // A host name such as "localhost": take its first IPv4 address.
    asio::error_code rec;
    tcp::resolver resolver(net->ctx);
    auto results = resolver.resolve(tcp::v4(), bind_ip, "", rec);
    if (rec || results.empty()) return fail(rec ? rec.message() : ec.message());
    address = results.begin()->endpoint().address().to_v4();
    ec.clear();
  }
  tcp::acceptor& acc = net->acceptor;
  acc.open(tcp::v4(), ec);
  if (ec) return fail(ec.message());
  acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return fail(ec.message());
  apply_connection_options(acc.native_handle());
  acc.bind(tcp::endpoint(address, static_cast<unsigned short>(port)), ec);
  if (ec) return fail(ec.message());
  acc.listen(CLIENT_BACKLOG, ec);
  if (ec) return fail(ec.message());
  // Readiness comes from poll(); accept itself must never block the stop.
  acc.non_blocking(true, ec);
  if (ec) return fail(ec.message());
  acc.set_option(asio::socket_base::enable_connection_aborted(true), ec);
  if (ec) return fail(ec.message());
  tcp::endpoint local = acc.local_endpoint(ec);
  if (ec) return fail(ec.message());
  if (::pipe2(wake_fds_, O_CLOEXEC | O_NONBLOCK) != 0) return fail(errno_text(errno));

  net_ = std::move(net);
  bound_port_ = local.port();
  stop_ = false;
  started_ = true;
  {
    // Holding the status lock keeps an early accept failure's "To'xtagan" behind "Ishlayapti".
    std::lock_guard st(status_mu_);
    running_ = true;
    try {
      accept_thread_ = std::thread([this] { accept_loop(); });
    } catch (const std::exception& e) {
      running_ = false;
      stopped_ = true;
      asio::error_code ignored;
      net_->acceptor.close(ignored);
      return fail(e.what());
    }
    log("Server ishga tushdi. Bind IP=" + cfg_.bind_ip + ", Display IP=" + cfg_.display_ip +
        ", Port=" + std::to_string(bound_port_.load()));
    log("Apparat ulanishi kutilmoqda: Vexal " + cfg_.display_ip + ":" + std::to_string(bound_port_.load()) +
        " manziliga ulanishi kerak.");
    ui_queue_.put(StatusEvent{kStatusRunning});
  }
  return {true, "Server ishga tushdi."};
}

void VexalLISServer::stop() {
  std::lock_guard life(lifecycle_mu_);
  if (!started_ || stopped_) return;
  stopped_ = true;
  const auto join_timeout = std::chrono::milliseconds(opts_.join_timeout_ms);

  // 1. Stop accepting.
  stop_ = true;
  if (wake_fds_[1] >= 0) {
    char b = 1;
    [[maybe_unused]] auto w = ::write(wake_fds_[1], &b, 1);
  }
  if (accept_thread_.joinable()) accept_thread_.join();
  if (net_) {
    asio::error_code ignored;
    net_->acceptor.close(ignored);
  }

  // 2. Shut the reading side of every open connection: its receive returns, it hands over what
  // it holds and ends; replies to the chunk in hand still go out.
  shut_connections(SHUT_RD);
  {
    std::unique_lock lk(conns_mu_);
    bool all_done = conns_cv_.wait_for(lk, join_timeout, [this] { return active_conns_ == 0; });
    if (!all_done) {
      std::size_t left = active_conns_;
      lk.unlock();
      log("To'xtatish: " + std::to_string(left) + " ta ulanish " + format_double(opts_.join_timeout_ms / 1000.0) +
          " s ichida tugamadi, majburan yopilmoqda.");
      shut_connections(SHUT_RDWR);
    }
  }
  std::list<std::unique_ptr<Connection>> conns;
  {
    std::lock_guard lk(conns_mu_);
    conns.swap(conns_);
  }
  for (auto& c : conns)
    if (c->thread.joinable()) c->thread.join();
  conns.clear();

  // 3. The feeder puts everything handed over on the window's queue, and the worker writes it all
  // before it ends.
  {
    std::lock_guard lk(feed_mu_);
    feed_stop_ = true;
  }
  feed_cv_.notify_all();
  if (feed_thread_.joinable()) feed_thread_.join();
  {
    std::unique_lock lk(persist_mu_);
    persist_stop_ = true;
    persist_cv_.notify_all();
    raw_cv_.notify_all();
    if (persist_started_ && !persist_cv_.wait_for(lk, join_timeout, [this] { return persist_done_; })) {
      lk.unlock();
      log("To'xtatish: saqlash oqimi " + format_double(opts_.join_timeout_ms / 1000.0) +
          " s ichida tugamadi, navbatdagi natijalar yozilishi kutilmoqda.");
    }
  }
  if (persist_thread_.joinable()) persist_thread_.join();
  if (raw_thread_.joinable()) raw_thread_.join();

  running_ = false;
  ui_queue_.put(StatusEvent{kStatusStopped});
  log("Server to'xtatildi.");
}

void VexalLISServer::shut_connections(int how) {
  std::lock_guard lk(conns_mu_);
  for (auto& c : conns_)
    if (!c->closed) ::shutdown(c->fd, how);
}

// ---- accept thread ----

void VexalLISServer::fail_accept_loop(const std::string& what) {
  std::lock_guard st(status_mu_);
  if (stop_.load()) return;
  log("Accept loop xatolik: " + what);
  running_ = false;
  ui_queue_.put(StatusEvent{kStatusStopped});
  // Free the port at once, so that a restart can bind it while this object still exists.
  asio::error_code ignored;
  net_->acceptor.close(ignored);
}

void VexalLISServer::accept_loop() {
  name_thread("lis-accept-loop");
  tcp::acceptor& acc = net_->acceptor;
  const int listen_fd = acc.native_handle();
  for (;;) {
    reap_finished_connections();
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
    int r = ::poll(fds, 2, opts_.accept_poll_ms);
    if (stop_.load()) return;
    if (r < 0) {
      if (errno == EINTR) continue;
      fail_accept_loop(errno_text(errno));
      return;
    }
    if (r == 0 || fds[0].revents == 0) continue;
    if (fds[0].revents & POLLNVAL) {
      fail_accept_loop(errno_text(EBADF));
      return;
    }
    // Take every pending connection.
    for (;;) {
      if (stop_.load()) return;
      asio::error_code ec;
      tcp::endpoint peer;
      tcp::socket sock(net_->ctx);
      acc.accept(sock, peer, ec);
      if (ec) {
        if (transient_accept_error(ec)) break;
        fail_accept_loop(ec.message());
        return;
      }
      auto conn = std::make_unique<Connection>(std::move(sock));
      conn->ip = peer.address().to_string();
      conn->addr = conn->ip + ":" + std::to_string(peer.port());
      admit(std::move(conn));
    }
  }
}

void VexalLISServer::admit(std::unique_ptr<Connection> conn) {
  apply_connection_options(conn->fd);
  if (!allowed_client(conn->ip, allow_list_)) {
    log("Rad etildi: " + conn->addr + ". allowed_client_ips ro'yxatida yo'q.");
    return;  // the socket closes with conn
  }
  std::string refusal, eviction;
  std::unique_lock lk(conns_mu_);
  if (!admit_locked(*conn, clock_.monotonic_ms(), refusal, eviction)) {
    lk.unlock();
    if (!refusal.empty()) log(refusal);
    return;
  }
  Connection& c = *conn;
  conns_.push_back(std::move(conn));
  ++active_conns_;
  try {
    c.thread = std::thread([this, &c] { handle_client(c); });
  } catch (const std::exception& e) {
    --active_conns_;
    std::string addr = c.addr;
    conns_.pop_back();
    lk.unlock();
    log("Client xatolik " + addr + ": " + e.what());
  }
  if (lk.owns_lock()) lk.unlock();
  if (!eviction.empty()) log(eviction);
}

void VexalLISServer::reap_finished_connections() {
  std::list<std::unique_ptr<Connection>> finished;
  {
    std::lock_guard lk(conns_mu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      auto next = std::next(it);
      if ((*it)->done) finished.splice(finished.end(), conns_, it);
      it = next;
    }
  }
  for (auto& c : finished)
    if (c->thread.joinable()) c->thread.join();
}

// ---- connection thread ----

void VexalLISServer::handle_client(Connection& conn) {
  name_thread("lis-client");
  const std::string& addr = conn.addr;
  std::unique_ptr<ConnState> state;
  try {
    log("Ulandi: " + addr);
    log("TCP aloqa ochildi. Endi Vexal ENQ/STX yoki HL7 MSH yuborishi kerak; kelgan zahoti ACK qaytariladi.");
    ui_queue_.put(ClientEvent{addr});
    state = std::make_unique<ConnState>(conn, cfg_);
    serve(*state);
  } catch (const std::exception& e) {
    // Only an allocation failure gets here; what the connection holds is still handed over below.
    log_caught({"Client xatolik ", addr, ": "});
  }
  if (state) {
    try {
      hand_over(*state);
    } catch (const std::exception&) {
      log_caught({"Natijani fon rejimida saqlash xatosi: "});
    }
  }
  {
    std::lock_guard lk(conns_mu_);
    asio::error_code ignored;
    conn.sock.close(ignored);
    conn.closed = true;
    conn.done = true;
    --active_conns_;
    if (conn.evicted.load()) --evicting_conns_;
  }
  conns_cv_.notify_all();
  try {
    log_after_queued("Client sessiya tugadi: " + addr);
  } catch (...) {
    log_caught({"Logging the end of the connection from ", addr, " failed: "});
  }
}

void VexalLISServer::serve(ConnState& st) {
  Connection& conn = st.conn;
  const std::string& addr = st.addr;
  std::string flush_reason;
  try {
    st.events.reserve(64);
    st.ui.reserve(kChunkEvents);
    std::string buf(BUFFER_SIZE, '\0');  // one receive buffer for the whole connection
    // The silence time-out sits on the socket itself: one blocking receive per chunk, woken by
    // the data, by the time-out or by the stop's shutdown.
    timeval tv{};
    tv.tv_sec = opts_.receive_timeout_ms / 1000;
    tv.tv_usec = (opts_.receive_timeout_ms % 1000) * 1000;
    ::setsockopt(conn.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    while (!stop_.load()) {
      if (st.parser.plain_held()) {
        if (!wait_while_quiet(st, opts_.plain_quiet_ms)) {
          // The sender has gone quiet: the plain message it held is whole.
          release_plain(st);
          hand_over(st);
          wait_for_window(st);
          continue;
        }
      } else if (st.parser.unit_pending() && !wait_while_quiet(st, opts_.unit_quiet_ms)) {
        // The sender has gone quiet in the middle of a unit: it will not finish it.
        drop_pending_unit(st);
        hand_over(st);
        continue;
      }
      ssize_t n = ::recv(conn.fd, buf.data(), BUFFER_SIZE, 0);
      if (n < 0) {
        int err = errno;
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) {
          clog(st, "Timeout: " + addr + ". Paket kelmadi yoki aloqa jim qoldi.");
          flush_reason = "timeout";
          break;
        }
        if (err == ECONNRESET) {
          clog(st, "Qurilma ulanishni uzdi: " + addr);
          flush_reason = "connection reset";
          break;
        }
        throw std::system_error(err, std::system_category());
      }
      if (n == 0) {
        if (stop_.load()) {
          flush_reason = "server stopped";
        } else if (conn.evicted.load()) {
          flush_reason = "closed to make room";  // the accept thread logged why
        } else {
          clog(st, "Ulanish yopildi: " + addr);
          flush_reason = "connection closed before EOT";
        }
        break;
      }
      conn.last_rx_ms.store(clock_.monotonic_ms(), std::memory_order_relaxed);
      std::string_view chunk(buf.data(), static_cast<std::size_t>(n));

      // The capture keeps the latest MAX_RAW_CAPTURE_BYTES; trimming only past twice that keeps
      // a long stream from moving 2 MiB per chunk (save_raw takes the tail).
      st.raw.append(chunk);
      if (st.raw.size() > 2 * MAX_RAW_CAPTURE_BYTES) st.raw.erase(0, st.raw.size() - MAX_RAW_CAPTURE_BYTES);

      // The packet event goes first on the queue, but it is filled once the chunk's
      // acknowledgements are out.
      const std::string received = now_str();
      const char* guess_before = st.guess;
      const std::size_t packet_slot = st.ui.size();
      st.ui.emplace_back(PacketEvent{});

      st.events.clear();
      st.parser.feed(chunk, st.events);
      handle_events(st);

      // The bytes themselves: the window builds the views of the one packet it shows.
      auto& packet = std::get<PacketEvent>(st.ui[packet_slot]);
      packet.addr = addr;
      packet.time = received;
      packet.size = chunk.size();
      packet.protocol_guess = guess_before;
      packet.bytes.assign(chunk);

      if (st.parser.overflowed()) {
        clog(st, "Qabul buferi " + std::to_string(StreamProtocolParser::kMaxBuffered / (1024 * 1024)) +
                     " MiB dan oshdi, tugallanmagan xabar tashlandi va ulanish yopildi: " + addr);
        flush_reason = "buffer overflow";
        break;
      }
      // What this chunk produced goes out together: one lock for the window, one for the worker.
      hand_over(st);
      // Its acknowledgements are out and its results with the worker: the next chunk waits for room.
      wait_for_window(st);
    }
    if (flush_reason.empty()) flush_reason = "server stopped";
    // The end of the connection ends a plain message it held; its reply goes out if it still can.
    release_plain(st);
    flush_noise(st, true);
    process_partial_astm(st, flush_reason);
    flush_log_budget(st);
  } catch (const std::exception& e) {
    flush_noise(st, true);
    clog(st, "Client xatolik " + addr + ": " + e.what());
    try {
      release_plain(st);
    } catch (const std::exception& again) {
      clog(st, "Client xatolik " + addr + ": " + again.what());
    }
    process_partial_astm(st, "client exception");
    flush_log_budget(st);
  }
}

// Waits for the next bytes while the parser holds an unfinished unit; false once the sender has
// been quiet for `quiet_ms`, measured on the listener's clock from its last byte. The wait goes in
// short steps so that a clock moved by hand is seen soon.
bool VexalLISServer::wait_while_quiet(ConnState& st, int quiet_ms) {
  constexpr std::int64_t kStepMs = 20;
  const std::int64_t quiet_from = st.conn.last_rx_ms.load(std::memory_order_relaxed);
  for (;;) {
    const std::int64_t left = quiet_from + quiet_ms - clock_.monotonic_ms();
    if (left <= 0) return false;
    pollfd p{st.conn.fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min(left, kStepMs)));
    if (r > 0 || stop_.load()) return true;  // bytes, the end or an error: the receive tells which
    if (r < 0 && errno != EINTR) return true;
  }
}

void VexalLISServer::release_plain(ConnState& st) {
  if (!st.parser.plain_held()) return;
  st.events.clear();
  st.parser.release_plain(st.events);
  handle_events(st);
}

// One line per dropped unit, with its length: its bytes are in the packets already shown.
void VexalLISServer::drop_pending_unit(ConnState& st) {
  st.events.clear();
  st.parser.drop_pending(st.events);
  std::size_t bytes = 0;
  for (const ParserEvent& ev : st.events) bytes += ev.payload.size();
  if (bytes == 0) return;
  clog(st, "Tugallanmagan paket " + std::to_string(bytes) + " bayt, " + std::to_string(opts_.unit_quiet_ms) +
               " ms jimlikdan keyin tashlandi -> " + st.addr);
}

void VexalLISServer::handle_events(ConnState& st) {
  bool unit_seen = false;
  for (ParserEvent& ev : st.events) {
    if (ev.kind == ParserEvent::Kind::noise) {
      // CR, LF and NUL between units are normal line noise; everything else is logged once per run.
      for (char c : ev.payload) {
        if (c == CR || c == LF || c == '\0') continue;
        if (st.noise.size() < kNoiseShown) st.noise.push_back(c);
        ++st.noise_bytes;
      }
      continue;
    }
    flush_noise(st, true);
    unit_seen = true;
    if (ev.kind != ParserEvent::Kind::enq) st.conn.last_unit_ms.store(clock_.monotonic_ms(), std::memory_order_relaxed);
    switch (ev.kind) {
      case ParserEvent::Kind::enq:
        st.guess = "ASTM";
        st.astm_undo = false;
        st.astm_oversized = false;
        drop_refused_astm(st);
        st.astm_running.reset();
        st.last_frame.clear();
        send_astm_ack(st);
        clog(st, "ASTM ENQ olindi, ACK yuborildi -> " + st.addr);
        break;
      case ParserEvent::Kind::astm_frame: {
        st.guess = "ASTM";
        const AstmFrame& f = ev.frame;
        if (st.astm_oversized) {
          // The sender gives the message up after a few NAKs of a frame and ends with EOT.
          if (int err = send_reply(st, std::string(1, NAK), {}, "ASTM NAK yuborilmadi: "))
            clog(st, "ASTM NAK yuborilmadi: " + errno_text(err));
          break;
        }
        // A sender that missed our ACK sends the same frame again: it is acknowledged and not
        // taken twice. Only a byte-identical repeat counts, so a sender that numbers every
        // frame alike loses nothing.
        if (!st.last_frame.empty() && f.raw == st.last_frame) {
          send_astm_ack(st);
          clog(st, "ASTM frame #" + f.frame_no + " qayta yuborildi, ACK, takror tashlandi -> " + st.addr);
          break;
        }
        st.astm_undo = false;
        if (results_held_.load(std::memory_order_relaxed) && refuse_astm_while_held(st, f)) break;
        if (st.assembler.size() + f.text.size() > opts_.max_astm_message_bytes) {
          drop_oversized_astm(st);
          break;
        }
        st.last_frame = f.raw;
        st.assembler.add_frame(f.text);
        const bool closes = f.terminator == "ETX" && st.assembler.has_data();
        if (!closes) send_astm_ack(st);
        if (f.checksum_ok)
          clog(st, "ASTM frame #" + f.frame_no + " OK, ACK -> " + st.addr);
        else
          clog(st, "ASTM frame #" + f.frame_no + " checksum mos emas, lekin strict OFF sababli qabul qilindi -> " +
                       st.addr);
        if (closes) {
          std::string text = st.assembler.take_message_text();
          st.astm_refused = false;
          AstmRunningValues before = st.astm_running;
          auto items = parse_astm_results(text, st.addr, &cfg_, &st.astm_running);
          std::size_t n = items.size();
          // The ACK of a message with results follows their write; the frame is NAKed otherwise.
          send_astm_ack(st, n > 0);
          if (n > 0) {
            st.astm_undo = true;
            text.resize(text.size() - f.text.size());
            st.astm_undo_text = std::move(text);
            st.astm_undo_running = std::move(before);
          }
          process_results(st, std::move(items));
          clog(st, "ASTM yakuniy frame qayta ishlandi: " + std::to_string(n) + " natija -> " + st.addr);
          if (n == 0) clog(st, "ASTM xabar qabul qilindi, lekin R-record topilmadi. Raw xabarni tekshiring.");
          if (cfg_.save_raw_messages && !st.raw.empty()) save_raw(st, "ASTM", std::move(st.raw));
          st.raw.clear();
        }
        break;
      }
      case ParserEvent::Kind::eot:
        st.guess = "ASTM";
        st.astm_undo = false;
        st.astm_oversized = false;
        clog(st, "ASTM EOT olindi -> " + st.addr);
        st.last_frame.clear();
        drop_refused_astm(st);
        if (st.assembler.has_data()) {
          std::string text = st.assembler.take_message_text();
          process_results(st, parse_astm_results(text, st.addr, &cfg_, &st.astm_running));
        }
        st.astm_running.reset();
        if (cfg_.save_raw_messages && !st.raw.empty()) save_raw(st, "ASTM", std::move(st.raw));
        st.assembler.reset();
        st.raw.clear();
        break;
      case ParserEvent::Kind::hl7_mllp_message: handle_hl7(st, true, ev.payload); break;
      case ParserEvent::Kind::hl7_plain_message: handle_hl7(st, false, ev.payload); break;
      case ParserEvent::Kind::noise: break;
    }
  }
  // Noise alone in a chunk goes on the run of the chunks before it.
  flush_noise(st, unit_seen);
}

// A run of noise is one line, ended by a unit or the end of the connection; a run that goes on
// over chunks of noise alone (a flood, a wrong baud rate) writes at most a line a second, with its
// length.
void VexalLISServer::flush_noise(ConnState& st, bool run_ended) {
  if (st.noise_bytes == 0) return;
  const std::int64_t now = clock_.monotonic_ms();
  const bool logged_before = st.noise_logged_ms != std::numeric_limits<std::int64_t>::min();
  if (!run_ended && logged_before && now - st.noise_logged_ms < kNoiseLogIntervalMs) return;
  std::string line = "Noise/unknown byte: HEX=" + hex_view(st.noise);
  if (st.noise_bytes > st.noise.size()) line += " ... (" + std::to_string(st.noise_bytes) + " bayt)";
  clog(st, line + " -> " + st.addr);
  st.noise.clear();
  st.noise_bytes = 0;
  st.noise_logged_ms = now;
}

void VexalLISServer::handle_hl7(ConnState& st, bool mllp, std::string& message) {
  st.guess = mllp ? "HL7/MLLP" : "HL7/PLAIN";
  const auto parts = split_hl7_batch(message);
  if (parts.size() == 1 && parts.front().data() == message.data()) {
    decode_hl7_charset(message);
    answer_hl7(st, mllp, message);
  } else {
    // Each message of a batch keeps its own ids and gets its own reply, in order.
    for (std::string_view part : parts) {
      std::string one(part);
      decode_hl7_charset(one);
      answer_hl7(st, mllp, one);
    }
  }
  if (cfg_.save_raw_messages) save_raw(st, "HL7", std::move(message));
  st.raw.clear();
}

void VexalLISServer::answer_hl7(ConnState& st, bool mllp, std::string& message) {
  const std::string guess = st.guess;
  bool replied = false;  // one reply per message: never an AE after the AA or the answer
  try {
    if (is_hl7_lis_query(message)) {
      std::string answer = query_answer(message, cfg_, mllp);
      if (int err = send_reply(st, std::move(answer), {}, "HL7 query javobi yuborilmadi: "))
        throw std::system_error(err, std::system_category());
      replied = true;
      std::string sample = extract_hl7_query_sample_id(message);
      clog(st, guess + " LIS query olindi, query response yuborildi. Sample=" +
                   (sample.empty() ? std::string("-") : sample) + " -> " + st.addr);
    } else if (is_hl7_acknowledgement(message)) {
      // Answering an acknowledgement would start an endless exchange of ACKs.
      replied = true;
      clog(st, guess + " ACK olindi, javob yuborilmadi -> " + st.addr);
    } else if (results_held_.load(std::memory_order_relaxed) && refuse_hl7_while_held(st, message, mllp)) {
      replied = true;
    } else {
      auto items = parse_hl7_message(message, st.addr, &cfg_, dir_.attachments_dir());
      replied = true;
      std::size_t n = items.size();
      send_hl7_ack(st, message, cfg_.hl7_ack_success_code, mllp, n > 0);
      process_results(st, std::move(items));
      clog(st, guess + " message olindi: " + std::to_string(n) + " OBX, ACK yuborildi -> " + st.addr);
      if (n == 0) clog(st, "HL7 test/empty message bo'lishi mumkin: OBX yo'q, lekin ACK yuborildi.");
    }
  } catch (const std::exception& e) {
    if (!replied) {
      send_hl7_ack(st, message, cfg_.hl7_ack_error_code, mllp);
      clog(st, guess + " parse xato, AE ACK yuborildi: " + e.what());
    } else {
      clog(st, guess + " xabarni qayta ishlashda xato (ACK allaqachon yuborilgan): " + e.what());
    }
  }
}

void VexalLISServer::process_partial_astm(ConnState& st, std::string_view reason) {
  drop_refused_astm(st);
  st.astm_oversized = false;
  if (!st.assembler.has_data()) return;
  clog(st, "ASTM partial message qayta ishlanmoqda: " + std::string(reason));
  std::string text = st.assembler.take_message_text();
  process_results(st, parse_astm_results(text, st.addr, &cfg_, &st.astm_running));
  st.astm_running.reset();
}

// The capture file is written by the persistence worker, so a slow disk never holds up the
// connection's next message.
void VexalLISServer::save_raw(ConnState& st, const char* protocol, std::string bytes) {
  if (bytes.size() > MAX_RAW_CAPTURE_BYTES) bytes.erase(0, bytes.size() - MAX_RAW_CAPTURE_BYTES);
  st.captures.push_back(RawCapture{protocol, st.addr, std::move(bytes)});
}

// The capture lines reach the program log in one write and the window as one event.
void VexalLISServer::write_raw_captures(std::vector<RawCapture>& captures) {
  if (captures.empty()) return;
  std::vector<std::string> lines;
  lines.reserve(captures.size());
  // A capture that cannot be written costs the capture only, never the connection.
  for (RawCapture& c : captures) {
    std::string line;
    try {
      auto path = save_raw_message(dir_.raw_dir(), c.protocol, c.addr, c.bytes);
      line = "Raw " + std::string(c.protocol) + " saqlandi: " + path.string();
    } catch (const std::exception& e) {
      line = "Raw " + std::string(c.protocol) + " saqlanmadi: " + std::string(e.what()) + " -> " + c.addr;
    }
    lines.push_back(std::move(line));
    std::string().swap(c.bytes);
  }
  log_info_lines(lines);
  for (std::string& line : lines) line = stamped_line(line);
  ui_queue_.put(LogEvent{std::move(lines)});
}

bool VexalLISServer::send_astm_ack(ConnState& st, bool waits) {
  std::string instead = waits ? std::string(1, NAK) : std::string();
  if (int err = send_reply(st, std::string(1, ACK), std::move(instead), "ASTM ACK yuborilmadi: ")) {
    clog(st, "ASTM ACK yuborilmadi: " + errno_text(err));
    return false;
  }
  return true;
}

bool VexalLISServer::send_hl7_ack(ConnState& st, const std::string& message, std::string_view ack_code, bool wrap_mllp,
                                  bool waits) {
  try {
    std::string ack = build_hl7_ack(message, ack_code, &cfg_, wrap_mllp);
    std::string instead = waits ? build_hl7_ack(message, cfg_.hl7_ack_error_code, &cfg_, wrap_mllp) : std::string();
    if (int err = send_reply(st, std::move(ack), std::move(instead))) {
      clog(st, "HL7 ACK yuborilmadi: " + errno_text(err));
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    clog(st, "HL7 ACK yuborilmadi: " + std::string(e.what()));
    return false;
  }
}

// ---- hand-over and persistence ----

// The items get their place among the chunk's events now and their JSON on the feeder thread.
// Items next to each other travel as one event, so the window takes a chunk's results in one go;
// until the feeder builds them the event holds one empty row per item.
void VexalLISServer::process_results(ConnState& st, std::vector<ResultItem>&& items) {
  if (items.empty()) return;
  auto* last = st.ui.empty() ? nullptr : std::get_if<ResultsEvent>(&st.ui.back());
  if (!last) last = &std::get<ResultsEvent>(st.ui.emplace_back(ResultsEvent{}));
  last->items.resize(last->items.size() + items.size());
  if (st.results.empty()) {
    st.results = std::move(items);
  } else {
    for (ResultItem& item : items) st.results.push_back(std::move(item));
  }
}

// A connection writes at most kConnLogLinesPerSecond lines a second: an analyzer never comes
// near it, while a peer sending garbage full of control bytes would otherwise fill the disk with
// its log. What was left out is counted in one line when the next second begins or the
// connection ends.
void VexalLISServer::clog(ConnState& st, std::string_view text) {
  const std::int64_t now = clock_.monotonic_ms();
  if (now - st.log_second_ms >= 1000) {
    st.log_second_ms = now;
    st.log_second_lines = 0;
    flush_log_budget(st);
  }
  if (++st.log_second_lines > kConnLogLinesPerSecond) {
    ++st.log_left_out;
    return;
  }
  write_clog(st, text);
}

void VexalLISServer::flush_log_budget(ConnState& st) {
  if (st.log_left_out == 0) return;
  const std::size_t n = st.log_left_out;
  st.log_left_out = 0;
  write_clog(st, "Bu ulanishning yana " + std::to_string(n) + " ta log qatori yozilmadi (soniyasiga " +
                     std::to_string(kConnLogLinesPerSecond) + " tadan ortig'i) -> " + st.addr);
}

void VexalLISServer::write_clog(ConnState& st, std::string_view text) {
  st.program_log.emplace_back(text);
  if (st.log_slot == kNoLogSlot) {
    st.log_slot = st.ui.size();
    st.ui.emplace_back(LogEvent{});
  }
  std::get<LogEvent>(st.ui[st.log_slot]).lines.push_back(stamped_line(text));
}

int VexalLISServer::send_reply(ConnState& st, std::string bytes, std::string instead, const char* failure) {
  if (instead.empty() && st.replies.empty()) return send_all(st.conn.fd, bytes.data(), bytes.size());
  st.replies.push_back(ConnState::Reply{std::move(bytes), std::move(instead), failure});
  return 0;
}

// In their order; once one fails to go out the connection is gone and the rest are dropped.
void VexalLISServer::send_replies(ConnState& st, bool stored) {
  for (ConnState::Reply& r : st.replies) {
    const std::string& out = stored || r.instead.empty() ? r.bytes : r.instead;
    if (int err = send_all(st.conn.fd, out.data(), out.size())) {
      clog(st, r.failure + errno_text(err));
      break;
    }
  }
  st.replies.clear();
}

// What a chunk produced goes out in this order: its results to the disk, its replies once they
// are there, its events to the window (stored results only), its captures and log lines to be
// written in the background. Neither the window nor the worker waits for the other, and the
// connection thread builds no JSON.
void VexalLISServer::hand_over(ConnState& st) {
  ResultBatch results;
  if (!st.results.empty()) results = std::make_shared<const std::vector<ResultItem>>(std::move(st.results));
  st.results.clear();
  const bool stored = !results || store_durably(st, results);
  send_replies(st, stored);
  if (!stored) {
    // Not shown as stored: the sender keeps the message and sends it again.
    results = nullptr;
    if (st.astm_undo) {
      st.assembler.reset();
      st.assembler.add_frame(st.astm_undo_text);
      st.astm_running = std::move(st.astm_undo_running);
      st.astm_refused = true;
      st.last_frame.clear();  // the closing frame was refused: its resend is no repeat
    }
    clog(st, "Natijalar saqlanmadi (" + st.commit.error + "), AE/NAK yuborildi -> " + st.addr);
  }
  st.astm_undo = false;
  st.log_slot = kNoLogSlot;
  if (!stored) std::erase_if(st.ui, [](const UiEvent& ev) { return std::holds_alternative<ResultsEvent>(ev); });
  if (!st.ui.empty()) {
    std::shared_ptr<WindowShare> share;
    if (results) {
      st.handed += results->size();
      share = st.share;
    }
    feed(Bundle{std::move(st.ui), std::move(results), std::move(share)});
    st.ui.clear();
    st.ui.reserve(kChunkEvents);  // one allocation per chunk instead of regrowing
  }
  store(st.captures, st.program_log);
}

bool VexalLISServer::store_durably(ConnState& st, ResultBatch results) {
  Commit& c = st.commit;
  std::unique_lock lk(persist_mu_);
  if (persist_stop_) {
    // Only reachable if a connection outlived the stop: write here rather than lose anything.
    lk.unlock();
    ResultBatches one{std::move(results)};
    std::string jsonl_buf, csv_buf;
    c.stored = persist_batch(one, jsonl_buf, csv_buf, false);
    c.error = held_error_;
    return c.stored;
  }
  start_worker_locked();
  c.done = c.stored = false;
  const bool wake = persist_idle_;
  persist_queue_.push_back(std::move(results));
  persist_commits_.push_back(&c);
  if (wake) persist_cv_.notify_all();
  c.cv.wait(lk, [&] { return c.done; });
  return c.stored;
}

void VexalLISServer::store(std::vector<RawCapture>& captures, std::vector<std::string>& program_log) {
  if (captures.empty() && program_log.empty()) return;
  std::unique_lock lk(persist_mu_);
  if (persist_stop_) {
    // Only reachable if a connection outlived the stop: write here rather than lose anything.
    lk.unlock();
    log_info_lines(program_log);
    write_raw_captures(captures);
  } else {
    start_worker_locked();
    const bool wake = persist_idle_ && !program_log.empty();
    const bool wake_raw = raw_idle_ && !captures.empty();
    for (RawCapture& c : captures) raw_queue_.push_back(std::move(c));
    for (std::string& line : program_log) log_queue_.push_back(std::move(line));
    lk.unlock();
    if (wake) persist_cv_.notify_all();
    if (wake_raw) raw_cv_.notify_all();
  }
  captures.clear();
  program_log.clear();
}

// What the connection has on its way to the window: handed over and not yet taken. With a
// share, `last_needed` is the place the window must pass for what is left to fit in it.
std::size_t VexalLISServer::own_queued(ConnState& st, std::uint64_t* last_needed, std::size_t share) {
  // Read in this order a result just queued counts as not taken.
  const std::uint64_t delivered = delivered_results_.load();
  const std::size_t held = ui_queue_.results();
  const std::uint64_t taken = delivered > held ? delivered - held : 0;
  std::lock_guard lk(st.share->mu);
  auto& placed = st.share->placed;
  while (!placed.empty() && placed.front().first <= taken) {
    st.taken += placed.front().second;
    placed.pop_front();
  }
  const std::size_t own = static_cast<std::size_t>(st.handed - st.taken);
  if (last_needed) {
    *last_needed = 0;
    std::size_t left = own;
    for (const auto& [place, n] : placed) {
      if (left <= share) break;
      left -= n;
      *last_needed = place;
    }
  }
  return own;
}

// A connection waits here, between chunks, while the window's queue is over its limit and this
// connection holds more than its share of it: the one that outruns the window waits, the others
// go on. The stop ends the wait.
void VexalLISServer::wait_for_window(ConnState& st) {
  const std::size_t limit = opts_.max_queued_results;
  if (limit == 0) return;
  auto queued = [&] { return ui_queue_.results() + feeding_results_.load(std::memory_order_relaxed); };
  while (!stop_.load() && queued() > limit) {
    std::size_t conns;
    {
      std::lock_guard lk(conns_mu_);
      conns = std::max<std::size_t>(1, active_conns_);
    }
    const std::size_t share = std::max<std::size_t>(1, limit / conns);
    std::uint64_t needed = 0;
    if (own_queued(st, &needed, share) <= share) return;
    // Woken once the whole queue is within the limit, or once the window has passed this
    // connection's results far enough.
    const std::size_t feeding = feeding_results_.load(std::memory_order_relaxed);
    std::size_t room = feeding < limit ? limit - feeding : 0;
    const std::uint64_t delivered = delivered_results_.load();
    if (delivered > needed) room = std::max<std::size_t>(room, static_cast<std::size_t>(delivered - needed));
    ui_queue_.wait_for_room(room, std::chrono::milliseconds(50));
  }
}

void VexalLISServer::feed(Bundle b) {
  const std::size_t results = b.results ? b.results->size() : 0;
  feeding_results_.fetch_add(results, std::memory_order_relaxed);
  std::unique_lock lk(feed_mu_);
  if (feed_stop_) {
    // Only reachable if a connection outlived the stop: deliver here rather than lose anything.
    lk.unlock();
    std::vector<Bundle> one;
    one.push_back(std::move(b));
    deliver(one);
    return;
  }
  if (!feed_started_) {
    feed_thread_ = std::thread([this] { feed_loop(); });
    feed_started_ = true;
  }
  const bool wake = feed_idle_;
  feed_queue_.push_back(std::move(b));
  lk.unlock();
  if (wake) feed_cv_.notify_all();
}

void VexalLISServer::feed_loop() {
  name_thread("vexal-feed");
  std::vector<Bundle> bundles;
  for (;;) {
    {
      std::unique_lock lk(feed_mu_);
      feed_idle_ = true;
      feed_cv_.wait(lk, [this] { return feed_stop_ || !feed_queue_.empty(); });
      feed_idle_ = false;
      if (feed_queue_.empty()) break;  // stopped and drained
      bundles.swap(feed_queue_);
    }
    deliver(bundles);
    bundles.clear();
  }
}

// The results events get their items' JSON here, in the order the chunks produced them, and
// everything taken goes onto the window's queue under one lock.
void VexalLISServer::deliver(std::vector<Bundle>& bundles) {
  std::vector<UiEvent> events;
  std::size_t n = 0;
  for (const Bundle& b : bundles) n += b.ui.size();
  events.reserve(n);
  for (Bundle& b : bundles) {
    std::size_t next = 0;
    const std::size_t have = b.results ? b.results->size() : 0;
    for (UiEvent& ev : b.ui) {
      if (auto* results = std::get_if<ResultsEvent>(&ev)) {
        results->items.resize(std::min(results->items.size(), have - next));
        for (ojson& item : results->items) to_json(item, (*b.results)[next++]);
      }
      events.push_back(std::move(ev));
    }
  }
  std::size_t delivered = 0;
  for (const Bundle& b : bundles) delivered += b.results ? b.results->size() : 0;
  // Each connection learns where its results stand before they are queued.
  std::uint64_t place = placed_results_.fetch_add(delivered);
  for (const Bundle& b : bundles) {
    if (!b.results || b.results->empty()) continue;
    place += b.results->size();
    if (!b.share) continue;
    std::lock_guard lk(b.share->mu);
    b.share->placed.emplace_back(place, b.results->size());
  }
  ui_queue_.put_all(events);
  delivered_results_.fetch_add(delivered);
  feeding_results_.fetch_sub(delivered, std::memory_order_relaxed);
}

void VexalLISServer::start_worker_locked() {
  if (persist_started_) return;
  persist_thread_ = std::thread([this] { persist_loop(); });
  raw_thread_ = std::thread([this] { raw_loop(); });
  persist_started_ = true;
}

void VexalLISServer::persist_loop() {
  name_thread("vexal-persist-w");
  raise_priority_if_allowed(kPersistNice);
  ResultBatches batch;
  std::vector<Commit*> commits;
  std::vector<std::string> lines;
  const auto poll = std::chrono::milliseconds(opts_.persist_poll_ms);
  for (;;) {
    {
      std::unique_lock lk(persist_mu_);
      persist_idle_ = true;  // producers wake the worker only while it waits here
      auto wait = poll;
      if (retry_pending())
        wait = std::clamp(std::chrono::milliseconds(next_held_retry_ms_ - clock_.monotonic_ms()),
                          std::chrono::milliseconds(0), poll);
      persist_cv_.wait_for(lk, wait,
                           [this] { return persist_stop_ || !persist_queue_.empty() || !log_queue_.empty(); });
      persist_idle_ = false;
      if (persist_queue_.empty() && log_queue_.empty()) {
        const bool stopping = persist_stop_;
        lk.unlock();
        retry_held_if_due(stopping);
        if (stopping) break;
        continue;
      }
      take_drain(persist_queue_, batch, kDrainItems);
      // The commits of the chunks taken: the first ones, as many.
      commits.assign(persist_commits_.begin(), persist_commits_.begin() + static_cast<std::ptrdiff_t>(batch.size()));
      persist_commits_.erase(persist_commits_.begin(),
                             persist_commits_.begin() + static_cast<std::ptrdiff_t>(batch.size()));
      lines.swap(log_queue_);
    }
    // Results first: the connections wait for them. Held CSV rows go before newer ones.
    retry_held_if_due(false);
    // The connections are answered once the file that decides is written: the CSV rows of a
    // 30-result message would otherwise keep its ACK waiting, and a start brings the CSV level
    // with the JSONL should the program end in between.
    auto answer = [&](bool stored) {
      if (commits.empty()) return;
      std::lock_guard lk(persist_mu_);
      for (Commit* c : commits) {
        if (!c) continue;
        c->stored = stored;
        if (!stored) c->error = held_error_;
        c->done = true;
        c->cv.notify_one();  // under the lock: the connection may end as soon as it sees `done`
      }
      commits.clear();
    };
    answer(persist_batch(batch, persist_buf_, persist_csv_buf_, true, answer));
    batch.clear();
    log_info_lines(lines);
    lines.clear();
  }
  if (holding()) {
    std::size_t n = 0;
    for (const HeldDrain& d : held_csv_.drains) n += d.items;
    csv_rows_unwritten_.store(n);
    // They are in the JSONL; the CSV is brought level from it.
    const std::string text = "To'xtatish: " + std::to_string(n) + " ta natija CSV fayliga yozilmadi: " + held_error_;
    log_error(text);
    ui_queue_.put(LogEvent::of(stamped_line(text)));
  }
  std::lock_guard lk(persist_mu_);
  persist_done_ = true;
  persist_cv_.notify_all();
}

// Capture files have their own thread: creating a file can wait on the file system, and the
// results history must not wait behind it.
void VexalLISServer::raw_loop() {
  name_thread("vexal-raw-w");
  // The least urgent of the listener's work: let the connections and the history go first.
  [[maybe_unused]] int niced = ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kRawNice);
  std::vector<RawCapture> captures;
  for (;;) {
    {
      std::unique_lock lk(persist_mu_);
      raw_idle_ = true;
      raw_cv_.wait(lk, [this] { return persist_stop_ || !raw_queue_.empty(); });
      raw_idle_ = false;
      if (raw_queue_.empty()) break;  // stopped and drained
      captures.swap(raw_queue_);
    }
    write_raw_captures(captures);
    captures.clear();
    // As the worker: under steady traffic no wake-up call per capture. A stop ends the pause.
    std::unique_lock lk(persist_mu_);
    raw_cv_.wait_for(lk, kRawGather, [this] { return persist_stop_; });
  }
}

// The drain's lines for the JSONL, then for the CSV, one append per file, whole or not at all.
// The JSONL (the file replayed at start) decides: when it cannot take the lines, the CSV does not
// get them either, and the results are answered as not stored. CSV rows it could not take wait
// for the retry (write_history).
bool VexalLISServer::persist_batch(const ResultBatches& batches, std::string& jsonl_buf, std::string& csv_buf,
                                   bool hold, const std::function<void(bool stored)>& decided) {
  if (batches.empty()) return true;
  const bool jsonl = cfg_.save_results_jsonl, csv = cfg_.save_results_csv;
  if (!jsonl && !csv) return true;
  auto build = [&](std::string* j, std::string* c) {
    try {
      history_lines(batches, j, c);
      return true;
    } catch (const std::exception& e) {
      held_error_ = e.what();
      log("Natijani fon rejimida saqlash xatosi: " + std::string(e.what()));
      return false;
    }
  };
  std::size_t items = 0;
  for (const ResultBatch& b : batches)
    if (b) items += b->size();
  bool stored = true;
  if (jsonl) {
    stored = build(&jsonl_buf, nullptr) && write_history(hold, nullptr, true, jsonl_buf, items);
    if (decided) decided(stored);
  }
  // Without the JSONL the CSV decides; with it, CSV rows it could not take wait for the retry.
  if (csv && stored)
    stored = (build(nullptr, &csv_buf) &&
              write_history(hold, jsonl && hold ? &held_csv_ : nullptr, false, csv_buf, items)) ||
             jsonl;
  if (stored && hold && failing_ && !holding()) end_hold();
  trim_drain_buffer(jsonl_buf);
  trim_drain_buffer(csv_buf);
  return stored;
}

// ---- connection share and room for a new address ----

// Under conns_mu_, on the accept thread. False when the connection is refused; `refusal` is then
// the line to log, when this address's is due. A connection closed to make room is named in
// `eviction`.
bool VexalLISServer::admit_locked(Connection& conn, std::int64_t now, std::string& refusal, std::string& eviction) {
  conn.last_rx_ms.store(now, std::memory_order_relaxed);
  conn.last_unit_ms.store(now, std::memory_order_relaxed);
  std::size_t same = 0;
  for (const auto& c : conns_)
    if (!c->done && !c->evicted.load() && c->ip == conn.ip) ++same;
  auto refuse = [&](const char* kind, std::string text) {
    std::size_t suppressed = 0;
    if (refusal_due(kind + conn.ip, now, suppressed)) {
      refusal = std::move(text);
      if (suppressed > 0) refusal += " (oldingi xabardan beri yana " + std::to_string(suppressed) + " ta)";
    }
    return false;
  };
  if (same >= opts_.max_connections_per_address)
    return refuse("share ", "Bir manzildan ulanishlar chegarada (" + std::to_string(opts_.max_connections_per_address) +
                                " ta), ulanish yopildi: " + conn.addr);
  if (active_conns_ - evicting_conns_ < opts_.max_connections) return true;

  // A new address gets the place of the connection idle longest; one that brought a whole message
  // or frame in the last IDLE_EVICTION_SECONDS is never closed for this, however few bytes.
  Connection* quietest = nullptr;
  std::int64_t quietest_at = 0;
  if (same == 0) {
    for (const auto& c : conns_) {
      if (c->done || c->evicted.load()) continue;
      const std::int64_t at = c->last_unit_ms.load(std::memory_order_relaxed);
      if (now - at < IDLE_EVICTION_SECONDS * 1000LL) continue;
      if (!quietest || at < quietest_at) quietest = c.get(), quietest_at = at;
    }
  }
  if (!quietest)
    return refuse("cap ", "Ulanishlar soni chegarada (" + std::to_string(opts_.max_connections) +
                              " ta), ulanish yopildi: " + conn.addr);
  quietest->evicted.store(true);
  ++evicting_conns_;
  ::shutdown(quietest->fd, SHUT_RDWR);
  eviction = "Ulanishlar soni chegarada: eng uzoq jim turgan ulanish yopildi (" +
             std::to_string((now - quietest_at) / 1000) + " s jim): " + quietest->addr + ", o'rniga: " + conn.addr;
  return true;
}

// Once per key a minute: a host that tries again and again fills no log. The next line says how
// many were refused in between.
bool VexalLISServer::refusal_due(const std::string& key, std::int64_t now, std::size_t& suppressed) {
  const std::int64_t interval = REFUSAL_LOG_SECONDS * 1000LL;
  auto [it, fresh] = refusal_log_.try_emplace(key, RefusalLog{now, 0});
  if (!fresh) {
    if (now - it->second.at < interval) {
      ++it->second.suppressed;
      return false;
    }
    suppressed = it->second.suppressed;
    it->second = RefusalLog{now, 0};
  }
  if (refusal_log_.size() > 1024)
    std::erase_if(refusal_log_, [&](const auto& e) { return now - e.second.at >= interval; });
  return true;
}

// ---- results that cannot be stored ----

// Lines go behind the lines still held for their file, else straight to it. Lines that cannot be
// written are kept whole for the retry when `held` is given (CSV rows of results in the JSONL),
// else dropped: the results are answered as not stored. False when the lines are not written.
// Only the worker (`worker`) keeps the state of a failed write; elsewhere the failure is logged.
bool VexalLISServer::write_history(bool worker, HeldFile* held, bool jsonl, std::string& lines, std::size_t items) {
  if (lines.empty()) return true;
  if (!held || held->drains.empty()) {
    try {
      if (jsonl)
        history_writer_.append_jsonl(dir_.results_jsonl(), lines);
      else
        history_writer_.append_csv(dir_.results_csv(), lines);
      return true;
    } catch (const std::exception& e) {
      if (!worker) {
        held_error_ = e.what();
        log("Natijani fon rejimida saqlash xatosi: " + std::string(e.what()));
        return false;
      }
      begin_hold(e.what());
      if (!held) return false;
    }
  }
  held->drains.push_back(HeldDrain{std::move(lines), items});
  lines = std::string();
  return false;
}

void VexalLISServer::retry_held_if_due(bool last_chance) {
  if (retry_pending() && (last_chance || clock_.monotonic_ms() >= next_held_retry_ms_)) retry_held();
}

// Held CSV rows oldest first, one drain at a time, so whatever fits is written. With none left,
// new results are taken again: the next write tells whether there is room.
void VexalLISServer::retry_held() {
  while (!held_csv_.drains.empty()) {
    const HeldDrain& d = held_csv_.drains.front();
    try {
      history_writer_.append_csv(dir_.results_csv(), d.lines);
    } catch (const std::exception& e) {
      held_error_ = e.what();
      break;
    }
    held_csv_.written += d.items;
    held_csv_.drains.pop_front();
  }
  next_held_retry_ms_ = clock_.monotonic_ms() + opts_.held_retry_ms;
  if (!holding()) results_held_.store(false);
}

// The start and the end of the state are logged once each, whatever happens in between; the
// window shows the state in its link status.
void VexalLISServer::begin_hold(const std::string& error) {
  held_error_ = error;
  next_held_retry_ms_ = clock_.monotonic_ms() + opts_.held_retry_ms;
  results_held_.store(true);
  if (failing_) return;
  failing_ = true;
  held_csv_.written = 0;
  const std::string text = "Natijani fon rejimida saqlash xatosi: " + error +
                           ". Saqlanmagan natijalarga AE/NAK yuborildi, apparat ularni qayta yuboradi; "
                           "joy bo'shaguncha yangi natijalar qabul qilinmaydi (HL7 AE, ASTM NAK).";
  log_error(text);
  ui_queue_.put(LogEvent::of(stamped_line(text)));
  ui_queue_.put(StorageEvent{true});
}

void VexalLISServer::end_hold() {
  failing_ = false;
  results_held_.store(false);
  log("Natijalar yana saqlanmoqda: kutib turgan " + std::to_string(held_csv_.written) +
      " ta natija yozildi, yangi natijalar yana qabul qilinadi.");
  ui_queue_.put(StorageEvent{false});
}

// A message that carries results is answered AE and nothing of it is handed over or saved (its
// attachments neither): the analyzer keeps it and sends it again.
bool VexalLISServer::refuse_hl7_while_held(ConnState& st, const std::string& message, bool mllp) {
  const std::size_t n = parse_hl7_message(message, st.addr, &cfg_, std::filesystem::path()).size();
  if (n == 0) return false;
  send_hl7_ack(st, message, cfg_.hl7_ack_error_code, mllp);
  clog(st, std::string(st.guess) + " message olindi: " + std::to_string(n) +
               " OBX, natijalar saqlanmayapti, AE ACK yuborildi -> " + st.addr);
  return true;
}

// The frame that would close a message with results is answered NAK and not kept: the sender
// sends it again, and only the copy that is taken counts.
bool VexalLISServer::refuse_astm_while_held(ConnState& st, const AstmFrame& f) {
  if (f.terminator != "ETX") return false;
  std::string text = st.assembler.build_message_text();
  text += f.text;
  AstmRunningValues probe = st.astm_running;
  if (parse_astm_results(text, st.addr, &cfg_, &probe).empty()) return false;
  if (int err = send_reply(st, std::string(1, NAK), {}, "ASTM NAK yuborilmadi: "))
    clog(st, "ASTM NAK yuborilmadi: " + errno_text(err));
  clog(st, "ASTM frame #" + f.frame_no + ": natijalar saqlanmayapti, NAK -> " + st.addr);
  st.astm_refused = true;
  return true;
}

// A message whose closing frame was refused and then given up by the sender (EOT, a new ENQ, the
// end of the connection) is dropped: it comes again whole, and its first frames must not be shown
// twice.
void VexalLISServer::drop_refused_astm(ConnState& st) {
  if (!st.astm_refused) return;
  st.astm_refused = false;
  if (st.assembler.has_data())
    clog(st, "ASTM xabarning yakuniy frame'i rad etilgan (NAK): qabul qilingan qismi tashlandi -> " + st.addr);
  st.assembler.reset();
}

// Nothing of the message is kept or handed over: its first frames would make results without
// the rest. One line says so; the frames that follow are NAKed without one each.
void VexalLISServer::drop_oversized_astm(ConnState& st) {
  const std::size_t held = st.assembler.size();
  st.assembler.reset();
  st.astm_oversized = true;
  st.astm_refused = false;
  st.last_frame.clear();
  if (int err = send_reply(st, std::string(1, NAK), {}, "ASTM NAK yuborilmadi: "))
    clog(st, "ASTM NAK yuborilmadi: " + errno_text(err));
  // Past the connection's log budget too (the frames before it have used it up): at most one line
  // per message of the cap's size.
  write_clog(st, "ASTM xabar " + std::to_string(opts_.max_astm_message_bytes) + " bayt chegarasidan oshdi (" +
                     std::to_string(held) + " bayt qabul qilingan): xabar tashlandi, EOT gacha frame'larga NAK -> " +
                     st.addr);
}

}  // namespace vx

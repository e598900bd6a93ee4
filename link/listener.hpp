#pragma once
// The TCP listener the analyzer connects to: one accept thread, one thread per connection, one
// feeder that turns stored results into the window's events, one persistence worker that appends
// every handed-over result to the history files and syncs them, and one thread for the raw
// captures. A message's acknowledgement goes out once its results are on the disk.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "common/data_dir.hpp"
#include "common/records.hpp"
#include "link/config.hpp"
#include "link/listener_options.hpp"
#include "link/result_files.hpp"

namespace vx {

struct AstmFrame;

class VexalLISServer {
 public:
  using QueryAnswer = std::function<std::string(std::string_view message, const AppConfig& cfg, bool wrap_mllp)>;

  VexalLISServer(AppConfig cfg, UiQueue& ui_queue, const DataDir& dir, ListenerOptions opts = {});
  ~VexalLISServer();
  VexalLISServer(const VexalLISServer&) = delete;
  VexalLISServer& operator=(const VexalLISServer&) = delete;

  // Answers an HL7 query: from the data directory's worklist, else the no-data answer; a test may
  // replace it before start().
  QueryAnswer query_answer;

  // Binds and starts the accept thread; (false, the reason) when the listener cannot run.
  std::pair<bool, std::string> start();
  // Stops accepting, shuts the open connections, lets them hand over what they hold, writes every
  // queued item and joins every thread. Safe to call more than once.
  void stop();

  bool is_running() const { return running_.load(); }
  // True after a history write failed, until the retry time (and while CSV rows wait to be
  // written): new results are refused meanwhile.
  bool results_held() const { return results_held_.load(); }
  std::uint16_t port() const { return bound_port_.load(); }
  // After the stop: results in the JSONL whose CSV rows could not be written.
  std::size_t csv_rows_unwritten() const { return csv_rows_unwritten_.load(); }
  const AppConfig& cfg() const { return cfg_; }

  // The program log at INFO and a "log" event "[now] text" for the window.
  void log(std::string_view text);

 private:
  struct Net;
  struct Connection;
  struct ConnState;

  void accept_loop();
  void admit(std::unique_ptr<Connection> conn);
  void fail_accept_loop(const std::string& what);
  void reap_finished_connections();
  void handle_client(Connection& conn);
  void serve(ConnState& st);
  void handle_events(ConnState& st);
  void handle_hl7(ConnState& st, bool mllp, std::string& message);
  // One message of what handle_hl7 received (a batch holds several): its one reply, or none.
  void answer_hl7(ConnState& st, bool mllp, std::string& message);
  void flush_noise(ConnState& st, bool run_ended);
  void flush_log_budget(ConnState& st);
  void write_clog(ConnState& st, std::string_view text);
  bool wait_while_quiet(ConnState& st, int quiet_ms);
  void release_plain(ConnState& st);
  void drop_pending_unit(ConnState& st);
  void process_partial_astm(ConnState& st, std::string_view reason);
  void process_results(ConnState& st, std::vector<ResultItem>&& items);
  // A reply goes out at once unless one before it in the chunk waits for the chunk's results;
  // `instead` (when not empty) is what goes out when those results could not be stored. 0 or the
  // errno of a failed send.
  int send_reply(ConnState& st, std::string bytes, std::string instead = {},
                 const char* failure = "HL7 ACK yuborilmadi: ");
  void send_replies(ConnState& st, bool stored);
  // Hands the chunk's results to the worker and waits until they are on the disk; false when
  // they could not be stored.
  struct Commit;
  bool store_durably(ConnState& st, ResultBatch results);
  void clog(ConnState& st, std::string_view text);
  void log_after_queued(std::string text);
  void hand_over(ConnState& st);
  // What one chunk (or a connection's last line) produced, on its way to the window and the worker.
  struct Bundle;
  void feed(Bundle b);
  void feed_loop();
  void deliver(std::vector<Bundle>& bundles);
  // A connection's results not yet taken by the window.
  struct WindowShare;
  std::size_t own_queued(ConnState& st, std::uint64_t* last_needed, std::size_t share);
  void wait_for_window(ConnState& st);
  void save_raw(ConnState& st, const char* protocol, std::string bytes);
  // `waits`: the reply of a message with results, held until they are stored (NAK, AE otherwise).
  bool send_astm_ack(ConnState& st, bool waits = false);
  bool send_hl7_ack(ConnState& st, const std::string& message, std::string_view ack_code, bool wrap_mllp,
                    bool waits = false);
  struct RawCapture {
    const char* protocol;
    std::string addr;
    std::string bytes;
  };
  struct Bundle {
    std::vector<UiEvent> ui;             // results events still without their items' JSON
    ResultBatch results;                 // the items of those events, in their order
    std::shared_ptr<WindowShare> share;  // the connection's, told where its results went
  };
  // The captures and log lines, written in the background.
  void store(std::vector<RawCapture>& captures, std::vector<std::string>& program_log);
  void start_worker_locked();
  void persist_loop();
  // `hold`: CSV rows that cannot be written are kept for the retry (the worker); else logged.
  // True when the results are stored: in the JSONL, or the CSV when it is the only history file.
  // `decided`, when given, learns whether the results are stored as soon as the file that decides is
  // written.
  bool persist_batch(const ResultBatches& batches, std::string& jsonl_buf, std::string& csv_buf, bool hold,
                     const std::function<void(bool stored)>& decided = {});
  void raw_loop();
  void write_raw_captures(std::vector<RawCapture>& captures);
  void shut_connections(int how);
  // Connection share, refusal log and room for a new address (accept thread).
  bool admit_locked(Connection& conn, std::int64_t now, std::string& refusal, std::string& eviction);
  bool refusal_due(const std::string& key, std::int64_t now, std::size_t& suppressed);
  // Results that cannot be stored: kept, retried, and refused from the analyzer meanwhile.
  struct HeldDrain {
    std::string lines;  // whole lines, never written in part
    std::size_t items;
  };
  struct HeldFile {
    std::deque<HeldDrain> drains;  // oldest first
    std::size_t written = 0;       // items written since the hold began
  };
  // The file that decides whether results are stored is never held: its lines are dropped.
  bool write_history(bool worker, HeldFile* held, bool jsonl, std::string& lines, std::size_t items);
  bool holding() const { return !held_csv_.drains.empty(); }
  bool retry_pending() const { return holding() || failing_; }
  void retry_held_if_due(bool last_chance);
  void retry_held();
  void begin_hold(const std::string& error);
  void end_hold();
  bool refuse_hl7_while_held(ConnState& st, const std::string& message, bool mllp);
  bool refuse_astm_while_held(ConnState& st, const AstmFrame& frame);
  void drop_refused_astm(ConnState& st);
  void drop_oversized_astm(ConnState& st);

  AppConfig cfg_;
  UiQueue& ui_queue_;
  DataDir dir_;
  ListenerOptions opts_;
  const Clock& clock_;
  HistoryWriter& history_writer_;
  std::vector<std::string> allow_list_;

  std::atomic<bool> running_{false};
  std::atomic<bool> stop_{false};
  std::atomic<std::uint16_t> bound_port_{0};
  bool started_ = false;
  bool stopped_ = false;
  std::mutex lifecycle_mu_;  // start/stop against each other
  std::mutex status_mu_;     // orders the start's "status" event before an accept failure's

  std::unique_ptr<Net> net_;
  int wake_fds_[2] = {-1, -1};  // the accept thread's wake-up pipe
  std::thread accept_thread_;

  std::mutex conns_mu_;
  std::condition_variable conns_cv_;
  std::list<std::unique_ptr<Connection>> conns_;
  std::size_t active_conns_ = 0;
  std::size_t evicting_conns_ = 0;  // closed to make room, not yet ended
  struct RefusalLog {
    std::int64_t at;
    std::size_t suppressed;
  };
  std::map<std::string, RefusalLog> refusal_log_;  // accept thread only

  // The feeder: turns handed-over items into the window's events and passes them to the worker.
  std::mutex feed_mu_;
  std::condition_variable feed_cv_;
  std::vector<Bundle> feed_queue_;
  std::atomic<std::size_t> feeding_results_{0};  // handed to the feeder, not yet on the window's queue
  // Results put on the window's queue so far; minus what it holds, what the window has taken. A
  // result's place in this count tells when it has been taken (the queue is first in, first out).
  std::atomic<std::uint64_t> delivered_results_{0};
  std::atomic<std::uint64_t> placed_results_{0};  // the places given so far
  bool feed_stop_ = false;
  bool feed_started_ = false;
  bool feed_idle_ = false;
  std::thread feed_thread_;

  std::mutex persist_mu_;
  std::condition_variable persist_cv_;
  ResultBatches persist_queue_;           // one entry per handed-over chunk
  std::vector<Commit*> persist_commits_;  // each entry's waiting connection (none: nobody waits)
  std::vector<RawCapture> raw_queue_;     // written by the worker too: no disk on a connection thread
  std::vector<std::string> log_queue_;    // the connections' program log lines, in order
  bool persist_stop_ = false;
  bool persist_started_ = false;
  bool persist_done_ = false;
  bool persist_idle_ = false;
  std::thread persist_thread_;
  std::condition_variable raw_cv_;  // the capture thread's, under persist_mu_
  bool raw_idle_ = false;
  std::thread raw_thread_;
  std::string persist_buf_;      // the worker's JSONL lines, kept from drain to drain
  std::string persist_csv_buf_;  // and its CSV rows

  // Set by the worker while it holds lines it could not write; read on every result message.
  std::atomic<bool> results_held_{false};
  std::atomic<std::size_t> csv_rows_unwritten_{0};
  HeldFile held_csv_;                    // worker only: the CSV rows of results stored in the JSONL
  bool failing_ = false;                 // worker only: the last write failed; the state ends with one that succeeds
  std::string held_error_;               // what the last failed append said
  std::int64_t next_held_retry_ms_ = 0;  // on `clock_`
};

}  // namespace vx

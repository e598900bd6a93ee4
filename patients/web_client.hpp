#pragma once
// The web laboratory platform: the two request bodies (the automatic session sync and the manual
// patient send), the JSON POST over libcurl, and the threads that send the requests, each its own.
//
// The token travels in the Authorization header only: no header, body or token is ever written
// to a log line or an error text here. HTTPS peers and host names are always verified.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/records.hpp"
#include "patients/web_timeouts.hpp"

namespace vx {

// What of an answer's text the log line and the error box quote, in characters.
inline constexpr std::size_t kSyncAnswerQuote = 240;
inline constexpr std::size_t kSendAnswerQuote = 400;

// The session sync body: patient fields, every row record (hidden ones too) with
// `reference_range`, and the session's HTML fragment.
ojson session_sync_body(const ojson& session, std::string_view language, std::string html);
// The patient send body: the patient's details and the rows the workspace leaves visible, with
// `reference`.
ojson patient_send_body(const ojson& session, const std::vector<const ojson*>& visible_rows);
// The body as sent: compact UTF-8 JSON (a text that is no UTF-8 is replaced, never thrown over).
std::string json_body(const ojson& body);

struct WebPost {
  std::string url;    // trimmed
  std::string body;   // UTF-8 JSON
  std::string token;  // trimmed; empty: no Authorization header
  bool accept_json = false;
  std::int64_t timeout_ms = kSessionSyncTimeoutMs;
};
// The request's headers, "Name: value", in the order they are sent.
std::vector<std::string> web_post_headers(const WebPost& post);

struct WebAnswer {
  bool answered = false;  // false: no answer (refused, no such host, time-out, ...); see `error`
  long status = 0;
  std::string text;   // the answer's text (its first bytes), decoded
  std::string error;  // why there was no answer
  bool success() const { return answered && status >= 200 && status <= 299; }
};

// One POST on the calling thread. `stop`, when it turns true, ends a request under way (no
// answer). Never throws.
WebAnswer post_json(const WebPost& post, const std::atomic<bool>* stop = nullptr);
// What other services' posts add: headers after the others ("Name: value"; one with control bytes
// stops the post) and how much of the answer is kept.
struct WebPostOptions {
  std::vector<std::string> extra_headers;
  std::size_t answer_limit = 64 * 1024;  // bytes
};
WebAnswer post_json(const WebPost& post, const WebPostOptions& options, const std::atomic<bool>* stop = nullptr);

// The session sync's log line for its outcome.
std::string sync_outcome_line(const WebAnswer& answer, std::string_view sample_id);
// The patient send's failure text; empty on success.
std::string send_failure_text(const WebAnswer& answer);

// Every post on a thread of its own, all under way at once: none waits for another's answer or
// time-out. The threads are owned here: a finished one is joined when the next post starts, the
// others when this goes, which ends the requests still under way.
class WebRequests {
 public:
  using Done = std::function<void(const WebAnswer&)>;
  WebRequests() = default;
  // Ends the requests under way (their `done` is not called) and joins every thread.
  ~WebRequests();
  WebRequests(const WebRequests&) = delete;
  WebRequests& operator=(const WebRequests&) = delete;

  // Starts the post at once; `done` gets its answer on the post's thread. When no thread can be
  // had, `done` gets that failure as the post's answer, on the calling thread.
  void start(WebPost post, Done done);
  // Posts started whose `done` has not returned yet.
  std::size_t in_flight() const;

 private:
  struct Job {
    WebPost post;
    Done done;
  };
  struct Worker {
    std::thread thread;
    bool finished = false;
  };
  void run(const Job& job);
  static void tell(const Job& job, const WebAnswer& answer) noexcept;

  mutable std::mutex mu_;
  std::list<Worker> workers_;
  std::atomic<bool> stop_{false};
};

}  // namespace vx

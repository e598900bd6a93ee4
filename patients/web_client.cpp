/*
 * Builds the JSON bodies for the web platform from a session, posts JSON over libcurl and words
 * the outcome for a log line or an error box. post_json makes one blocking request of a WebPost
 * and reports failures, exceptions included, in the WebAnswer it returns. WebRequests runs
 * post_json on a thread for each post and hands the answer to the caller's callback there. Its
 * mutex guards the worker list and the finished marks, and is not held while a callback runs or a
 * thread is joined; transfers read the atomic stop flag without it.
 */
#include "patients/web_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <iterator>
#include <memory>

#include "common/json_text.hpp"
#include "common/log.hpp"
#include "common/record_views.hpp"
#include "common/text.hpp"
#include "patients/profiles.hpp"
#include "patients/workspace_apply.hpp"
#include "reports/print_output.hpp"

namespace vx {

namespace {

// The value under `key` as stored; null when the record lacks it.
ojson stored(const ojson& record, std::string_view key) {
  const StoredValue v = ConstRecordView(record).field(key);
  return v.present() ? *v.get() : ojson();
}

// `first`, else `second`: the first when it is set to something, else the second as stored.
ojson either(const ojson& record, std::string_view first, std::string_view second) {
  const StoredValue v = ConstRecordView(record).field(first);
  return v.truthy() ? *v.get() : stored(record, second);
}

// The first key set to something, as stored; "" when none is.
ojson first_set_or_empty(const ojson& record, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys)
    if (const StoredValue v = ConstRecordView(record).field(k); v.truthy()) return *v.get();
  return "";
}

}  // namespace

// A missing field is sent as null here, where patient_send_body sends "": a row without a unit
// gives "unit": null. A session without rows still gets an empty `parameters` array.
ojson session_sync_body(const ojson& session, std::string_view language, std::string html) {
  ojson body = ojson::object();
  body["event"] = "session";
  body["source"] = "vx-lis-enterprise";
  body["language"] = std::string(language);
  for (auto key : {"sample_id", "patient_id", "patient_name", "birth_date"}) body[key] = stored(session, key);
  body["timestamp"] = stored(session, "last_timestamp");
  ojson params = ojson::array();
  if (const ojson* rows = ConstSessionView(session).rows())
    for (const ojson& row : *rows) {
      if (!row.is_object()) continue;
      ojson p = ojson::object();
      p["code"] = parameter_code(row);
      p["name"] = either(row, "test_name", "test_code");
      // A row with an empty `value` and the `result` "5.1" sends "5.1"; with neither set, `result`
      // goes out as stored, or null when absent.
      p["value"] = either(row, "value", "result");
      p["unit"] = stored(row, "unit");
      p["reference_range"] = either(row, "reference_range", "norma");
      p["flag"] = stored(row, "abnormal_flag");
      params.push_back(std::move(p));
    }
  body["parameters"] = std::move(params);
  body["html"] = std::move(html);
  return body;
}

ojson patient_send_body(const ojson& session, const std::vector<const ojson*>& visible_rows) {
  ojson body = ojson::object();
  body["action"] = "patient_sync";
  body["source"] = "VX_LIS_Dudovaziva";
  body["version"] = "6.5.0";
  ojson patient = ojson::object();
  for (auto key : {"key", "patient_name", "birth_date", "patient_id", "sample_id", "phone", "instagram", "address",
                   "doctor", "gender", "comment", "status"}) {
    const StoredValue v = ConstRecordView(session).field(key);
    patient[key] = v.present() ? *v.get() : ojson("");
  }
  const StoredValue last = ConstSessionView(session).last_timestamp();
  patient["timestamp"] = last.present() ? *last.get() : ojson("");
  body["patient"] = std::move(patient);
  ojson params = ojson::array();
  for (const ojson* row_ptr : visible_rows) {
    if (!row_ptr || !row_ptr->is_object()) continue;
    const ojson& row = *row_ptr;
    ojson p = ojson::object();
    const StoredValue code = ConstRowView(row).test_code();
    // row_code falls back from the test code to the test name, then the parameter, and ends at
    // "PARAM", so the code is never left empty.
    p["code"] = code.truthy() ? *code.get() : ojson(row_code(row));
    p["name"] = first_set_or_empty(row, {"test_name", "parameter"});
    p["value"] = first_set_or_empty(row, {"value", "result"});
    p["unit"] = first_set_or_empty(row, {"unit"});
    p["reference"] = first_set_or_empty(row, {"reference_range", "norma"});
    p["flag"] = first_set_or_empty(row, {"abnormal_flag"});
    params.push_back(std::move(p));
  }
  body["parameters"] = std::move(params);
  return body;
}

std::string json_body(const ojson& body) { return body.dump(-1, ' ', false, ojson::error_handler_t::replace); }

std::vector<std::string> web_post_headers(const WebPost& post) {
  std::vector<std::string> h{"Content-Type: application/json"};
  if (post.accept_json) h.emplace_back("Accept: application/json");
  if (!post.token.empty()) h.push_back("Authorization: Token " + post.token);
  return h;
}

namespace {

// Shared by both libcurl callbacks of one request; it lives on post_json's stack for the whole
// transfer.
struct Transfer {
  std::string answer;
  std::size_t keep = 0;  // bytes of the answer kept
  const std::atomic<bool>* stop = nullptr;
};

// Returns the full chunk size even when it keeps less, because libcurl takes any other count as a
// write error and ends the transfer. With a limit of 65536 and 60000 bytes held, a chunk of 16384
// adds 5536 and still returns 16384.
std::size_t keep_answer(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t->answer.size() < t->keep) t->answer.append(data, std::min(n, t->keep - t->answer.size()));
  return n;
}

// libcurl calls this repeatedly during a transfer, also while no data moves; a nonzero return
// makes curl_easy_perform fail, so a stopped request ends as an error without an answer.
int check_stop(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* t = static_cast<const Transfer*>(user);
  return t->stop && t->stop->load() ? 1 : 0;
}

// The bytes are read as unsigned, so those of UTF-8 letters (0x80 and up) pass instead of
// comparing as negative numbers. A tab is refused as well.
bool has_control_bytes(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// An answer that quotes the request (a server echoing its headers) must not carry the token on.
std::string without_token(std::string text, const std::string& token) {
  if (token.empty()) return text;
  return replace_all(text, token, "***");
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct HeaderListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

WebAnswer post_json(const WebPost& post, const std::atomic<bool>* stop) {
  return post_json(post, WebPostOptions{}, stop);
}

WebAnswer post_json(const WebPost& post, const WebPostOptions& options, const std::atomic<bool>* stop) {
  WebAnswer out;
  try {
    // A token with a line break would write headers of its own into the request.
    if (has_control_bytes(post.token)) {
      out.error = "The web token holds control characters; nothing was sent";
      return out;
    }
    for (const std::string& extra : options.extra_headers)
      if (has_control_bytes(extra)) {
        out.error = "A request header holds control characters; nothing was sent";
        return out;
      }
    // A function-local static is initialised once even when several workers arrive together; the
    // result is kept, so a failed start is reported by every later post too.
    static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (global != CURLE_OK) {
      out.error = curl_easy_strerror(global);
      return out;
    }
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) {
      out.error = "libcurl could not start a request";
      return out;
    }
    std::unique_ptr<curl_slist, HeaderListDeleter> headers;
    auto add_header = [&headers](const std::string& line) {
      // Append returns the list's head, or null with the old list untouched, which `headers` then
      // still frees when the exception leaves.
      curl_slist* next = curl_slist_append(headers.get(), line.c_str());
      if (!next) throw std::bad_alloc();
      (void)headers.release();
      // After the first line `next` is the same head as before; without the release above, reset
      // would free the list it is about to hold.
      headers.reset(next);
    };
    for (const std::string& h : web_post_headers(post)) add_header(h);
    for (const std::string& h : options.extra_headers) add_header(h);
    if (!post.accept_json) add_header("Accept:");  // no default Accept of libcurl's own
    add_header("Expect:");                         // the body goes at once, not after a wait

    Transfer t;
    t.keep = options.answer_limit;
    t.stop = stop;
    char errbuf[CURL_ERROR_SIZE] = {};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, post.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // A 302 thus comes back as an answer with status 302, which success() counts as a failure.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);  // the token goes to the configured address only
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // Keeps libcurl from using signals for time-outs, which would not be sound with requests on
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl keeps only the pointer, so `post` must stay unchanged until the transfer ends. The
    // explicit size below spares it from looking for a terminating zero.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, post.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post.body.size()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    // Covers the whole request, connecting included. Zero means no limit to libcurl, so a negative
    // value also waits without one.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(post.timeout_ms > 0 ? post.timeout_ms : 0));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, keep_answer);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    // Without this libcurl never calls check_stop, and a stop would have to wait for the time-out.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, check_stop);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    const CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
      // The buffer starts empty, so text in it is libcurl's detailed message; otherwise the
      // general one for the code serves.
      out.error = without_token(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)), post.token);
      return out;
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // Any HTTP status counts as answered, a 404 or 500 too; success() tells them apart.
    out.answered = true;
    out.status = status;
    out.text = without_token(safe_decode(t.answer), post.token);
  } catch (const std::exception& e) {
    // Starts over, since `answered` may already be set when decoding the text throws.
    out = WebAnswer{};
    out.error = e.what();
  } catch (...) {
    out = WebAnswer{};
    out.error = "unknown error";
  }
  return out;
}

std::string sync_outcome_line(const WebAnswer& answer, std::string_view sample_id) {
  if (answer.success()) return "Tavelo CKEditor OK: sample=" + std::string(sample_id);
  if (answer.answered)
    return "Tavelo API HTTP " + std::to_string(answer.status) + ": " + cut_characters(answer.text, kSyncAnswerQuote);
  return "Tavelo API ulanish xatosi: " + answer.error;
}

std::string send_failure_text(const WebAnswer& answer) {
  if (answer.success()) return {};
  if (answer.answered)
    return "HTTP " + std::to_string(answer.status) + ": " + cut_characters(answer.text, kSendAnswerQuote);
  return answer.error;
}

// ---------------------------------------------------------------- the threads

WebRequests::~WebRequests() {
  // The workers are moved out and joined without the lock, because each needs it to mark itself
  // finished; joining under it would deadlock. Swapping lists keeps the iterators the threads hold
  // valid. A callback already running is waited for.
  std::list<Worker> workers;
  {
    std::lock_guard lk(mu_);
    stop_ = true;
    workers.swap(workers_);
  }
  for (Worker& w : workers)
    if (w.thread.joinable()) w.thread.join();
}

void WebRequests::start(WebPost post, Done done) {
  // Shared, because the thread needs the job after this call returns, and this call needs it if no
  // thread starts.
  auto job = std::make_shared<const Job>(Job{std::move(post), std::move(done)});
  std::list<Worker> finished;
  std::string failure;
  {
    std::lock_guard lk(mu_);
    if (stop_) return;
    for (auto it = workers_.begin(); it != workers_.end();) {
      // Taken before the splice, after which `it` would walk on in `finished`.
      auto next = std::next(it);
      if (it->finished) finished.splice(finished.end(), workers_, it);
      it = next;
    }
    // The entry comes before its thread so that the thread can capture its place; list iterators
    // survive other entries being added or removed.
    workers_.emplace_back();
    const auto self = std::prev(workers_.end());
    try {
      // The worker marks itself finished under the lock held here, so never before it is filled in.
      self->thread = std::thread([this, job, self] {
        // The mark follows only after the callback has returned, so a callback that calls start
        // never joins its own thread.
        run(*job);
        std::lock_guard done_lk(mu_);
        self->finished = true;
      });
    } catch (const std::exception& e) {
      // No thread would ever mark this entry finished, and in_flight would count it for good.
      workers_.erase(self);
      failure = std::string("No thread for the web request: ") + e.what();
    }
  }
  // These have told their outcome and are only returning.
  for (Worker& w : finished) w.thread.join();
  // Told after the lock is gone, so the callback may call start or in_flight.
  if (!failure.empty()) {
    WebAnswer answer;
    answer.error = failure;
    tell(*job, answer);
  }
}

std::size_t WebRequests::in_flight() const {
  std::lock_guard lk(mu_);
  return static_cast<std::size_t>(
      std::count_if(workers_.begin(), workers_.end(), [](const Worker& w) { return !w.finished; }));
}

void WebRequests::run(const Job& job) {
  const WebAnswer answer = post_json(job.post, &stop_);
  // An answer that arrived just before the stop is dropped too.
  if (!stop_) tell(job, answer);
}

// An exception leaving a worker's thread would end the program, so a failing callback is only
// logged.
void WebRequests::tell(const Job& job, const WebAnswer& answer) noexcept {
  if (!job.done) return;
  try {
    job.done(answer);
  } catch (const std::exception& e) {
    log_warning(std::string("Web request outcome failed: ") + e.what());
  } catch (...) {
    log_warning("Web request outcome failed");
  }
}

}  // namespace vx

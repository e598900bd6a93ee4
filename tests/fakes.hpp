#pragma once
// Test fakes of the platform seams (common/platform.hpp), shared by every test folder.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/platform.hpp"

namespace vx::test {

// An in-memory credential store; `available = false` makes it behave like a store that does not answer.
class FakeSecretStore : public SecretStore {
 public:
  std::map<std::string, std::string> entries;
  bool available = true;
  int reads = 0, writes = 0, removes = 0;

  Read read(const std::string& key) override {
    ++reads;
    Read r;
    if (!available) {
      r.error = "store not available";
      return r;
    }
    r.ok = true;
    if (auto it = entries.find(key); it != entries.end()) r.value = it->second;
    return r;
  }
  bool write(const std::string& key, const std::string& value, std::string* error = nullptr) override {
    ++writes;
    if (!available) {
      if (error) *error = "store not available";
      return false;
    }
    entries[key] = value;
    return true;
  }
  bool remove(const std::string& key, std::string* error = nullptr) override {
    ++removes;
    if (!available) {
      if (error) *error = "store not available";
      return false;
    }
    entries.erase(key);
    return true;
  }
};

// A credential store that holds every call until the test releases it, as a locked or hung
// keyring does. Safe from any thread; its end waits for the calls inside.
class BlockingSecretStore : public SecretStore {
 public:
  explicit BlockingSecretStore(std::map<std::string, std::string> entries = {}) : entries_(std::move(entries)) {}
  ~BlockingSecretStore() override {
    std::unique_lock lk(mu_);
    released_ = true;
    cv_.notify_all();
    cv_.wait(lk, [this] { return inside_ == 0; });
  }
  Read read(const std::string& key) override {
    std::unique_lock lk(mu_);
    ++reads_;
    hold(lk);
    Read r;
    r.ok = true;
    if (auto it = entries_.find(key); it != entries_.end()) r.value = it->second;
    return r;
  }
  bool write(const std::string& key, const std::string& value, std::string* = nullptr) override {
    std::unique_lock lk(mu_);
    ++writes_;
    hold(lk);
    entries_[key] = value;
    return true;
  }
  bool remove(const std::string& key, std::string* = nullptr) override {
    std::unique_lock lk(mu_);
    ++removes_;
    hold(lk);
    entries_.erase(key);
    return true;
  }
  void release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Waits until `n` calls have reached the store; false if they did not within a long minute.
  bool wait_calls(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(60), [&] { return reads_ + writes_ + removes_ >= n; });
  }
  int reads() const {
    return locked([this] { return reads_; });
  }
  int writes() const {
    return locked([this] { return writes_; });
  }
  int removes() const {
    return locked([this] { return removes_; });
  }
  std::optional<std::string> entry(const std::string& key) const {
    std::lock_guard lk(mu_);
    auto it = entries_.find(key);
    return it == entries_.end() ? std::nullopt : std::optional<std::string>(it->second);
  }

 private:
  void hold(std::unique_lock<std::mutex>& lk) {
    ++inside_;
    cv_.notify_all();
    cv_.wait(lk, [this] { return released_; });
    --inside_;
    cv_.notify_all();
  }
  template <class F>
  int locked(F f) const {
    std::lock_guard lk(mu_);
    return f();
  }
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::string> entries_;
  int reads_ = 0, writes_ = 0, removes_ = 0, inside_ = 0;
  bool released_ = false;
};

// Host addresses and route answers set by the test. A target without an entry in `routes`
// gets `default_route` (nullopt: no route).
class FakeNetworkInfo : public NetworkInfo {
 public:
  std::vector<std::string> hosts;
  std::map<std::string, std::string> routes;
  std::optional<std::string> default_route;
  std::vector<std::pair<std::string, int>> probes;  // every route_source call, in order
  int host_lookups = 0;

  FakeNetworkInfo() = default;
  explicit FakeNetworkInfo(std::vector<std::string> h, std::optional<std::string> route = std::nullopt)
      : hosts(std::move(h)), default_route(std::move(route)) {}

  std::vector<std::string> host_addresses() override {
    ++host_lookups;
    return hosts;
  }
  std::optional<std::string> route_source(const std::string& target, int port) override {
    probes.emplace_back(target, port);
    if (auto it = routes.find(target); it != routes.end()) return it->second;
    return default_route;
  }
};

// Records every message box instead of showing it.
class FakeMessageSink : public MessageSink {
 public:
  struct Box {
    Kind kind;
    std::string title;
    std::string text;
  };
  std::vector<Box> boxes;

  void show(Kind kind, const std::string& title, const std::string& text) override {
    boxes.push_back({kind, title, text});
  }
  bool empty() const { return boxes.empty(); }
  const Box& last() const { return boxes.back(); }
};

class FakeBeeper : public Beeper {
 public:
  int beeps = 0;
  void beep() override { ++beeps; }
};

// Records every program run; `on_run` decides what the run did (default: exit 0, no output).
class FakeProcessRunner : public ProcessRunner {
 public:
  std::vector<ProcessRequest> calls;
  std::function<ProcessResult(const ProcessRequest&)> on_run;

  ProcessResult run(const ProcessRequest& request) override {
    calls.push_back(request);
    if (on_run) return on_run(request);
    ProcessResult r;
    r.started = r.exited = true;
    r.exit_code = 0;
    return r;
  }
};

class FakeUrlOpener : public UrlOpener {
 public:
  std::vector<std::string> opened;
  bool fail = false;
  std::string error_text = "no browser to open the page";

  bool open(const std::string& url, std::string* error = nullptr) override {
    if (fail) {
      if (error) *error = error_text;
      return false;
    }
    opened.push_back(url);
    return true;
  }
};

// An opener that holds every call until the test releases it, as xdg-open stays in the
// foreground while it starts the browser. Safe from any thread; its end waits for the calls inside.
class BlockingUrlOpener : public UrlOpener {
 public:
  std::string error_text = "xdg-open ended with status 4";

  ~BlockingUrlOpener() override {
    std::unique_lock lk(mu_);
    released_ = true;
    cv_.notify_all();
    cv_.wait(lk, [this] { return inside_ == 0; });
  }
  bool open(const std::string& url, std::string* error = nullptr) override {
    std::unique_lock lk(mu_);
    reached_.push_back(url);
    ++inside_;
    cv_.notify_all();
    cv_.wait(lk, [this] { return released_; });
    --inside_;
    cv_.notify_all();
    if (fail_) {
      if (error) *error = error_text;
      return false;
    }
    return true;
  }
  // Lets every call waiting and every later one go on, ending in failure when `fail`.
  void release(bool fail = false) {
    std::lock_guard lk(mu_);
    fail_ = fail;
    released_ = true;
    cv_.notify_all();
  }
  // Waits until `n` calls have reached the opener; false if they did not within a long minute.
  bool wait_reached(std::size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(60), [&] { return reached_.size() >= n; });
  }
  // Waits until no call is inside the opener.
  bool wait_idle() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(60), [&] { return inside_ == 0; });
  }
  std::vector<std::string> reached() const {
    std::lock_guard lk(mu_);
    return reached_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> reached_;
  int inside_ = 0;
  bool released_ = false, fail_ = false;
};

class FakeBrowserLocator : public BrowserLocator {
 public:
  std::optional<std::string> browser = std::string("/usr/bin/chromium");
  int searches = 0;
  std::optional<std::string> find_browser() override {
    ++searches;
    return browser;
  }
};

class FakePrintAction : public PrintAction {
 public:
  bool is_available = true;
  bool fail = false;
  std::vector<std::string> printed;
  bool available() override { return is_available; }
  bool print_file(const std::string& path, std::string* error = nullptr) override {
    if (!is_available || fail) {
      if (error) *error = is_available ? "printer error" : "printing is not available";
      return false;
    }
    printed.push_back(path);
    return true;
  }
};

// Keeps what was put on it; `refuse_html` / `refuse_text` make that step fail.
class FakeClipboardSink : public ClipboardSink {
 public:
  std::string payload, plain_beside, text;
  int html_puts = 0, text_puts = 0;
  bool refuse_html = false, refuse_text = false;
  bool put_html(const std::string& p, const std::string& plain, std::string* error = nullptr) override {
    ++html_puts;
    if (refuse_html) {
      if (error) *error = "Clipboard HTML";
      return false;
    }
    payload = p;
    plain_beside = plain;
    return true;
  }
  bool put_text(const std::string& t, std::string* error = nullptr) override {
    ++text_puts;
    if (refuse_text) {
      if (error) *error = "Clipboard band";
      return false;
    }
    text = t;
    return true;
  }
};

}  // namespace vx::test

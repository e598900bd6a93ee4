#pragma once
// Platform seams: each has a real implementation in the program and a fake in the tests.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vx {

// The protected credential store (the web token never goes to a file).
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // nullopt when the entry is absent; `ok` false when the store did not answer.
  struct Read {
    bool ok = false;
    std::optional<std::string> value;
    std::string error;
  };
  virtual Read read(const std::string& key) = 0;
  virtual bool write(const std::string& key, const std::string& value, std::string* error = nullptr) = 0;
  virtual bool remove(const std::string& key, std::string* error = nullptr) = 0;
};

// Message boxes, so that no core step blocks on a dialog.
class MessageSink {
 public:
  enum class Kind { info, warning, error };
  virtual ~MessageSink() = default;
  virtual void show(Kind kind, const std::string& title, const std::string& text) = 0;
  void info(const std::string& t, const std::string& m) { show(Kind::info, t, m); }
  void warning(const std::string& t, const std::string& m) { show(Kind::warning, t, m); }
  void error(const std::string& t, const std::string& m) { show(Kind::error, t, m); }
};

// Host addresses and route probes for local address discovery.
class NetworkInfo {
 public:
  virtual ~NetworkInfo() = default;
  // IPv4 addresses of the computer's host name (may include loopback).
  virtual std::vector<std::string> host_addresses() = 0;
  // The local address a connected UDP socket toward target:port gets, or nullopt.
  virtual std::optional<std::string> route_source(const std::string& target, int port) = 0;
};

class Beeper {
 public:
  virtual ~Beeper() = default;
  virtual void beep() = 0;
};

// Runs a program with an argument list, never through a shell.
struct ProcessRequest {
  std::string program;            // a path, or a bare name looked up on PATH
  std::vector<std::string> args;  // the arguments after the program name
  std::int64_t timeout_ms = 0;    // 0: wait as long as it takes
  // At the time-out the child (and its process group) is killed, or left running on its own.
  enum class OnTimeout { kill, detach };
  OnTimeout on_timeout = OnTimeout::kill;
  std::size_t capture_limit = 64 * 1024;  // bytes kept of each output stream
};
struct ProcessResult {
  bool started = false;  // false: `error` says why
  bool exited = false;   // ended by itself; exit_code is its status
  int exit_code = -1;
  int signal = 0;          // the signal that ended it, when it did not exit
  bool timed_out = false;  // still running at the time-out (killed, or left running)
  std::string out;         // captured standard output (raw bytes)
  std::string err;         // captured error output (raw bytes)
  std::string error;
  bool succeeded() const { return started && exited && exit_code == 0 && !timed_out; }
};
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Blocks until the program ends or the time-out passes.
  virtual ProcessResult run(const ProcessRequest& request) = 0;
};

// Opens a URL (a file URI included) in the default web browser.
class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  virtual bool open(const std::string& url, std::string* error = nullptr) = 0;
};

// Finds an installed Chromium-family browser that can print a page to PDF headless.
class BrowserLocator {
 public:
  virtual ~BrowserLocator() = default;
  virtual std::optional<std::string> find_browser() = 0;  // the executable's path
};

// The operating system's print of a file to the default printer.
class PrintAction {
 public:
  virtual ~PrintAction() = default;
  virtual bool available() = 0;
  virtual bool print_file(const std::string& path, std::string* error = nullptr) = 0;
};

// The desktop clipboard.
class ClipboardSink {
 public:
  virtual ~ClipboardSink() = default;
  // The designed report: `payload` in the HTML clipboard format (reports/clipboard.hpp), with
  // `plain` beside it where the clipboard takes more than one format. False with `error` when the
  // clipboard refused it.
  virtual bool put_html(const std::string& payload, const std::string& plain, std::string* error = nullptr) = 0;
  // Empties the clipboard and puts the text on it.
  virtual bool put_text(const std::string& text, std::string* error = nullptr) = 0;
};

}  // namespace vx

#pragma once
// The Linux implementations of the process, browser, URL and print seams (common/platform.hpp).
// Every program is started with an argument list through posix_spawn; nothing goes through a shell.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform.hpp"

namespace vx {

// posix_spawn with both outputs captured and standard input from /dev/null. The child leads a
// process group of its own, so a time-out kills the helpers a browser forks as well. A child that
// has exited is not waited for any longer than a short grace for its output, even when a process
// it left behind still holds the pipes.
class PosixProcessRunner final : public ProcessRunner {
 public:
  ProcessResult run(const ProcessRequest& request) override;
};

// The process-wide runner; stateless, so background threads may use it until the process ends.
ProcessRunner& system_process_runner();

// The first directory of `path_env` (":"-separated) holding an executable regular file `name`.
// Empty and relative entries are skipped: a browser is never run from the current folder.
std::optional<std::string> find_on_path(std::string_view name, std::string_view path_env,
                                        const std::function<bool(const std::string&)>& is_executable);
std::optional<std::string> find_on_path(std::string_view name);  // PATH of this process
bool is_executable_file(const std::string& path);

// Where to look for a Chromium-family browser: commands on PATH first, then install paths.
struct BrowserSearch {
  std::vector<std::string> commands;
  std::vector<std::string> install_paths;
};
// msedge, microsoft-edge, chrome, google-chrome, chromium, chromium-browser on PATH; then the
// usual Linux install places of Edge, Chrome and Debian's Chromium.
BrowserSearch linux_browser_search();
std::optional<std::string> find_browser_in(const BrowserSearch& search, std::string_view path_env,
                                           const std::function<bool(const std::string&)>& is_executable);

class SystemBrowserLocator final : public BrowserLocator {
 public:
  explicit SystemBrowserLocator(BrowserSearch search = linux_browser_search()) : search_(std::move(search)) {}
  std::optional<std::string> find_browser() override;

 private:
  BrowserSearch search_;
};

// `xdg-open URL`. It may stay in the foreground for as long as the browser it started runs, so
// after a short wait it is left running: only a quick failure is reported.
class XdgUrlOpener final : public UrlOpener {
 public:
  explicit XdgUrlOpener(ProcessRunner& runner, std::int64_t wait_ms = 4000) : runner_(runner), wait_ms_(wait_ms) {}
  bool open(const std::string& url, std::string* error = nullptr) override;

 private:
  ProcessRunner& runner_;
  std::int64_t wait_ms_;
};

// `lp -- FILE` (CUPS) to the default printer; not available when lp is not installed.
class LpPrintAction final : public PrintAction {
 public:
  using Lookup = std::function<std::optional<std::string>(std::string_view)>;
  explicit LpPrintAction(ProcessRunner& runner, Lookup lookup = {});
  bool available() override;
  bool print_file(const std::string& path, std::string* error = nullptr) override;

 private:
  ProcessRunner& runner_;
  Lookup lookup_;
};

// Report pages are HTML, which this desktop has no print action for (lp would print the markup):
// never available, so automatic printing lets the page print itself in the browser.
class NoPagePrintAction final : public PrintAction {
 public:
  bool available() override { return false; }
  bool print_file(const std::string& path, std::string* error = nullptr) override;
};

}  // namespace vx

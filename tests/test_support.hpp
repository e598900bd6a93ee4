#pragma once
// Shared test helpers (tests and benchmarks): temporary folders, file reading, waiting for a
// condition, base64 text, a loopback client socket and a result line. Uses lis_common alone.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "common/records.hpp"

// A queue event's kind by name, for checks and their messages.
inline const char* event_kind(const vx::UiEvent& e) {
  static constexpr const char* kNames[] = {"log", "status", "storage", "client", "packet", "results"};
  static_assert(std::size(kNames) == std::variant_size_v<vx::UiEvent>);
  return kNames[e.index()];
}
// Results as the listener hands them over: one row, or a chunk's rows in their order.
inline vx::UiEvent results_event(std::vector<vx::ojson> rows) { return vx::ResultsEvent{std::move(rows)}; }
inline vx::UiEvent result_event(vx::ojson row) {
  vx::ResultsEvent ev;
  ev.items.push_back(std::move(row));
  return ev;
}

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::random_device rd;
    path = std::filesystem::temp_directory_path() /
           ("vexal-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Polls cond until it holds or the deadline passes; returns its last value.
inline bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Standard base64 with padding, as analyzers send images.
inline std::string base64_text(std::string_view in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
  }
  if (in.size() - i == 1) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
  } else if (in.size() - i == 2) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
  }
  return out;
}

// A TCP socket to 127.0.0.1:`port` with Nagle off, as an analyzer connects; `connected` tells
// whether the connect worked. The caller closes the socket either way.
// `source`: the loopback address the connection comes from (127.0.0.2 plays another host).
inline int open_loopback_client(std::uint16_t port, bool& connected, const char* source = nullptr) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (source) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      connected = false;
      return fd;
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  connected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

// A numeric HL7 result line of sample `sample` stamped 2026-01-01 10:00:00, named by its code,
// with a 10^9/L unit and a 4-10 range; the test sets what else it needs.
inline vx::ResultItem hl7_result_item(const std::string& sample, const std::string& code, const std::string& value) {
  vx::ResultItem it;
  it.timestamp = "2026-01-01 10:00:00";
  it.protocol = "HL7";
  it.source_addr = "10.0.0.5:7000";
  it.sample_id = sample;
  it.test_code = code;
  it.test_name = code;
  it.value = value;
  it.unit = "10^9/L";
  it.reference_range = "4-10";
  return it;
}

// A result session `key` of patient `name` (last result at `last`, none: no time), one row per code.
inline vx::ojson test_session(const std::string& key, const char* name, const char* last,
                              const std::vector<std::string>& codes = {}) {
  vx::ojson s = {{"key", key}, {"patient_name", name}, {"sample_id", key}, {"rows", vx::ojson::array()}};
  if (last) s["last_timestamp"] = last;
  for (const std::string& c : codes)
    s["rows"].push_back({{"test_code", c}, {"test_name", c}, {"value", "1"}, {"unit", "u"}});
  return s;
}

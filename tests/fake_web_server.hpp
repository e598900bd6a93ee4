#pragma once
// A web platform of the tests' own: a plain HTTP/1.1 server on an OS-chosen loopback port that
// records every request (method, target, headers, body, when it came) as soon as it is read, then
// answers as told: a status and a text, or nothing at all until the client gives up. Every
// connection is served on a thread of its own, so a slow answer holds back no other request; the
// threads are joined when the server goes. POSIX sockets only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vx::test {

class FakeWebServer {
 public:
  struct Request {
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> headers;  // in the order received
    std::string body;
    std::chrono::steady_clock::time_point arrived;  // when the whole request had been read
    // The value of the header (name in any case); none when it was not sent.
    std::optional<std::string> header(std::string_view name) const {
      for (const auto& [k, v] : headers)
        if (same_name(k, name)) return v;
      return std::nullopt;
    }
    std::vector<std::string> header_names() const {
      std::vector<std::string> out;
      for (const auto& h : headers) out.push_back(h.first);
      return out;
    }
  };
  struct Reply {
    int status = 200;
    std::string body = R"({"ok": true})";
    bool silent = false;  // keeps the connection open without a word
  };
  using Answer = std::function<Reply(const Request&)>;

  explicit FakeWebServer(Answer answer = {}) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeWebServer() {
    stop_ = true;
    thread_.join();
    for (std::thread& t : connections_) t.join();
    ::close(fd_);
  }
  FakeWebServer(const FakeWebServer&) = delete;
  FakeWebServer& operator=(const FakeWebServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path = "/api/lis/result/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<Request> requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }
  std::size_t count() const {
    std::lock_guard lk(mu_);
    return requests_.size();
  }

  // An address where nothing listens: a port the OS gave and took back.
  static std::string refusing_url() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/api/lis/result/";
  }

 private:
  static bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
        return false;
    return true;
  }

  // Waits up to `ms` for the socket to be readable; false at the stop or the time-out.
  bool readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!stop_) {
      if (::poll(&p, 1, 20) > 0) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
    }
    return false;
  }

  void serve() {
    while (!stop_) {
      if (!readable(fd_, 1 << 30)) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      connections_.emplace_back([this, c] {
        handle(c);
        ::close(c);
      });
    }
  }

  void handle(int c) {
    std::string in;
    char buf[65536];
    std::size_t head_end = std::string::npos;
    std::size_t need = 0;
    while (true) {
      if (head_end == std::string::npos) {
        head_end = in.find("\r\n\r\n");
        if (head_end != std::string::npos) need = head_end + 4 + content_length(in.substr(0, head_end));
      }
      if (head_end != std::string::npos && in.size() >= need) break;
      if (!readable(c, 10'000)) return;
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
    }
    Request r = parse(in.substr(0, head_end));
    r.body = in.substr(head_end + 4, need - head_end - 4);
    r.arrived = std::chrono::steady_clock::now();
    {
      std::lock_guard lk(mu_);
      requests_.push_back(r);
    }
    const Reply reply = answer_ ? answer_(r) : Reply{};
    if (reply.silent) {  // until the client gives up (or the test ends)
      while (readable(c, 60'000))
        if (::recv(c, buf, sizeof buf, 0) <= 0) return;
      return;
    }
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Answer\r\nContent-Type: application/json\r\n" +
                      "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" +
                      reply.body;
    for (std::size_t sent = 0; sent < out.size();) {
      const ssize_t n = ::send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }

  static std::size_t content_length(const std::string& head) {
    const Request r = parse(head);
    if (auto v = r.header("Content-Length")) return static_cast<std::size_t>(std::stoul(*v));
    return 0;
  }

  static Request parse(const std::string& head) {
    Request r;
    std::size_t at = head.find("\r\n");
    const std::string first = head.substr(0, at);
    const std::size_t sp1 = first.find(' '), sp2 = first.find(' ', sp1 + 1);
    r.method = first.substr(0, sp1);
    r.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    while (at != std::string::npos && at + 2 <= head.size()) {
      const std::size_t next = head.find("\r\n", at + 2);
      const std::string line = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
      if (const std::size_t colon = line.find(':'); colon != std::string::npos) {
        std::size_t v = colon + 1;
        while (v < line.size() && line[v] == ' ') ++v;
        r.headers.emplace_back(line.substr(0, colon), line.substr(v));
      }
      at = next;
    }
    return r;
  }

  Answer answer_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> connections_;  // the accept thread's own
  mutable std::mutex mu_;
  std::vector<Request> requests_;
};

}  // namespace vx::test

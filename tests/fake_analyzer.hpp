#pragma once
// An analyzer that takes pushed orders on an OS-chosen loopback port and answers as told: an
// acknowledgement, a refusal, nothing at all, a closed connection, or the ASTM handshake bytes.
// Connections are served one after another on the analyzer's own thread. POSIX sockets only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace vx::test {

class FakeAnalyzer {
 public:
  // What it does with one connection: reads through `read_until`, writes through `send`.
  using Behaviour = std::function<void(FakeAnalyzer& self, int fd)>;

  explicit FakeAnalyzer(Behaviour behaviour) : behaviour_(std::move(behaviour)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = 0;
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeAnalyzer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  FakeAnalyzer(const FakeAnalyzer&) = delete;
  FakeAnalyzer& operator=(const FakeAnalyzer&) = delete;

  std::uint16_t port() const { return port_; }
  int connections() const { return connections_.load(); }
  // Every byte received so far, over all connections.
  std::string received() const {
    std::lock_guard lk(mu_);
    return received_;
  }

  // Reads until `done(bytes of this connection)` holds, the peer closes or 10 s pass.
  std::string read_until(int fd, const std::function<bool(const std::string&)>& done) {
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done(got) && !stop_ && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
      std::lock_guard lk(mu_);
      received_.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }
  static void send(int fd, const std::string& bytes) { ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // Waits for the peer to close (or 10 s).
  void drain(int fd) {
    read_until(fd, [](const std::string&) { return false; });
  }

  // The whole HL7 order has arrived: its OBR segment ends it, MLLP-framed or not.
  static bool hl7_order_complete(const std::string& got) {
    auto obr = got.find("\rOBR|");
    return obr != std::string::npos && got.find('\r', obr + 1) != std::string::npos;
  }

  // An HL7 analyzer answering `reply` (nothing when empty) after the order, then waiting for the close.
  static Behaviour answering(std::string reply) {
    return [reply](FakeAnalyzer& a, int fd) {
      a.read_until(fd, hl7_order_complete);
      if (!reply.empty()) send(fd, reply);
      a.drain(fd);
    };
  }
  // Closes the connection once the order has arrived, without a word.
  static Behaviour closing() {
    return [](FakeAnalyzer& a, int fd) { a.read_until(fd, hl7_order_complete); };
  }
  // The ASTM side: `to_enq` answers the ENQ, `to_frame` the frame (0: close instead).
  static Behaviour astm(char to_enq, char to_frame) {
    return [to_enq, to_frame](FakeAnalyzer& a, int fd) {
      a.read_until(fd, [](const std::string& g) { return !g.empty(); });
      if (!to_enq) return;
      send(fd, std::string(1, to_enq));
      if (to_enq != '\x06') return a.drain(fd);
      a.read_until(fd, [](const std::string& g) { return g.find("\r\n") != std::string::npos; });
      if (!to_frame) return;
      send(fd, std::string(1, to_frame));
      a.drain(fd);
    };
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      ++connections_;
      behaviour_(*this, c);
      ::close(c);
    }
  }

  Behaviour behaviour_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::string received_;
  std::thread thread_;
};

}  // namespace vx::test

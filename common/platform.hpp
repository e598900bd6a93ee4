#pragma once
// Platform seams: each has a real implementation in the program and a fake in the tests.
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

}  // namespace vx

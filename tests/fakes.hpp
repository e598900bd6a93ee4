#pragma once
// Test fakes of the platform seams (common/platform.hpp), shared by every test folder.
#include <map>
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

}  // namespace vx::test

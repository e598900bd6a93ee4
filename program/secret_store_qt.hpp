#pragma once
// The credential store on QtKeychain (the desktop's secret service), behind the SecretStore seam.
#include <string>

#include "common/platform.hpp"

namespace vx {

// Each call waits for its keychain job in a local event loop, so it needs a QCoreApplication. It
// may run on a worker thread while the window thread runs its event loop (the desktop's library
// may answer through that loop); the application asks it at start that way. A store that does
// not answer within `timeout_ms` counts as unavailable; entries are never written anywhere in
// clear as a fallback.
class QtKeychainSecretStore : public SecretStore {
 public:
  explicit QtKeychainSecretStore(std::string service = "vexal-lis", int timeout_ms = 5000);

  Read read(const std::string& key) override;
  bool write(const std::string& key, const std::string& value, std::string* error = nullptr) override;
  bool remove(const std::string& key, std::string* error = nullptr) override;

 private:
  std::string service_;
  int timeout_ms_;
};

}  // namespace vx

#pragma once
// The desktop clipboard through Qt: the designed report as "text/html" with its plain text beside
// it, or plain text alone.
#include "common/platform.hpp"

namespace vx {

class QtClipboardSink final : public ClipboardSink {
 public:
  // The document the payload carries goes on as "text/html" (the Qt clipboard takes no Windows
  // payload on this system); a payload whose header does not read is refused.
  bool put_html(const std::string& payload, const std::string& plain, std::string* error = nullptr) override;
  bool put_text(const std::string& text, std::string* error = nullptr) override;
};

}  // namespace vx

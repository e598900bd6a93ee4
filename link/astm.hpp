#pragma once
// ASTM E1394 record text to ResultItems.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/records.hpp"
#include "link/config.hpp"

namespace vx {

class ASTMAssembler {
 public:
  void add_frame(std::string_view text) { text_.append(text); }
  std::string build_message_text() const { return text_; }
  // The joined text, leaving the assembler empty: a long message is not copied to be parsed.
  std::string take_message_text() { return std::exchange(text_, std::string()); }
  std::size_t size() const { return text_.size(); }
  bool has_data() const;
  // A long message's buffer is given back rather than kept for the connection's next one.
  void reset() {
    if (text_.capacity() > kKeptCapacity)
      std::string().swap(text_);
    else
      text_.clear();
  }

 private:
  static constexpr std::size_t kKeptCapacity = 64 * 1024;
  std::string text_;
};

// The patient and sample that R records take. It lives as long as the transmission (ENQ to EOT),
// not the low-level message: senders may close every record in its own ETX frame.
struct AstmRunningValues {
  std::string sample_id;
  std::string patient_id;
  std::string patient_name;
  void reset() {
    sample_id.clear();
    patient_id.clear();
    patient_name.clear();
  }
};

std::vector<std::string> parse_astm_records(std::string_view text);
std::string astm_part(const std::vector<std::string_view>& parts, long long index);
std::pair<std::string, std::string> parse_astm_test_field(std::string_view field);
// With `running` the values carry over from and to the caller's transmission; without, the text starts empty.
// An H record starts them afresh either way.
std::vector<ResultItem> parse_astm_results(std::string_view text, std::string_view source_addr, const AppConfig* cfg,
                                           AstmRunningValues* running = nullptr);

}  // namespace vx

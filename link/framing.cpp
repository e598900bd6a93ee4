#include "link/framing.hpp"

#include <algorithm>
#include <cstring>

#include "common/text.hpp"
#include "link/config.hpp"

namespace vx {
namespace {

enum ModeId { kAuto = 0, kAstm = 1, kHl7Mllp = 2, kHl7Plain = 3 };

int mode_id(const std::string& m) {
  if (m == "ASTM") return kAstm;
  if (m == "HL7_MLLP") return kHl7Mllp;
  if (m == "HL7_PLAIN") return kHl7Plain;
  return kAuto;
}

constexpr std::string_view kMsh{"MSH|"};
// Some senders put a UTF-8 byte order mark before each message; it is not part of the message.
constexpr std::string_view kBom{"\xEF\xBB\xBF"};
constexpr std::string_view kBomMsh{"\xEF\xBB\xBFMSH|"};
constexpr std::size_t npos = std::string_view::npos;

std::string_view without_bom(std::string_view s) { return s.starts_with(kBom) ? s.substr(kBom.size()) : s; }

// How `tail` (the bytes after a line end) compares with the start of a next message: 1 when it
// begins with one, 0 when it is too short to tell yet, -1 when it does not.
int next_message_at(std::string_view tail) {
  for (std::string_view start : {kMsh, kBomMsh}) {
    std::size_t k = std::min(tail.size(), start.size());
    if (std::memcmp(tail.data(), start.data(), k) != 0) continue;
    if (k == start.size()) return 1;
    return 0;
  }
  return -1;
}

// First CR or LF at or after pos.
std::size_t find_line_end(std::string_view v, std::size_t pos) {
  const char* base = v.data();
  std::size_t n = v.size();
  const void* cr = std::memchr(base + pos, CR, n - pos);
  std::size_t limit = cr ? static_cast<std::size_t>(static_cast<const char*>(cr) - base) : n;
  const void* lf = std::memchr(base + pos, LF, limit - pos);
  if (lf) return static_cast<std::size_t>(static_cast<const char*>(lf) - base);
  return cr ? limit : npos;
}

void push_simple(std::vector<ParserEvent>& out, ParserEvent::Kind kind) {
  out.emplace_back();
  out.back().kind = kind;
}

void push_noise(std::vector<ParserEvent>& out, char byte) {
  out.emplace_back();
  out.back().kind = ParserEvent::Kind::noise;
  out.back().payload.assign(1, byte);
}

// A unit that gave way comes out as one noise event, however long it was.
void push_noise_run(std::vector<ParserEvent>& out, std::string_view bytes) {
  out.emplace_back();
  out.back().kind = ParserEvent::Kind::noise;
  out.back().payload.assign(bytes);
}

// Plain ASCII is valid UTF-8 as it stands; checked eight bytes at a time.
bool all_ascii(std::string_view s) {
  const char* p = s.data();
  std::size_t n = s.size(), i = 0;
  std::uint64_t acc = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    acc |= w;
  }
  for (; i < n; ++i) acc |= static_cast<unsigned char>(p[i]);
  return (acc & 0x8080808080808080ULL) == 0;
}

void push_text(std::vector<ParserEvent>& out, ParserEvent::Kind kind, std::string_view bytes) {
  out.emplace_back();
  out.back().kind = kind;
  if (all_ascii(bytes)) {
    out.back().payload.assign(bytes);
  } else {
    out.back().payload = safe_decode(bytes);
  }
}

}  // namespace

const char* ParserEvent::kind_name(Kind k) {
  switch (k) {
    case Kind::enq: return "enq";
    case Kind::eot: return "eot";
    case Kind::noise: return "noise";
    case Kind::hl7_mllp_message: return "hl7_mllp_message";
    case Kind::hl7_plain_message: return "hl7_plain_message";
    case Kind::astm_frame: return "astm_frame";
  }
  return "noise";
}

StreamProtocolParser::StreamProtocolParser(bool strict_astm_checksum, std::string_view protocol_mode)
    : strict_(strict_astm_checksum), mode_name_(normalize_mode(protocol_mode)), mode_(mode_id(mode_name_)) {}

std::string StreamProtocolParser::calc_astm_checksum(std::string_view body) {
  unsigned sum = 0;
  for (unsigned char c : body) sum += c;
  static const char hex[] = "0123456789ABCDEF";
  sum &= 0xFF;
  return std::string{hex[sum >> 4], hex[sum & 15]};
}

std::vector<ParserEvent> StreamProtocolParser::feed(std::string_view data) {
  std::vector<ParserEvent> out;
  feed(data, out);
  return out;
}

void StreamProtocolParser::feed(std::string_view data, std::vector<ParserEvent>& out) {
  if (overflowed_ || data.empty()) return;
  if (buffered() == 0) {
    // Nothing pending: parse straight from the chunk and keep only its unfinished tail.
    base_ += buf_.size();
    buf_.clear();
    start_ = 0;
    std::size_t used = scan(data, base_, out);
    std::string_view rest = data.substr(used);
    base_ += used;
    if (rest.size() > kMaxBuffered) {
      give_up();
      return;
    }
    buf_.assign(rest);
    return;
  }
  // Drop the consumed prefix once it outweighs what is left, so each byte moves at most once more.
  if (start_ > 0 && start_ >= buf_.size() - start_) {
    buf_.erase(0, start_);
    base_ += start_;
    start_ = 0;
  }
  buf_.append(data);
  std::string_view v(buf_);
  start_ += scan(v.substr(start_), base_ + start_, out);
  if (buffered() > kMaxBuffered) give_up();
}

std::vector<ParserEvent> StreamProtocolParser::release_plain() {
  std::vector<ParserEvent> out;
  release_plain(out);
  return out;
}

void StreamProtocolParser::release_plain(std::vector<ParserEvent>& out) {
  if (!plain_ready_) return;
  plain_ready_ = false;
  push_text(out, ParserEvent::Kind::hl7_plain_message, std::string_view(buf_).substr(start_));
  base_ += buf_.size();
  buf_.clear();
  start_ = 0;
  plain_head_ = kNone;
}

void StreamProtocolParser::drop_pending(std::vector<ParserEvent>& out) {
  if (buffered() == 0) return;
  push_noise_run(out, std::string_view(buf_).substr(start_));
  base_ += buf_.size();
  buf_.clear();
  start_ = 0;
  plain_ready_ = false;
  plain_head_ = mllp_head_ = kNone;
}

void StreamProtocolParser::give_up() {
  overflowed_ = true;
  plain_ready_ = false;
  std::string().swap(buf_);
  start_ = 0;
}

std::size_t StreamProtocolParser::find_byte(ByteSearch& s, char byte, std::string_view v, std::size_t from,
                                            std::uint64_t base) {
  const std::uint64_t q = base + from;
  std::uint64_t begin;
  if (q >= s.from && (s.at == kNone || s.at >= q)) {
    if (s.at != kNone) return static_cast<std::size_t>(s.at - base);
    begin = std::max(q, s.scanned);
  } else {
    s.from = q;
    s.at = kNone;
    begin = q;
  }
  std::size_t b = static_cast<std::size_t>(begin - base);
  const void* hit = b < v.size() ? std::memchr(v.data() + b, byte, v.size() - b) : nullptr;
  if (!hit) {
    s.scanned = base + v.size();
    return npos;
  }
  std::size_t pos = static_cast<std::size_t>(static_cast<const char*>(hit) - v.data());
  s.at = base + pos;
  return pos;
}

std::size_t StreamProtocolParser::find_unit_start(std::string_view v, std::size_t from, std::uint64_t base) {
  std::size_t a = find_byte(stx_, STX, v, from, base), b = find_byte(vt_, VT, v, from, base);
  std::size_t c = find_byte(enq_, ENQ, v, from, base), d = find_byte(eot_, EOT, v, from, base);
  return std::min(std::min(a, b), std::min(c, d));
}

// The block ends at an FS followed by CR, by LF, or straight by the start of another unit (a
// sender that leaves out the CR); `end` is where the next unit begins.
bool StreamProtocolParser::find_mllp_end(std::string_view v, std::size_t head, std::uint64_t base, std::size_t& fs,
                                         std::size_t& end) {
  std::size_t from = head + 1;
  if (mllp_head_ == base + head) from = std::max<std::size_t>(from, static_cast<std::size_t>(mllp_from_ - base));
  mllp_head_ = base + head;
  const std::size_t n = v.size();
  while (from < n) {
    const void* hit = std::memchr(v.data() + from, FS, n - from);
    if (!hit) break;
    std::size_t p = static_cast<std::size_t>(static_cast<const char*>(hit) - v.data());
    if (p + 1 >= n) {
      mllp_from_ = base + p;  // FS is the last byte so far: look at it again
      return false;
    }
    const char next = v[p + 1];
    if (next == CR || next == LF) {
      fs = p;
      end = p + 2;
      return true;
    }
    if (next == VT || next == STX || next == ENQ || next == EOT) {
      fs = p;
      end = p + 1;
      return true;
    }
    from = p + 1;
  }
  mllp_from_ = base + n;
  return false;
}

bool StreamProtocolParser::find_plain_end(std::string_view v, std::size_t head, std::uint64_t base, std::size_t& end) {
  std::size_t pos;
  if (plain_head_ == base + head) {
    pos = static_cast<std::size_t>(plain_line_ - base);
  } else {
    plain_head_ = base + head;
    pos = head;
  }
  const std::size_t n = v.size();
  for (;;) {
    std::size_t t = find_line_end(v, pos);
    if (t == npos) {
      plain_line_ = base + pos;
      return false;
    }
    // A line end followed by "MSH|" closes the message.
    const int next = next_message_at(v.substr(t + 1));
    if (next > 0) {
      end = t + 1;
      return true;
    }
    if (next == 0) {
      // The next message may be arriving: this line end is looked at again next time.
      plain_line_ = base + pos;
      // A buffer that ends with a line end is held whole: a segment written on its own, or a
      // network piece that ends after a CR, looks the same as a whole message.
      plain_ready_ = t + 1 == n;
      return false;
    }
    pos = t + 1;
  }
}

std::size_t StreamProtocolParser::scan(std::string_view v, std::uint64_t base, std::vector<ParserEvent>& out) {
  using K = ParserEvent::Kind;
  const std::size_t n = v.size();
  const bool hl7_only = mode_ == kHl7Mllp || mode_ == kHl7Plain;
  const bool plain_ok = mode_ == kAuto || mode_ == kHl7Plain;
  std::size_t i = 0;
  plain_ready_ = false;
  while (i < n) {
    const char c = v[i];
    if (hl7_only && (c == ENQ || c == EOT || c == STX)) {
      push_noise(out, c);
      ++i;
      continue;
    }
    if (c == ENQ) {
      push_simple(out, K::enq);
      ++i;
      continue;
    }
    if (c == EOT) {
      push_simple(out, K::eot);
      ++i;
      continue;
    }
    if (c == VT) {
      if (mode_ == kAstm) {
        push_noise(out, c);
        ++i;
        continue;
      }
      std::size_t fs, end;
      const bool whole = find_mllp_end(v, i, base, fs, end);
      // HL7 text holds no VT, STX, ENQ or EOT: a block reaching one before its end never ends.
      const std::size_t stop = find_unit_start(v, i + 1, base);
      if (stop != npos && (!whole || stop < fs)) {
        push_noise_run(out, v.substr(i, stop - i));
        i = stop;
        continue;
      }
      if (!whole) break;
      push_text(out, K::hl7_mllp_message, without_bom(v.substr(i + 1, fs - i - 1)));
      i = end;
      continue;
    }
    if (c == kBom[0] && plain_ok) {
      std::size_t rem = n - i, k = std::min(rem, kBomMsh.size());
      if (std::memcmp(v.data() + i, kBomMsh.data(), k) == 0) {
        if (rem < kBomMsh.size()) break;  // wait for the rest
        i += kBom.size();                 // the mark goes, the message follows
        continue;
      }
    }
    if (c == 'M' && plain_ok) {
      std::size_t rem = n - i;
      if (rem < 4) {
        if (std::memcmp(v.data() + i, kMsh.data(), rem) == 0) break;  // "M", "MS", "MSH": wait for the rest
      } else if (std::memcmp(v.data() + i, kMsh.data(), 4) == 0) {
        std::size_t end;
        if (!find_plain_end(v, i, base, end)) break;
        push_text(out, K::hl7_plain_message, v.substr(i, end - i));
        i = end;
        continue;
      }
    }
    if (c == STX) {
      std::size_t etx = find_byte(etx_, ETX, v, i + 1, base);
      std::size_t etb = find_byte(etb_, ETB, v, i + 1, base);
      std::size_t term = std::min(etx, etb);
      // Frame text holds no control byte: a frame reaching another unit's start never ends.
      const std::size_t stop = find_unit_start(v, i + 1, base);
      if (stop != npos && stop < term) {
        push_noise_run(out, v.substr(i, stop - i));
        i = stop;
        continue;
      }
      if (term == npos || term + 5 > n) break;
      if (v[term + 3] != CR || v[term + 4] != LF) {
        push_noise(out, c);
        ++i;
        continue;
      }
      std::string_view body = v.substr(i + 1, term - i);
      out.emplace_back();
      ParserEvent& ev = out.back();
      ev.kind = K::astm_frame;
      AstmFrame& f = ev.frame;
      f.frame_no = safe_decode(body.substr(0, 1));
      if (body.size() > 2) f.text = safe_decode(body.substr(1, body.size() - 2));
      f.terminator = v[term] == ETX ? "ETX" : "ETB";
      f.received_checksum = upper_ascii(safe_decode(v.substr(term + 1, 2)));
      f.calculated_checksum = calc_astm_checksum(body);
      f.checksum_ok = f.received_checksum == f.calculated_checksum;
      f.ok = f.checksum_ok || !strict_;
      if (!f.checksum_ok)
        f.reason = "Checksum mismatch: received=" + f.received_checksum + ", calculated=" + f.calculated_checksum;
      f.raw.assign(v.substr(i, term + 5 - i));
      i = term + 5;
      continue;
    }
    push_noise(out, c);
    ++i;
  }
  return i;
}

}  // namespace vx

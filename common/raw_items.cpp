#include "common/raw_items.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <string>

namespace vx {

namespace {
// The layout: a value is a tag byte and what the tag says follows.
//   0x00-0xBF  text of that many bytes          0xC0  text, length follows
//   0xC1 null, 0xC2 false, 0xC3 true
//   0xC4 signed number (zigzag)  0xC5 unsigned number  0xC6 floating number (8 bytes)
//   0xC7 record: count, then per entry a key and a value    0xC8 list: count, then values
//   0xC9 binary: length, bytes, subtype flag, subtype       0xCA discarded
//   0xCB (in a list, an entry of a record after the first) the first record's value of the key
// A key is one byte naming a field of a received item, or 0xFF, length and bytes.
// Lengths and counts are base-128 varints, low bits first.
constexpr std::uint8_t kShortTextMax = 0xBF;
enum Tag : std::uint8_t {
  kText = 0xC0,
  kNull,
  kFalse,
  kTrue,
  kSigned,
  kUnsigned,
  kFloat,
  kObject,
  kArray,
  kBinary,
  kDiscarded,
  kSameAsFirst,
};
constexpr std::uint8_t kLiteralKey = 0xFF;

// The keys a received record holds, in the order it holds them: one byte each instead of the text.
constexpr std::array<std::string_view, 17> kKnownKeys = {
    "timestamp",          "protocol",      "source_addr", "sample_id", "patient_id",
    "patient_name",       "test_code",     "test_name",   "value",     "unit",
    "reference_range",    "abnormal_flag", "status",      "raw_line",  "attachment_path",
    "message_control_id", "_source_code"};
static_assert(kKnownKeys.size() < kLiteralKey);

// Where the value of each known key lies in a list's first record; none where it has no such key.
struct Span {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
};
using FirstValues = std::array<Span, kKnownKeys.size()>;

class Writer {
 public:
  explicit Writer(PackedRecord& out) : out_(out) {}

  void value(const ojson& v) {
    switch (v.type()) {
      case ojson::value_t::string: {
        const std::string& s = v.get_ref<const std::string&>();
        if (s.size() <= kShortTextMax) {
          byte(static_cast<std::uint8_t>(s.size()));
        } else {
          byte(kText);
          varint(s.size());
        }
        bytes(s.data(), s.size());
        break;
      }
      case ojson::value_t::null: byte(kNull); break;
      case ojson::value_t::boolean: byte(v.get<bool>() ? kTrue : kFalse); break;
      case ojson::value_t::number_integer: {
        const auto n = v.get<std::int64_t>();
        byte(kSigned);
        varint((static_cast<std::uint64_t>(n) << 1) ^ static_cast<std::uint64_t>(n >> 63));
        break;
      }
      case ojson::value_t::number_unsigned:
        byte(kUnsigned);
        varint(v.get<std::uint64_t>());
        break;
      case ojson::value_t::number_float: {
        const double d = v.get<double>();
        byte(kFloat);
        bytes(&d, sizeof d);
        break;
      }
      case ojson::value_t::object: {
        const auto& fields = v.get_ref<const ojson::object_t&>();
        byte(kObject);
        varint(fields.size());
        std::size_t expected = 0;
        for (const auto& [k, field] : fields) {
          expected = key(k, expected);
          value(field);
        }
        break;
      }
      case ojson::value_t::array:
        byte(kArray);
        varint(v.size());
        for (const ojson& e : v) value(e);
        break;
      case ojson::value_t::binary: {
        const auto& b = v.get_binary();
        byte(kBinary);
        varint(b.size());
        bytes(b.data(), b.size());
        byte(b.has_subtype() ? 1 : 0);
        if (b.has_subtype()) varint(b.subtype());
        break;
      }
      case ojson::value_t::discarded: byte(kDiscarded); break;
    }
  }

 private:
  // Returns where the next key is looked for first: records mostly hold the keys in table order.
  std::size_t key(const std::string& k, std::size_t expected) {
    auto known = [&](std::size_t i) { return kKnownKeys[i].size() == k.size() && kKnownKeys[i] == k; };
    std::size_t found = kKnownKeys.size();
    if (expected < kKnownKeys.size() && known(expected)) {
      found = expected;
    } else {
      for (std::size_t i = 0; i < kKnownKeys.size(); ++i)
        if (known(i)) {
          found = i;
          break;
        }
    }
    if (found < kKnownKeys.size()) {
      byte(static_cast<std::uint8_t>(found));
      return found + 1;
    }
    byte(kLiteralKey);
    varint(k.size());
    bytes(k.data(), k.size());
    return expected;
  }
  void byte(std::uint8_t b) { out_.push_back(b); }
  void bytes(const void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    out_.insert(out_.end(), b, b + n);
  }
  void varint(std::uint64_t n) {
    while (n >= 0x80) {
      byte(static_cast<std::uint8_t>(n | 0x80));
      n >>= 7;
    }
    byte(static_cast<std::uint8_t>(n));
  }

  PackedRecord& out_;
};

class Reader {
 public:
  // `first`: the values a record after a list's first refers to.
  Reader(const std::uint8_t* data, std::size_t size, const FirstValues* first = nullptr)
      : p_(data), end_(data + size), first_(first) {}

  ojson value(bool top = false) {
    const std::uint8_t tag = byte();
    if (tag <= kShortTextMax) return text(tag);
    switch (tag) {
      case kText: return text(length());
      case kNull: return nullptr;
      case kFalse: return false;
      case kTrue: return true;
      case kSigned: {
        const std::uint64_t z = varint();
        return static_cast<std::int64_t>((z >> 1) ^ (~(z & 1) + 1));
      }
      case kUnsigned: return varint();
      case kFloat: {
        double d;
        std::memcpy(&d, take(sizeof d), sizeof d);
        return d;
      }
      case kObject: {
        const std::size_t count = length();
        ojson record = ojson::object();
        auto& fields = record.get_ref<ojson::object_t&>();
        fields.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
          const std::uint8_t k = byte();
          std::string name = key(k);
          if (top && first_ && p_ != end_ && *p_ == kSameAsFirst) {
            ++p_;
            const Span at = k < kKnownKeys.size() ? (*first_)[k] : Span{};
            if (!at.data) throw std::runtime_error("damaged packed record: no first value");
            fields.emplace_back(std::move(name), Reader(at.data, at.size).value());
          } else {
            fields.emplace_back(std::move(name), value());
          }
        }
        return record;
      }
      case kArray: {
        const std::size_t count = length();
        ojson list = ojson::array();
        auto& values = list.get_ref<ojson::array_t&>();
        values.reserve(count);
        for (std::size_t i = 0; i < count; ++i) values.push_back(value());
        return list;
      }
      case kBinary: {
        const std::size_t n = length();
        const std::uint8_t* b = take(n);
        ojson::binary_t::container_type bytes(b, b + n);
        if (byte() == 0) return ojson::binary(std::move(bytes));
        const std::uint64_t subtype = varint();
        return ojson::binary(std::move(bytes), static_cast<ojson::binary_t::subtype_type>(subtype));
      }
      case kDiscarded: return ojson(ojson::value_t::discarded);
      default: throw std::runtime_error("damaged packed record: unknown tag");
    }
  }
  bool done() const { return p_ == end_; }
  const std::uint8_t* at() const { return p_; }

  // Steps over a value without making it.
  void skip() {
    const std::uint8_t tag = byte();
    if (tag <= kShortTextMax) {
      take(tag);
      return;
    }
    switch (tag) {
      case kText: take(length()); return;
      case kNull:
      case kFalse:
      case kTrue:
      case kDiscarded: return;
      case kSigned:
      case kUnsigned: varint(); return;
      case kFloat: take(sizeof(double)); return;
      case kObject: {
        const std::size_t count = length();
        for (std::size_t i = 0; i < count; ++i) {
          skip_key(byte());
          skip();
        }
        return;
      }
      case kArray: {
        const std::size_t count = length();
        for (std::size_t i = 0; i < count; ++i) skip();
        return;
      }
      case kBinary:
        take(length());
        if (byte() != 0) varint();
        return;
      default: throw std::runtime_error("damaged packed record: unknown tag");
    }
  }
  // The entries of a record's top: fn(key byte, value begin, value end) for each; false when
  // the value is no record.
  template <class F>
  bool entries(F&& fn) {
    if (p_ == end_ || *p_ != kObject) return false;
    ++p_;
    const std::size_t count = length();
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint8_t k = byte();
      skip_key(k);
      const std::uint8_t* begin = p_;
      skip();
      fn(k, begin, p_);
    }
    return true;
  }

 private:
  void skip_key(std::uint8_t k) {
    if (k < kKnownKeys.size()) return;
    if (k != kLiteralKey) throw std::runtime_error("damaged packed record: unknown key");
    take(length());
  }
  std::string key(std::uint8_t k) {
    if (k < kKnownKeys.size()) return std::string(kKnownKeys[k]);
    if (k != kLiteralKey) throw std::runtime_error("damaged packed record: unknown key");
    const std::size_t n = length();
    const auto* b = reinterpret_cast<const char*>(take(n));
    return std::string(b, n);
  }
  ojson text(std::size_t n) {
    const auto* b = reinterpret_cast<const char*>(take(n));
    return ojson(std::string(b, n));
  }
  std::uint8_t byte() { return *take(1); }
  const std::uint8_t* take(std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n) throw std::runtime_error("damaged packed record: cut short");
    const std::uint8_t* at = p_;
    p_ += n;
    return at;
  }
  std::uint64_t varint() {
    std::uint64_t n = 0;
    for (unsigned shift = 0; shift < 64; shift += 7) {
      const std::uint8_t b = byte();
      n |= static_cast<std::uint64_t>(b & 0x7F) << shift;
      if (!(b & 0x80)) return n;
    }
    throw std::runtime_error("damaged packed record: overlong number");
  }
  // A length or count cannot exceed the bytes left, each entry taking one at least.
  std::size_t length() {
    const std::uint64_t n = varint();
    if (n > static_cast<std::uint64_t>(end_ - p_)) throw std::runtime_error("damaged packed record: cut short");
    return static_cast<std::size_t>(n);
  }

  const std::uint8_t* p_;
  const std::uint8_t* end_;
  const FirstValues* first_;
};

// Packs into a buffer kept for the thread, so the packed bytes get one block of their exact size.
const PackedRecord& pack_into_scratch(const ojson& record) {
  thread_local PackedRecord scratch;
  scratch.clear();
  Writer(scratch).value(record);
  return scratch;
}
}  // namespace

namespace {
// A packed list: per record its length (a varint), then its bytes.
class Frames {
 public:
  explicit Frames(const ojson::binary_t& bytes) : p_(bytes.data()), end_(bytes.data() + bytes.size()) {}
  // The next record's bytes; false at the end.
  bool next(const std::uint8_t*& data, std::size_t& size) {
    if (p_ == end_) return false;
    std::uint64_t n = 0;
    for (unsigned shift = 0;; shift += 7) {
      if (p_ == end_ || shift > 63) throw std::runtime_error("damaged packed list");
      const std::uint8_t b = *p_++;
      n |= static_cast<std::uint64_t>(b & 0x7F) << shift;
      if (!(b & 0x80)) break;
    }
    if (n > static_cast<std::uint64_t>(end_ - p_)) throw std::runtime_error("damaged packed list");
    data = p_;
    size = static_cast<std::size_t>(n);
    p_ += size;
    return true;
  }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

// The session's list: packed (binary) or plain records (array); nullptr when there is none.
const ojson* list_of(const ojson& session) {
  if (!session.is_object()) return nullptr;
  auto it = session.find(kRawItemsKey);
  return it != session.end() && (it->is_binary() || it->is_array()) ? &*it : nullptr;
}

// Where the first record's values lie, for the records after it.
FirstValues first_values(const std::uint8_t* data, std::size_t size) {
  FirstValues values{};
  Reader in(data, size);
  in.entries([&values](std::uint8_t k, const std::uint8_t* begin, const std::uint8_t* end) {
    if (k < kKnownKeys.size() && !values[k].data) values[k] = Span{begin, static_cast<std::size_t>(end - begin)};
  });
  return values;
}

// A record's packed bytes as a record after the list's first keeps them: a value the first
// record holds under the same key, in the same bytes, is one byte instead (the sample's ids, its
// time and source repeat in every record of a session).
const PackedRecord& relative_to_first(const FirstValues& first, const PackedRecord& packed) {
  thread_local PackedRecord out;
  out.clear();
  const std::uint8_t* copied = packed.data();  // what comes before is in `out`
  Reader in(packed.data(), packed.size());
  in.entries([&](std::uint8_t k, const std::uint8_t* begin, const std::uint8_t* end) {
    const auto n = static_cast<std::size_t>(end - begin);
    if (k >= kKnownKeys.size() || n < 2 || first[k].size != n || std::memcmp(first[k].data, begin, n) != 0) return;
    out.insert(out.end(), copied, begin);
    out.push_back(kSameAsFirst);
    copied = end;
  });
  out.insert(out.end(), copied, packed.data() + packed.size());
  return out;
}

ojson unpack_frame(const std::uint8_t* data, std::size_t size, const FirstValues* first) {
  Reader in(data, size, first);
  ojson record = in.value(true);
  if (!in.done()) throw std::runtime_error("damaged packed record: bytes after the end");
  return record;
}

// fn(bytes, size, first) for each record of a packed list until it returns true; `first` is null
// for the first record. True when fn did.
template <class F>
bool any_frame(const ojson::binary_t& list, F&& fn) {
  Frames frames(list);
  const std::uint8_t* data;
  std::size_t size;
  if (!frames.next(data, size)) return false;
  if (fn(data, size, static_cast<const FirstValues*>(nullptr))) return true;
  const FirstValues first = first_values(data, size);
  while (frames.next(data, size))
    if (fn(data, size, &first)) return true;
  return false;
}

// fn(record) until it returns true; true when it did.
template <class F>
bool any_record(const ojson& list, F&& fn) {
  if (list.is_array()) {
    for (const ojson& record : list)
      if (fn(record)) return true;
    return false;
  }
  return any_frame(list.get_binary(), [&fn](const std::uint8_t* data, std::size_t size, const FirstValues* first) {
    return fn(unpack_frame(data, size, first));
  });
}

void append_frame(ojson::binary_t& bytes, const PackedRecord& packed, RawItemsGrowth growth) {
  std::uint8_t length[10];
  std::size_t used = 0;
  for (std::uint64_t n = packed.size();; n >>= 7) {
    length[used++] = static_cast<std::uint8_t>(n >= 0x80 ? (n & 0x7F) | 0x80 : n);
    if (n < 0x80) break;
  }
  // Grown by an eighth: a day's sessions hold many lists, and a doubled one sits half empty; grown
  // by what it needs alone, a session of many items would copy its whole list at each one.
  const std::size_t needed = bytes.size() + used + packed.size();
  if (needed > bytes.capacity())
    bytes.reserve(growth == RawItemsGrowth::doubling ? std::max(needed, 2 * bytes.capacity()) : needed + needed / 8);
  bytes.insert(bytes.end(), length, length + used);
  bytes.insert(bytes.end(), packed.begin(), packed.end());
}

void append_packed(ojson::binary_t& bytes, const PackedRecord& packed, RawItemsGrowth growth = RawItemsGrowth::tight) {
  Frames frames(bytes);
  const std::uint8_t* data;
  std::size_t size;
  if (!frames.next(data, size)) return append_frame(bytes, packed, growth);
  const PackedRecord& relative = relative_to_first(first_values(data, size), packed);
  append_frame(bytes, relative, growth);
}
}  // namespace

PackedRecord pack_record(const ojson& record) {
  const PackedRecord& packed = pack_into_scratch(record);
  return PackedRecord(packed.begin(), packed.end());
}

ojson unpack_record(const std::uint8_t* data, std::size_t size) {
  Reader in(data, size);
  ojson record = in.value();
  if (!in.done()) throw std::runtime_error("damaged packed record: bytes after the end");
  return record;
}

std::size_t raw_item_count(const ojson& session) {
  const ojson* list = list_of(session);
  if (!list) return 0;
  if (list->is_array()) return list->size();
  Frames frames(list->get_binary());
  const std::uint8_t* data;
  std::size_t size;
  std::size_t n = 0;
  while (frames.next(data, size)) ++n;
  return n;
}

ojson raw_item(const ojson& session, std::size_t i) {
  const ojson* list = list_of(session);
  if (!list) return nullptr;
  if (list->is_array()) return i < list->size() ? (*list)[i] : ojson();
  ojson found;
  std::size_t k = 0;
  any_frame(list->get_binary(), [&](const std::uint8_t* data, std::size_t size, const FirstValues* first) {
    if (k++ != i) return false;
    found = unpack_frame(data, size, first);
    return true;
  });
  return found;
}

ojson last_raw_item(const ojson& session) {
  const ojson* list = list_of(session);
  if (!list) return nullptr;
  if (list->is_array()) return list->empty() ? ojson() : list->back();
  ojson last;
  any_frame(list->get_binary(), [&](const std::uint8_t* data, std::size_t size, const FirstValues* first) {
    last = unpack_frame(data, size, first);
    return false;
  });
  return last;
}

void for_each_raw_item(const ojson& session, const std::function<void(const ojson&)>& fn) {
  if (const ojson* list = list_of(session))
    any_record(*list, [&fn](const ojson& record) {
      fn(record);
      return false;
    });
}

void append_raw_item(ojson& list, const ojson& record, RawItemsGrowth growth) {
  if (!list.is_binary()) {
    ojson packed = ojson::binary(ojson::binary_t::container_type());
    if (list.is_array())
      for (const ojson& earlier : list) append_packed(packed.get_binary(), pack_record(earlier));
    list = std::move(packed);
  }
  append_packed(list.get_binary(), pack_into_scratch(record), growth);
}

void trim_raw_items(ojson& list) {
  if (list.is_binary()) list.get_binary().shrink_to_fit();
}

bool session_holds_packed_item(const ojson& session, const PackedRecord& packed) {
  const ojson* list = list_of(session);
  if (!list) return false;
  if (list->is_array()) {
    const ojson record = unpack_record(packed.data(), packed.size());
    return any_record(*list, [&record](const ojson& r) { return r == record; });
  }
  const PackedRecord* relative = nullptr;
  return any_frame(list->get_binary(), [&](const std::uint8_t* data, std::size_t size, const FirstValues* first) {
    if (first && !relative) relative = &relative_to_first(*first, packed);
    const PackedRecord& want = first ? *relative : packed;
    return size == want.size() && std::equal(data, data + size, want.begin());
  });
}

ojson session_for_writing(const ojson& session) {
  if (!session.is_object()) return session;
  auto it = session.find(kRawItemsKey);
  if (it == session.end() || !it->is_binary()) return session;
  ojson out = ojson::object();
  auto& fields = out.get_ref<ojson::object_t&>();
  fields.reserve(session.size());
  for (auto f = session.begin(); f != session.end(); ++f) {
    if (f == it) {
      ojson records = ojson::array();
      any_record(*it, [&records](const ojson& r) {
        records.push_back(r);
        return false;
      });
      fields.emplace_back(f.key(), std::move(records));
    } else {
      fields.emplace_back(f.key(), f.value());
    }
  }
  return out;
}

}  // namespace vx

#pragma once
// Typed views over the open records: a session and one of its rows stay ordered_json (key order
// and unknown keys survive), and code reads and writes them by name through these views. A view
// is one pointer; its accessors are inline and read through the rules of common/json_text.
#include <string>
#include <string_view>
#include <initializer_list>
#include <type_traits>
#include <utility>

#include "common/json_text.hpp"
#include "common/records.hpp"
#include "common/text.hpp"

namespace vx {

// One key's value in a record, or absent. Each reader names its rule; absent reads as "" (or off)
// by every rule.
class StoredValue {
 public:
  explicit StoredValue(const ojson* v = nullptr) : v_(v) {}
  const ojson* get() const { return v_; }
  bool present() const { return v_ != nullptr; }
  bool present_and_not_null() const { return v_ && !v_->is_null(); }
  bool truthy() const { return v_ && truthy_value(*v_); }

  std::string text() const { return v_ ? text_value(*v_) : std::string(); }  // the record rule
  std::string trimmed() const { return trim(text()); }
  std::string_view view(std::string& scratch) const { return text_view(v_, scratch); }
  std::string json_form() const { return v_ ? json_form_text(*v_) : std::string(); }
  std::string json_form_strict() const { return v_ ? json_form_text_strict(*v_) : std::string(); }
  void append_json_form_strict(std::string& out) const {
    if (v_) append_json_form_text_strict(out, *v_);
  }
  std::string text_or_number() const { return v_ ? vx::text_or_number(*v_) : std::string(); }
  std::string unless_false() const { return v_ ? text_unless_false(*v_) : std::string(); }
  std::string unless_false_or_zero_strict() const { return v_ ? text_unless_false_or_zero_strict(*v_) : std::string(); }
  std::string unless_off() const { return v_ ? text_unless_off(*v_) : std::string(); }

 private:
  const ojson* v_;
};

// The shared part of the views: J is ojson or const ojson. Writes exist on mutable views only;
// writing a key that is there keeps its place, a new key goes to the end.
template <class J>
class RecordView {
 public:
  explicit RecordView(J& record) : j_(&record) {}
  J& json() const { return *j_; }
  bool is_object() const { return j_->is_object(); }

  StoredValue field(std::string_view key) const {
    if (!j_->is_object()) return StoredValue();
    auto it = j_->find(key);
    return StoredValue(it == j_->end() ? nullptr : &*it);
  }
  std::string text(std::string_view key) const { return field(key).text(); }
  // The first key of the list whose record text is not empty, that text trimmed; "" when none.
  std::string first_text(std::initializer_list<std::string_view> keys) const {
    for (std::string_view k : keys)
      if (std::string v = text(k); !v.empty()) return trim(v);
    return {};
  }
  // The list under the key, or nullptr when there is none or it is no list.
  J* list(std::string_view key) const { return part(key, &ojson::is_array); }
  J* object(std::string_view key) const { return part(key, &ojson::is_object); }

  template <class V>
  void set(std::string_view key, V&& value) const requires(!std::is_const_v<J>) {
    (*j_)[std::string(key)] = std::forward<V>(value);
  }

 protected:
  J* part(std::string_view key, bool (ojson::*is_kind)() const noexcept) const {
    if (!j_->is_object()) return nullptr;
    auto it = j_->find(key);
    return it != j_->end() && ((*it).*is_kind)() ? &*it : nullptr;
  }
  J* j_;
};

using ConstRecordView = RecordView<const ojson>;

// A result session: one sample or patient with its rows.
template <class J>
class BasicSessionView : public RecordView<J> {
 public:
  using RecordView<J>::RecordView;
  using RecordView<J>::field;
  StoredValue key() const { return field("key"); }
  StoredValue sample_id() const { return field("sample_id"); }
  StoredValue patient_id() const { return field("patient_id"); }
  StoredValue patient_name() const { return field("patient_name"); }
  StoredValue source_addr() const { return field("source_addr"); }
  StoredValue last_timestamp() const { return field("last_timestamp"); }
  StoredValue status() const { return field("status"); }
  J* rows() const { return this->list("rows"); }
  J* attachments() const { return this->list("attachments"); }
  J* params() const { return this->object("params"); }
};
using SessionView = BasicSessionView<ojson>;
using ConstSessionView = BasicSessionView<const ojson>;

// One result row of a session (or a received item, which has the same keys).
template <class J>
class BasicRowView : public RecordView<J> {
 public:
  using RecordView<J>::RecordView;
  using RecordView<J>::field;
  StoredValue test_code() const { return field("test_code"); }
  StoredValue test_name() const { return field("test_name"); }
  StoredValue parameter() const { return field("parameter"); }
  StoredValue value() const { return field("value"); }
  StoredValue result() const { return field("result"); }
  StoredValue unit() const { return field("unit"); }
  StoredValue reference_range() const { return field("reference_range"); }
  StoredValue norma() const { return field("norma"); }
  StoredValue abnormal_flag() const { return field("abnormal_flag"); }
  StoredValue status() const { return field("status"); }
  StoredValue attachment_path() const { return field("attachment_path"); }
  StoredValue raw_line() const { return field("raw_line"); }
  StoredValue sample_id() const { return field("sample_id"); }
  StoredValue patient_id() const { return field("patient_id"); }
  StoredValue patient_name() const { return field("patient_name"); }
  StoredValue uid() const { return field("_v65_uid"); }
  StoredValue custom() const { return field("_v65_custom"); }
  StoredValue source_code() const { return field("_source_code"); }

  // A row's value is kept under "value" and "result", its range under "reference_range" and
  // "norma": older readers take the second name, so both are written together, first name first.
  template <class V>
  void set_value(V&& value) const requires(!std::is_const_v<J>) {
    this->set("value", value);
    this->set("result", std::forward<V>(value));
  }
  template <class V>
  void set_reference_range(V&& range) const requires(!std::is_const_v<J>) {
    this->set("reference_range", range);
    this->set("norma", std::forward<V>(range));
  }
};
using RowView = BasicRowView<ojson>;
using ConstRowView = BasicRowView<const ojson>;

}  // namespace vx

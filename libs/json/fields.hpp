#pragma once

// One table per record, read and written from the same rows, so the keys, the
// readers and the writer can't drift out of order.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "json/json.hpp"

namespace json {

template <class R>
struct Field {
  std::string_view key;
  bool required;
  // Reads the value into the record; null: the field is only ever written.
  std::optional<Error> (*read)(R&, const Value&) = nullptr;
  // Writes the value after the key; null: the field is never written.
  void (*write)(Writer&, const R&) = nullptr;
  // True when this record leaves the field out (an absent optional, a default).
  bool (*omit)(const R&) = nullptr;
};

// The rows an object's entries have met so far. Readers that walk entries of
// their own (with their own positions) share the matching rules through it.
template <class R, std::size_t N>
class FieldsMet {
 public:
  explicit FieldsMet(const std::array<Field<R>, N>& fields) : fields_(fields) {}

  // The row named by `key` exactly, or null for a key the table doesn't read
  // (skipped, also when repeated); `repeated` tells that the row was met before.
  const Field<R>* meet(std::string_view key, bool& repeated) {
    for (std::size_t i = 0; i < N; ++i) {
      if (fields_[i].read != nullptr && fields_[i].key == key) {
        repeated = met_[i];
        met_[i] = true;
        return &fields_[i];
      }
    }
    return nullptr;
  }

  // The first required key that is read and was not met.
  std::optional<std::string_view> missing() const {
    for (std::size_t i = 0; i < N; ++i) {
      if (fields_[i].required && fields_[i].read != nullptr && !met_[i]) {
        return fields_[i].key;
      }
    }
    return std::nullopt;
  }

 private:
  const std::array<Field<R>, N>& fields_;
  std::array<bool, N> met_{};
};

// Reads an object's entries into `out`, which holds the defaults: keys matched
// exactly, unknown keys skipped (also when repeated), a known key twice is an
// error, a required key missing is an error. The first fault stops it; `what`
// names the record when `v` is not an object (e.g. "struct Config").
template <class R, std::size_t N>
std::optional<Error> read_fields(const Value& v, std::string_view what,
                                 const std::array<Field<R>, N>& fields, R& out) {
  if (!v.is_object()) {
    return invalid_type(v, what);
  }
  FieldsMet met(fields);
  for (const Member& m : v.members()) {
    bool repeated = false;
    const Field<R>* f = met.meet(m.key, repeated);
    if (f == nullptr) {
      continue;
    }
    if (repeated) {
      return duplicate_field(m.key, m.value.position());
    }
    if (auto error = f->read(out, m.value)) {
      return error;
    }
  }
  if (auto key = met.missing()) {
    return missing_field(*key, v.position());
  }
  return std::nullopt;
}

// Reads the elements of an array from `first` on, fields in order: missing
// trailing fields keep their defaults, too many elements is an error.
template <class R, std::size_t N>
std::optional<Error> read_elements(const Value& v, std::string_view what,
                                   const std::array<Field<R>, N>& fields, std::size_t first,
                                   R& out) {
  const auto& items = v.items();
  const std::size_t count = items.size() - first;
  if (count > N) {
    return error_at(
        v, fmt::format("invalid length {}, expected {} with at most {} elements", count, what, N));
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (i < count) {
      if (auto e = fields[i].read(out, items[first + i])) {
        return e;
      }
    } else if (fields[i].required) {
      return error_at(v, fmt::format("invalid length {}, expected {} with at least {} elements",
                                     count, what, i + 1));
    }
  }
  return std::nullopt;
}

// Writes the fields as entries of the object the caller has begun, in table order.
template <class R, std::size_t N>
void write_fields(Writer& w, const R& r, const std::array<Field<R>, N>& fields) {
  for (const Field<R>& f : fields) {
    if (f.write != nullptr && (f.omit == nullptr || !f.omit(r))) {
      w.key(f.key);
      f.write(w, r);
    }
  }
}

// The record as a whole object.
template <class R, std::size_t N>
void write_object(Writer& w, const R& r, const std::array<Field<R>, N>& fields) {
  w.begin_object();
  write_fields(w, r, fields);
  w.end_object();
}

}  // namespace json

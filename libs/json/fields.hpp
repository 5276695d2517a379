#pragma once

// One table per record, read and written from the same rows, so the keys, the
// readers and the writer can't drift out of order.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "json/json.hpp"

namespace json {

template <class R>
struct Field {
  std::string_view key;
  bool required;
  std::optional<Error> (*read)(R&, const Value&);
  // Writes the value after the key; null: the field is never written.
  void (*write)(Writer&, const R&) = nullptr;
  // True when this record leaves the field out (an absent optional, a default).
  bool (*omit)(const R&) = nullptr;
};

// Reads an object's entries into `out`, which holds the defaults: keys matched
// exactly, unknown keys skipped (also when repeated), a known key twice is an
// error, a required key missing is an error.
template <class R, std::size_t N>
std::optional<Error> read_fields(const Value& v, std::string_view what,
                                 const std::array<Field<R>, N>& fields, R& out) {
  std::array<std::string_view, N> keys;
  for (std::size_t i = 0; i < N; ++i) {
    keys[i] = fields[i].key;
  }
  std::vector<bool> seen;
  if (auto error = walk_fields(
          v, what, keys,
          [&](std::size_t i, const Value& field) { return fields[i].read(out, field); }, &seen)) {
    return error;
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (fields[i].required && !seen[i]) {
      return missing_field(fields[i].key, v.position());
    }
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

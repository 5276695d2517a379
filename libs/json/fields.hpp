#pragma once

// One table per record, read and written from the same rows, so the keys, the
// readers and the writer can't drift out of order.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "json/json.hpp"

namespace json {

template <class R>
struct Field {
  using Record = R;

  std::string_view key;
  bool required;
  // Reads the value into the record; null: the field is only ever written.
  std::optional<Error> (*read)(R&, const Value&) = nullptr;
  // Writes the value after the key; null: the field is never written.
  void (*write)(Writer&, const R&) = nullptr;
  // True when this record leaves the field out (an absent optional, a default).
  bool (*omit)(const R&) = nullptr;

  // The same row, left out of the written record whenever `when` says so.
  constexpr Field omitted_when(bool (*when)(const R&)) const {
    Field f = *this;
    f.omit = when;
    return f;
  }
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

// A record read through its table from an object; with `elements_from`, also
// from the elements of an array, from that index on.
template <class R, std::size_t N>
std::expected<R, Error> read_record(const Value& v, std::string_view what,
                                    const std::array<Field<R>, N>& fields,
                                    std::optional<std::size_t> elements_from = std::nullopt) {
  R out{};
  auto error = elements_from && v.is_array() ? read_elements(v, what, fields, *elements_from, out)
                                             : read_fields(v, what, fields, out);
  if (error) {
    return std::unexpected(std::move(*error));
  }
  return out;
}

// A nested record as a whole object, as a row's writer.
template <const auto& Fields>
void write_record(Writer& w,
                  const typename std::remove_cvref_t<decltype(Fields)>::value_type::Record& r) {
  write_object(w, r, Fields);
}

// --- rows from member pointers -------------------------------------------------
//
// `field<&Record::member>("key")` is a row that reads and writes that member,
// in the plain form of its type or through the reader and writer given after
// the member pointer; so a row names its member once. An optional member reads
// null as empty and writes null when empty, around a reader and writer of the
// value inside.

// The plain JSON form of a value type.
template <class T>
struct Plain;

template <>
struct Plain<bool> {
  static std::expected<bool, Error> read(const Value& v) { return to_bool(v); }
  static void write(Writer& w, bool b) { w.boolean(b); }
};

template <>
struct Plain<std::string> {
  static std::expected<std::string, Error> read(const Value& v) { return to_string(v); }
  static void write(Writer& w, const std::string& s) { w.string(s); }
};

template <std::unsigned_integral T>
struct Plain<T> {
  static std::expected<T, Error> read(const Value& v) {
    if constexpr (sizeof(T) == 1) {
      return to_u8(v);
    } else if constexpr (sizeof(T) == 2) {
      return to_u16(v);
    } else if constexpr (sizeof(T) == 4) {
      return to_u32(v);
    } else {
      return to_u64(v);
    }
  }
  static void write(Writer& w, T n) { w.number(std::uint64_t{n}); }
};

template <std::signed_integral T>
requires(sizeof(T) == 4 || sizeof(T) == 8) struct Plain<T> {
  static std::expected<T, Error> read(const Value& v) {
    if constexpr (sizeof(T) == 4) {
      return to_i32(v);
    } else {
      return to_i64(v);
    }
  }
  static void write(Writer& w, T n) { w.number(std::int64_t{n}); }
};

// The value type a reader gives and a writer takes.
template <auto Read>
using ReadType = typename std::invoke_result_t<decltype(Read), const Value&>::value_type;

template <class F>
struct WriterArg;
template <class T>
struct WriterArg<void (*)(Writer&, T)> {
  using type = std::remove_cvref_t<T>;
};
template <auto Write>
using WriteType = typename WriterArg<decltype(Write)>::type;

// A list whose items go through `Read`.
template <auto Read>
std::expected<std::vector<ReadType<Read>>, Error> read_each(const Value& v) {
  return read_list<ReadType<Read>>(v, Read);
}

// A list whose items go through `Write`, as an array.
template <auto Write>
void write_each(Writer& w, const std::vector<WriteType<Write>>& items) {
  w.begin_array();
  for (const auto& item : items) {
    Write(w, item);
  }
  w.end_array();
}

template <class T>
struct Plain<std::vector<T>> {
  static std::expected<std::vector<T>, Error> read(const Value& v) {
    return read_each<&Plain<T>::read>(v);
  }
  static void write(Writer& w, const std::vector<T>& items) {
    write_each<&Plain<T>::write>(w, items);
  }
};

// An enumeration as the text its own json_name() gives.
template <class E>
requires std::is_enum_v<E>
void write_name(Writer& w, E e) { w.string(json_name(e)); }

// When a row's key must be there, and when it is written.
enum class Need : std::uint8_t {
  Optional,   // may be missing; always written
  Required,   // must be there; always written
  OmitEmpty,  // may be missing; left out while empty (no value, no items, false)
};

namespace rows {

template <class P>
struct Member;
template <class R, class T>
struct Member<T R::*> {
  using Record = R;
  using Type = T;
  using Inner = T;
  static constexpr bool nullable = false;
};
template <class R, class T>
struct Member<std::optional<T> R::*> {
  using Record = R;
  using Type = std::optional<T>;
  using Inner = T;
  static constexpr bool nullable = true;
};

template <auto M>
using Record = typename Member<decltype(M)>::Record;
template <auto M>
using Type = typename Member<decltype(M)>::Type;
template <auto M>
using Inner = typename Member<decltype(M)>::Inner;

// A reader of the whole member is used as it is; an optional member wraps a
// reader of the value inside.
template <auto M, auto Read>
std::optional<Error> read(Record<M>& r, const Value& v) {
  if constexpr (std::is_same_v<ReadType<Read>, Type<M>>) {
    return store(r.*M, Read(v));
  } else {
    static_assert(Member<decltype(M)>::nullable, "the reader gives another type");
    return store(r.*M, read_optional<Inner<M>>(v, Read));
  }
}

template <auto M, auto Write>
void write(Writer& w, const Record<M>& r) {
  if constexpr (std::is_invocable_v<decltype(Write), Writer&, const Type<M>&>) {
    Write(w, r.*M);
  } else if (r.*M) {
    Write(w, *(r.*M));
  } else {
    w.null();
  }
}

// Empty: no value, no items, or false.
template <class T>
concept Emptiable = std::is_same_v<T, bool> || requires(const T& v) {
  { v.has_value() } -> std::same_as<bool>;
} || requires(const T& v) {
  { v.empty() } -> std::same_as<bool>;
};

template <auto M>
bool empty(const Record<M>& r) {
  const auto& value = r.*M;
  if constexpr (std::is_same_v<Type<M>, bool>) {
    return !value;
  } else if constexpr (Member<decltype(M)>::nullable) {
    return !value.has_value();
  } else {
    return value.empty();
  }
}

}  // namespace rows

// The row of member `M` under `key`. `Read` and `Write` default to the plain
// form of the member's type; null leaves that direction out.
template <auto M, auto Read = &Plain<rows::Inner<M>>::read,
          auto Write = &Plain<rows::Inner<M>>::write>
constexpr Field<rows::Record<M>> field(std::string_view key, Need need = Need::Optional) {
  Field<rows::Record<M>> f{key, need == Need::Required};
  if constexpr (!std::is_null_pointer_v<decltype(Read)>) {
    f.read = &rows::read<M, Read>;
  }
  if constexpr (!std::is_null_pointer_v<decltype(Write)>) {
    f.write = &rows::write<M, Write>;
  }
  if constexpr (rows::Emptiable<rows::Type<M>>) {
    if (need == Need::OmitEmpty) {
      f.omit = &rows::empty<M>;
    }
  } else if (need == Need::OmitEmpty) {
    // Reached only while a table is built: a compile error.
    throw "json::Need::OmitEmpty on a member that is never empty";
  }
  return f;
}

// A row only ever read.
template <auto M, auto Read = &Plain<rows::Inner<M>>::read>
constexpr Field<rows::Record<M>> read_only(std::string_view key, Need need = Need::Optional) {
  return field<M, Read, nullptr>(key, need);
}

// A row only ever written.
template <auto M, auto Write = &Plain<rows::Inner<M>>::write>
constexpr Field<rows::Record<M>> write_only(std::string_view key, Need need = Need::Optional) {
  return field<M, nullptr, Write>(key, need);
}

}  // namespace json

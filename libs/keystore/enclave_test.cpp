/*
 * Checks der_to_raw against a table of encoded signatures, each paired with the raw form it must
 * give or with nothing when it must be refused. Small helpers nest the encoding: integer wraps a
 * value, sequence wraps a body, and der joins two integers in a sequence. The malformed cases feed
 * these helpers unusual values, assemble the bytes by hand or change one byte of a good result.
 */
#include "keystore/enclave.hpp"

#include <gtest/gtest.h>

namespace {
using keystore::Bytes;
using keystore::enclave::der_to_raw;

Bytes fill(std::size_t n, std::uint8_t v) { return Bytes(n, v); }
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}
// Adds no sign zero and drops no leading zeros, so each case decides the exact content bytes.
Bytes integer(const Bytes& v) { return cat({{0x02, static_cast<std::uint8_t>(v.size())}, v}); }
Bytes sequence(const Bytes& body) {
  return cat({{0x30, static_cast<std::uint8_t>(body.size())}, body});
}
Bytes der(const Bytes& r, const Bytes& s) { return sequence(cat({integer(r), integer(s)})); }
// 32 bytes, right-aligned.
Bytes be32(const Bytes& v) { return cat({fill(32 - v.size(), 0), v}); }

TEST(DerToRaw, AcceptsOnlyTheStrictForm) {
  const Bytes r = fill(32, 0x11), s = fill(32, 0x22);
  // The top bit is set, so DER puts a zero byte in front to keep the number positive.
  const Bytes high = cat({{0x80}, fill(31, 0x33)});
  struct Case {
    const char* what;
    Bytes der;
    std::optional<Bytes> raw;
  } cases[] = {
      {"plain 32-byte integers", der(r, s), cat({r, s})},
      {"r with a sign zero (33 bytes)", der(cat({{0x00}, high}), s), cat({high, s})},
      {"s with a sign zero", der(r, cat({{0x00}, high})), cat({r, high})},
      {"short r is right-aligned", der({0x05}, s), cat({be32({0x05}), s})},
      {"extra leading zeros are dropped", der({0x00, 0x00, 0x01}, s), cat({be32({0x01}), s})},
      {"zero value", der({0x00}, {0x00}), fill(64, 0)},
      {"33 zero-led bytes keep 32", der(cat({{0x00, 0x00}, fill(31, 0x44)}), s),
       cat({be32(fill(31, 0x44)), s})},
      {"33 bytes not zero-led", der(cat({{0x01}, r}), s), std::nullopt},
      {"34-byte integer", der(cat({{0x00, 0x00}, r}), s), std::nullopt},
      {"empty integer", der({}, s), std::nullopt},
      {"outer length one short",
       [&] {
         Bytes d = der(r, s);
         // Byte 1 is the outer length: 68 content bytes, now claimed as 67.
         --d[1];
         return d;
       }(),
       std::nullopt},
      {"outer length one long",
       [&] {
         Bytes d = der(r, s);
         ++d[1];
         return d;
       }(),
       std::nullopt},
      {"byte after s", sequence(cat({integer(r), integer(s), {0x00}})), std::nullopt},
      {"s missing", sequence(integer(r)), std::nullopt},
      {"r runs past the end", sequence(cat({{0x02, 0x21}, r})), std::nullopt},
      {"SET instead of SEQUENCE",
       [&] {
         Bytes d = der(r, s);
         d[0] = 0x31;
         return d;
       }(),
       std::nullopt},
      {"BIT STRING instead of INTEGER",
       [&] {
         Bytes d = der(r, s);
         // Byte 2 is the tag of r, right after the two header bytes.
         d[2] = 0x03;
         return d;
       }(),
       std::nullopt},
      {"long-form length", cat({{0x30, 0x81, 0x44}, integer(r), integer(s)}), std::nullopt},
      {"empty", {}, std::nullopt},
      {"tag only", {0x30}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto raw = der_to_raw(c.der);
    // Ends the test on a mismatch, so c.raw holds a value when it is dereferenced below.
    ASSERT_EQ(raw.has_value(), c.raw.has_value()) << c.what;
    if (raw) {
      EXPECT_EQ(Bytes(raw->begin(), raw->end()), *c.raw) << c.what;
    }
  }
}

}  // namespace

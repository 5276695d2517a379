/*
 * Pins the text helpers to literal inputs and outputs, many of them spelled as raw UTF-8 bytes.
 * The cases sit on the edges of each rule: the last value accepted and the first refused, a cut
 * that lands exactly on the end, and empty text. The tests share no state, so each can run alone.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Quote, EscapesWhatWouldBreakALogLine) {
  struct Case {
    // The NUL case gives its length, 5, because a view built from the bare literal would stop at
    // the zero byte and lose the x.
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\nfeed\r\t", "\"line\\nfeed\\r\\t\""},
      {std::string_view("nul\0x", 5), "\"nul\\0x\""},
      {"\x1b[31mred", "\"\\u{1b}[31mred\""},
      {"\xc2\x85next", "\"\\u{85}next\""},
      {"caf\xc3\xa9 \xe2\x9c\x93", "\"caf\xc3\xa9 \xe2\x9c\x93\""},
      {"bad\xff", "\"bad\\x{ff}\""},
      {"\xe2\x80\xa8", "\"\\u{2028}\""},
      {"evil\xe2\x80\xaetxt.exe", "\"evil\\u{202e}txt.exe\""},
      {"\xef\xbb\xbfzero\xe2\x80\x8bwidth", "\"\\u{feff}zero\\u{200b}width\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::quote(c.in), c.out) << c.in;
  }
}

TEST(Quote, CappedMarksACut) {
  EXPECT_EQ(base::quote_capped("abcdef", 3), "\"abc\"\u2026");
  // A text exactly at the limit isn't cut, so it gets no mark.
  EXPECT_EQ(base::quote_capped("abc", 3), "\"abc\"");
}

TEST(Trim, RemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(base::trim(" \t\u00a0Room 1\u3000\n"), "Room 1");
  EXPECT_EQ(base::trim("\u200bx\u200b"), "\u200bx\u200b");  // zero-width space is not White_Space
  EXPECT_EQ(base::trim("   "), "");
  EXPECT_EQ(base::trim(""), "");
  EXPECT_EQ(base::trim(" a b "), "a b");
}

TEST(Scalars, CountAndCutNeverSplitASequence) {
  const std::string_view s = "a\xc3\xa9\xe2\x9c\x93\xf0\x9f\x98\x80";  // a é ✓ 😀
  // One scalar of each UTF-8 length, 1 + 2 + 3 + 4 = 10 bytes: counting bytes would give 10, and
  // cutting after 2 bytes would split the é.
  EXPECT_EQ(base::scalar_count(s), 4u);
  EXPECT_EQ(base::cut_scalars(s, 2), "a\xc3\xa9");
  EXPECT_EQ(base::cut_scalars(s, 3), "a\xc3\xa9\xe2\x9c\x93");
  EXPECT_EQ(base::cut_scalars(s, 10), s);
  EXPECT_EQ(base::cut_scalars(s, 0), "");
}

TEST(Utf8, RefusesMalformedSequences) {
  // f4 8f bf bf is U+10FFFF, the last valid value; f4 90 80 80 below is one past it.
  EXPECT_TRUE(base::valid_utf8("ok \xf4\x8f\xbf\xbf"));
  for (std::string_view bad : {"\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80",
                               "\x80", "\xe2\x9c", "\xff"}) {
    EXPECT_FALSE(base::valid_utf8(bad)) << base::quote(bad);
  }
}

TEST(Control, CoversC0DelAndC1) {
  EXPECT_TRUE(base::is_control(0));
  EXPECT_TRUE(base::is_control(0x1f));
  EXPECT_TRUE(base::is_control(0x7f));
  EXPECT_TRUE(base::is_control(0x9f));
  EXPECT_FALSE(base::is_control(0x20));
  EXPECT_FALSE(base::is_control(0xa0));
  EXPECT_TRUE(base::has_control("a\x01"));
  EXPECT_TRUE(base::has_control("a\xc2\x80"));
  EXPECT_FALSE(base::has_control("Room \xc3\xa9"));
}

TEST(Small, LowerSplitAndHex) {
  EXPECT_EQ(base::ascii_lower("SHA-256 \xc3\x89"), "sha-256 \xc3\x89");  // only ASCII letters
  // The literal is in two pieces because a hex escape swallows every hex digit after it: \x80c
  // would be one escape.
  EXPECT_EQ(base::split_white_space(" a\t b\xe3\x80\x80"
                                    "c  "),
            (std::vector<std::string_view>{"a", "b", "c"}));
  EXPECT_TRUE(base::split_white_space(" \n ").empty());
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(base::hex(bytes), "000fa5ff");
}

TEST(Small, FromHexTakesEitherCaseAndRefusesTheRest) {
  using Bytes = std::vector<std::uint8_t>;
  EXPECT_EQ(base::from_hex("00ABff"), (Bytes{0x00, 0xab, 0xff}));
  // Empty text is valid hex for no bytes, unlike the refusals below.
  EXPECT_EQ(base::from_hex(""), Bytes{});
  EXPECT_EQ(base::from_hex("abc"), std::nullopt);   // odd length
  EXPECT_EQ(base::from_hex("0g"), std::nullopt);    // not a digit
  EXPECT_EQ(base::from_hex("0x12"), std::nullopt);  // no prefix
}

}  // namespace

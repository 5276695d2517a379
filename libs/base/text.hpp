#pragma once
// Text helpers shared by every component: the quoted form used in log lines,
// Unicode-aware trimming, and counting and cutting by scalar values.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// The quoted form: "..." with \" \\ \n \r \t \0, other control characters and
// invisible format characters (direction marks, zero-width spaces) as
// \u{hex}, and bytes that are not UTF-8 as \x{hex}. Safe to print in one line.
std::string quote(std::string_view text);

// quote() of at most `max_scalars` scalar values; a cut text gets "…" after the
// closing quote so a reader sees it was shortened.
std::string quote_capped(std::string_view text, std::size_t max_scalars = 200);

// True for the Unicode White_Space property (the set trim removes).
bool is_white_space(char32_t c);

// True for the control characters U+0000..U+001F and U+007F..U+009F.
bool is_control(char32_t c);

// Leading and trailing Unicode White_Space removed. Invalid UTF-8 is kept as is.
std::string_view trim(std::string_view text);

// True when the text is well-formed UTF-8 (no overlongs, surrogates or values
// past U+10FFFF).
bool valid_utf8(std::string_view text);

// Number of scalar values of a valid UTF-8 text (each invalid byte counts one).
std::size_t scalar_count(std::string_view text);

// The longest prefix of at most `n` scalar values; never cuts inside one.
std::string_view cut_scalars(std::string_view text, std::size_t n);

// True when any scalar value of the text is a control character.
bool has_control(std::string_view text);

// ASCII letters lowered; every other byte kept.
std::string ascii_lower(std::string_view text);

// The fields between runs of Unicode White_Space.
std::vector<std::string_view> split_white_space(std::string_view text);

// The value of one hexadecimal digit of either case; -1 for any other character.
int hex_digit(char c);

// Lower-case hexadecimal, two digits per byte.
std::string hex(std::span<const std::uint8_t> bytes);

// The bytes of a hexadecimal text of either case; none for an odd length or a
// pair that is not hex.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text);

// Decodes one scalar value at `pos`; returns the value and advances `pos`.
// An invalid byte yields U+FFFD and advances by one.
char32_t next_scalar(std::string_view text, std::size_t& pos);

// The bytes as UTF-8 text, each byte that is not part of valid UTF-8 replaced
// by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace base

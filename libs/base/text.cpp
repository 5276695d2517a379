/*
 * Reads text as UTF-8 one scalar at a time and builds quoting, trimming, splitting, counting and
 * cutting on that, beside byte-wise hex and ASCII helpers. decode alone judges what is well
 * formed; next_scalar wraps it so that a bad byte reads as one U+FFFD and the position still moves
 * on. Code that must tell a bad byte from a real U+FFFD calls decode itself or looks at how far
 * the position moved. The views from trim, cut_scalars and split_white_space point into the
 * caller's text, which must outlive them.
 */
#include "base/text.hpp"

#include <fmt/format.h>

namespace base {
namespace {

// Decodes one well-formed UTF-8 sequence; returns its length or 0 when the bytes
// at `pos` are not one.
std::size_t decode(std::string_view s, std::size_t pos, char32_t& out) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  const std::size_t left = s.size() - pos;
  // Read without a length check, so pos must be below s.size().
  const unsigned char c0 = b(0);
  if (c0 < 0x80) {
    out = c0;
    return 1;
  }
  // The length is tested first, so a sequence cut off by the end of the text fails without a read
  // past it.
  auto cont = [&](std::size_t i) { return i < left && (b(i) & 0xC0) == 0x80; };
  // C0 and C1 could only begin overlong forms of ASCII, so two-byte leads start at C2. C3 A9 gives
  // 0x03 << 6 | 0x29 = U+00E9.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) {
      return 0;
    }
    out = (char32_t(c0 & 0x1F) << 6) | (b(1) & 0x3F);
    return 2;
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (!cont(1) || !cont(2)) {
      return 0;
    }
    if (c0 == 0xE0 && b(1) < 0xA0) {
      return 0;  // overlong
    }
    if (c0 == 0xED && b(1) > 0x9F) {
      return 0;  // surrogate
    }
    out = (char32_t(c0 & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    return 3;
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) {
      return 0;
    }
    if (c0 == 0xF0 && b(1) < 0x90) {
      return 0;  // overlong
    }
    if (c0 == 0xF4 && b(1) > 0x8F) {
      return 0;  // past U+10FFFF
    }
    out = (char32_t(c0 & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) |
          (char32_t(b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    return 4;
  }
  // Left over are stray continuation bytes (80 to BF), C0, C1, and F5 upwards, none of which can
  // start a sequence.
  return 0;
}

// Characters that change how a line reads without showing themselves: line
// separators, zero-width and direction marks, and the byte-order mark.
bool is_invisible_format(char32_t c) {
  return (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x2069) || c == 0xFEFF;
}

void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = 0;
    const std::size_t n = decode(text, pos, c);
    if (n == 0) {
      out += fmt::format("\\x{{{:02x}}}", static_cast<unsigned char>(text[pos]));
      ++pos;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (is_control(c) || is_invisible_format(c)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
          out.append(text.substr(pos, n));
        }
    }
    pos += n;
  }
  out.push_back('"');
}

}  // namespace

char32_t next_scalar(std::string_view text, std::size_t& pos) {
  char32_t c = 0;
  const std::size_t n = decode(text, pos, c);
  if (n == 0) {
    ++pos;
    return 0xFFFD;
  }
  pos += n;
  return c;
}

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_quoted(out, text);
  return out;
}

std::string quote_capped(std::string_view text, std::size_t max_scalars) {
  // The cap counts scalars before escaping, so the quoted result can be longer than max_scalars.
  // The ellipsis goes outside the closing quote, where it can't pass for part of the text: "abcd"
  // capped at 2 gives "ab" and then the ellipsis.
  const std::string_view head = cut_scalars(text, max_scalars);
  std::string out = quote(head);
  if (head.size() < text.size()) {
    out += "\u2026";
  }
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

std::string_view trim(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    char32_t c = 0;
    const std::size_t n = decode(text, start, c);
    if (n == 0 || !is_white_space(c)) {
      break;
    }
    start += n;
  }
  // Follows the last scalar that isn't white space, so one forward pass finds the end without
  // decoding backwards. For " a b " start is 1 and end stops at 4, which leaves "a b"; text that
  // is all white space leaves end at start, an empty view.
  std::size_t end = start;
  std::size_t pos = start;
  while (pos < text.size()) {
    char32_t c = 0;
    std::size_t n = decode(text, pos, c);
    // A bad byte counts as text and is kept. Stepping over it by one also keeps the loop moving,
    // as n is 0.
    if (n == 0) {
      n = 1;
      c = 0xFFFD;
    }
    pos += n;
    if (!is_white_space(c)) {
      end = pos;
    }
  }
  return text.substr(start, end - start);
}

bool valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = 0;
    const std::size_t n = decode(text, pos, c);
    if (n == 0) {
      return false;
    }
    pos += n;
  }
  return true;
}

std::size_t scalar_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) {
    next_scalar(text, pos);
  }
  return count;
}

// Cuts between scalars, never inside one; each bad byte counts as one. An n past the end gives the
// whole text.
std::string_view cut_scalars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < text.size(); ++i) {
    next_scalar(text, pos);
  }
  return text.substr(0, pos);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  // The bytes of multi-byte UTF-8 sequences all lie above 0x7F, so they pass through unchanged.
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t pos = 0;
  std::size_t start = 0;
  bool in_field = false;
  while (pos < text.size()) {
    // Where this scalar began: next_scalar moves pos past it, and a field must end before the
    // white space that closes it. In "a  b" the first space closes "a", the second finds no open
    // field and adds nothing, and "b" starts at 3.
    const std::size_t at = pos;
    const bool white = is_white_space(next_scalar(text, pos));
    if (white && in_field) {
      fields.push_back(text.substr(start, at - start));
    }
    if (!white && !in_field) {
      start = at;
    }
    in_field = !white;
  }
  // A field that runs to the end of the text has no white space after it to close it.
  if (in_field) {
    fields.push_back(text.substr(start));
  }
  return fields;
}

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0f]);
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text) {
  // Two digits make a byte, so an odd length can't be right. Empty text passes and gives an empty
  // vector, not nullopt.
  if (text.size() % 2 != 0) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_digit(text[i]);
    const int lo = hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) {
      return std::nullopt;
    }
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

bool has_control(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    // Tested by scalar, not by byte: in C3 89 (U+00C9) the second byte lies between 0x80 and 0x9F
    // but is no control. A lone 0x89 reads as U+FFFD and doesn't count either.
    if (is_control(next_scalar(text, pos))) {
      return true;
    }
  }
  return false;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t start = pos;
    const char32_t c = next_scalar(bytes, pos);
    // An invalid byte decodes as U+FFFD and advances one byte; a real U+FFFD takes three.
    if (c == 0xFFFD && pos - start == 1) {
      out += "\xEF\xBF\xBD";
    } else {
      out += bytes.substr(start, pos - start);
    }
  }
  return out;
}

// The -1 for any other character lets from_hex reject a pair before it shifts and joins the
// digits.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

}  // namespace base

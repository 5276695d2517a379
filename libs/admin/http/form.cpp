/*
 * Turns URL-encoded bodies and query strings into names and values, and refusals into responses.
 * parse_pairs cuts the text and decodes both sides; parse_form folds its pairs into a map, while
 * unique_query_value scans them for one key. read_form checks the request before it parses the
 * body, and refusal maps an error to its status. No state is kept between calls.
 */
#include "admin/http/form.hpp"

#include "base/text.hpp"

namespace admin::http {

std::string field(const Form& form, std::string_view name) {
  auto it = form.find(name);
  return it == form.end() ? std::string() : it->second;
}

namespace {

// Percent and "+" decoding; a "%" without two hex digits stays as it is.
std::string decode(std::string_view s) {
  // Escapes are decoded to raw bytes first, because one character may span several of them: the
  // two bytes of "%C3%A9" are valid UTF-8 only together.
  std::string bytes;
  bytes.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      bytes += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && base::hex_digit(s[i + 1]) >= 0 &&
               base::hex_digit(s[i + 2]) >= 0) {
      bytes += static_cast<char>(base::hex_digit(s[i + 1]) * 16 + base::hex_digit(s[i + 2]));
      i += 2;
    } else {
      bytes += s[i];
    }
  }
  if (base::valid_utf8(bytes)) {
    return bytes;
  }
  return base::lossy_utf8(bytes);
}

bool is_form_type(std::string_view type) {
  // Without a ";" the position is npos and substr takes the whole value; parameters such as
  // charset are dropped unread.
  auto semi = type.find(';');
  auto essence = base::ascii_lower(base::trim(type.substr(0, semi)));
  return essence == "application/x-www-form-urlencoded";
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_pairs(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    auto amp = text.find('&');
    auto piece = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (piece.empty()) {
      continue;
    }
    auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(decode(piece), std::string());
    } else {
      // Cutting at the first "=" and before decoding keeps later or escaped separators in the
      // value: "x=a%3Db%26c" gives "x" and "a=b&c".
      out.emplace_back(decode(piece.substr(0, eq)), decode(piece.substr(eq + 1)));
    }
  }
  return out;
}

Form parse_form(std::string_view text) {
  Form form;
  for (auto& [name, value] : parse_pairs(text)) {
    form.insert_or_assign(std::move(name), std::move(value));
  }
  return form;
}

std::expected<Form, Error> read_form(const Request& request) {
  auto type = find_header(request.headers, "Content-Type");
  if (!type || !is_form_type(*type)) {
    return std::unexpected(Error{Error::Kind::NotAForm});
  }
  // A body over the route's limit was left unread; reading it as empty would
  // send it on to the CSRF check as a forged post.
  if (request.body_too_large) {
    return std::unexpected(Error{Error::Kind::BodyTooLarge});
  }
  return parse_form(request.body);
}

std::expected<std::optional<std::string>, Error> unique_query_value(std::string_view query,
                                                                    std::string_view key) {
  std::optional<std::string> found;
  for (auto& [name, value] : parse_pairs(query)) {
    if (name != key) {
      continue;
    }
    // Two equal values are refused as well. Names are compared after decoding, so "%6D=a" counts
    // as a value for "m".
    if (found) {
      return std::unexpected(Error{Error::Kind::DuplicateQuery, std::string(key)});
    }
    found = std::move(value);
  }
  return found;
}

Response refusal(const Error& error) {
  switch (error.kind) {
    case Error::Kind::NotAForm:
      return plain(415, error.text());
    case Error::Kind::BodyTooLarge:
      return plain(413, error.text());
    default:
      return plain(400, error.text());
  }
}

}  // namespace admin::http

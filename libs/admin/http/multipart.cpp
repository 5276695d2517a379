/*
 * Reads multipart/form-data bodies into named parts held in memory. read_multipart takes the
 * boundary from the Content-Type, refuses an unread body and hands the rest to parse_multipart,
 * which walks the body from one delimiter to the next. For each part it bounds and parses the
 * header block, finds the delimiter that ends the data and copies the data out. Parsing stops at
 * the first error, and no parts are returned then.
 */
#include "admin/http/multipart.hpp"

#include <utility>

#include "base/text.hpp"

namespace admin::http {

namespace {

// Limits one part's header block in bytes, without the empty line that ends it.
constexpr std::size_t kMaxHeaderBlock = 8192;

Error stream_error(std::string what) { return {Error::Kind::Stream, std::move(what)}; }

bool blank(char c) { return c == ' ' || c == '\t'; }

// The value of parameter `key` in a header value like `form-data; name="a"`;
// a quoted value may hold ";" and backslash escapes.
std::optional<std::string> parameter(std::string_view value, std::string_view key) {
  constexpr auto npos = std::string_view::npos;
  std::size_t i = value.find(';');
  while (i != npos) {
    ++i;
    auto eq = value.find_first_of("=;", i);
    if (eq == npos) {
      return std::nullopt;
    }
    // A parameter without "=" is skipped; the scan goes on at its ";".
    if (value[eq] == ';') {
      i = eq;
      continue;
    }
    auto name = base::ascii_lower(base::trim(value.substr(i, eq - i)));
    std::size_t j = eq + 1;
    while (j < value.size() && blank(value[j])) {
      ++j;
    }
    std::string v;
    if (j < value.size() && value[j] == '"') {
      bool closed = false;
      for (++j; j < value.size(); ++j) {
        if (value[j] == '"') {
          closed = true;
          ++j;
          break;
        }
        // A backslash is dropped and the next character taken as it is, so "a\"b" in quotes gives
        // a"b and an escaped quote does not end the value.
        if (value[j] == '\\' && j + 1 < value.size()) {
          ++j;
        }
        v += value[j];
      }
      if (!closed) {
        return std::nullopt;
      }
      // Text between the closing quote and the next ";" is ignored. The search starts after the
      // quote, so a ";" inside the quotes does not split the value.
      i = value.find(';', j);
    } else {
      auto end = value.find(';', j);
      v = std::string(base::trim(value.substr(j, end == npos ? npos : end - j)));
      i = end;
    }
    // Only the name from the header is lowercased, so `key` must be given in lower case. The first
    // match wins.
    if (name == key) {
      return v;
    }
  }
  return std::nullopt;
}

bool boundary_char(char c) {
  static constexpr std::string_view kExtra = "'()+_,-./:=? ";
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         kExtra.find(c) != std::string_view::npos;
}

// Reads the header block of one part; none for a part without a form-data
// name, which the caller skips.
std::expected<std::optional<Part>, Error> part_headers(std::string_view block) {
  Part part;
  bool named = false;
  while (!block.empty()) {
    auto eol = block.find("\r\n");
    auto line = block.substr(0, eol);
    block = eol == std::string_view::npos ? std::string_view{} : block.substr(eol + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) {
      return std::unexpected(stream_error("malformed part header"));
    }
    auto name = base::ascii_lower(base::trim(line.substr(0, colon)));
    auto value = base::trim(line.substr(colon + 1));
    if (name == "content-disposition") {
      auto essence = base::ascii_lower(base::trim(value.substr(0, value.find(';'))));
      if (essence != "form-data") {
        return std::unexpected(stream_error("part that is not form-data"));
      }
      auto field_name = parameter(value, "name");
      // Of several Content-Disposition lines the last decides whether the part is named. A missing
      // filename stays none, distinct from an empty one.
      named = field_name.has_value();
      if (named) {
        part.name = *field_name;
        part.filename = parameter(value, "filename");
      }
    } else if (name == "content-type") {
      part.content_type = std::string(value);
    }
  }
  if (!named) {
    return std::nullopt;
  }
  return part;
}

// The next delimiter in `data`: one followed by "--" or by blanks and a line
// end; the same bytes followed by anything else are part content.
std::size_t find_delimiter(std::string_view data, std::string_view delimiter) {
  // With the delimiter "\r\n--b", the content "\r\n--bc" is passed over, since "c" is neither "--"
  // nor a line end, and the search resumes one byte further on.
  for (auto at = data.find(delimiter); at != std::string_view::npos;
       at = data.find(delimiter, at + 1)) {
    auto after = data.substr(at + delimiter.size());
    if (after.substr(0, 2) == "--") {
      return at;
    }
    auto i = after.find_first_not_of(" \t");
    if (i != std::string_view::npos && after.substr(i, 2) == "\r\n") {
      return at;
    }
  }
  return std::string_view::npos;
}

}  // namespace

std::expected<std::string, Error> multipart_boundary(std::string_view content_type) {
  auto bad = std::unexpected(Error{Error::Kind::Boundary});
  auto essence = base::ascii_lower(base::trim(content_type.substr(0, content_type.find(';'))));
  if (essence != "multipart/form-data") {
    return bad;
  }
  auto b = parameter(content_type, "boundary");
  if (!b || b->empty() || b->size() > 70 || b->back() == ' ') {
    return bad;
  }
  for (char c : *b) {
    if (!boundary_char(c)) {
      return bad;
    }
  }
  return *b;
}

std::expected<std::vector<Part>, Error> parse_multipart(std::string_view body,
                                                        std::string_view boundary,
                                                        std::size_t max_parts) {
  // The line break before the dashes belongs to the delimiter, so it does not end up in the data
  // of the part before it.
  const std::string dash = "--" + std::string(boundary);
  const std::string delimiter = "\r\n" + dash;
  // The first delimiter opens the body or follows a preamble line.
  std::size_t at = body.substr(0, dash.size()) == dash ? 0 : body.find(delimiter);
  if (at == std::string_view::npos) {
    return std::unexpected(stream_error("no opening boundary"));
  }
  at += at == 0 ? dash.size() : delimiter.size();
  std::vector<Part> parts;
  std::size_t seen = 0;  // skipped parts count too
  for (;;) {
    auto rest = body.substr(at);
    if (rest.substr(0, 2) == "--") {
      return parts;  // closing delimiter; the epilogue is ignored
    }
    auto line_end = rest.find("\r\n");
    // Later delimiters had their line ending checked by find_delimiter; the opening one comes from
    // a plain search, so what follows it is first checked here.
    if (line_end == std::string_view::npos || !base::trim(rest.substr(0, line_end)).empty()) {
      return std::unexpected(stream_error("malformed boundary line"));
    }
    rest.remove_prefix(line_end + 2);
    // The extra 4 bytes make room for the "\r\n\r\n" itself, so a block of exactly 8192 bytes
    // still passes. The window also keeps a missing end from causing a search through the whole
    // body.
    auto headers_end = rest.substr(0, kMaxHeaderBlock + 4).find("\r\n\r\n");
    // A part that starts with an empty line has no headers, even if "\r\n\r\n" turns up later in
    // its data. It has no name either, so it is counted but not returned.
    bool no_headers = rest.substr(0, 2) == "\r\n";
    if (headers_end == std::string_view::npos && !no_headers) {
      return std::unexpected(stream_error("part headers too long or unterminated"));
    }
    auto block = no_headers ? std::string_view{} : rest.substr(0, headers_end);
    auto data_start = no_headers ? 2 : headers_end + 4;
    auto part = part_headers(block);
    if (!part) {
      return std::unexpected(part.error());
    }
    auto data = rest.substr(data_start);
    auto end = find_delimiter(data, delimiter);
    if (end == std::string_view::npos) {
      return std::unexpected(stream_error("incomplete part"));
    }
    if (++seen > max_parts) {
      return std::unexpected(stream_error("too many parts"));
    }
    if (*part) {
      (*part)->data = std::string(data.substr(0, end));
      parts.push_back(std::move(**part));
    }
    // `data` is a view into `body`, so the pointer difference is its offset there. The loop relies
    // on `at` standing just after a delimiter.
    at = static_cast<std::size_t>(data.data() - body.data()) + end + delimiter.size();
  }
}

std::expected<std::vector<Part>, Response> read_multipart(const Request& request,
                                                          std::string_view too_large) {
  // A missing Content-Type is read as empty text, which is not multipart/form-data and so gets the
  // 400.
  auto boundary = multipart_boundary(find_header(request.headers, "Content-Type").value_or(""));
  if (!boundary) {
    return std::unexpected(plain(400, boundary.error().text()));
  }
  if (request.body_too_large) {
    return std::unexpected(plain(413, std::string(too_large)));
  }
  auto parts = parse_multipart(request.body, *boundary);
  if (!parts) {
    return std::unexpected(plain(400, parts.error().text()));  // read whole, yet malformed
  }
  // The move keeps the parts and their data from being copied into the result.
  return std::move(*parts);
}

}  // namespace admin::http

#pragma once
// multipart/form-data bodies (RFC 7578): the boundary from the Content-Type,
// then the parts of a fully read body.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin/error.hpp"
#include "admin/http/message.hpp"

namespace admin::http {

struct Part {
  std::string name;                     // from Content-Disposition
  std::optional<std::string> filename;  // present for file inputs
  std::string content_type;             // empty when the part names none
  std::string data;
};

// Why a multipart body was refused (kinds boundary and stream).

// The boundary of a "multipart/form-data; boundary=..." Content-Type (the
// parameter may be quoted); 1 to 70 characters.
std::expected<std::string, Error> multipart_boundary(std::string_view content_type);

// Every named part of the body, in order, up to the closing delimiter; a part
// without a form-data name is skipped. At most `max_parts` parts, each with a
// header block of at most 8 KiB.
std::expected<std::vector<Part>, Error> parse_multipart(std::string_view body,
                                                        std::string_view boundary,
                                                        std::size_t max_parts = 64);

// The parts of an upload request, or the answer that refuses it: 400 for a bad
// Content-Type or body, 413 with `too_large` when the body was over the
// route's limit. The whole body is read before anything is decided.
std::expected<std::vector<Part>, Response> read_multipart(const Request& request,
                                                          std::string_view too_large);

}  // namespace admin::http

#pragma once
// URL-encoded forms and queries: "+" is a space, %XX a byte, the bytes read as
// UTF-8 with invalid sequences replaced; a repeated form field keeps its last value.
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "admin/error.hpp"
#include "admin/http/message.hpp"

namespace admin::http {

using Form = std::map<std::string, std::string, std::less<>>;

// The field's value, or the empty text when the form has no such field.
std::string field(const Form& form, std::string_view name);

// Every name=value pair in order; a piece without "=" has an empty value and
// empty pieces are skipped.
std::vector<std::pair<std::string, std::string>> parse_pairs(std::string_view text);

// The pairs as a map; the last value of a repeated name wins.
Form parse_form(std::string_view text);

// The body as a form; refused (NotAForm) when the Content-Type is not
// application/x-www-form-urlencoded, then (BodyTooLarge) when the body was
// over the route's limit.
std::expected<Form, Error> read_form(const Request& request);

// The value of a query key that may appear at most once; given twice is
// refused (DuplicateQuery).
std::expected<std::optional<std::string>, Error> unique_query_value(std::string_view query,
                                                                    std::string_view key);

// The answer to a refused form or query, with the error's text: 415 for a
// body that is not a form, 413 for one over the limit, 400 otherwise.
Response refusal(const Error& error);

}  // namespace admin::http

#include "admin/http/message.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>

#include <boost/asio/ip/address.hpp>

#include "base/address.hpp"
#include "base/text.hpp"

namespace admin::http {

namespace {

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && base::ascii_lower(a) == base::ascii_lower(b);
}

// A port of one or more digits with a value from 1 to 65535; leading zeros
// are the port's own grammar, so "080" is 80.
bool valid_port(std::string_view text) {
  if (text.empty()) {
    return false;
  }
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return false;
    }
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) {
      return false;
    }
  }
  return value != 0;
}

// A host name or dotted IPv4 address, in the characters a browser sends:
// letters, digits, '-', '.', '_' and '~'. Names are sent in their ASCII
// form, so no '%' escapes; '@', '/', '?' and '#' would end the name.
bool valid_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
  });
}

// A Host value (RFC 9112 section 3.2): a host name, an IPv4 address or a
// bracketed IPv6 address, then optionally ':' and a port.
bool valid_host(std::string_view value) {
  std::string_view host = value;
  std::optional<std::string_view> port;
  if (value.starts_with('[')) {
    const auto close = value.find(']');
    if (close == std::string_view::npos) {
      return false;
    }
    host = value.substr(1, close - 1);
    auto rest = value.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') {
        return false;
      }
      port = rest.substr(1);
    }
    std::array<unsigned char, 16> v6{};
    if (host.size() >= INET6_ADDRSTRLEN ||
        inet_pton(AF_INET6, std::string(host).c_str(), v6.data()) != 1) {
      return false;
    }
  } else {
    if (auto colon = value.find(':'); colon != std::string_view::npos) {
      host = value.substr(0, colon);
      port = value.substr(colon + 1);
    }
    if (!valid_name(host)) {
      return false;
    }
  }
  return !port || valid_port(*port);
}

}  // namespace

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (same_name(h.name, name)) {
      return std::string_view(h.value);
    }
  }
  return std::nullopt;
}

std::size_t count_headers(const Headers& headers, std::string_view name) {
  return static_cast<std::size_t>(std::count_if(
      headers.begin(), headers.end(), [&](const Header& h) { return same_name(h.name, name); }));
}

std::optional<int> framing_refusal(unsigned version, const Headers& headers) {
  constexpr int kBad = 400;
  const std::size_t hosts = count_headers(headers, "Host");
  if (hosts > 1 || (hosts == 0 && version >= 11)) {
    return kBad;
  }
  // Anything else names no host of ours: two lines merged into one ("a, b"),
  // a user ("a@b"), a path or a port out of range.
  if (auto host = find_header(headers, "Host"); host && !valid_host(*host)) {
    return kBad;
  }
  std::vector<std::string> codings;
  bool has_te = false;
  for (const auto& h : headers) {
    if (!same_name(h.name, "Transfer-Encoding")) {
      continue;
    }
    has_te = true;
    std::string_view rest = h.value;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      auto item = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
      auto first = item.find_first_not_of(" \t");
      if (first != std::string_view::npos) {
        item = item.substr(first, item.find_last_not_of(" \t") - first + 1);
        codings.push_back(base::ascii_lower(item));
      }
    }
  }
  if (!has_te) {
    return std::nullopt;
  }
  // Without a final "chunked" the body's end can't be found; a request that
  // has both framings may be read differently by whoever passed it on.
  if (version < 11 || codings.empty() || codings.back() != "chunked" ||
      count_headers(headers, "Content-Length") > 0) {
    return kBad;
  }
  if (codings.size() > 1) {
    return 501;  // codings other than chunked are not implemented
  }
  return std::nullopt;
}

std::string_view Request::path() const {
  std::string_view t = target;
  return t.substr(0, t.find('?'));
}

std::string_view Request::query() const {
  std::string_view t = target;
  auto q = t.find('?');
  return q == std::string_view::npos ? std::string_view{} : t.substr(q + 1);
}

void Response::set(std::string_view name, std::string value) {
  std::erase_if(headers, [&](const Header& h) { return same_name(h.name, name); });
  headers.push_back({std::string(name), std::move(value)});
}

Response plain(int status, std::string body) {
  Response r{status, {}, std::move(body)};
  r.set("Content-Type", std::string(kPlainText));
  return r;
}

Response html(int status, std::string body) {
  Response r{status, {}, std::move(body)};
  r.set("Content-Type", std::string(kHtml));
  return r;
}

Response see_other(std::string location) {
  Response r{303, {}, {}};
  r.set("Location", std::move(location));
  return r;
}

Response empty(int status) { return Response{status, {}, {}}; }

std::string canonical_ip(std::string_view address) {
  std::string text(address);
  std::array<unsigned char, 16> v6{};
  if (inet_pton(AF_INET6, text.c_str(), v6.data()) != 1) {
    return text;
  }
  static constexpr std::array<unsigned char, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  std::array<char, INET6_ADDRSTRLEN> out{};
  if (std::equal(kMapped.begin(), kMapped.end(), v6.begin())) {
    inet_ntop(AF_INET, v6.data() + 12, out.data(), out.size());
  } else {
    inet_ntop(AF_INET6, v6.data(), out.data(), out.size());
  }
  return out.data();
}

std::string address_key(std::string_view address) {
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(std::string(address), ec);
  return ec ? std::string(address) : base::address_group(ip).to_string();
}

}  // namespace admin::http

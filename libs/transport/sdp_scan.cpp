/*
 * Extracts codec names, section mids and relay addresses from an offer, either from its raw text
 * or from a parsed description. The codec scan splits the text into lines, groups them under their
 * m= lines and reads one section; the text scan for candidates takes the lines ungrouped. Lines
 * and sections are views into the caller's text, while the results own their data. Malformed
 * entries are skipped, not reported, so an empty result can mean absent or unreadable.
 */
#include "transport/sdp_scan.hpp"

#include <charconv>
#include <optional>
#include <unordered_set>

#include "base/text.hpp"

namespace transport {
namespace {

std::vector<std::string_view> lines_of(std::string_view sdp) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  // With `<=`, text ending in a newline yields a final empty line: "a\n" gives "a" and "". Callers
  // match prefixes, so the empty line drops out.
  while (pos <= sdp.size()) {
    auto nl = sdp.find('\n', pos);
    auto line = sdp.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    out.push_back(line);
    if (nl == std::string_view::npos) {
      break;
    }
    pos = nl + 1;
  }
  return out;
}

bool starts(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// One m= section: its lines, from the m= line on.
struct Section {
  std::string_view kind_line;
  std::vector<std::string_view> lines;
};

std::vector<Section> sections_of(std::string_view sdp) {
  std::vector<Section> out;
  for (auto line : lines_of(sdp)) {
    if (starts(line, "m=")) {
      out.push_back(Section{line, {}});
    } else if (!out.empty()) {
      // Session-level lines before the first m= line belong to no section and are dropped.
      out.back().lines.push_back(line);
    }
  }
  return out;
}

// Port 0 means rejected, except that a BUNDLE sender marks sections it will
// send on the shared transport with port 0 and a=bundle-only.
bool active(const Section& s, std::string_view kind) {
  // The trailing space makes the media name match whole, and puts the port right after the prefix
  // for the next test.
  const std::string prefix = "m=" + std::string(kind) + " ";
  if (!starts(s.kind_line, prefix)) {
    return false;
  }
  if (!starts(s.kind_line, prefix + "0 ")) {
    return true;
  }
  for (auto l : s.lines) {
    if (l == "a=bundle-only") {
      return true;
    }
  }
  return false;
}

}  // namespace

std::vector<std::string> video_codecs_in(std::string_view sdp) {
  std::vector<std::string> names;
  // Lower-cased names met so far: an offer can list thousands, so no pairwise compare.
  std::unordered_set<std::string> seen;
  for (auto& s : sections_of(sdp)) {
    if (!active(s, "video")) {
      continue;
    }
    for (auto line : s.lines) {
      if (!starts(line, "a=rtpmap:")) {
        continue;
      }
      auto sp = line.find(' ');
      if (sp == std::string_view::npos) {
        continue;
      }
      auto name = line.substr(sp + 1);
      // "H264/90000" gives "H264"; without a slash, find returns npos and the whole rest is kept.
      name = name.substr(0, name.find('/'));
      if (name.empty()) {
        continue;
      }
      // The lower-cased key serves comparison alone; the first spelling met is what gets returned.
      auto key = base::ascii_lower(name);
      // RTX carries retransmissions of another format (RFC 4588); it is no codec of its own.
      if (key == "rtx" || !seen.insert(std::move(key)).second) {
        continue;
      }
      names.emplace_back(name);
    }
    break;  // only the first active video section
  }
  return names;
}

std::vector<std::string> video_mids(const rtc::sdp::SessionDescription& offer) {
  std::vector<std::string> mids;
  for (const auto& m : offer.media) {
    if (m.kind == rtc::sdp::Kind::Video && !m.rejected() && !m.mid.empty()) {
      mids.push_back(m.mid);
    }
  }
  return mids;
}

std::optional<std::string> audio_mid(const rtc::sdp::SessionDescription& offer) {
  for (const auto& m : offer.media) {
    if (m.kind == rtc::sdp::Kind::Audio && !m.rejected() && !m.mid.empty()) {
      return m.mid;
    }
  }
  return std::nullopt;
}

}  // namespace transport

namespace transport::recv {

std::vector<rtc::SocketAddr> relay_candidates(std::string_view sdp) {
  std::vector<rtc::SocketAddr> out;
  for (auto raw : lines_of(sdp)) {
    auto line = base::trim(raw);
    if (!starts(line, "a=candidate:")) {
      continue;
    }
    // Fields by position, as RFC 8839 lays out a candidate line.
    auto f = base::split_white_space(line.substr(12));
    // The prefix is cut off, so f[0] is what follows the colon, f[4] the address and f[5] the
    // port. The size test must come first.
    if (f.size() < 8 || f[6] != "typ" || f[7] != "relay") {
      continue;
    }
    auto ip = rtc::IpAddr::parse(f[4]);
    auto port_text = f[5];
    // from_chars takes no plus sign, so one is removed here: "+3478" is read as 3478.
    if (!port_text.empty() && port_text[0] == '+') {
      port_text.remove_prefix(1);
    }
    std::uint16_t port = 0;
    auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // 70000 overflows the 16-bit port and sets ec, "-4" is no unsigned number, and "40x" stops
    // before the end; each drops the line.
    if (!ip || port_text.empty() || ec != std::errc() || p != port_text.data() + port_text.size()) {
      continue;
    }
    out.push_back(rtc::SocketAddr{*ip, port});
  }
  return out;
}

std::vector<rtc::SocketAddr> relay_candidates(const rtc::sdp::SessionDescription& offer) {
  std::vector<rtc::SocketAddr> out;
  for (const auto& m : offer.media) {
    for (const auto& c : m.candidates) {
      if (c.type != "relay") {
        continue;
      }
      // A host name in place of an IP address fails to parse and is passed over, not resolved.
      if (auto ip = rtc::IpAddr::parse(c.address)) {
        out.push_back(rtc::SocketAddr{*ip, c.port});
      }
    }
  }
  return out;
}

}  // namespace transport::recv

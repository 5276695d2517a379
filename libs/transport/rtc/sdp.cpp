/*
 * Turns the text of an SDP offer into a SessionDescription and writes the answer to it.
 * parse_offer reads line by line: transport attributes go to the session or the current section,
 * while rtpmap, fmtp and rtcp-fb lines wait in a Pending until finish_media joins them to the
 * section's formats. check_offer then enforces the cross-section rules that answer relies on when
 * it dereferences credentials. answer picks one transport section, has plan_media decide what to
 * take from each section, and only then writes the text, because the BUNDLE line near the top
 * needs to know which sections were accepted. Plans stay index-aligned with the offer's sections
 * and point into the offer, which must stay alive and unchanged meanwhile.
 */
#include "transport/rtc/sdp.hpp"

#include "base/text.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <charconv>
#include <map>

namespace transport::rtc::sdp {
namespace {

// Compares without regard to ASCII case, folding by hand so that the process locale has no
// influence. Bytes outside A-Z must match exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') {
      x = char(x - 'A' + 'a');
    }
    if (y >= 'A' && y <= 'Z') {
      y = char(y - 'A' + 'a');
    }
    if (x != y) {
      return false;
    }
  }
  return true;
}

// Parses the whole of `s` as a decimal number, or answers nothing. from_chars skips no blanks and
// takes no leading '+', and the end pointer check refuses trailing text, so "96 " and "96x" both
// fail. A value too large for T fails as well: 70000 is no uint16_t.
template <typename T>
std::optional<T> number(std::string_view s) {
  if (s.empty()) {
    return std::nullopt;
  }
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) {
    return std::nullopt;
  }
  return v;
}

// Splits on runs of spaces and tabs and never yields an empty field, so callers may index f[0]
// after checking only the count. The views point into `s` and live no longer than its text.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) {
      ++i;
    }
    std::size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t') {
      ++j;
    }
    if (j > i) {
      out.push_back(s.substr(i, j - i));
    }
    i = j;
  }
  return out;
}

// Splits "name:value" (value empty when there is no colon).
std::pair<std::string_view, std::string_view> attribute(std::string_view a) {
  // Only the first colon separates, so a value may hold colons itself: "fingerprint:sha-256 AB:CD"
  // gives "fingerprint" and "sha-256 AB:CD".
  auto colon = a.find(':');
  if (colon == std::string_view::npos) {
    return {a, {}};
  }
  return {a.substr(0, colon), a.substr(colon + 1)};
}

// Accepts 1 to 256 letters, digits, '+' or '/'. An accepted credential therefore holds no blank or
// line break.
bool ice_chars(std::string_view s) {
  if (s.empty() || s.size() > 256) {
    return false;
  }
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
  });
}

// Reads "<hash> <hex:hex:...>" into a lower-case algorithm name and the raw digest bytes. The
// digest's length is not compared with the algorithm here.
std::optional<Fingerprint> parse_fingerprint(std::string_view value) {
  auto f = fields(value);
  if (f.size() != 2 || f[0].size() > 16) {
    return std::nullopt;
  }
  Fingerprint fp;
  fp.algorithm = base::ascii_lower(f[0]);
  std::string_view hex = f[1];
  // 64 bytes take 64 * 2 digits and 63 colons, 191 characters. A text of exactly 192 passes this
  // test but would have to end in a colon, which the loop refuses.
  if (hex.size() > 64 * 3) {
    return std::nullopt;
  }
  std::size_t i = 0;
  while (i < hex.size()) {
    if (i + 2 > hex.size()) {
      return std::nullopt;
    }
    std::uint8_t byte = 0;
    // The end pointer check matters as much as the error code: "4G" parses as 4 without an error
    // but stops after one digit.
    auto [p, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, byte, 16);
    if (ec != std::errc() || p != hex.data() + i + 2) {
      return std::nullopt;
    }
    fp.value.push_back(byte);
    i += 2;
    if (i < hex.size()) {
      if (hex[i] != ':') {
        return std::nullopt;
      }
      ++i;
      // A colon must be followed by another byte, so "AB:" is refused rather than read as one
      // byte.
      if (i == hex.size()) {
        return std::nullopt;
      }
    }
  }
  if (fp.value.empty()) {
    return std::nullopt;
  }
  return fp;
}

// Per-payload attributes of the section being read. They are keyed by payload type and joined to
// the m= line's formats only when the section ends, so their order among themselves does not
// matter.
struct Pending {
  struct Map {
    std::string name;
    std::uint32_t clock = 0;
    std::optional<std::uint16_t> channels;
  };
  std::map<std::uint8_t, Map> rtpmap;
  std::map<std::uint8_t, std::string> fmtp;
  std::map<int, std::vector<std::string>> fb;  // -1 for "*"
};

// Builds the error for a malformed line. `line` counts from 1 and includes blank lines, so it
// matches what an editor shows.
std::unexpected<Error> syntax(std::size_t line, std::string_view what) {
  return std::unexpected(Error{Error::Kind::SdpSyntax, fmt::format("line {}: {}", line, what)});
}
// For text that parses line by line but contradicts itself across sections.
std::unexpected<Error> inconsistent(std::string text) {
  return std::unexpected(Error{Error::Kind::SdpInconsistent, std::move(text)});
}
// For a well-formed offer that this side cannot accept.
std::unexpected<Error> unanswerable(std::string text) {
  return std::unexpected(Error{Error::Kind::Unanswerable, std::move(text)});
}

// Closes a section: turns its format list into payloads in m= line order and empties `p`. It must
// run once per section, before the next m= line is stored, or attributes would leak into the
// following section.
void finish_media(Media& m, Pending& p) {
  std::vector<bool> seen(128, false);
  for (auto& f : m.formats) {
    auto pt = number<unsigned>(f);
    // Formats that are no payload type, such as "webrtc-datachannel", are passed over without an
    // error, and a repeated number yields one payload. Attributes for a number absent from the m=
    // line are dropped, since only listed formats are looked up.
    if (!pt || *pt > 127 || seen[*pt]) {
      continue;
    }
    seen[*pt] = true;
    Payload pl;
    pl.pt = std::uint8_t(*pt);
    if (auto it = p.rtpmap.find(pl.pt); it != p.rtpmap.end()) {
      pl.name = it->second.name;
      pl.clock = it->second.clock;
      pl.channels = it->second.channels;
    }
    if (auto it = p.fmtp.find(pl.pt); it != p.fmtp.end()) {
      pl.fmtp = it->second;
    }
    // Feedback given for "*" comes first, then the payload's own entries are appended. With "*
    // nack" and "96 nack pli", payload 96 ends up with both.
    if (auto it = p.fb.find(-1); it != p.fb.end()) {
      pl.rtcp_fb = it->second;
    }
    if (auto it = p.fb.find(int(pl.pt)); it != p.fb.end()) {
      pl.rtcp_fb.insert(pl.rtcp_fb.end(), it->second.begin(), it->second.end());
    }
    m.payloads.push_back(std::move(pl));
  }
  // The legacy form carries the port as its format, as in "DTLS/SCTP 5000". An explicit sctpmap or
  // sctp-port line has already set sctp_port and wins.
  if (m.sctp_legacy && !m.sctp_port && !m.formats.empty()) {
    m.sctp_port = number<std::uint16_t>(m.formats[0]);
  }
  p = Pending{};
}

// Each reader below takes one line's value and says what was wrong with it, if
// anything; the caller adds the line number and the attribute's name.
using Parsed = std::expected<void, std::string>;

// Reads "<media> <port>[/<count>] <proto> <formats...>". An unknown media kind is no error: it
// becomes Kind::Other and its text is kept, because the answer has to repeat it.
std::expected<Media, std::string> media_line(std::string_view value) {
  auto f = fields(value);
  if (f.size() < 3) {
    return std::unexpected("m= needs media, port and protocol");
  }
  Media media;
  media.kind_text = std::string(f[0]);
  media.kind = f[0] == "video"         ? Kind::Video
               : f[0] == "audio"       ? Kind::Audio
               : f[0] == "application" ? Kind::Application
                                       : Kind::Other;
  // find returns npos when there is no slash, and substr then takes the whole field. "9/2" gives
  // port 9.
  auto port = number<std::uint16_t>(f[1].substr(0, f[1].find('/')));
  if (!port) {
    return std::unexpected("bad port in m=");
  }
  media.port = *port;
  media.proto = std::string(f[2]);
  for (std::size_t i = 3; i < f.size(); ++i) {
    media.formats.emplace_back(f[i]);
  }
  media.sctp_legacy = media.kind == Kind::Application && media.proto == "DTLS/SCTP";
  return media;
}

// Attributes that may stand at session level or in a media section. Answers
// false for any other attribute.
std::expected<bool, std::string> transport_attribute(std::string_view name, std::string_view val,
                                                     SessionDescription& sd, Media* m) {
  // `m` is null before the first m= line. A group always goes to the session, wherever it stands.
  if (name == "group") {
    auto f = fields(val);
    if (!f.empty() && f[0] == "BUNDLE") {
      // A bare "BUNDLE" stores an empty group here, which check_offer later refuses.
      sd.bundle_groups.emplace_back(f.begin() + 1, f.end());
    }
  } else if (name == "ice-lite") {
    sd.ice_lite = true;
  } else if (name == "ice-ufrag" || name == "ice-pwd") {
    if (!ice_chars(val)) {
      return std::unexpected("not an ICE credential");
    }
    // A repeated credential at the same level overwrites the earlier one, whereas fingerprints
    // below accumulate.
    auto& slot =
        name == "ice-ufrag" ? (m ? m->ice_ufrag : sd.ice_ufrag) : (m ? m->ice_pwd : sd.ice_pwd);
    slot = std::string(val);
  } else if (name == "fingerprint") {
    auto fp = parse_fingerprint(val);
    if (!fp) {
      return std::unexpected("expected <hash> <hex:hex:...>");
    }
    (m ? m->fingerprints : sd.fingerprints).push_back(std::move(*fp));
  } else if (name == "setup") {
    if (val != "actpass" && val != "active" && val != "passive" && val != "holdconn") {
      return std::unexpected("unknown role");
    }
    (m ? m->setup : sd.setup) = std::string(val);
  } else {
    return false;
  }
  return true;
}

std::expected<std::uint8_t, std::string> payload_type(std::string_view text) {
  auto pt = number<unsigned>(text);
  if (!pt || *pt > 127) {
    return std::unexpected("payload type");
  }
  return std::uint8_t(*pt);
}

// Reads "<pt> <name>/<clock>[/<channels>]". "111 opus/48000/2" gives name opus, clock 48000 and
// channels 2; for "96 VP8/90000" channels stays unset. A second line for the same payload type
// replaces the first.
Parsed rtpmap(std::string_view val, Pending& pending) {
  auto f = fields(val);
  if (f.size() != 2) {
    return std::unexpected("expected <pt> <name>/<clock>");
  }
  auto pt = payload_type(f[0]);
  if (!pt) {
    return std::unexpected(pt.error());
  }
  std::string_view enc = f[1];
  auto s1 = enc.find('/');
  if (s1 == std::string_view::npos || s1 == 0) {
    return std::unexpected("expected <name>/<clock>");
  }
  Pending::Map map;
  map.name = std::string(enc.substr(0, s1));
  auto rest = enc.substr(s1 + 1);
  auto s2 = rest.find('/');
  // Without a second slash s2 is npos, so this takes all of `rest`.
  auto clock = number<std::uint32_t>(rest.substr(0, s2));
  if (!clock) {
    return std::unexpected("clock rate");
  }
  map.clock = *clock;
  if (s2 != std::string_view::npos) {
    auto ch = number<std::uint16_t>(rest.substr(s2 + 1));
    if (!ch) {
      return std::unexpected("channels");
    }
    map.channels = *ch;
  }
  pending.rtpmap[*pt] = std::move(map);
  return {};
}

// Keeps everything after the first space untouched for fmtp_param to search later. A line with
// only a payload type is accepted and stores an empty string.
Parsed fmtp(std::string_view val, Pending& pending) {
  auto sp = val.find(' ');
  auto pt = payload_type(val.substr(0, sp));
  if (!pt) {
    return std::unexpected(pt.error());
  }
  pending.fmtp[*pt] =
      sp == std::string_view::npos ? std::string() : std::string(val.substr(sp + 1));
  return {};
}

// Files one feedback entry under its payload type, or under -1 for the wildcard.
Parsed rtcp_fb(std::string_view val, Pending& pending) {
  auto sp = val.find(' ');
  if (sp == std::string_view::npos) {
    return std::unexpected("expected <pt> <feedback>");
  }
  int key = -1;  // "*": every payload
  if (val.substr(0, sp) != "*") {
    auto pt = payload_type(val.substr(0, sp));
    if (!pt) {
      return std::unexpected(pt.error());
    }
    key = int(*pt);
  }
  std::string fb;
  // Rejoining the fields with single spaces gives one spelling, so "nack   pli" is stored as "nack
  // pli". has_fb compares whole strings and depends on this.
  for (auto& x : fields(val.substr(sp + 1))) {
    fb += (fb.empty() ? "" : " ") + std::string(x);
  }
  if (!fb.empty()) {
    pending.fb[key].push_back(std::move(fb));
  }
  return {};
}

// Reads "<id>[/<direction>] <uri>". The direction and anything after the URI are ignored, so
// "3/sendonly urn:x" is kept as id 3 with urn:x.
Parsed extmap(std::string_view val, Media& m) {
  auto f = fields(val);
  if (f.size() < 2) {
    return std::unexpected("expected <id> <uri>");
  }
  auto id = number<unsigned>(f[0].substr(0, f[0].find('/')));
  if (!id || *id < 1 || *id > 255) {
    return std::unexpected("id");
  }
  m.extmaps.push_back(Extmap{std::uint8_t(*id), std::string(f[1])});
  return {};
}

// An SSRC usually has several lines, one per source attribute. Only the number is kept, once, in
// order of first appearance.
Parsed ssrc(std::string_view val, Media& m) {
  auto ssrc = number<std::uint32_t>(val.substr(0, val.find(' ')));
  if (!ssrc) {
    return std::unexpected("ssrc");
  }
  if (std::find(m.ssrcs.begin(), m.ssrcs.end(), *ssrc) == m.ssrcs.end()) {
    m.ssrcs.push_back(*ssrc);
  }
  return {};
}

// Keeps FID pairs in the order written. Groups with other semantics are accepted and ignored, but
// a FID group that does not have exactly two numbers is an error.
Parsed ssrc_group(std::string_view val, Media& m) {
  auto f = fields(val);
  if (f.empty() || f[0] != "FID") {
    return {};
  }
  if (f.size() != 3) {
    return std::unexpected("FID needs two ssrcs");
  }
  auto a = number<std::uint32_t>(f[1]), b = number<std::uint32_t>(f[2]);
  if (!a || !b) {
    return std::unexpected("ssrc");
  }
  m.fid.emplace_back(*a, *b);
  return {};
}

// Unusual candidates (mDNS names, TCP forms) are skipped, not refused.
void candidate(std::string_view val, Media& m) {
  // The fields are foundation, component, transport, priority, address, port, "typ" and type.
  // Whatever follows the type is ignored.
  auto f = fields(val);
  if (f.size() < 8 || f[6] != "typ") {
    return;
  }
  auto port_text = f[5];
  // The '+' has to go first because number refuses a leading sign.
  if (!port_text.empty() && port_text[0] == '+') {
    port_text.remove_prefix(1);
  }
  if (auto port = number<std::uint16_t>(port_text)) {
    m.candidates.push_back(
        Candidate{base::ascii_lower(f[2]), std::string(f[4]), *port, std::string(f[7])});
  }
}

// sctp-port, sctpmap (its first field) and max-message-size.
Parsed data_channel_attribute(std::string_view name, std::string_view val, Media& m) {
  if (name == "max-message-size") {
    auto size = number<std::size_t>(val);
    if (!size) {
      return std::unexpected("size");
    }
    m.max_message_size = *size;
    return {};
  }
  auto f = fields(val);
  // sctp-port must be a number as a whole, while "5000 webrtc-datachannel 1024" from sctpmap gives
  // 5000. Both write the same field, so the later line wins.
  auto port = name == "sctp-port" ? number<std::uint16_t>(val)
              : f.empty()         ? std::nullopt
                                  : number<std::uint16_t>(f[0]);
  if (!port) {
    return std::unexpected("port");
  }
  m.sctp_port = *port;
  return {};
}

// Applies an attribute that is valid only inside a section. An unknown name falls through to
// success, so offers may carry attributes this code does not use.
Parsed media_attribute(std::string_view name, std::string_view val, Media& m, Pending& pending) {
  if (name == "mid") {
    if (val.empty() || val.size() > 64) {
      return std::unexpected("empty or too long");
    }
    m.mid = std::string(val);
  } else if (name == "sendrecv") {
    m.direction = Direction::SendRecv;
  } else if (name == "sendonly") {
    m.direction = Direction::SendOnly;
  } else if (name == "recvonly") {
    m.direction = Direction::RecvOnly;
  } else if (name == "inactive") {
    m.direction = Direction::Inactive;
  } else if (name == "rtcp-mux") {
    m.rtcp_mux = true;
  } else if (name == "rtcp-rsize") {
    m.rtcp_rsize = true;
  } else if (name == "bundle-only") {
    m.bundle_only = true;
  } else if (name == "rtpmap") {
    return rtpmap(val, pending);
  } else if (name == "fmtp") {
    return fmtp(val, pending);
  } else if (name == "rtcp-fb") {
    return rtcp_fb(val, pending);
  } else if (name == "extmap") {
    return extmap(val, m);
  } else if (name == "ssrc") {
    return ssrc(val, m);
  } else if (name == "ssrc-group") {
    return ssrc_group(val, m);
  } else if (name == "candidate") {
    candidate(val, m);
  } else if (name == "sctp-port" || name == "sctpmap" || name == "max-message-size") {
    return data_channel_attribute(name, val, m);
  }
  return {};
}

// What must hold across sections: distinct mids, BUNDLE naming real sections,
// and credentials and a fingerprint for the transport.
std::expected<void, Error> check_offer(const SessionDescription& sd) {
  // From here on at least one section exists, so a missing transport below can only mean that all
  // are rejected.
  if (sd.media.empty()) {
    return inconsistent("no media sections");
  }
  for (std::size_t i = 0; i < sd.media.size(); ++i) {
    for (std::size_t j = i + 1; j < sd.media.size(); ++j) {
      // Sections without a mid are not compared with each other; several of them may stand side by
      // side.
      if (!sd.media[i].mid.empty() && sd.media[i].mid == sd.media[j].mid) {
        return inconsistent(fmt::format("mid {} used by two sections", sd.media[i].mid));
      }
    }
  }
  for (auto& group : sd.bundle_groups) {
    if (group.empty()) {
      return inconsistent("empty BUNDLE group");
    }
    for (auto& mid : group) {
      // Each mid named by a group must belong to a section. That is why the lookup of the first
      // group's first mid below cannot come up empty.
      if (std::none_of(sd.media.begin(), sd.media.end(),
                       [&](const Media& x) { return x.mid == mid; })) {
        return inconsistent(fmt::format("BUNDLE names mid {} that no section has", mid));
      }
    }
  }
  // The transport's credentials come from the BUNDLE-tagged section (or the
  // first section in use) and may sit at session level.
  const Media* transport = nullptr;
  // Indexing [0][0] relies on the loop above having refused empty groups. The choice here has to
  // agree with choose_transport, or answer could dereference credentials that were never checked.
  if (!sd.bundle_groups.empty()) {
    for (auto& x : sd.media) {
      if (x.mid == sd.bundle_groups[0][0]) {
        transport = &x;
      }
    }
  } else {
    for (auto& x : sd.media) {
      if (!x.rejected()) {
        transport = &x;
        break;
      }
    }
  }
  if (!transport) {
    return inconsistent("every media section is rejected");
  }
  // Each credential is looked up on its own: the ufrag may stand in the section and the password
  // at session level.
  if (!(transport->ice_ufrag || sd.ice_ufrag) || !(transport->ice_pwd || sd.ice_pwd)) {
    return inconsistent("no ICE credentials");
  }
  if (transport->fingerprints.empty() && sd.fingerprints.empty()) {
    return inconsistent("no DTLS fingerprint");
  }
  return {};
}

}  // namespace

// Finds a payload by number, or answers null. The pointer goes into `payloads` and is lost when
// that vector changes.
const Payload* Media::payload(std::uint8_t pt) const {
  for (auto& p : payloads) {
    if (p.pt == pt) {
      return &p;
    }
  }
  return nullptr;
}

// Parses and checks a whole offer, stopping at the first error. The size and section limits bound
// the work done for one description.
std::expected<SessionDescription, Error> parse_offer(std::string_view text) {
  if (text.size() > kMaxText) {
    return std::unexpected(Error{Error::Kind::SdpSyntax, "description too long"});
  }
  SessionDescription sd;
  Media* m = nullptr;
  Pending pending;
  std::size_t line_no = 0;
  bool first = true;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // A last line without a newline is still read: pos then moves to the end and the loop
    // finishes.
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    ++line_no;
    // Both CRLF and bare LF line ends are accepted.
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    if (line.empty()) {
      continue;
    }
    if (line.size() < 2 || line[1] != '=' ||
        !((line[0] >= 'a' && line[0] <= 'z') || (line[0] >= 'A' && line[0] <= 'Z'))) {
      return syntax(line_no, "not of the form <type>=<value>");
    }
    const char type = line[0];
    std::string_view value = line.substr(2);
    // The first line that is not blank has to be v=0; `first` staying true to the end means there
    // was no such line at all.
    if (first) {
      if (type != 'v' || value != "0") {
        return syntax(line_no, "a description starts with v=0");
      }
      first = false;
      continue;
    }
    if (type == 'm') {
      // The previous section must be finished before push_back, which may move the vector's
      // elements and leave `m` dangling. `m` is then set anew from back().
      if (m) {
        finish_media(*m, pending);
      }
      if (sd.media.size() >= kMaxMedia) {
        return syntax(line_no, "too many media sections");
      }
      auto media = media_line(value);
      if (!media) {
        return syntax(line_no, media.error());
      }
      sd.media.push_back(std::move(*media));
      m = &sd.media.back();
      continue;
    }
    if (type != 'a') {
      continue;  // o=, s=, t=, c=, b= carry nothing we use
    }
    auto [name, val] = attribute(value);
    auto handled = transport_attribute(name, val, sd, m);
    // Three outcomes meet here: an error ends the parse, true means the attribute is done, and
    // false hands it to media_attribute. Before the first section there is no `m`, so an unhandled
    // session attribute is simply ignored.
    Parsed parsed = handled ? Parsed{} : std::unexpected(handled.error());
    if (parsed && !*handled && m) {
      parsed = media_attribute(name, val, *m, pending);
    }
    if (!parsed) {
      return syntax(line_no, fmt::format("bad a={}: {}", name, parsed.error()));
    }
  }
  if (first) {
    return syntax(1, "empty description");
  }
  // The last section has no following m= line to close it.
  if (m) {
    finish_media(*m, pending);
  }
  if (auto ok = check_offer(sd); !ok) {
    return std::unexpected(ok.error());
  }
  return sd;
}

// Writes upper-case hex pairs joined by colons, as the fingerprint attribute wants them: bytes 10
// and 255 give "0A:FF".
std::string hex_fingerprint(const std::vector<std::uint8_t>& digest) {
  std::string out;
  for (std::size_t i = 0; i < digest.size(); ++i) {
    out += fmt::format("{}{:02X}", i ? ":" : "", digest[i]);
  }
  return out;
}

namespace {

// Looks up one "key=value" in a semicolon-separated list; the key's case is ignored and the first
// match wins. In "profile-level-id=42e01f; packetization-mode=1" the blank after the semicolon is
// skipped, so the second key is found too.
std::optional<std::string> fmtp_param(std::string_view fmtp, std::string_view key) {
  std::size_t i = 0;
  while (i <= fmtp.size()) {
    auto semi = fmtp.find(';', i);
    auto part = fmtp.substr(i, semi == std::string_view::npos ? std::string_view::npos : semi - i);
    while (!part.empty() && part.front() == ' ') {
      part.remove_prefix(1);
    }
    auto eq = part.find('=');
    if (eq != std::string_view::npos && iequals(part.substr(0, eq), key)) {
      // Only the first '=' splits, so a value that contains '=' itself, such as padded base64,
      // comes back whole.
      return std::string(part.substr(eq + 1));
    }
    if (semi == std::string_view::npos) {
      break;
    }
    i = semi + 1;
  }
  return std::nullopt;
}

// Higher is better; negative means the payload cannot carry that codec.
int match_score(const VideoFormat& ours, const Payload& p) {
  if (!iequals(p.name, ours.name) || p.clock != 90000) {
    return -1;
  }
  // Codecs other than H264 are told apart by name and clock alone, so all their matches score 0.
  if (!iequals(ours.name, "H264")) {
    return 0;
  }
  // An H264 payload that leaves these out is judged as mode 0 with profile 42001f.
  auto mode = fmtp_param(p.fmtp, "packetization-mode").value_or("0");
  auto profile = base::ascii_lower(fmtp_param(p.fmtp, "profile-level-id").value_or("42001f"));
  if (mode != "0" && mode != "1") {
    return -1;
  }
  // Mode 1 outweighs any profile match. If ours is 42e01f, an offered mode 1 with 42001f scores 4
  // + 1 = 5, while mode 0 with the exact 42e01f scores only 2.
  int score = mode == "1" ? 4 : 0;
  if (profile == base::ascii_lower(fmtp_param(ours.fmtp, "profile-level-id").value_or(""))) {
    score += 2;
  } else if (profile.rfind("42", 0) == 0) {
    score += 1;
  }
  return score;
}

// Finds the retransmission payload whose apt names `pt`. A payload without apt compares as an
// empty optional and never matches.
std::optional<std::uint8_t> rtx_for(const Media& m, std::uint8_t pt) {
  for (auto& p : m.payloads) {
    if (iequals(p.name, "rtx") && fmtp_param(p.fmtp, "apt") == std::to_string(pt)) {
      return p.pt;
    }
  }
  return std::nullopt;
}

// The network type, address type and address shared by the o= and c= lines.
std::string ip_line(const IpAddr& ip) {
  return fmt::format("IN {} {}", ip.v6 ? "IP6" : "IP4", ip.to_string());
}

// Compares whole entries, so "nack" does not match "nack pli"; they are separate capabilities.
bool has_fb(const Payload& p, std::string_view fb) {
  return std::find(p.rtcp_fb.begin(), p.rtcp_fb.end(), fb) != p.rtcp_fb.end();
}

bool both_have_fb(const VideoFormat& ours, const Payload& p, std::string_view fb) {
  return std::find(ours.rtcp_fb.begin(), ours.rtcp_fb.end(), fb) != ours.rtcp_fb.end() &&
         has_fb(p, fb);
}

// The format parameters we answer with: for H.264 the mode and profile we
// receive in, never the sender's own parameter sets; nothing for VP8.
std::string answer_fmtp(const VideoFormat& ours, const Payload& p) {
  if (!iequals(ours.name, "H264")) {
    return {};
  }
  std::string out;
  // The values are copied from the offered payload, not from our own format, and in this fixed
  // order. A key the offer leaves out is left out of the answer.
  for (const char* key : {"level-asymmetry-allowed", "packetization-mode", "profile-level-id"}) {
    if (auto v = fmtp_param(p.fmtp, key)) {
      out += fmt::format("{}{}={}", out.empty() ? "" : ";", key, *v);
    }
  }
  return out;
}

// Compared byte for byte with the URIs of the offer and of the local configuration.
constexpr std::string_view kTransportCc =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

// The section whose transport the whole answer uses: the first of the BUNDLE
// group, or the first section in use without one.
const Media* choose_transport(const SessionDescription& offer,
                              const std::vector<std::string>* group) {
  for (auto& m : offer.media) {
    bool in_group =
        group ? std::find(group->begin(), group->end(), m.mid) != group->end() : !m.rejected();
    if (!in_group) {
      continue;
    }
    // Of a group only its first mid qualifies, wherever that section stands in the offer.
    if (group && m.mid != (*group)[0]) {
      continue;
    }
    return &m;
  }
  return nullptr;
}

// The decision for one offered section. `accept` stays false until a planner finds something
// usable; `opus` points into the offer's payloads and is set only for accepted audio.
struct Plan {
  bool accept = false;
  AcceptedMedia media;
  const Payload* opus = nullptr;
};

// Takes at most one payload for each local format, so the result follows the local order of
// preference, not the offer's.
void plan_video(const Media& m, const LocalConfig& local, Plan& plan) {
  for (auto& ours : local.video) {
    const Payload* best = nullptr;
    int best_score = -1;
    for (auto& p : m.payloads) {
      int s = match_score(ours, p);
      // Starting at -1 keeps unsuitable payloads out, and the strict comparison gives a tie to the
      // payload offered first.
      if (s > best_score) {
        best = &p, best_score = s;
      }
    }
    if (best) {
      plan.media.video.push_back(Negotiated{ours.name, best->pt, rtx_for(m, best->pt),
                                            both_have_fb(ours, *best, "nack"),
                                            both_have_fb(ours, *best, "nack pli")});
    }
  }
  plan.accept = !plan.media.video.empty();
}

// Takes the first Opus payload at 48000 Hz. Without one the plan stays unaccepted.
void plan_audio(const Media& m, Plan& plan) {
  for (auto& p : m.payloads) {
    if (iequals(p.name, "opus") && p.clock == 48000) {
      plan.opus = &p;
      plan.media.opus_pt = p.pt;
      plan.accept = true;
      return;
    }
  }
}

// Header extensions both sides know, with the offer's ids. Transport-wide
// feedback needs its extension and its rtcp-fb agreed, or neither is answered.
void plan_extensions(const Media& m, const LocalConfig& local, Plan& plan) {
  for (auto& e : m.extmaps) {
    for (auto& ours : local.extensions) {
      // The offer's entry is stored, not ours, because the answer has to use the offer's id for
      // the extension.
      if (ours.uri == e.uri) {
        plan.media.extensions.push_back(e);
      }
    }
  }
  bool ext_cc = std::any_of(plan.media.extensions.begin(), plan.media.extensions.end(),
                            [](const Extmap& e) { return e.uri == kTransportCc; });
  bool fb_cc = false;
  // This reads the payloads chosen by plan_video or plan_audio, so one of them must have run
  // first. For video, one agreed payload with the feedback is enough.
  if (m.kind == Kind::Video) {
    for (auto& n : plan.media.video) {
      if (auto* p = m.payload(n.pt); p && has_fb(*p, "transport-cc")) {
        fb_cc = true;
      }
    }
  } else if (plan.opus) {
    fb_cc = has_fb(*plan.opus, "transport-cc");
  }
  plan.media.transport_cc = ext_cc && fb_cc;
  if (!plan.media.transport_cc) {
    std::erase_if(plan.media.extensions, [](const Extmap& e) { return e.uri == kTransportCc; });
  }
}

// What we take from each offered section; the first data channel section only.
std::vector<Plan> plan_media(const SessionDescription& offer, const LocalConfig& local,
                             const std::vector<std::string>* group, const Media* transport,
                             Answer& out) {
  // One plan for each offered section at the same index, including those left unaccepted, so that
  // the answer can walk both lists together.
  std::vector<Plan> plans(offer.media.size());
  bool have_data = false;
  for (std::size_t i = 0; i < offer.media.size(); ++i) {
    const Media& m = offer.media[i];
    Plan& plan = plans[i];
    plan.media.index = i;
    plan.media.kind = m.kind;
    plan.media.mid = m.mid;
    if (m.rejected()) {
      continue;
    }
    // With a group, all its members may be accepted since they share the transport. Without one,
    // only the transport's own section is taken and the others are answered as rejected.
    if (group ? std::find(group->begin(), group->end(), m.mid) == group->end() : &m != transport) {
      continue;
    }
    // A substring search, so that longer forms such as "UDP/TLS/RTP/SAVPF" count too.
    const bool rtp = m.proto.find("RTP/SAVPF") != std::string::npos ||
                     m.proto.find("RTP/SAVP") != std::string::npos;
    if (m.kind == Kind::Video && rtp) {
      plan_video(m, local, plan);
    } else if (m.kind == Kind::Audio && rtp && local.opus) {
      plan_audio(m, plan);
    } else if (m.kind == Kind::Application && !have_data) {
      bool modern =
          m.proto == "UDP/DTLS/SCTP" &&
          std::find(m.formats.begin(), m.formats.end(), "webrtc-datachannel") != m.formats.end();
      if (modern || m.sctp_legacy) {
        plan.accept = true;
        // Set only on acceptance, so a data section in an unknown form does not use up the single
        // place.
        have_data = true;
        // The defaults stand in for attributes the offer left out: port 5000 and messages of up to
        // 65536 bytes.
        out.remote_sctp_port = m.sctp_port.value_or(5000);
        out.max_message_size = m.max_message_size.value_or(65536);
      }
    }
    if (plan.accept && m.kind != Kind::Application) {
      plan_extensions(m, local, plan);
    }
  }
  return plans;
}

// Answers a section with port 0, repeating its media, protocol, formats and mid so that the other
// side can still match it to its own.
void write_rejected(std::string& s, const Media& m, const IpAddr& ip) {
  std::string fmts;
  for (auto& f : m.formats) {
    fmts += " " + f;
  }
  // A rejected m= line still lists a format (RFC 3264 section 6).
  if (fmts.empty()) {
    fmts = " 0";
  }
  s += fmt::format("m={} 0 {}{}\r\n", m.kind_text, m.proto, fmts);
  s += fmt::format("c={}\r\n", ip_line(ip));
  if (!m.mid.empty()) {
    s += fmt::format("a=mid:{}\r\n", m.mid);
  }
  s += "a=inactive\r\n";
}

void write_payloads(std::string& s, const Media& m, const Plan& plan, const LocalConfig& local) {
  // Application sections never get here, so anything but video is accepted audio and plan.opus is
  // set.
  if (m.kind != Kind::Video) {
    const Payload* p = plan.opus;
    s += fmt::format("a=rtpmap:{} {}/48000/2\r\n", p->pt, p->name);
    s += fmt::format("a=fmtp:{} minptime=10;useinbandfec=1\r\n", p->pt);
    if (has_fb(*p, "transport-cc") && plan.media.transport_cc) {
      s += fmt::format("a=rtcp-fb:{} transport-cc\r\n", p->pt);
    }
    return;
  }
  for (auto& n : plan.media.video) {
    // Neither pointer ends up null: n.pt was taken from this section's payloads and n.name from
    // this same `local`.
    const Payload* p = m.payload(n.pt);
    const VideoFormat* ours = nullptr;
    for (auto& v : local.video) {
      if (v.name == n.name) {
        ours = &v;
      }
    }
    s += fmt::format("a=rtpmap:{} {}/90000\r\n", n.pt, p->name);
    if (auto fmtp = answer_fmtp(*ours, *p); !fmtp.empty()) {
      s += fmt::format("a=fmtp:{} {}\r\n", n.pt, fmtp);
    }
    for (auto& fb : ours->rtcp_fb) {
      // Feedback is answered only if both sides list it. transport-cc also needs its header
      // extension to have been agreed, which transport_cc records.
      if (has_fb(*p, fb) && (fb != "transport-cc" || plan.media.transport_cc)) {
        s += fmt::format("a=rtcp-fb:{} {}\r\n", n.pt, fb);
      }
    }
    if (n.rtx_pt) {
      // Ties the retransmission payload to its media payload: with 96 and 97 this gives
      // "a=rtpmap:97 rtx/90000" and "a=fmtp:97 apt=96".
      s += fmt::format("a=rtpmap:{} rtx/90000\r\n", *n.rtx_pt);
      s += fmt::format("a=fmtp:{} apt={}\r\n", *n.rtx_pt, n.pt);
    }
  }
}

// Writes a complete accepted section. Each one repeats the same credentials, fingerprint and
// candidate, as they all run over one transport.
void write_accepted(std::string& s, const Media& m, const Plan& plan, const LocalConfig& local,
                    const LocalParams& params) {
  const auto& cand = params.candidate;
  std::string fmts;
  if (m.kind == Kind::Video) {
    for (auto& n : plan.media.video) {
      // The formats follow the local order, each directly followed by its retransmission payload,
      // for example " 96 97 102".
      fmts += fmt::format(" {}", n.pt);
      if (n.rtx_pt) {
        fmts += fmt::format(" {}", *n.rtx_pt);
      }
    }
  } else if (m.kind == Kind::Audio) {
    fmts = fmt::format(" {}", plan.opus->pt);
  } else {
    fmts = m.sctp_legacy ? " 5000" : " webrtc-datachannel";
  }
  s += fmt::format("m={} {} {}{}\r\n", m.kind_text, cand.port, m.proto, fmts);
  s += fmt::format("c={}\r\n", ip_line(cand.ip));
  if (!m.mid.empty()) {
    s += fmt::format("a=mid:{}\r\n", m.mid);
  }
  s += fmt::format("a=ice-ufrag:{}\r\na=ice-pwd:{}\r\n", params.ice_ufrag, params.ice_pwd);
  s += fmt::format("a=fingerprint:sha-256 {}\r\n", params.fingerprint_sha256);
  // The presenter starts DTLS once its checks succeed; a lite agent runs none of its own.
  s += "a=setup:passive\r\n";
  // The host type preference 126 at full local preference (RFC 8445 section 5.1.2).
  s += fmt::format("a=candidate:1 1 udp 2130706431 {} {} typ host\r\n", cand.ip.to_string(),
                   cand.port);
  s += "a=end-of-candidates\r\n";
  if (m.kind == Kind::Application) {
    s += m.sctp_legacy ? "a=sctpmap:5000 webrtc-datachannel 1024\r\n" : "a=sctp-port:5000\r\n";
    // This is the limit for messages sent to us, 256 KiB. The offer's own limit is kept separately
    // in Answer::max_message_size.
    s += "a=max-message-size:262144\r\n";
    // Direction, RTCP and header extension lines belong to RTP sections only.
    return;
  }
  // We only receive, so the answer is recvonly where the offerer sends and inactive where it does
  // not.
  const bool sending = m.direction == Direction::SendOnly || m.direction == Direction::SendRecv;
  s += sending ? "a=recvonly\r\n" : "a=inactive\r\n";
  s += "a=rtcp-mux\r\n";
  if (m.rtcp_rsize) {
    s += "a=rtcp-rsize\r\n";
  }
  for (auto& e : plan.media.extensions) {
    s += fmt::format("a=extmap:{} {}\r\n", e.id, e.uri);
  }
  write_payloads(s, m, plan, local);
}

}  // namespace

// Needs an offer that has passed parse_offer: the credentials are dereferenced below without a
// further test.
std::expected<Answer, Error> answer(const SessionDescription& offer, const LocalConfig& local,
                                    const LocalParams& params) {
  Answer out;
  // Only the first BUNDLE group counts. Sections outside it are answered as rejected.
  const std::vector<std::string>* group =
      offer.bundle_groups.empty() ? nullptr : &offer.bundle_groups[0];
  const Media* transport = choose_transport(offer, group);
  if (!transport) {
    return unanswerable("no usable transport in the offer");
  }
  out.remote_ufrag = *(transport->ice_ufrag ? transport->ice_ufrag : offer.ice_ufrag);
  out.remote_pwd = *(transport->ice_pwd ? transport->ice_pwd : offer.ice_pwd);
  // The section's fingerprints replace the session's as a whole; the two lists are never merged.
  out.remote_fingerprints =
      transport->fingerprints.empty() ? offer.fingerprints : transport->fingerprints;
  // An offer that names no role at all is accepted.
  auto setup = transport->setup ? transport->setup : offer.setup;
  // Our side is always passive, so the offerer must be willing to connect.
  if (setup && (*setup == "passive" || *setup == "holdconn")) {
    return unanswerable(
        fmt::format("DTLS role {} in the offer: only active or actpass can be answered", *setup));
  }

  const auto plans = plan_media(offer, local, group, transport, out);
  std::string mids;
  for (auto& plan : plans) {
    if (plan.accept) {
      // The leading space doubles as a marker: an accepted section without a mid still makes
      // `mids` non-empty, so the test below really asks whether anything was accepted.
      mids += " " + plan.media.mid;
    }
  }
  if (mids.empty()) {
    return unanswerable("no media section of the offer can be received");
  }

  const auto& ip = params.candidate.ip;
  std::string s;
  s += "v=0\r\n";
  s += fmt::format("o=- {} 2 {}\r\n", params.session_id, ip_line(ip));
  s += "s=-\r\nt=0 0\r\n";
  if (group) {
    s += fmt::format("a=group:BUNDLE{}\r\n", mids);
  }
  s += "a=ice-lite\r\n";
  // An answer must have one m= line for each offered one, in the same order, so rejected sections
  // are written too. out.accepted holds just the accepted ones, and each one's index tells its
  // place in the offer.
  for (std::size_t i = 0; i < offer.media.size(); ++i) {
    if (!plans[i].accept) {
      write_rejected(s, offer.media[i], ip);
      continue;
    }
    write_accepted(s, offer.media[i], plans[i], local, params);
    out.accepted.push_back(plans[i].media);
  }
  out.text = std::move(s);
  return out;
}

}  // namespace transport::rtc::sdp

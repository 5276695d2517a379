#include "protocol/message.hpp"

#include <array>
#include <type_traits>
#include <utility>

#include "base/text.hpp"
#include "json/fields.hpp"

namespace protocol {
namespace {

using json::read_list;
using json::read_optional;
using json::Value;
using Opt = std::optional<json::Error>;

template <class T>
using Result = std::expected<T, json::Error>;

// --- enumeration tables ---------------------------------------------------------

constexpr std::array<std::string_view, 3> kClientKindJson = {"desktop", "mobile", "browser"};
constexpr std::array<std::string_view, 3> kClientKindDebug = {"Desktop", "Mobile", "Browser"};
constexpr std::array<std::string_view, 3> kShareStateJson = {"sharing", "paused", "not_sharing"};
constexpr std::array<std::string_view, 3> kShareStateDebug = {"Sharing", "Paused", "NotSharing"};
constexpr std::array<std::string_view, 2> kOnOffJson = {"on", "off"};
constexpr std::array<std::string_view, 2> kOnOffDebug = {"On", "Off"};
constexpr std::array<std::string_view, 2> kPakeFailureJson = {"wrong_code", "locked_out"};
constexpr std::array<std::string_view, 2> kPakeFailureDebug = {"WrongCode", "LockedOut"};
constexpr std::array<std::string_view, 6> kErrorCodeJson = {
    "incompatible_version", "no_common_codec",
    "unexpected_message",   "timeout",
    "resume_failed",        "other"};
constexpr std::array<std::string_view, 6> kErrorCodeDebug = {"IncompatibleVersion", "NoCommonCodec",
                                                             "UnexpectedMessage",   "Timeout",
                                                             "ResumeFailed",        "Other"};

template <class E, std::size_t N>
std::string_view pick(const std::array<std::string_view, N>& names, E v) {
  const auto i = static_cast<std::size_t>(v);
  return i < N ? names[i] : std::string_view("?");
}

// The "type" texts, in variant order.
constexpr std::array<std::string_view, std::variant_size_v<Message>> kTypes = {
    "hello", "busy",  "pake",  "pake_ok",      "resume_ok", "pake_fail", "offer", "answer",
    "view",  "state", "audio", "video_region", "heartbeat", "bye",       "error", "unknown"};

// --- value readers ----------------------------------------------------------------

Result<std::string> read_text(const Value& v) { return json::to_string(v); }

Result<bool> read_bool(const Value& v) { return json::to_bool(v); }

// The integer readers refuse a sign outright, "-0" included.
template <class T>
Result<T> read_uint(const Value& v) {
  constexpr std::string_view name = sizeof(T) == 2 ? "u16" : sizeof(T) == 4 ? "u32" : "u64";
  if (v.is_number() && !v.text().empty() && v.text()[0] == '-') {
    return std::unexpected(json::invalid_value(v, name));
  }
  if constexpr (sizeof(T) == 2) {
    return json::to_u16(v);
  } else if constexpr (sizeof(T) == 4) {
    return json::to_u32(v);
  } else {
    return json::to_u64(v, "u64");
  }
}

// A string equal to one of the texts, or an object of exactly one entry whose
// key is one of the texts and whose value is null or {}.
template <class E, std::size_t N>
Result<E> read_enum(const Value& v, const std::array<std::string_view, N>& texts,
                    std::string_view what) {
  const auto lookup = [&](const std::string& text, json::Position at) -> Result<E> {
    for (std::size_t i = 0; i < N; ++i) {
      if (texts[i] == text) {
        return static_cast<E>(i);
      }
    }
    return std::unexpected(json::unknown_variant(text, texts, at));
  };
  if (v.is_string()) {
    return lookup(v.text(), v.position());
  }
  if (v.is_object() && v.members().size() == 1) {
    const json::Member& m = v.members().front();
    auto e = lookup(m.key, v.position());
    if (!e) {
      return e;
    }
    const bool unit = m.value.is_null() || (m.value.is_object() && m.value.members().empty());
    if (!unit) {
      return std::unexpected(json::invalid_type(m.value, "unit variant"));
    }
    return e;
  }
  return std::unexpected(json::invalid_type(v, what));
}

Result<Hex> read_hex(const Value& v) {
  if (!v.is_string()) {
    return std::unexpected(json::invalid_type(v, "a hex string"));
  }
  auto h = Hex::parse(v.text());
  if (!h) {
    return std::unexpected(json::error_at(v, std::string(Hex::text(h.error()))));
  }
  return std::move(*h);
}

using json::store;

// --- records and variants with fields ------------------------------------------------

using json::Field;

void write_u64(json::Writer& w, std::uint64_t n) { w.number(n); }

constexpr std::array<Field<Version>, 2> kVersionFields{{
    {"major", true,
     [](Version& r, const Value& v) { return store(r.major, read_uint<std::uint16_t>(v)); },
     [](json::Writer& w, const Version& r) { write_u64(w, r.major); }},
    {"minor", true,
     [](Version& r, const Value& v) { return store(r.minor, read_uint<std::uint16_t>(v)); },
     [](json::Writer& w, const Version& r) { write_u64(w, r.minor); }},
}};

constexpr std::array<Field<Resume>, 2> kResumeFields{{
    {"session", true, [](Resume& r, const Value& v) { return store(r.session, read_hex(v)); },
     [](json::Writer& w, const Resume& r) { w.string(r.session.display()); }},
    {"mac", true, [](Resume& r, const Value& v) { return store(r.mac, read_hex(v)); },
     [](json::Writer& w, const Resume& r) { w.string(r.mac.display()); }},
}};

constexpr std::array<Field<PakeReply>, 2> kPakeReplyFields{{
    {"packet", true, [](PakeReply& r, const Value& v) { return store(r.packet, read_hex(v)); },
     [](json::Writer& w, const PakeReply& r) { w.string(r.packet.display()); }},
    {"mac", true, [](PakeReply& r, const Value& v) { return store(r.mac, read_hex(v)); },
     [](json::Writer& w, const PakeReply& r) { w.string(r.mac.display()); }},
}};

Result<Version> read_version(const Value& v) {
  return json::read_record(v, "struct Version", kVersionFields, 0);
}
Result<Resume> read_resume(const Value& v) {
  return json::read_record(v, "struct Resume", kResumeFields, 0);
}
Result<PakeReply> read_pake_reply(const Value& v) {
  return json::read_record(v, "struct PakeReply", kPakeReplyFields, 0);
}

Result<std::vector<VideoCodec>> read_codecs(const Value& v) {
  return media_types::codec::deserialize_codec_list(v);
}

void write_codecs(json::Writer& w, const std::vector<VideoCodec>& codecs) {
  media_types::codec::write_codec_list(w, codecs);
}

constexpr std::array<Field<Hello>, 7> kHelloFields{{
    {"version", true, [](Hello& r, const Value& v) { return store(r.version, read_version(v)); },
     [](json::Writer& w, const Hello& r) { json::write_object(w, r.version, kVersionFields); }},
    {"client_os", true, [](Hello& r, const Value& v) { return store(r.client_os, read_text(v)); },
     [](json::Writer& w, const Hello& r) { w.string(r.client_os); }},
    {"client_name", true,
     [](Hello& r, const Value& v) { return store(r.client_name, read_text(v)); },
     [](json::Writer& w, const Hello& r) { w.string(r.client_name); }},
    {"client_kind", false,
     [](Hello& r, const Value& v) {
       return store(r.client_kind, read_enum<ClientKind>(v, kClientKindJson, "enum ClientKind"));
     },
     [](json::Writer& w, const Hello& r) { w.string(json_name(r.client_kind)); }},
    {"video_codecs", false,
     [](Hello& r, const Value& v) { return store(r.video_codecs, read_codecs(v)); },
     [](json::Writer& w, const Hello& r) { write_codecs(w, r.video_codecs); }},
    {"resumes", false, [](Hello& r, const Value& v) { return store(r.resumes, read_bool(v)); },
     [](json::Writer& w, const Hello&) { w.boolean(true); },
     [](const Hello& r) { return !r.resumes; }},
    {"resume", false,
     [](Hello& r, const Value& v) {
       return store(r.resume, read_optional<Resume>(v, read_resume));
     },
     [](json::Writer& w, const Hello& r) { json::write_object(w, *r.resume, kResumeFields); },
     [](const Hello& r) { return !r.resume; }},
}};

constexpr std::array<Field<Pake>, 2> kPakeFields{{
    {"candidates", false,
     [](Pake& r, const Value& v) { return store(r.candidates, read_list<Hex>(v, read_hex)); },
     [](json::Writer& w, const Pake& r) {
       w.begin_array();
       for (const Hex& h : r.candidates) {
         w.string(h.display());
       }
       w.end_array();
     },
     [](const Pake& r) { return r.candidates.empty(); }},
    {"replies", false,
     [](Pake& r, const Value& v) {
       return store(r.replies, read_list<PakeReply>(v, read_pake_reply));
     },
     [](json::Writer& w, const Pake& r) {
       w.begin_array();
       for (const PakeReply& reply : r.replies) {
         json::write_object(w, reply, kPakeReplyFields);
       }
       w.end_array();
     },
     [](const Pake& r) { return r.replies.empty(); }},
}};

constexpr std::array<Field<PakeOk>, 6> kPakeOkFields{{
    {"mac", true, [](PakeOk& r, const Value& v) { return store(r.mac, read_hex(v)); },
     [](json::Writer& w, const PakeOk& r) { w.string(r.mac.display()); }},
    {"token", true, [](PakeOk& r, const Value& v) { return store(r.token, read_hex(v)); },
     [](json::Writer& w, const PakeOk& r) { w.string(r.token.display()); }},
    {"video_codecs", false,
     [](PakeOk& r, const Value& v) { return store(r.video_codecs, read_codecs(v)); },
     [](json::Writer& w, const PakeOk& r) { write_codecs(w, r.video_codecs); }},
    {"video_tracks", false,
     [](PakeOk& r, const Value& v) { return store(r.video_tracks, read_uint<std::uint32_t>(v)); },
     [](json::Writer& w, const PakeOk& r) { write_u64(w, r.video_tracks); }},
    {"audio", false, [](PakeOk& r, const Value& v) { return store(r.audio, read_bool(v)); },
     [](json::Writer& w, const PakeOk& r) { w.boolean(r.audio); }},
    {"resume_secs", false,
     [](PakeOk& r, const Value& v) {
       return store(r.resume_secs, read_optional<std::uint32_t>(v, read_uint<std::uint32_t>));
     },
     [](json::Writer& w, const PakeOk& r) { write_u64(w, *r.resume_secs); },
     [](const PakeOk& r) { return !r.resume_secs; }},
}};

constexpr std::array<Field<ResumeOk>, 1> kResumeOkFields{{
    {"mac", true, [](ResumeOk& r, const Value& v) { return store(r.mac, read_hex(v)); },
     [](json::Writer& w, const ResumeOk& r) { w.string(r.mac.display()); }},
}};

constexpr std::array<Field<PakeFail>, 2> kPakeFailFields{{
    {"reason", true,
     [](PakeFail& r, const Value& v) {
       return store(r.reason, read_enum<PakeFailure>(v, kPakeFailureJson, "enum PakeFailure"));
     },
     [](json::Writer& w, const PakeFail& r) { w.string(json_name(r.reason)); }},
    {"retry_after_secs", false,
     [](PakeFail& r, const Value& v) {
       return store(r.retry_after_secs, read_optional<std::uint64_t>(v, read_uint<std::uint64_t>));
     },
     [](json::Writer& w, const PakeFail& r) { write_u64(w, *r.retry_after_secs); },
     [](const PakeFail& r) { return !r.retry_after_secs; }},
}};

template <class R>
constexpr std::array<Field<R>, 2> kSdpFields{{
    {"sdp", true, [](R& r, const Value& v) { return store(r.sdp, read_text(v)); },
     [](json::Writer& w, const R& r) { w.string(r.sdp); }},
    {"mac", false,
     [](R& r, const Value& v) { return store(r.mac, read_optional<Hex>(v, read_hex)); },
     [](json::Writer& w, const R& r) { w.string(r.mac->display()); },
     [](const R& r) { return !r.mac; }},
}};

constexpr std::array<Field<View>, 2> kViewFields{{
    {"width", true,
     [](View& r, const Value& v) { return store(r.width, read_uint<std::uint32_t>(v)); },
     [](json::Writer& w, const View& r) { write_u64(w, r.width); }},
    {"height", true,
     [](View& r, const Value& v) { return store(r.height, read_uint<std::uint32_t>(v)); },
     [](json::Writer& w, const View& r) { write_u64(w, r.height); }},
}};

constexpr std::array<Field<State>, 1> kStateFields{{
    {"state", true,
     [](State& r, const Value& v) {
       return store(r.state, read_enum<ShareState>(v, kShareStateJson, "enum ShareState"));
     },
     [](json::Writer& w, const State& r) { w.string(json_name(r.state)); }},
}};

constexpr std::array<Field<Audio>, 1> kAudioFields{{
    {"audio", true,
     [](Audio& r, const Value& v) {
       return store(r.audio, read_enum<OnOff>(v, kOnOffJson, "enum OnOff"));
     },
     [](json::Writer& w, const Audio& r) { w.string(json_name(r.audio)); }},
}};

constexpr std::array<Field<VideoRegion>, 5> kVideoRegionFields{{
    {"active", true, [](VideoRegion& r, const Value& v) { return store(r.active, read_bool(v)); },
     [](json::Writer& w, const VideoRegion& r) { w.boolean(r.active); }},
    {"x", false,
     [](VideoRegion& r, const Value& v) { return store(r.x, read_uint<std::uint32_t>(v)); },
     [](json::Writer& w, const VideoRegion& r) { write_u64(w, r.x); }},
    {"y", false,
     [](VideoRegion& r, const Value& v) { return store(r.y, read_uint<std::uint32_t>(v)); },
     [](json::Writer& w, const VideoRegion& r) { write_u64(w, r.y); }},
    {"width", false,
     [](VideoRegion& r, const Value& v) { return store(r.width, read_uint<std::uint32_t>(v)); },
     [](json::Writer& w, const VideoRegion& r) { write_u64(w, r.width); }},
    {"height", false,
     [](VideoRegion& r, const Value& v) { return store(r.height, read_uint<std::uint32_t>(v)); },
     [](json::Writer& w, const VideoRegion& r) { write_u64(w, r.height); }},
}};

constexpr std::array<Field<Error>, 2> kErrorFields{{
    {"code", true,
     [](Error& r, const Value& v) {
       return store(r.code, read_enum<ErrorCode>(v, kErrorCodeJson, "enum ErrorCode"));
     },
     [](json::Writer& w, const Error& r) { w.string(json_name(r.code)); }},
    {"message", true, [](Error& r, const Value& v) { return store(r.message, read_text(v)); },
     [](json::Writer& w, const Error& r) { w.string(r.message); }},
}};

template <class R, std::size_t N>
Result<Message> variant_with(const Value& v, std::string_view what,
                             const std::array<Field<R>, N>& fields) {
  auto r = json::read_record(v, what, fields, 1);
  if (!r) {
    return std::unexpected(std::move(r.error()));
  }
  return Message(std::in_place_type<R>, std::move(*r));
}

// Variants without fields ignore every other entry of the object form; in the
// array form they take no further element.
template <class R>
Result<Message> unit_variant(const Value& v) {
  if (v.is_array() && v.items().size() > 1) {
    return std::unexpected(json::error_at(
        v, fmt::format("invalid length {}, expected no fields", v.items().size() - 1)));
  }
  return Message(std::in_place_type<R>);
}

Result<Message> read_variant(std::size_t index, const Value& v) {
  switch (index) {
    case 0:
      return variant_with(v, "struct Hello", kHelloFields);
    case 1:
      return unit_variant<Busy>(v);
    case 2:
      return variant_with(v, "struct Pake", kPakeFields);
    case 3:
      return variant_with(v, "struct PakeOk", kPakeOkFields);
    case 4:
      return variant_with(v, "struct ResumeOk", kResumeOkFields);
    case 5:
      return variant_with(v, "struct PakeFail", kPakeFailFields);
    case 6:
      return variant_with(v, "struct Offer", kSdpFields<Offer>);
    case 7:
      return variant_with(v, "struct Answer", kSdpFields<Answer>);
    case 8:
      return variant_with(v, "struct View", kViewFields);
    case 9:
      return variant_with(v, "struct State", kStateFields);
    case 10:
      return variant_with(v, "struct Audio", kAudioFields);
    case 11:
      return variant_with(v, "struct VideoRegion", kVideoRegionFields);
    case 12:
      return unit_variant<Heartbeat>(v);
    case 13:
      return unit_variant<Bye>(v);
    case 14:
      return variant_with(v, "struct Error", kErrorFields);
    default:
      return unit_variant<Unknown>(v);
  }
}

// Exact, byte for byte; "unknown" itself and every other text give Unknown.
std::size_t variant_index(std::string_view type) {
  for (std::size_t i = 0; i + 1 < kTypes.size(); ++i) {
    if (kTypes[i] == type) {
      return i;
    }
  }
  return kTypes.size() - 1;
}

// --- writing -------------------------------------------------------------------------

void write_variant(json::Writer& w, const Hello& m) { json::write_fields(w, m, kHelloFields); }
void write_variant(json::Writer& w, const Pake& m) { json::write_fields(w, m, kPakeFields); }
void write_variant(json::Writer& w, const PakeOk& m) { json::write_fields(w, m, kPakeOkFields); }
void write_variant(json::Writer& w, const ResumeOk& m) {
  json::write_fields(w, m, kResumeOkFields);
}
void write_variant(json::Writer& w, const PakeFail& m) {
  json::write_fields(w, m, kPakeFailFields);
}
void write_variant(json::Writer& w, const Offer& m) { json::write_fields(w, m, kSdpFields<Offer>); }
void write_variant(json::Writer& w, const Answer& m) {
  json::write_fields(w, m, kSdpFields<Answer>);
}
void write_variant(json::Writer& w, const View& m) { json::write_fields(w, m, kViewFields); }
void write_variant(json::Writer& w, const State& m) { json::write_fields(w, m, kStateFields); }
void write_variant(json::Writer& w, const Audio& m) { json::write_fields(w, m, kAudioFields); }
void write_variant(json::Writer& w, const VideoRegion& m) {
  json::write_fields(w, m, kVideoRegionFields);
}
void write_variant(json::Writer& w, const Error& m) { json::write_fields(w, m, kErrorFields); }

template <class R>
requires std::is_same_v<R, Busy> || std::is_same_v<R, Heartbeat> || std::is_same_v<R, Bye> ||
    std::is_same_v<R, Unknown>
void write_variant(json::Writer&, const R&) {}

// --- debug forms ---------------------------------------------------------------------

std::string text(const std::string& s) { return base::quote_capped(s, 200); }

std::string some(const std::string& inner) { return "Some(" + inner + ")"; }

template <class T, class F>
std::string debug_optional(const std::optional<T>& v, F&& inner) {
  return v ? some(inner(*v)) : std::string("None");
}

template <class T, class F>
std::string debug_list(const std::vector<T>& items, F&& element) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) {
      out += ", ";
    }
    out += element(items[i]);
  }
  out += ']';
  return out;
}

std::string secret(const Hex& h) { return h.redacted(); }

struct Debug {
  std::string operator()(const Hello& m) const {
    return fmt::format(
        "Hello {{ version: {}, client_os: {}, client_name: {}, client_kind: {}, video_codecs: {}, "
        "resumes: {}, resume: {} }}",
        debug(m.version), text(m.client_os), text(m.client_name), debug_name(m.client_kind),
        media_types::codec::debug(m.video_codecs), m.resumes,
        debug_optional(m.resume, [](const Resume& r) { return debug(r); }));
  }
  std::string operator()(const Busy&) const { return "Busy"; }
  std::string operator()(const Pake& m) const {
    return fmt::format("Pake {{ candidates: {}, replies: {} }}",
                       debug_list(m.candidates, [](const Hex& h) { return h.debug(); }),
                       debug_list(m.replies, [](const PakeReply& r) { return debug(r); }));
  }
  std::string operator()(const PakeOk& m) const {
    return fmt::format(
        "PakeOk {{ mac: {}, token: {}, video_codecs: {}, video_tracks: {}, audio: {}, "
        "resume_secs: {} }}",
        secret(m.mac), secret(m.token), media_types::codec::debug(m.video_codecs), m.video_tracks,
        m.audio, debug_optional(m.resume_secs, [](std::uint32_t s) { return std::to_string(s); }));
  }
  std::string operator()(const ResumeOk& m) const {
    return fmt::format("ResumeOk {{ mac: {} }}", secret(m.mac));
  }
  std::string operator()(const PakeFail& m) const {
    return fmt::format(
        "PakeFail {{ reason: {}, retry_after_secs: {} }}", debug_name(m.reason),
        debug_optional(m.retry_after_secs, [](std::uint64_t s) { return std::to_string(s); }));
  }
  std::string operator()(const Offer& m) const { return sdp("Offer", m.sdp, m.mac); }
  std::string operator()(const Answer& m) const { return sdp("Answer", m.sdp, m.mac); }
  std::string operator()(const View& m) const {
    return fmt::format("View {{ width: {}, height: {} }}", m.width, m.height);
  }
  std::string operator()(const State& m) const {
    return fmt::format("State {{ state: {} }}", debug_name(m.state));
  }
  std::string operator()(const Audio& m) const {
    return fmt::format("Audio {{ audio: {} }}", debug_name(m.audio));
  }
  std::string operator()(const VideoRegion& m) const {
    return fmt::format("VideoRegion {{ active: {}, x: {}, y: {}, width: {}, height: {} }}",
                       m.active, m.x, m.y, m.width, m.height);
  }
  std::string operator()(const Heartbeat&) const { return "Heartbeat"; }
  std::string operator()(const Bye&) const { return "Bye"; }
  std::string operator()(const Error& m) const {
    return fmt::format("Error {{ code: {}, message: {} }}", debug_name(m.code), text(m.message));
  }
  std::string operator()(const Unknown&) const { return "Unknown"; }

  static std::string sdp(std::string_view name, const std::string& sdp_text,
                         const std::optional<Hex>& mac) {
    return fmt::format("{} {{ sdp: {}, mac: {} }}", name, text(sdp_text),
                       debug_optional(mac, secret));
  }
};

}  // namespace

// --- enumerations ------------------------------------------------------------------

std::string_view json_name(ClientKind v) { return pick(kClientKindJson, v); }
std::string_view json_name(ShareState v) { return pick(kShareStateJson, v); }
std::string_view json_name(OnOff v) { return pick(kOnOffJson, v); }
std::string_view json_name(PakeFailure v) { return pick(kPakeFailureJson, v); }
std::string_view json_name(ErrorCode v) { return pick(kErrorCodeJson, v); }

std::string_view debug_name(ClientKind v) { return pick(kClientKindDebug, v); }
std::string_view debug_name(ShareState v) { return pick(kShareStateDebug, v); }
std::string_view debug_name(OnOff v) { return pick(kOnOffDebug, v); }
std::string_view debug_name(PakeFailure v) { return pick(kPakeFailureDebug, v); }
std::string_view debug_name(ErrorCode v) { return pick(kErrorCodeDebug, v); }

// --- Hex, Version --------------------------------------------------------------------

std::string Hex::display() const { return base::hex(bytes); }

std::string Hex::debug() const { return "Hex(" + display() + ")"; }

std::string Hex::redacted() const {
  return fmt::format("Hex(<redacted {} byte{}>)", bytes.size(), bytes.size() == 1 ? "" : "s");
}

std::string_view Hex::text(ParseError e) {
  return e == ParseError::OddLength ? "odd-length hex" : "invalid hex";
}

std::expected<Hex, Hex::ParseError> Hex::parse(std::string_view text) {
  if (text.size() % 2 != 0) {
    return std::unexpected(ParseError::OddLength);
  }
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') {
      return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
      return c - 'a' + 10;
    }
    return -1;
  };
  Hex out;
  out.bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = nibble(text[i]);
    const int lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) {
      return std::unexpected(ParseError::NotHex);
    }
    out.bytes.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::string Version::display() const { return fmt::format("{}.{}", major, minor); }

std::vector<VideoCodec> legacy_codecs() { return {VideoCodec::Vp8}; }

std::string_view type_name(const Message& m) { return kTypes[m.index()]; }

// --- JSON ------------------------------------------------------------------------------

void write_json(json::Writer& w, const Message& m) {
  w.begin_object().key("type").string(type_name(m));
  std::visit([&w](const auto& variant) { write_variant(w, variant); }, m);
  w.end_object();
}

std::string to_json(const Message& m) {
  json::Writer w(json::Style::Compact, 128);
  write_json(w, m);
  return w.take();
}

std::expected<Message, json::Error> from_value(const Value& v) {
  if (v.is_object()) {
    const Value* type = nullptr;
    for (const json::Member& m : v.members()) {
      if (m.key != "type") {
        continue;
      }
      if (type != nullptr) {
        return std::unexpected(json::duplicate_field("type", m.value.position()));
      }
      if (!m.value.is_string()) {
        return std::unexpected(json::invalid_type(m.value, "a string"));
      }
      type = &m.value;
    }
    if (type == nullptr) {
      return std::unexpected(json::missing_field("type", v.position()));
    }
    return read_variant(variant_index(type->text()), v);
  }
  if (v.is_array()) {
    if (v.items().empty()) {
      return std::unexpected(json::missing_field("type", v.position()));
    }
    const Value& type = v.items().front();
    if (!type.is_string()) {
      return std::unexpected(json::invalid_type(type, "a string"));
    }
    return read_variant(variant_index(type.text()), v);
  }
  return std::unexpected(json::invalid_type(v, "a message object or array"));
}

std::expected<Message, json::Error> from_json(std::string_view text) {
  auto v = json::parse(text);
  if (!v) {
    return std::unexpected(std::move(v.error()));
  }
  return from_value(*v);
}

// --- debug forms ------------------------------------------------------------------------

std::string debug(const Message& m) { return std::visit(Debug{}, m); }

std::string debug(const Version& v) {
  return fmt::format("Version {{ major: {}, minor: {} }}", v.major, v.minor);
}

std::string debug(const Resume& r) {
  return fmt::format("Resume {{ session: {}, mac: {} }}", r.session.redacted(), r.mac.redacted());
}

std::string debug(const PakeReply& r) {
  return fmt::format("PakeReply {{ packet: {}, mac: {} }}", r.packet.debug(), r.mac.redacted());
}

}  // namespace protocol

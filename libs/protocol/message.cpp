/*
 * Converts the control messages between their typed records, JSON and log text. Three kinds of
 * constant table drive it: texts indexed by enumerator value, field tables per record, and
 * kVariants, whose rows follow the alternatives of Message. Reading goes from from_json through
 * from_value, which finds the type text, to the row's reader, which fills the record from its
 * field table; the first error ends the read. Writing puts the type text first and then walks the
 * same field table, so a field's JSON name is stated once for both directions. The debug forms are
 * built separately by a visitor that decides for each member whether it is printed in full, quoted
 * or redacted.
 */
#include "protocol/message.hpp"

#include <array>
#include <type_traits>
#include <utility>

#include "base/text.hpp"
#include "json/fields.hpp"

namespace protocol {
namespace {

using json::Value;

template <class T>
using Result = std::expected<T, json::Error>;

// --- enumeration tables ---------------------------------------------------------

constexpr std::array<std::string_view, 3> kClientKindJson = {"desktop", "mobile", "browser"};
// Debug texts stand at the same index as the JSON texts, because both tables are indexed by the
// enumerator's numeric value. Reordering an enumeration means reordering both of its tables.
constexpr std::array<std::string_view, 3> kClientKindDebug = {"Desktop", "Mobile", "Browser"};
// The index works both ways: NotSharing is 2 and so writes "not_sharing", and reading
// "not_sharing" finds index 2 and casts it back to NotSharing.
constexpr std::array<std::string_view, 3> kShareStateJson = {"sharing", "paused", "not_sharing"};
constexpr std::array<std::string_view, 3> kShareStateDebug = {"Sharing", "Paused", "NotSharing"};
constexpr std::array<std::string_view, 2> kOnOffJson = {"on", "off"};
constexpr std::array<std::string_view, 2> kOnOffDebug = {"On", "Off"};
constexpr std::array<std::string_view, 2> kPakeFailureJson = {"wrong_code", "locked_out"};
constexpr std::array<std::string_view, 2> kPakeFailureDebug = {"WrongCode", "LockedOut"};
// The declared size must grow with the enumeration. If it grows without a new text, the last entry
// is an empty string_view, and the code still compiles.
constexpr std::array<std::string_view, 6> kErrorCodeJson = {
    "incompatible_version", "no_common_codec",
    "unexpected_message",   "timeout",
    "resume_failed",        "other"};
constexpr std::array<std::string_view, 6> kErrorCodeDebug = {"IncompatibleVersion", "NoCommonCodec",
                                                             "UnexpectedMessage",   "Timeout",
                                                             "ResumeFailed",        "Other"};

// Turns an enumerator into its text by using its value as the index. A value past the table, such
// as 3 cast to ClientKind, gives "?" instead of reading outside the array.
template <class E, std::size_t N>
std::string_view pick(const std::array<std::string_view, N>& names, E v) {
  const auto i = static_cast<std::size_t>(v);
  return i < N ? names[i] : std::string_view("?");
}

// --- value readers ----------------------------------------------------------------

// The integer readers refuse a sign outright, "-0" included.
template <class T>
Result<T> read_uint(const Value& v) {
  // The type name used in the sign error, chosen at compile time from the width of T: 2 bytes give
  // "u16", 4 give "u32", anything else "u64".
  constexpr std::string_view name = sizeof(T) == 2 ? "u16" : sizeof(T) == 4 ? "u32" : "u64";
  // The test looks at the number's source text, since "-0" has the value zero and a check on the
  // value alone could not tell it from "0".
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
  // Linear search whose index becomes the enumerator, so the order of the texts must equal the
  // enumeration's values. The comparison is exact: "Paused" does not match "paused".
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
  // The object form, for example {"paused": null} or {"paused": {}}. An object with no entry or
  // with two falls through to the type error at the end.
  if (v.is_object() && v.members().size() == 1) {
    const json::Member& m = v.members().front();
    // The key is looked up before its value is examined, so {"x": 1} reports the unknown name,
    // while {"paused": 1} reports the value. An unknown key is reported at the position of the
    // object.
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

// Accepts only a JSON string, then lets Hex::parse check the digits. Its ParseError is turned into
// text and attached to the value, so the caller gets the same error type as from the other
// readers.
Result<Hex> read_hex(const Value& v) {
  if (!v.is_string()) {
    return std::unexpected(json::invalid_type(v, "a hex string"));
  }
  auto h = Hex::parse(v.text());
  if (!h) {
    return std::unexpected(json::error_at(v, std::string(Hex::text(h.error()))));
  }
  // The parse result has a different error type from the return type, so the bytes are moved out
  // of it into a new result.
  return std::move(*h);
}

Result<ClientKind> read_client_kind(const Value& v) {
  return read_enum<ClientKind>(v, kClientKindJson, "enum ClientKind");
}
Result<PakeFailure> read_pake_failure(const Value& v) {
  return read_enum<PakeFailure>(v, kPakeFailureJson, "enum PakeFailure");
}
Result<ShareState> read_share_state(const Value& v) {
  return read_enum<ShareState>(v, kShareStateJson, "enum ShareState");
}
Result<OnOff> read_on_off(const Value& v) { return read_enum<OnOff>(v, kOnOffJson, "enum OnOff"); }
Result<ErrorCode> read_error_code(const Value& v) {
  return read_enum<ErrorCode>(v, kErrorCodeJson, "enum ErrorCode");
}

// Writes the digits in full, since this is the wire form and the peer needs the real bytes. The
// redacted form is for log text only.
void write_hex(json::Writer& w, const Hex& h) { w.string(h.display()); }

// --- records and variants with fields ------------------------------------------------

using json::field;
using json::Field;
using json::Need;
using json::write_name;
using json::write_record;
using media_types::codec::write_codec_list;

// Constant function pointers to the three widths, usable as template arguments of field<>. The
// reader named in a table should match the width of its member.
constexpr auto read_u16 = read_uint<std::uint16_t>;
constexpr auto read_u32 = read_uint<std::uint32_t>;
constexpr auto read_u64 = read_uint<std::uint64_t>;

constexpr std::array<Field<Version>, 2> kVersionFields{{
    field<&Version::major, read_u16>("major", Need::Required),
    field<&Version::minor, read_u16>("minor", Need::Required),
}};

// Both members are hexadecimal on the wire, so the row names a reader and a writer for Hex. A row
// that names none, like client_os, relies on what field<> does for the member's own type.
constexpr std::array<Field<Resume>, 2> kResumeFields{{
    field<&Resume::session, read_hex, write_hex>("session", Need::Required),
    field<&Resume::mac, read_hex, write_hex>("mac", Need::Required),
}};

constexpr std::array<Field<PakeReply>, 2> kPakeReplyFields{{
    field<&PakeReply::packet, read_hex, write_hex>("packet", Need::Required),
    field<&PakeReply::mac, read_hex, write_hex>("mac", Need::Required),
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

// The order of the rows is the order in which the fields are written after "type". The nested
// version and resume objects are written through their own tables, which must therefore be defined
// above this one.
constexpr std::array<Field<Hello>, 7> kHelloFields{{
    field<&Hello::version, read_version, write_record<kVersionFields>>("version", Need::Required),
    field<&Hello::client_os>("client_os", Need::Required),
    field<&Hello::client_name>("client_name", Need::Required),
    field<&Hello::client_kind, read_client_kind, write_name<ClientKind>>("client_kind"),
    field<&Hello::video_codecs, read_codecs, write_codec_list>("video_codecs"),
    field<&Hello::resumes>("resumes", Need::OmitEmpty),
    field<&Hello::resume, read_resume, write_record<kResumeFields>>("resume", Need::OmitEmpty),
}};

// Each list is handled by wrapping the reader and writer of a single element: candidates are hex
// strings, and replies are records with their own table.
constexpr std::array<Field<Pake>, 2> kPakeFields{{
    field<&Pake::candidates, json::read_each<read_hex>, json::write_each<write_hex>>(
        "candidates", Need::OmitEmpty),
    field<&Pake::replies, json::read_each<read_pake_reply>,
          json::write_each<write_record<kPakeReplyFields>>>("replies", Need::OmitEmpty),
}};

constexpr std::array<Field<PakeOk>, 6> kPakeOkFields{{
    field<&PakeOk::mac, read_hex, write_hex>("mac", Need::Required),
    field<&PakeOk::token, read_hex, write_hex>("token", Need::Required),
    field<&PakeOk::video_codecs, read_codecs, write_codec_list>("video_codecs"),
    field<&PakeOk::video_tracks, read_u32>("video_tracks"),
    field<&PakeOk::audio>("audio"),
    field<&PakeOk::resume_secs, read_u32>("resume_secs", Need::OmitEmpty),
}};

constexpr std::array<Field<ResumeOk>, 1> kResumeOkFields{{
    field<&ResumeOk::mac, read_hex, write_hex>("mac", Need::Required),
}};

constexpr std::array<Field<PakeFail>, 2> kPakeFailFields{{
    field<&PakeFail::reason, read_pake_failure, write_name<PakeFailure>>("reason", Need::Required),
    field<&PakeFail::retry_after_secs, read_u64>("retry_after_secs", Need::OmitEmpty),
}};

// Offer and Answer have the same member names, so one template serves both. They still need
// separate instantiations, because a Field is bound to its record type.
template <class R>
constexpr std::array<Field<R>, 2> kSdpFields{{
    field<&R::sdp>("sdp", Need::Required),
    field<&R::mac, read_hex, write_hex>("mac", Need::OmitEmpty),
}};

constexpr std::array<Field<View>, 2> kViewFields{{
    field<&View::width, read_u32>("width", Need::Required),
    field<&View::height, read_u32>("height", Need::Required),
}};

constexpr std::array<Field<State>, 1> kStateFields{{
    field<&State::state, read_share_state, write_name<ShareState>>("state", Need::Required),
}};

constexpr std::array<Field<Audio>, 1> kAudioFields{{
    field<&Audio::audio, read_on_off, write_name<OnOff>>("audio", Need::Required),
}};

constexpr std::array<Field<VideoRegion>, 5> kVideoRegionFields{{
    field<&VideoRegion::active>("active", Need::Required),
    field<&VideoRegion::x, read_u32>("x"),
    field<&VideoRegion::y, read_u32>("y"),
    field<&VideoRegion::width, read_u32>("width"),
    field<&VideoRegion::height, read_u32>("height"),
}};

constexpr std::array<Field<Error>, 2> kErrorFields{{
    field<&Error::code, read_error_code, write_name<ErrorCode>>("code", Need::Required),
    field<&Error::message>("message", Need::Required),
}};

// The record type is taken from the table itself, so a row of kVariants cannot pair one record's
// fields with another record's type.
template <const auto& Fields>
Result<Message> variant_with(const Value& v, std::string_view what) {
  using R = typename std::remove_cvref_t<decltype(Fields)>::value_type::Record;
  // The value passed down is the whole message, type text included. In array form that text is
  // element 0, hence the 1 here where the nested records pass 0.
  auto r = json::read_record(v, what, Fields, 1);
  if (!r) {
    return std::unexpected(std::move(r.error()));
  }
  // Names the alternative explicitly, which requires the record type to occur exactly once in
  // Message.
  return Message(std::in_place_type<R>, std::move(*r));
}

// Variants without fields ignore every other entry of the object form; in the
// array form they take no further element.
template <class R>
Result<Message> unit_variant(const Value& v, std::string_view) {
  // Element 0 is the type text, so ["bye"] is accepted with size 1. ["bye", 7, 8] has size 3 and
  // reports length 2, counting only the extra elements.
  if (v.is_array() && v.items().size() > 1) {
    return std::unexpected(json::error_at(
        v, fmt::format("invalid length {}, expected no fields", v.items().size() - 1)));
  }
  return Message(std::in_place_type<R>);
}

// One row per alternative of Message. The row is used by position when writing, through type_name,
// and by text when reading, through variant_named.
struct Variant {
  std::string_view type;  // the "type" text
  // Left empty for variants without fields, whose reader ignores it.
  std::string_view what;  // the record's name in error texts
  Result<Message> (*read)(const Value&, std::string_view what);
};

// In variant order; the last one, Unknown, is what every other text gives.
constexpr std::array<Variant, std::variant_size_v<Message>> kVariants{{
    {"hello", "struct Hello", variant_with<kHelloFields>},
    {"busy", "", unit_variant<Busy>},
    {"pake", "struct Pake", variant_with<kPakeFields>},
    {"pake_ok", "struct PakeOk", variant_with<kPakeOkFields>},
    {"resume_ok", "struct ResumeOk", variant_with<kResumeOkFields>},
    {"pake_fail", "struct PakeFail", variant_with<kPakeFailFields>},
    {"offer", "struct Offer", variant_with<kSdpFields<Offer>>},
    {"answer", "struct Answer", variant_with<kSdpFields<Answer>>},
    {"view", "struct View", variant_with<kViewFields>},
    {"state", "struct State", variant_with<kStateFields>},
    {"audio", "struct Audio", variant_with<kAudioFields>},
    {"video_region", "struct VideoRegion", variant_with<kVideoRegionFields>},
    {"heartbeat", "", unit_variant<Heartbeat>},
    {"bye", "", unit_variant<Bye>},
    {"error", "struct Error", variant_with<kErrorFields>},
    {"unknown", "", unit_variant<Unknown>},
}};

// Exact, byte for byte; "unknown" itself and every other text give Unknown.
const Variant& variant_named(std::string_view type) {
  // Stops one short of the end: with 16 rows it compares indexes 0 to 14 and leaves row 15 as the
  // fallback. A new row must therefore go before the last one, at the same place as in Message.
  for (std::size_t i = 0; i + 1 < kVariants.size(); ++i) {
    if (kVariants[i].type == type) {
      return kVariants[i];
    }
  }
  return kVariants.back();
}

// An unrecognised type is not an error here: it takes the reader of Unknown, which keeps neither
// the text nor the other entries. In array form, however, further elements are still refused.
Result<Message> read_variant(std::string_view type, const Value& v) {
  const Variant& variant = variant_named(type);
  return variant.read(v, variant.what);
}

// --- writing -------------------------------------------------------------------------

void write_variant(json::Writer& w, const Hello& m) { json::write_fields(w, m, kHelloFields); }
// One overload per record binds it to its table, and std::visit picks among them by the type held.
// These tables should be the same ones that kVariants uses for reading, or the two directions
// would differ.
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

// The constraint lists the variants without fields by name. A new record with no overload of its
// own then fails to compile, instead of being written silently as a type text alone.
template <class R>
requires std::is_same_v<R, Busy> || std::is_same_v<R, Heartbeat> || std::is_same_v<R, Bye> ||
    std::is_same_v<R, Unknown>
void write_variant(json::Writer&, const R&) {}

// --- debug forms ---------------------------------------------------------------------

std::string text(const std::string& s) { return base::quote_capped(s, 200); }

std::string some(const std::string& inner) { return "Some(" + inner + ")"; }

// Calls inner only when there is a value, so a formatter never has to handle absence. A
// resume_secs of 30 prints Some(30), and an absent one prints None.
template <class T, class F>
std::string debug_optional(const std::optional<T>& v, F&& inner) {
  return v ? some(inner(*v)) : std::string("None");
}

// Puts the separator before every element but the first, so there is no trailing comma and an
// empty list prints [].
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

// A plain function around redacted(), so that it can be called directly or passed to
// debug_optional as the formatter.
std::string secret(const Hex& h) { return h.redacted(); }

// Visitor with one overload per alternative, so adding a record to Message without a debug form
// here fails to compile. Doubled braces in the format strings print as single ones.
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
  // Candidates are printed in full with Hex::debug, unlike the MACs and tokens of the other
  // messages. When adding a Hex member, choose between debug and secret deliberately.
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

  // Shared by Offer and Answer, which differ only in the name. The SDP goes through text(), so it
  // is quoted and capped like the other presenter strings, and the optional MAC shows only its
  // length.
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

// These texts go into log lines only; the JSON readers do not accept them.
std::string_view debug_name(ClientKind v) { return pick(kClientKindDebug, v); }
std::string_view debug_name(ShareState v) { return pick(kShareStateDebug, v); }
std::string_view debug_name(OnOff v) { return pick(kOnOffDebug, v); }
std::string_view debug_name(PakeFailure v) { return pick(kPakeFailureDebug, v); }
std::string_view debug_name(ErrorCode v) { return pick(kErrorCodeDebug, v); }

// --- Hex, Version --------------------------------------------------------------------

std::string Hex::display() const { return base::hex(bytes); }

std::string Hex::debug() const { return "Hex(" + display() + ")"; }

// Reveals the length but none of the content. One byte gives Hex(<redacted 1 byte>), while zero
// and two or more use the plural.
std::string Hex::redacted() const {
  return fmt::format("Hex(<redacted {} byte{}>)", bytes.size(), bytes.size() == 1 ? "" : "s");
}

std::string_view Hex::text(ParseError e) {
  return e == ParseError::OddLength ? "odd-length hex" : "invalid hex";
}

// Empty text has even length and skips the loop, so it succeeds with no bytes. A bad digit
// anywhere discards what was decoded so far.
std::expected<Hex, Hex::ParseError> Hex::parse(std::string_view text) {
  if (text.size() % 2 != 0) {
    return std::unexpected(ParseError::OddLength);
  }
  // Returns 0 to 15, or -1 for any other character. Upper-case letters count as other, so there is
  // one accepted spelling per byte string and display() gives back exactly the text that was
  // parsed.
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
  // Takes two characters per step. The even length checked above is what keeps text[i + 1] inside
  // the string.
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = nibble(text[i]);
    const int lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) {
      return std::unexpected(ParseError::NotHex);
    }
    // The first digit is the high half: "a5" gives hi 10 and lo 5, so 10 * 16 + 5 = 165.
    out.bytes.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::string Version::display() const { return fmt::format("{}.{}", major, minor); }

// Also the default initializer of video_codecs in Hello and PakeOk, so a record built in code
// starts with this list until it is replaced.
std::vector<VideoCodec> legacy_codecs() { return {VideoCodec::Vp8}; }

// Relies on kVariants having the order of Message. The message must hold a value, because the
// index of a valueless variant lies outside the table.
std::string_view type_name(const Message& m) { return kVariants[m.index()].type; }

// --- JSON ------------------------------------------------------------------------------

void write_json(json::Writer& w, const Message& m) {
  // The object is opened and closed here, and write_variant adds only the fields between. Busy
  // thus becomes {"type":"busy"}. An Unknown is written as "unknown", not as the text it was read
  // from.
  w.begin_object().key("type").string(type_name(m));
  std::visit([&w](const auto& variant) { write_variant(w, variant); }, m);
  w.end_object();
}

std::string to_json(const Message& m) {
  json::Writer w(json::Style::Compact, 128);
  write_json(w, m);
  return w.take();
}

// Finds the type text in either form and hands the whole value on. An object may carry "type" at
// any place, but an array must have it first, as in ["view", 1920, 1080].
std::expected<Message, json::Error> from_value(const Value& v) {
  if (v.is_object()) {
    // Points into v, which outlives the call. The loop runs on after a match so that a second
    // "type" is noticed, rather than letting the first or last one win.
    const Value* type = nullptr;
    for (const json::Member& m : v.members()) {
      if (m.key != "type") {
        continue;
      }
      // Checked before the type of the value, so a repeated "type" is reported as a duplicate even
      // when the second one is not a string.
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
    return read_variant(type->text(), v);
  }
  if (v.is_array()) {
    // Must come before front(), which needs at least one element. An empty array gets the same
    // missing field error as an object without "type".
    if (v.items().empty()) {
      return std::unexpected(json::missing_field("type", v.position()));
    }
    const Value& type = v.items().front();
    if (!type.is_string()) {
      return std::unexpected(json::invalid_type(type, "a string"));
    }
    return read_variant(type.text(), v);
  }
  return std::unexpected(json::invalid_type(v, "a message object or array"));
}

// The parsed tree lives only for this call. The returned message owns its strings and vectors, so
// it does not depend on the tree or on the input text.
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

// Both members are redacted: the session is the token handed out in PakeOk, so neither may appear
// in a log line. Hello uses this form for its resume member.
std::string debug(const Resume& r) {
  return fmt::format("Resume {{ session: {}, mac: {} }}", r.session.redacted(), r.mac.redacted());
}

// The packet is printed in full and only the MAC is redacted, which matches how Pake prints its
// candidates.
std::string debug(const PakeReply& r) {
  return fmt::format("PakeReply {{ packet: {}, mac: {} }}", r.packet.debug(), r.mac.redacted());
}

}  // namespace protocol

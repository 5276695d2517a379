// Reading and writing gateway messages. The envelope object is scanned at the
// top level so that "v" is checked where it is met; each entry's value goes
// through the one JSON reader. Each record's fields are read and written from
// one table.
#include <array>
#include <type_traits>
#include <utility>

#include "protocol/gateway.hpp"

#include "json/fields.hpp"

namespace protocol::gateway {
namespace {

using json::Value;
using Opt = std::optional<json::Error>;
template <class T>
using Result = std::expected<T, json::Error>;

constexpr std::array<std::string_view, 5> kEnrollStates = {"approved", "pending", "rejected",
                                                           "bad_code", "rate_limited"};
constexpr std::array<std::string_view, 5> kAuthStates = {"ok", "pending", "rejected",
                                                         "reenroll_required", "removed"};

// --- value readers ----------------------------------------------------------------

template <class E, std::size_t N>
Result<E> read_enum(const Value& v, const std::array<std::string_view, N>& texts,
                    std::string_view what) {
  if (!v.is_string()) {
    return std::unexpected(json::invalid_type(v, what));
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (texts[i] == v.text()) {
      return static_cast<E>(i);
    }
  }
  return std::unexpected(json::unknown_variant(v.text(), texts, v.position()));
}

Result<EnrollState> read_enroll_state(const Value& v) {
  return read_enum<EnrollState>(v, kEnrollStates, "enum EnrollState");
}
Result<AuthState> read_auth_state(const Value& v) {
  return read_enum<AuthState>(v, kAuthStates, "enum AuthState");
}

using json::Field;
using json::field;
using json::Need;
using json::read_only;
using json::write_only;
using json::write_record;

// --- gateway to room: read only --------------------------------------------------

constexpr std::array<Field<IceServer>, 3> kIceServerFields{{
    read_only<&IceServer::urls>("urls", Need::Required),
    read_only<&IceServer::username>("username"),
    read_only<&IceServer::credential>("credential"),
}};

using MS = ManagedSettings;
constexpr std::array<Field<MS>, 11> kManagedSettingsFields{{
    read_only<&MS::room_name>("room_name"),
    read_only<&MS::text_color>("text_color"),
    read_only<&MS::background_color>("background_color"),
    read_only<&MS::fullscreen_during_session>("fullscreen_during_session"),
    read_only<&MS::start_fullscreen>("start_fullscreen"),
    read_only<&MS::address_hint>("address_hint"),
    read_only<&MS::code_length>("code_length"),
    read_only<&MS::code_rotation_secs>("code_rotation_secs"),
    read_only<&MS::code_grace_secs>("code_grace_secs"),
    read_only<&MS::video_codecs>("video_codecs"),
    read_only<&MS::audio_volume>("audio_volume"),
}};

constexpr std::array<Field<BackgroundRef>, 2> kBackgroundRefFields{{
    read_only<&BackgroundRef::sha256>("sha256", Need::Required),
    read_only<&BackgroundRef::ext>("ext", Need::Required),
}};

Result<IceServer> read_ice_server(const Value& v) {
  return json::read_record(v, "struct IceServer", kIceServerFields);
}
Result<ManagedSettings> read_settings(const Value& v) {
  return json::read_record(v, "struct ManagedSettings", kManagedSettingsFields);
}
Result<BackgroundRef> read_background_ref(const Value& v) {
  return json::read_record(v, "struct BackgroundRef", kBackgroundRefFields);
}

namespace tr = to_room;

constexpr std::array<Field<tr::Challenge>, 1> kChallengeFields{{
    read_only<&tr::Challenge::nonce>("nonce", Need::Required),
}};

constexpr std::array<Field<tr::EnrollResult>, 5> kEnrollResultFields{{
    read_only<&tr::EnrollResult::state, read_enroll_state>("state", Need::Required),
    read_only<&tr::EnrollResult::room_id>("room_id"),
    read_only<&tr::EnrollResult::public_url>("public_url"),
    read_only<&tr::EnrollResult::retry_after>("retry_after"),
    read_only<&tr::EnrollResult::fingerprint>("fingerprint"),
}};

constexpr std::array<Field<tr::AuthResult>, 3> kAuthResultFields{{
    read_only<&tr::AuthResult::state, read_auth_state>("state", Need::Required),
    read_only<&tr::AuthResult::sharing>("sharing"),
    read_only<&tr::AuthResult::public_url>("public_url"),
}};

constexpr std::array<Field<tr::Sharing>, 1> kSharingFields{{
    read_only<&tr::Sharing::sharing>("sharing", Need::Required),
}};

constexpr std::array<Field<tr::SessionStart>, 3> kSessionStartFields{{
    read_only<&tr::SessionStart::session_id>("session_id", Need::Required),
    read_only<&tr::SessionStart::client_ip>("client_ip", Need::Required),
    read_only<&tr::SessionStart::ice_servers, json::read_each<read_ice_server>>("ice_servers"),
}};

// A signal has the same fields in both directions.
template <class R>
constexpr std::array<Field<R>, 2> kSignalFields{{
    field<&R::session_id>("session_id", Need::Required),
    field<&R::payload>("payload", Need::Required),
}};

constexpr std::array<Field<tr::SessionEnd>, 2> kSessionEndFields{{
    read_only<&tr::SessionEnd::session_id>("session_id", Need::Required),
    read_only<&tr::SessionEnd::reason>("reason", Need::Required),
}};

constexpr std::array<Field<tr::Managed>, 4> kManagedFields{{
    read_only<&tr::Managed::revision>("revision", Need::Required),
    read_only<&tr::Managed::group>("group", Need::Required),
    read_only<&tr::Managed::settings, read_settings>("settings", Need::Required),
    read_only<&tr::Managed::background, read_background_ref>("background"),
}};

constexpr std::array<Field<tr::Background>, 3> kBackgroundFields{{
    read_only<&tr::Background::sha256>("sha256", Need::Required),
    read_only<&tr::Background::ext>("ext", Need::Required),
    read_only<&tr::Background::data>("data", Need::Required),
}};

// --- room to gateway: written only ---------------------------------------------------

namespace tg = to_gateway;

// The "type" texts of the messages sent, in variant order.
constexpr std::array<std::string_view, std::variant_size_v<ToGateway>> kSentTypes = {
    "enroll",      "auth", "status", "need_background", "signal", "session_paired",
    "session_end", "ping", "pong",   "unknown"};

constexpr std::array<Field<View>, 2> kViewFields{{
    write_only<&View::w>("w", Need::Required),
    write_only<&View::h>("h", Need::Required),
}};

constexpr std::array<Field<PresenterInfo>, 3> kPresenterFields{{
    write_only<&PresenterInfo::name>("name", Need::Required),
    write_only<&PresenterInfo::kind>("kind", Need::Required),
    write_only<&PresenterInfo::os>("os", Need::Required),
}};

constexpr std::array<Field<Health>, 8> kHealthFields{{
    write_only<&Health::room_name>("room_name", Need::Required),
    write_only<&Health::host_name>("host_name", Need::Required),
    write_only<&Health::addresses>("addresses", Need::Required),
    write_only<&Health::web_port>("web_port", Need::Required),
    write_only<&Health::problems>("problems", Need::Required),
    write_only<&Health::presenter, write_record<kPresenterFields>>("presenter", Need::OmitEmpty),
    write_only<&Health::managed_revision>("managed_revision", Need::Required),
    write_only<&Health::background_sha256>("background_sha256", Need::OmitEmpty),
}};

constexpr std::array<Field<tg::Enroll>, 7> kEnrollFields{{
    write_only<&tg::Enroll::code>("code", Need::Required),
    write_only<&tg::Enroll::room_name>("room_name", Need::Required),
    write_only<&tg::Enroll::hostname>("hostname", Need::Required),
    write_only<&tg::Enroll::os>("os", Need::Required),
    write_only<&tg::Enroll::version>("version", Need::Required),
    write_only<&tg::Enroll::public_key>("public_key", Need::Required),
    write_only<&tg::Enroll::signature>("signature", Need::Required),
}};

constexpr std::array<Field<tg::Auth>, 2> kAuthFields{{
    write_only<&tg::Auth::room_id>("room_id", Need::Required),
    write_only<&tg::Auth::signature>("signature", Need::Required),
}};

constexpr std::array<Field<tg::Status>, 4> kStatusFields{{
    write_only<&tg::Status::state, json::write_name<Presence>>("state", Need::Required),
    write_only<&tg::Status::version>("version", Need::Required),
    write_only<&tg::Status::view, write_record<kViewFields>>("view", Need::OmitEmpty),
    write_only<&tg::Status::health, write_record<kHealthFields>>("health", Need::OmitEmpty),
}};

constexpr std::array<Field<tg::NeedBackground>, 1> kNeedBackgroundFields{{
    write_only<&tg::NeedBackground::sha256>("sha256", Need::Required),
}};

constexpr std::array<Field<tg::SessionPaired>, 1> kSessionPairedFields{{
    write_only<&tg::SessionPaired::session_id>("session_id", Need::Required),
}};

// The room's end of a session also says whether it went through the relay.
constexpr std::array<Field<tg::SessionEnd>, 3> kSentSessionEndFields{{
    write_only<&tg::SessionEnd::session_id>("session_id", Need::Required),
    write_only<&tg::SessionEnd::reason>("reason", Need::Required),
    write_only<&tg::SessionEnd::relayed>("relayed", Need::Required),
}};

void write_message(json::Writer& w, const tg::Enroll& m) {
  json::write_fields(w, m, kEnrollFields);
}
void write_message(json::Writer& w, const tg::Auth& m) { json::write_fields(w, m, kAuthFields); }
void write_message(json::Writer& w, const tg::Status& m) {
  json::write_fields(w, m, kStatusFields);
}
void write_message(json::Writer& w, const tg::NeedBackground& m) {
  json::write_fields(w, m, kNeedBackgroundFields);
}
void write_message(json::Writer& w, const tg::Signal& m) {
  json::write_fields(w, m, kSignalFields<tg::Signal>);
}
void write_message(json::Writer& w, const tg::SessionPaired& m) {
  json::write_fields(w, m, kSessionPairedFields);
}
void write_message(json::Writer& w, const tg::SessionEnd& m) {
  json::write_fields(w, m, kSentSessionEndFields);
}
template <class R>
requires std::is_empty_v<R>
void write_message(json::Writer&, const R&) {}

// --- the envelope scanner -----------------------------------------------------------

// One entry of the envelope, its value read on its own and then placed in the
// whole text.
struct Entry {
  std::string key;
  Value value;
  std::size_t key_at = 0;  // offset of the key's opening quote
};

class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}

  Result<Envelope<ToRoom>> run();

 private:
  // Line and column of the byte at `offset` (the last byte at the end).
  json::Position position_at(std::size_t offset) const {
    const std::size_t end = std::min(offset, s_.empty() ? 0 : s_.size() - 1);
    // Entries are placed in text order: counting on from the last place keeps
    // a text of many entries linear.
    Place from = end >= last_.offset ? last_ : Place{};
    for (std::size_t i = from.offset; i < end; ++i) {
      if (s_[i] == '\n') {
        ++from.line;
        from.line_start = i + 1;
      }
    }
    from.offset = end;
    last_ = from;
    return json::Position{from.line, static_cast<std::uint32_t>(end - from.line_start + 1)};
  }

  json::Error at(std::string message, std::size_t offset,
                 json::Error::Kind kind = json::Error::Kind::Syntax) const {
    return json::Error{std::move(message), position_at(offset), kind};
  }

  // Malformed JSON: the reader's own words for the first fault of the text.
  json::Error syntax_error() const {
    auto whole = json::parse(s_);
    if (!whole) {
      return whole.error();
    }
    return at("invalid JSON", i_);
  }

  void skip_ws() {
    while (i_ < s_.size() &&
           (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
      ++i_;
    }
  }

  // The end of a string starting at `from` (its opening quote), past the quote.
  std::optional<std::size_t> string_end(std::size_t from) const {
    for (std::size_t j = from + 1; j < s_.size(); ++j) {
      if (s_[j] == '\\') {
        ++j;
      } else if (s_[j] == '"') {
        return j + 1;
      }
    }
    return std::nullopt;
  }

  // Where a well-formed value starting at i_ would end; the reader decides
  // whether it really is well formed.
  std::optional<std::size_t> value_end() const;

  // Past the opening brace of the envelope, or what stands in its place.
  Opt open_object();
  // The entries up to the closing brace as an object placed there, "v" taken
  // on the way.
  Result<Value> read_entries();
  Opt read_entry(Entry& out);
  Opt take_version(const Entry& e);
  // The message the "type" entry selects, read from the other entries.
  Result<ToRoom> read_message(const Value& object) const;

  // Where position_at last counted to.
  struct Place {
    std::size_t offset = 0;
    std::uint32_t line = 1;
    std::size_t line_start = 0;
  };

  std::string_view s_;
  std::size_t i_ = 0;
  std::optional<std::uint16_t> v_;
  mutable Place last_;
};

// Moves the positions of a value read on its own, and of every value in it,
// to where they stand in the whole text; `base` is where the value starts.
void place(Value& v, json::Position base) {
  json::Position p = v.position();
  if (p.line <= 1) {
    p.line = base.line;
    p.column = base.column - 1 + p.column;
  } else {
    p.line = base.line + p.line - 1;
  }
  v.set_position(p);
  for (Value& item : v.items()) {
    place(item, base);
  }
  if (v.is_object()) {
    for (json::Member& m : v.members()) {
      place(m.value, base);
    }
  }
}

std::optional<std::size_t> Scanner::value_end() const {
  if (i_ >= s_.size()) {
    return std::nullopt;
  }
  const char c = s_[i_];
  if (c == '"') {
    return string_end(i_);
  }
  if (c == '{' || c == '[') {
    std::size_t depth = 0;
    for (std::size_t j = i_; j < s_.size(); ++j) {
      const char d = s_[j];
      if (d == '"') {
        auto e = string_end(j);
        if (!e) {
          return std::nullopt;
        }
        j = *e - 1;
      } else if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) {
          return j + 1;
        }
      }
    }
    return std::nullopt;
  }
  std::size_t j = i_;
  while (j < s_.size() && s_[j] != ',' && s_[j] != '}' && s_[j] != ']' && s_[j] != ' ' &&
         s_[j] != '\t' && s_[j] != '\n' && s_[j] != '\r') {
    ++j;
  }
  return j == i_ ? std::nullopt : std::optional<std::size_t>(j);
}

Opt Scanner::read_entry(Entry& out) {
  if (i_ >= s_.size() || s_[i_] != '"') {
    return syntax_error();
  }
  out.key_at = i_;
  const auto key_end = string_end(i_);
  if (!key_end) {
    return syntax_error();
  }
  auto key = json::parse(s_.substr(i_, *key_end - i_));
  if (!key || !key->is_string()) {
    return syntax_error();
  }
  out.key = key->text();
  i_ = *key_end;
  skip_ws();
  if (i_ >= s_.size() || s_[i_] != ':') {
    return syntax_error();
  }
  ++i_;
  skip_ws();
  const auto end = value_end();
  if (!end) {
    return syntax_error();
  }
  // The envelope is one level already.
  auto value = json::parse(s_.substr(i_, *end - i_), json::ParseOptions{.depth_limit = 127});
  if (!value) {
    return syntax_error();
  }
  out.value = std::move(*value);
  // Readers then report their faults where they are in the text.
  place(out.value, position_at(i_));
  i_ = *end;
  return std::nullopt;
}

Opt Scanner::take_version(const Entry& e) {
  if (v_) {
    return at("duplicate field `v`", e.key_at, json::Error::Kind::DuplicateField);
  }
  auto v = json::to_u16(e.value);
  if (!v) {
    return std::move(v.error());
  }
  v_ = *v;
  return std::nullopt;
}

// Reads an alternative's fields from the entries through its table. "type" is
// the envelope's own and names no field of any alternative, so it is skipped
// as unknown.
template <const auto& Fields>
Result<ToRoom> read_alternative(const Value& object) {
  using R = typename std::remove_cvref_t<decltype(Fields)>::value_type::Record;
  auto read = json::read_record(object, "struct Envelope", Fields);
  if (!read) {
    return std::unexpected(std::move(read.error()));
  }
  return ToRoom(std::in_place_type<R>, std::move(*read));
}

// A message without fields ignores every other entry.
template <class R>
Result<ToRoom> read_unit(const Value&) {
  return ToRoom(std::in_place_type<R>);
}

struct Alternative {
  std::string_view type;  // the "type" text
  Result<ToRoom> (*read)(const Value& object);
};

// In variant order: an unsigned "type" picks by place. Past the end is Unknown.
constexpr std::array<Alternative, std::variant_size_v<ToRoom> - 1> kAlternatives{{
    {"challenge", read_alternative<kChallengeFields>},
    {"enroll_result", read_alternative<kEnrollResultFields>},
    {"auth_result", read_alternative<kAuthResultFields>},
    {"sharing", read_alternative<kSharingFields>},
    {"session_start", read_alternative<kSessionStartFields>},
    {"signal", read_alternative<kSignalFields<tr::Signal>>},
    {"session_end", read_alternative<kSessionEndFields>},
    {"managed", read_alternative<kManagedFields>},
    {"background", read_alternative<kBackgroundFields>},
    {"ping", read_unit<tr::Ping>},
    {"pong", read_unit<tr::Pong>},
}};

// The place in kAlternatives that a "type" value selects: a text by name, an
// unsigned integer by its place; its size for Unknown. Anything else is refused.
Result<std::size_t> alternative_index(const Value& type) {
  if (type.is_string()) {
    for (std::size_t i = 0; i < kAlternatives.size(); ++i) {
      if (kAlternatives[i].type == type.text()) {
        return i;
      }
    }
    return kAlternatives.size();
  }
  if (type.is_unsigned_lexeme()) {
    auto n = json::to_u64(type);
    if (n) {
      return std::min<std::uint64_t>(*n, kAlternatives.size());
    }
  }
  return std::unexpected(json::invalid_type(type, "variant identifier"));
}

Opt Scanner::open_object() {
  skip_ws();
  if (i_ >= s_.size()) {
    return at("EOF while parsing a value", s_.size());
  }
  if (s_[i_] == '[') {
    return at("invalid type: sequence, expected struct Envelope", i_,
              json::Error::Kind::InvalidType);
  }
  if (s_[i_] != '{') {
    auto whole = json::parse(s_);
    if (!whole) {
      return whole.error();
    }
    return json::invalid_type(*whole, "struct Envelope");
  }
  ++i_;
  return std::nullopt;
}

Result<Value> Scanner::read_entries() {
  Value object = Value::object();
  skip_ws();
  bool first = true;
  while (!(first && i_ < s_.size() && s_[i_] == '}')) {
    Entry e;
    if (auto err = read_entry(e)) {
      return std::unexpected(std::move(*err));
    }
    if (e.key == "v") {
      if (auto err = take_version(e)) {
        return std::unexpected(std::move(*err));
      }
    } else {
      object.add(std::move(e.key), std::move(e.value));
    }
    first = false;
    skip_ws();
    if (i_ < s_.size() && s_[i_] == ',') {
      ++i_;
      skip_ws();
      continue;
    }
    if (i_ < s_.size() && s_[i_] == '}') {
      break;
    }
    return std::unexpected(syntax_error());
  }
  // What is missing from the object is noticed at its closing brace.
  object.set_position(position_at(i_));
  ++i_;
  return object;
}

Result<ToRoom> Scanner::read_message(const Value& object) const {
  const Value* type = nullptr;
  for (const json::Member& m : object.members()) {
    if (m.key != "type") {
      continue;
    }
    if (type != nullptr) {
      return std::unexpected(json::duplicate_field("type", object.position()));
    }
    type = &m.value;
  }
  if (type == nullptr) {
    return std::unexpected(json::missing_field("type", object.position()));
  }
  auto index = alternative_index(*type);
  if (!index) {
    return std::unexpected(std::move(index.error()));
  }
  if (*index == kAlternatives.size()) {
    return ToRoom(to_room::Unknown{});
  }
  return kAlternatives[*index].read(object);
}

Result<Envelope<ToRoom>> Scanner::run() {
  if (auto err = open_object()) {
    return std::unexpected(std::move(*err));
  }
  auto object = read_entries();
  if (!object) {
    return std::unexpected(std::move(object.error()));
  }
  if (!v_) {
    return std::unexpected(json::missing_field("v", object->position()));
  }
  auto message = read_message(*object);
  if (!message) {
    return std::unexpected(std::move(message.error()));
  }
  skip_ws();
  if (i_ < s_.size()) {
    return std::unexpected(at("trailing characters", i_));
  }
  return Envelope<ToRoom>{*v_, std::move(*message)};
}

}  // namespace

std::expected<Envelope<ToRoom>, json::Error> decode(std::string_view text) {
  return Scanner(text).run();
}

std::string encode(const ToGateway& message) {
  json::Writer w(json::Style::Compact);
  w.begin_object();
  w.key("v").number(std::uint64_t{VERSION});
  w.key("type").string(type_name(message));
  std::visit([&](const auto& m) { write_message(w, m); }, message);
  w.end_object();
  return w.take();
}

std::string_view type_name(const ToGateway& message) { return kSentTypes[message.index()]; }

std::string_view json_name(EnrollState s) { return kEnrollStates[static_cast<std::size_t>(s)]; }
std::string_view json_name(AuthState s) { return kAuthStates[static_cast<std::size_t>(s)]; }
std::string_view json_name(Presence p) { return p == Presence::Presenting ? "presenting" : "idle"; }

}  // namespace protocol::gateway

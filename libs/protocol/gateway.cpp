// Reading and writing gateway messages. The envelope object is scanned at the
// top level so that "v" is checked where it is met; each entry's value goes
// through the one JSON reader. Each record's fields are read and written from
// one table.
#include <array>
#include <functional>
#include <type_traits>
#include <utility>

#include "protocol/gateway.hpp"

#include "json/fields.hpp"

namespace protocol::gateway {
namespace {

using json::read_list;
using json::read_optional;
using json::Value;
using Opt = std::optional<json::Error>;
template <class T>
using Result = std::expected<T, json::Error>;

constexpr std::array<std::string_view, 5> kEnrollStates = {"approved", "pending", "rejected",
                                                           "bad_code", "rate_limited"};
constexpr std::array<std::string_view, 5> kAuthStates = {"ok", "pending", "rejected",
                                                         "reenroll_required", "removed"};
// The "type" texts in variant order; the last alternative is Unknown.
constexpr std::array<std::string_view, 11> kTypes = {
    "challenge",   "enroll_result", "auth_result", "sharing", "session_start", "signal",
    "session_end", "managed",       "background",  "ping",    "pong"};

// --- value readers ----------------------------------------------------------------

Result<std::string> read_text(const Value& v) { return json::to_string(v); }
Result<bool> read_bool(const Value& v) { return json::to_bool(v); }
Result<std::uint64_t> read_u64(const Value& v) { return json::to_u64(v, "u64"); }
Result<std::uint32_t> read_u32(const Value& v) { return json::to_u32(v); }
Result<std::uint8_t> read_u8(const Value& v) { return json::to_u8(v); }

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

Result<std::vector<std::string>> read_texts(const Value& v) {
  return read_list<std::string>(v, read_text);
}

// A text member as it is.
template <auto Member, class R>
void write_text(json::Writer& w, const R& r) {
  w.string(r.*Member);
}

using json::store;

using json::Field;

constexpr std::array<Field<IceServer>, 3> kIceServerFields{{
    {"urls", true, [](IceServer& r, const Value& v) { return store(r.urls, read_texts(v)); }},
    {"username", false,
     [](IceServer& r, const Value& v) {
       return store(r.username, read_optional<std::string>(v, read_text));
     }},
    {"credential", false,
     [](IceServer& r, const Value& v) {
       return store(r.credential, read_optional<std::string>(v, read_text));
     }},
}};

template <class T, Result<T> (*Read)(const Value&)>
Result<std::optional<T>> opt(const Value& v) {
  return read_optional<T>(v, Read);
}

constexpr std::array<Field<ManagedSettings>, 11> kManagedSettingsFields{{
    {"room_name", false,
     [](ManagedSettings& r, const Value& v) {
       return store(r.room_name, opt<std::string, read_text>(v));
     }},
    {"text_color", false,
     [](ManagedSettings& r, const Value& v) {
       return store(r.text_color, opt<std::string, read_text>(v));
     }},
    {"background_color", false,
     [](ManagedSettings& r, const Value& v) {
       return store(r.background_color, opt<std::string, read_text>(v));
     }},
    {"fullscreen_during_session", false,
     [](ManagedSettings& r, const Value& v) {
       return store(r.fullscreen_during_session, opt<bool, read_bool>(v));
     }},
    {"start_fullscreen", false,
     [](ManagedSettings& r, const Value& v) {
       return store(r.start_fullscreen, opt<bool, read_bool>(v));
     }},
    {"address_hint", false,
     [](ManagedSettings& r, const Value& v) {
       return store(r.address_hint, opt<bool, read_bool>(v));
     }},
    {"code_length", false,
     [](ManagedSettings& r, const Value& v) {
       return store(r.code_length, opt<std::uint32_t, read_u32>(v));
     }},
    {"code_rotation_secs", false,
     [](ManagedSettings& r, const Value& v) {
       return store(r.code_rotation_secs, opt<std::uint64_t, read_u64>(v));
     }},
    {"code_grace_secs", false,
     [](ManagedSettings& r, const Value& v) {
       return store(r.code_grace_secs, opt<std::uint64_t, read_u64>(v));
     }},
    {"video_codecs", false,
     [](ManagedSettings& r, const Value& v) {
       return store(r.video_codecs, opt<std::vector<std::string>, read_texts>(v));
     }},
    {"audio_volume", false,
     [](ManagedSettings& r, const Value& v) {
       return store(r.audio_volume, opt<std::uint8_t, read_u8>(v));
     }},
}};

constexpr std::array<Field<BackgroundRef>, 2> kBackgroundRefFields{{
    {"sha256", true,
     [](BackgroundRef& r, const Value& v) { return store(r.sha256, read_text(v)); }},
    {"ext", true, [](BackgroundRef& r, const Value& v) { return store(r.ext, read_text(v)); }},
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
    {"nonce", true, [](tr::Challenge& r, const Value& v) { return store(r.nonce, read_text(v)); }},
}};

constexpr std::array<Field<tr::EnrollResult>, 5> kEnrollResultFields{{
    {"state", true,
     [](tr::EnrollResult& r, const Value& v) {
       return store(r.state, read_enum<EnrollState>(v, kEnrollStates, "enum EnrollState"));
     }},
    {"room_id", false,
     [](tr::EnrollResult& r, const Value& v) {
       return store(r.room_id, opt<std::string, read_text>(v));
     }},
    {"public_url", false,
     [](tr::EnrollResult& r, const Value& v) {
       return store(r.public_url, opt<std::string, read_text>(v));
     }},
    {"retry_after", false,
     [](tr::EnrollResult& r, const Value& v) {
       return store(r.retry_after, opt<std::uint64_t, read_u64>(v));
     }},
    {"fingerprint", false,
     [](tr::EnrollResult& r, const Value& v) {
       return store(r.fingerprint, opt<std::string, read_text>(v));
     }},
}};

constexpr std::array<Field<tr::AuthResult>, 3> kAuthResultFields{{
    {"state", true,
     [](tr::AuthResult& r, const Value& v) {
       return store(r.state, read_enum<AuthState>(v, kAuthStates, "enum AuthState"));
     }},
    {"sharing", false,
     [](tr::AuthResult& r, const Value& v) { return store(r.sharing, read_bool(v)); }},
    {"public_url", false,
     [](tr::AuthResult& r, const Value& v) {
       return store(r.public_url, opt<std::string, read_text>(v));
     }},
}};

constexpr std::array<Field<tr::Sharing>, 1> kSharingFields{{
    {"sharing", true,
     [](tr::Sharing& r, const Value& v) { return store(r.sharing, read_bool(v)); }},
}};

constexpr std::array<Field<tr::SessionStart>, 3> kSessionStartFields{{
    {"session_id", true,
     [](tr::SessionStart& r, const Value& v) { return store(r.session_id, read_text(v)); }},
    {"client_ip", true,
     [](tr::SessionStart& r, const Value& v) { return store(r.client_ip, read_text(v)); }},
    {"ice_servers", false,
     [](tr::SessionStart& r, const Value& v) {
       return store(r.ice_servers, read_list<IceServer>(v, read_ice_server));
     }},
}};

// A signal has the same fields in both directions.
template <class R>
constexpr std::array<Field<R>, 2> kSignalFields{{
    {"session_id", true, [](R& r, const Value& v) { return store(r.session_id, read_text(v)); },
     write_text<&R::session_id>},
    {"payload", true, [](R& r, const Value& v) { return store(r.payload, read_text(v)); },
     write_text<&R::payload>},
}};

constexpr std::array<Field<tr::SessionEnd>, 2> kSessionEndFields{{
    {"session_id", true,
     [](tr::SessionEnd& r, const Value& v) { return store(r.session_id, read_text(v)); }},
    {"reason", true,
     [](tr::SessionEnd& r, const Value& v) { return store(r.reason, read_text(v)); }},
}};

constexpr std::array<Field<tr::Managed>, 4> kManagedFields{{
    {"revision", true,
     [](tr::Managed& r, const Value& v) { return store(r.revision, read_u64(v)); }},
    {"group", true, [](tr::Managed& r, const Value& v) { return store(r.group, read_text(v)); }},
    {"settings", true,
     [](tr::Managed& r, const Value& v) { return store(r.settings, read_settings(v)); }},
    {"background", false,
     [](tr::Managed& r, const Value& v) {
       return store(r.background, read_optional<BackgroundRef>(v, read_background_ref));
     }},
}};

constexpr std::array<Field<tr::Background>, 3> kBackgroundFields{{
    {"sha256", true,
     [](tr::Background& r, const Value& v) { return store(r.sha256, read_text(v)); }},
    {"ext", true, [](tr::Background& r, const Value& v) { return store(r.ext, read_text(v)); }},
    {"data", true, [](tr::Background& r, const Value& v) { return store(r.data, read_text(v)); }},
}};

// --- room to gateway: written only ---------------------------------------------------

namespace tg = to_gateway;

// The "type" texts of the messages sent, in variant order.
constexpr std::array<std::string_view, std::variant_size_v<ToGateway>> kSentTypes = {
    "enroll",      "auth", "status", "need_background", "signal", "session_paired",
    "session_end", "ping", "pong",   "unknown"};

void write_texts(json::Writer& w, const std::vector<std::string>& items) {
  w.begin_array();
  for (const std::string& item : items) {
    w.string(item);
  }
  w.end_array();
}

constexpr std::array<Field<View>, 2> kViewFields{{
    {"w", true, nullptr, [](json::Writer& w, const View& r) { w.number(std::uint64_t{r.w}); }},
    {"h", true, nullptr, [](json::Writer& w, const View& r) { w.number(std::uint64_t{r.h}); }},
}};

constexpr std::array<Field<PresenterInfo>, 3> kPresenterFields{{
    {"name", true, nullptr, write_text<&PresenterInfo::name>},
    {"kind", true, nullptr, write_text<&PresenterInfo::kind>},
    {"os", true, nullptr, write_text<&PresenterInfo::os>},
}};

constexpr std::array<Field<Health>, 8> kHealthFields{{
    {"room_name", true, nullptr, write_text<&Health::room_name>},
    {"host_name", true, nullptr, write_text<&Health::host_name>},
    {"addresses", true, nullptr,
     [](json::Writer& w, const Health& r) { write_texts(w, r.addresses); }},
    {"web_port", true, nullptr,
     [](json::Writer& w, const Health& r) { w.number(std::uint64_t{r.web_port}); }},
    {"problems", true, nullptr,
     [](json::Writer& w, const Health& r) { write_texts(w, r.problems); }},
    {"presenter", false, nullptr,
     [](json::Writer& w, const Health& r) {
       json::write_object(w, *r.presenter, kPresenterFields);
     },
     [](const Health& r) { return !r.presenter; }},
    {"managed_revision", true, nullptr,
     [](json::Writer& w, const Health& r) { w.number(r.managed_revision); }},
    {"background_sha256", false, nullptr,
     [](json::Writer& w, const Health& r) { w.string(*r.background_sha256); },
     [](const Health& r) { return !r.background_sha256; }},
}};

constexpr std::array<Field<tg::Enroll>, 7> kEnrollFields{{
    {"code", true, nullptr, write_text<&tg::Enroll::code>},
    {"room_name", true, nullptr, write_text<&tg::Enroll::room_name>},
    {"hostname", true, nullptr, write_text<&tg::Enroll::hostname>},
    {"os", true, nullptr, write_text<&tg::Enroll::os>},
    {"version", true, nullptr, write_text<&tg::Enroll::version>},
    {"public_key", true, nullptr, write_text<&tg::Enroll::public_key>},
    {"signature", true, nullptr, write_text<&tg::Enroll::signature>},
}};

constexpr std::array<Field<tg::Auth>, 2> kAuthFields{{
    {"room_id", true, nullptr, write_text<&tg::Auth::room_id>},
    {"signature", true, nullptr, write_text<&tg::Auth::signature>},
}};

constexpr std::array<Field<tg::Status>, 4> kStatusFields{{
    {"state", true, nullptr,
     [](json::Writer& w, const tg::Status& r) { w.string(json_name(r.state)); }},
    {"version", true, nullptr, write_text<&tg::Status::version>},
    {"view", false, nullptr,
     [](json::Writer& w, const tg::Status& r) { json::write_object(w, *r.view, kViewFields); },
     [](const tg::Status& r) { return !r.view; }},
    {"health", false, nullptr,
     [](json::Writer& w, const tg::Status& r) { json::write_object(w, *r.health, kHealthFields); },
     [](const tg::Status& r) { return !r.health; }},
}};

constexpr std::array<Field<tg::NeedBackground>, 1> kNeedBackgroundFields{{
    {"sha256", true, nullptr, write_text<&tg::NeedBackground::sha256>},
}};

constexpr std::array<Field<tg::SessionPaired>, 1> kSessionPairedFields{{
    {"session_id", true, nullptr, write_text<&tg::SessionPaired::session_id>},
}};

// The room's end of a session also says whether it went through the relay.
constexpr std::array<Field<tg::SessionEnd>, 3> kSentSessionEndFields{{
    {"session_id", true, nullptr, write_text<&tg::SessionEnd::session_id>},
    {"reason", true, nullptr, write_text<&tg::SessionEnd::reason>},
    {"relayed", true, nullptr,
     [](json::Writer& w, const tg::SessionEnd& r) { w.boolean(r.relayed); }},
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

// One entry of the envelope other than "v", its value read on its own.
struct Entry {
  std::string key;
  Value value;
  std::size_t key_at = 0;    // offset of the key's opening quote
  std::size_t value_at = 0;  // offset of the value's first byte
};

class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}

  Result<Envelope<ToRoom>> run();

 private:
  // Line and column of the byte at `offset` (the last byte at the end).
  json::Position position_at(std::size_t offset) const {
    json::Position p{1, 0};
    std::size_t line_start = 0;
    const std::size_t end = std::min(offset, s_.empty() ? 0 : s_.size() - 1);
    for (std::size_t i = 0; i < end; ++i) {
      if (s_[i] == '\n') {
        ++p.line;
        line_start = i + 1;
      }
    }
    p.column = static_cast<std::uint32_t>(end - line_start + 1);
    return p;
  }

  // An error found inside a value read on its own, placed in the whole text.
  json::Error shifted(json::Error e, std::size_t value_at) const {
    const json::Position base = position_at(value_at);
    if (e.position.line <= 1) {
      e.position.line = base.line;
      e.position.column = base.column - 1 + e.position.column;
    } else {
      e.position.line = base.line + e.position.line - 1;
    }
    return e;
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

  Opt read_entry(Entry& out);
  Opt take_version(const Entry& e);

  std::string_view s_;
  std::size_t i_ = 0;
  std::optional<std::uint16_t> v_;
};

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
  out.value_at = i_;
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
  i_ = *end;
  return std::nullopt;
}

Opt Scanner::take_version(const Entry& e) {
  if (v_) {
    return at("duplicate field `v`", e.key_at, json::Error::Kind::DuplicateField);
  }
  auto v = json::to_u16(e.value);
  if (!v) {
    return shifted(std::move(v.error()), e.value_at);
  }
  v_ = *v;
  return std::nullopt;
}

// The variant a "type" value selects: a text by name, an unsigned integer by
// its place in the declaration order; anything else is refused.
Result<std::size_t> variant_index(const Value& type) {
  if (type.is_string()) {
    for (std::size_t i = 0; i < kTypes.size(); ++i) {
      if (kTypes[i] == type.text()) {
        return i;
      }
    }
    return kTypes.size();
  }
  if (type.is_unsigned_lexeme()) {
    auto n = json::to_u64(type);
    if (n) {
      return std::min<std::uint64_t>(*n, kTypes.size());
    }
  }
  return std::unexpected(json::invalid_type(type, "variant identifier"));
}

// Reads an alternative's fields from the entries in text order. "type" is the
// envelope's own and names no field of any alternative, so it is skipped as
// unknown.
template <class R, std::size_t N>
Result<ToRoom> read_alternative(const std::vector<Entry>& entries,
                                const std::array<Field<R>, N>& fields,
                                const std::function<json::Error(json::Error, std::size_t)>& shift,
                                const std::function<json::Position(std::size_t)>& pos,
                                std::size_t close_at) {
  R out{};
  json::FieldsMet met(fields);
  for (const Entry& entry : entries) {
    bool repeated = false;
    const Field<R>* f = met.meet(entry.key, repeated);
    if (f == nullptr) {
      continue;
    }
    if (repeated) {
      return std::unexpected(json::duplicate_field(entry.key, pos(entry.key_at)));
    }
    if (auto err = f->read(out, entry.value)) {
      return std::unexpected(shift(std::move(*err), entry.value_at));
    }
  }
  if (auto key = met.missing()) {
    return std::unexpected(json::missing_field(*key, pos(close_at)));
  }
  return ToRoom(std::in_place_type<R>, std::move(out));
}

Result<Envelope<ToRoom>> Scanner::run() {
  skip_ws();
  if (i_ >= s_.size()) {
    return std::unexpected(at("EOF while parsing a value", s_.size()));
  }
  if (s_[i_] == '[') {
    return std::unexpected(
        at("invalid type: sequence, expected struct Envelope", i_, json::Error::Kind::InvalidType));
  }
  if (s_[i_] != '{') {
    auto whole = json::parse(s_);
    if (!whole) {
      return std::unexpected(whole.error());
    }
    return std::unexpected(json::invalid_type(*whole, "struct Envelope"));
  }
  ++i_;
  std::vector<Entry> entries;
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
      entries.push_back(std::move(e));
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
  const std::size_t close_at = i_;
  ++i_;
  if (!v_) {
    return std::unexpected(at("missing field `v`", close_at, json::Error::Kind::MissingField));
  }
  std::optional<std::size_t> type_at;
  for (std::size_t e = 0; e < entries.size(); ++e) {
    if (entries[e].key != "type") {
      continue;
    }
    if (type_at) {
      return std::unexpected(
          at("duplicate field `type`", close_at, json::Error::Kind::DuplicateField));
    }
    type_at = e;
  }
  if (!type_at) {
    return std::unexpected(at("missing field `type`", close_at, json::Error::Kind::MissingField));
  }
  auto index = variant_index(entries[*type_at].value);
  if (!index) {
    return std::unexpected(shifted(std::move(index.error()), entries[*type_at].value_at));
  }
  const auto shift = [this](json::Error e, std::size_t off) { return shifted(std::move(e), off); };
  const auto pos = [this](std::size_t off) { return position_at(off); };
  Result<ToRoom> message;
  switch (*index) {
    case 0:
      message = read_alternative(entries, kChallengeFields, shift, pos, close_at);
      break;
    case 1:
      message = read_alternative(entries, kEnrollResultFields, shift, pos, close_at);
      break;
    case 2:
      message = read_alternative(entries, kAuthResultFields, shift, pos, close_at);
      break;
    case 3:
      message = read_alternative(entries, kSharingFields, shift, pos, close_at);
      break;
    case 4:
      message = read_alternative(entries, kSessionStartFields, shift, pos, close_at);
      break;
    case 5:
      message = read_alternative(entries, kSignalFields<tr::Signal>, shift, pos, close_at);
      break;
    case 6:
      message = read_alternative(entries, kSessionEndFields, shift, pos, close_at);
      break;
    case 7:
      message = read_alternative(entries, kManagedFields, shift, pos, close_at);
      break;
    case 8:
      message = read_alternative(entries, kBackgroundFields, shift, pos, close_at);
      break;
    case 9:
      message = ToRoom(to_room::Ping{});
      break;
    case 10:
      message = ToRoom(to_room::Pong{});
      break;
    default:
      message = ToRoom(to_room::Unknown{});
      break;
  }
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

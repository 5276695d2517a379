#pragma once
// Settings an organisation forces on the display, and the problems found in them.
#include <sys/types.h>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/config.hpp"

namespace config::policy {

// The eleven preference names, in the order they are read.
inline constexpr std::string_view kRoomName = "RoomName";
inline constexpr std::string_view kServerAddress = "ServerAddress";
inline constexpr std::string_view kControlPort = "ControlPort";
inline constexpr std::string_view kAdminPort = "AdminPort";
inline constexpr std::string_view kMediaPort = "MediaPort";
inline constexpr std::string_view kHttpPort = "HttpPort";
inline constexpr std::string_view kHttpsPort = "HttpsPort";
inline constexpr std::string_view kAdminLocalhostOnly = "AdminLocalhostOnly";
inline constexpr std::string_view kGatewayEnabled = "GatewayEnabled";
inline constexpr std::string_view kGatewayUrl = "GatewayUrl";
inline constexpr std::string_view kGatewayEnrollCode = "GatewayEnrollCode";

// Where forced values come from.
class Source {
 public:
  virtual ~Source() = default;
  // The forced text; none when not forced or not text.
  virtual std::optional<std::string> string(std::string_view key) const = 0;
  // None when not forced; else a whole number up to 4294967295 or the problem.
  virtual std::optional<std::expected<std::uint32_t, Error>> number(std::string_view key) const = 0;
  // None when not forced; else a flag or the problem.
  virtual std::optional<std::expected<bool, Error>> flag(std::string_view key) const = 0;
};

// A forced value as the platform types it: a flag, a number (exact when it is
// a whole number that fits 64 bits, otherwise its double value), text, or a
// value of another type.
struct Other {
  friend bool operator==(Other, Other) = default;
};
using Forced = std::variant<Other, bool, std::int64_t, double, std::string>;

// A Source over typed forced values, converting them as the platform does.
class ValueSource : public Source {
 public:
  virtual std::optional<Forced> forced(std::string_view key) const = 0;

  std::optional<std::string> string(std::string_view key) const override;
  std::optional<std::expected<std::uint32_t, Error>> number(std::string_view key) const override;
  std::optional<std::expected<bool, Error>> flag(std::string_view key) const override;
};

struct Policy {
  std::vector<std::string> problems;  // "{key}: {problem}", in key order
  std::optional<std::string> room_name;
  std::optional<std::string> server_address;
  std::optional<std::uint16_t> control_port;
  std::optional<std::uint16_t> admin_port;
  std::optional<std::uint16_t> media_port;
  std::optional<std::uint16_t> http_port;
  std::optional<std::uint16_t> https_port;
  std::optional<bool> admin_localhost_only;
  std::optional<bool> gateway_enabled;
  std::optional<std::string> gateway_url;
  std::optional<std::string> gateway_enroll_code;

  // `config` with the forced settings written over it.
  Config applied(Config config) const;

  friend bool operator==(const Policy&, const Policy&) = default;
};

// Every test of a reading, over any source.
Policy build(const Source& source);
// The reading of the platform's forced preferences. Never fails.
Policy read();

namespace imp {

inline constexpr std::string_view kPolicyFile = "/etc/mirravane/policy.json";

// The Linux stand-in for managed preferences: a JSON object keyed by the
// preference names. The file is read when the Source is made and trusted only
// when it is a regular file owned by `trusted_owner` (root) that neither group
// nor others can write; otherwise nothing is forced and problem() says why. A
// missing file forces nothing, quietly.
class Source final : public ValueSource {
 public:
  explicit Source(const Path& file = Path(kPolicyFile), uid_t trusted_owner = 0);
  std::optional<Forced> forced(std::string_view key) const override;
  // Why the file's values are not used, when it exists but is not.
  const std::optional<std::string>& problem() const { return problem_; }

 private:
  std::map<std::string, Forced, std::less<>> values_;
  std::optional<std::string> problem_;
};

// The forced value of one key from the platform's file.
std::optional<Forced> forced(std::string_view key);

}  // namespace imp

}  // namespace config::policy

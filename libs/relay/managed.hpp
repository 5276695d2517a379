#pragma once
// Group settings and backgrounds pushed by the gateway, stored as the
// settings component's "managed.json" and managed background files.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "config/data_dir.hpp"
#include "config/managed.hpp"
#include "protocol/gateway.hpp"
#include "relay/settings.hpp"

namespace relay::managed {

// Largest background image after hex decoding.
inline constexpr std::size_t kMaxBackground = 6291456;

// Stores the group settings; the value is the SHA-256 of a background still
// to fetch. Errors: ManagedClear, ManagedSave.
std::expected<std::optional<std::string>, Error> apply(
    const config::Path& dir, std::uint64_t revision, const std::string& group,
    const protocol::gateway::ManagedSettings& settings,
    const std::optional<protocol::gateway::BackgroundRef>& background);

// Writes a checked image as the managed background file: the settings
// component's writer in the program; tests hold it to see who waits.
using BackgroundWriter = std::function<std::expected<void, std::error_code>(
    const config::Path& dir, std::string_view ext, std::string_view bytes)>;

// Checks and stores the image the stored settings name. Errors: Background
// (refused), BackgroundSave. Blocks on the disk and hashes up to 6 MiB: run it
// off the event loop.
std::expected<void, Error> apply_background(
    const config::Path& dir, const std::string& sha256, const std::string& ext,
    const std::string& data, const BackgroundWriter& write = config::managed::save_background);

// What the stored group settings put into every health report: their
// revision (0 when none are stored) and the SHA-256 of the stored background
// when it is the one they name.
struct Reported {
  std::uint64_t revision = 0;
  std::optional<std::string> background_sha256;
  friend bool operator==(const Reported&, const Reported&) = default;
};

// Reads them from the stored files; unreadable files count as none. Hashes
// up to 6 MiB: run it off the event loop.
Reported reported(const config::Path& dir);

// SHA-256 of the stored managed background file.
std::optional<std::string> on_disk(const config::Path& dir);

std::string sha256_hex(std::span<const std::uint8_t> bytes);

}  // namespace relay::managed

namespace relay {
// Empties config.json's enrollment code after an approved enrollment, unless
// the code is forced or config.json is damaged.
void clear_code(const config::Path& dir, const Settings& settings);
}  // namespace relay

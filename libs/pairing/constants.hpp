#pragma once
// Fixed byte strings of the pairing proofs. The presenter apps and the browser
// page carry the very same values: changing one breaks pairing with them.
#include <string_view>

namespace pairing {

// TLS keying-material exporter label for the app's channel binding (no context,
// 32 bytes out).
inline constexpr std::string_view kTlsExporterLabel = "EXPORTER-mirravane-control";
static_assert(kTlsExporterLabel.size() == 26);

// CPace domain separation for the generator and for the key derivation.
inline constexpr std::string_view kCpaceGeneratorDsi = "CPaceRistretto255-1";
inline constexpr std::string_view kCpaceKeyDsi = "CPaceRistretto255-2";
static_assert(kCpaceGeneratorDsi.size() == 19 && kCpaceKeyDsi.size() == 19);

// CPace party identities, the same for every room and every presenter.
inline constexpr std::string_view kRoomIdentity = "mirravane-screen";
inline constexpr std::string_view kPresenterIdentity = "mirravane-client";
static_assert(kRoomIdentity.size() == 16 && kPresenterIdentity.size() == 16);

// Key-confirmation labels.
inline constexpr std::string_view kPresenterConfirmLabel = "mirravane confirm presenter";
inline constexpr std::string_view kRoomConfirmLabel = "mirravane confirm room side";
static_assert(kPresenterConfirmLabel.size() == 27 && kRoomConfirmLabel.size() == 27);

// Resume proofs and key advance.
inline constexpr std::string_view kPresenterResumeLabel = "mirravane resume presenter";
inline constexpr std::string_view kRoomResumeLabel = "mirravane resume room side";
inline constexpr std::string_view kNextKeyLabel = "mirravane resume key advance";
static_assert(kPresenterResumeLabel.size() == 26);
static_assert(kRoomResumeLabel.size() == 26);
static_assert(kNextKeyLabel.size() == 28);

// HMAC key turning a gateway session id into a browser's channel binding. It is
// public (the browser page carries it): it separates domains, it hides nothing.
inline constexpr std::string_view kBrowserBindingKey = "mirravane browser binding v1";
static_assert(kBrowserBindingKey.size() == 28);

// SDP binding of a browser session's offers and answers.
inline constexpr std::string_view kSdpBindingLabel = "mirravane sdp v1";
inline constexpr std::string_view kRoomRole = "room";
inline constexpr std::string_view kBrowserRole = "browser";
static_assert(kSdpBindingLabel.size() == 16);
static_assert(kRoomRole.size() == 4 && kBrowserRole.size() == 7);

}  // namespace pairing

// Our reader against nlohmann-json on the documents the system reads most.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "json/json.hpp"

namespace {

// Times two JSON parsers on the same two texts, a compact message and an indented configuration.
// Each text is registered once per parser, so results with the same suffix compare directly.
const std::string kHello =
    R"({"type":"hello","version":{"major":1,"minor":5},"client_os":"macOS 14.5",)"
    R"("client_name":"Ana's MacBook Pro","client_kind":"desktop","video_codecs":["h264","vp8"],)"
    R"("resumes":true})";

// The indentation and line breaks are part of the raw string, so this input also exercises
// whitespace skipping.
const std::string kConfig = R"({
  "room_name": "Board room",
  "code_length": 6,
  "code_rotation_secs": 300,
  "code_grace_secs": 60,
  "text_color": "#FFFFFF",
  "background_color": "#1E2430",
  "fullscreen_during_session": true,
  "start_fullscreen": false,
  "address_hint": "",
  "admin_localhost_only": false,
  "hostname": "",
  "ports": {
    "control": 47800,
    "admin": 47801,
    "media": 47802,
    "http": 80,
    "https": 443
  },
  "timeouts": {
    "pairing_secs": 30,
    "heartbeat_secs": 10,
    "not_sharing_secs": 120
  },
  "video_codecs": [
    "h264",
    "vp8"
  ],
  "audio_volume": 80,
  "relay": {
    "server": "wss://gateway.example.org",
    "enroll_code": "",
    "enabled": false
  },
  "download_url": ""
}
)";

void BM_Ours(benchmark::State& state, const std::string* doc) {
  for (auto _ : state) {
    // The result dies at the end of each pass, so the time includes freeing it.
    auto v = json::parse(*doc);
    benchmark::DoNotOptimize(v);
  }
  // 1,000 passes over a 200-byte text would count as 200,000 bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc->size()));
}

void BM_Nlohmann(benchmark::State& state, const std::string* doc) {
  for (auto _ : state) {
    // Throws on malformed text and nothing here catches it, so both documents must stay valid
    // JSON.
    auto v = nlohmann::json::parse(*doc);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc->size()));
}

BENCHMARK_CAPTURE(BM_Ours, hello, &kHello);
BENCHMARK_CAPTURE(BM_Nlohmann, hello, &kHello);
BENCHMARK_CAPTURE(BM_Ours, config, &kConfig);
BENCHMARK_CAPTURE(BM_Nlohmann, config, &kConfig);

}  // namespace

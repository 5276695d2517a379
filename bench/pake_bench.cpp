// One pairing attempt as the room pays for it: start with the two codes that
// can be valid at once, then finish with two replies. The replies are valid
// elements that match nothing, which costs finish the same full work per
// candidate as a real presenter's answer.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "pairing/pake.hpp"

namespace {

std::vector<pairing::pake::Reply> unrelated_replies() {
  std::vector<pairing::pake::Reply> replies;
  for (std::uint8_t k : {3, 5}) {
    std::vector<std::uint8_t> scalar(32, 0);
    scalar[0] = k;
    pairing::pake::Reply reply{std::vector<std::uint8_t>(32), std::vector<std::uint8_t>(32, k)};
    if (crypto_scalarmult_ristretto255_base(reply.packet.data(), scalar.data()) != 0) {
      std::abort();
    }
    replies.push_back(std::move(reply));
  }
  return replies;
}

void StartAndFinishTwoCodes(benchmark::State& state) {
  const std::vector<std::string> codes{"482913", "771204"};
  const std::vector<std::uint8_t> binding(32, 0x42);
  const auto replies = unrelated_replies();
  for (auto _ : state) {
    auto started = pairing::pake::ServerPake::start(codes, binding);
    if (!started) {
      state.SkipWithError("start failed");
      break;
    }
    auto outcome = std::move(started->pake).finish(replies);
    benchmark::DoNotOptimize(outcome);
  }
}
BENCHMARK(StartAndFinishTwoCodes)->Unit(benchmark::kMicrosecond);

}  // namespace

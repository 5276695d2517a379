// The download page's rate check with many client addresses tracked.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "admin/site/rate.hpp"
#include "admin/testing/peek.hpp"

namespace {

std::vector<std::string> addresses(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    out.push_back("10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) + "." +
                  std::to_string(i & 255));
  }
  return out;
}

// `range(0)` addresses within one window, then one request each in turn, a
// millisecond apart, so windows keep expiring and restarting.
void BM_RateAdmit(benchmark::State& state) {
  const auto ips = addresses(static_cast<int>(state.range(0)));
  admin::site::RateLimit rate;
  base::Instant now{};
  for (const auto& ip : ips) {
    rate.admit(ip, now);
  }
  std::size_t i = 0;
  for (auto _ : state) {
    now += std::chrono::milliseconds(1);
    benchmark::DoNotOptimize(rate.admit(ips[i], now));
    i = (i + 1) % ips.size();
  }
  state.counters["tracked"] = static_cast<double>(admin::testing::Peek::size(rate));
}
BENCHMARK(BM_RateAdmit)->Arg(1'000)->Arg(10'001)->Arg(30'000);

}  // namespace

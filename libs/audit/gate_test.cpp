// What a peer can make the room write before it has proved anything: once
// per address, kind and minute, the next one carrying the count left out.
#include "audit/gate.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace {

using audit::PeerGate;
using std::chrono::seconds;

boost::asio::ip::address ip(const std::string& text) { return boost::asio::ip::make_address(text); }

boost::asio::ip::address host_ip(int n) { return ip(fmt::format("10.0.{}.{}", n / 256, n % 256)); }

const base::Instant t0 = base::Instant{} + std::chrono::hours(1);

TEST(PeerGate, WritesOncePerAddressKindAndMinuteAndCountsTheRest) {
  PeerGate gate;
  struct Step {
    const char* kind;
    const char* ip;
    int at;                               // seconds after t0
    std::optional<std::uint64_t> passes;  // none: left out
  } steps[] = {
      {"tls_failed", "192.0.2.1", 0, 0},
      {"tls_failed", "::ffff:192.0.2.1", 1, std::nullopt},  // the same host
      {"tls_failed", "192.0.2.1", 59, std::nullopt},
      {"refused", "192.0.2.1", 2, 0},     // another kind
      {"tls_failed", "192.0.2.2", 3, 0},  // another address
      {"tls_failed", "2001:db8::1", 4, 0},
      {"tls_failed", "2001:db8::ffff:9", 5, std::nullopt},  // the same /64
      {"tls_failed", "2001:db8:0:1::1", 6, 0},              // the next /64
      {"tls_failed", "192.0.2.1", 60, 2},  // a minute on: written with the two left out
      {"tls_failed", "192.0.2.1", 61, std::nullopt},
      {"tls_failed", "192.0.2.1", 200, 1},
      {"tls_failed", "192.0.2.1", 400, 0},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(fmt::format("{} {} +{}s", s.kind, s.ip, s.at));
    EXPECT_EQ(gate.pass(s.kind, ip(s.ip), t0 + seconds(s.at)), s.passes);
  }
}

// Past its table's size new addresses share one entry per kind, so even a
// flood from many addresses writes a bounded number of records a minute;
// entries whose minute has passed make room again, and the shared count
// rides on the next record of its kind.
TEST(PeerGate, ItsTableIsBounded) {
  PeerGate gate(4);
  int written = 0;
  for (int i = 0; i < 100; ++i) {
    const auto at = t0 + std::chrono::milliseconds(i * 30);
    written += gate.pass("refused", ip(fmt::format("10.0.0.{}", i)), at) ? 1 : 0;
  }
  EXPECT_EQ(written, 5);  // four with their own entry, one for all the others
  EXPECT_EQ(gate.size(), 4u);
  EXPECT_EQ(gate.pass("tls_failed", ip("10.0.1.1"), t0), 0u);  // the overflow is per kind
  EXPECT_EQ(gate.pass("refused", ip("10.0.0.99"), t0 + seconds(59)), std::nullopt);
  // A minute on, the old entries go; the first newcomer gets one of its own
  // and carries the 96 the shared entry counted.
  EXPECT_EQ(gate.pass("refused", ip("10.0.2.1"), t0 + seconds(60)), 96u);
  EXPECT_EQ(gate.pass("refused", ip("10.0.0.0"), t0 + seconds(61)), 0u);
  EXPECT_EQ(gate.pass("refused", ip("10.0.2.1"), t0 + seconds(62)), std::nullopt);
  EXPECT_LE(gate.size(), 4u);
}

// More addresses fail than the table holds, each again and again: every
// failure is either written or counted in a later record's "suppressed", and
// no minute holds more records than the table's entries plus the one shared
// entry of the kind.
TEST(PeerGate, AFloodFromMoreAddressesThanItHoldsLosesNoCountAndStaysBounded) {
  for (const int addresses : {1100, 3000}) {
    SCOPED_TRACE(fmt::format("{} addresses", addresses));
    PeerGate gate;
    std::vector<base::Instant> written_at;
    std::uint64_t events = 0;
    std::uint64_t accounted = 0;
    auto fail = [&](int host, base::Instant at) {
      ++events;
      if (const auto pass = gate.pass("tls_failed", host_ip(host), at)) {
        written_at.push_back(at);
        accounted += 1 + *pass;
      }
    };
    // Three minutes of a failure every 10 ms, the addresses taking turns.
    base::Instant at = t0;
    for (int i = 0; i < 18'000; ++i, at += std::chrono::milliseconds(10)) {
      fail(i % addresses, at);
    }
    // A minute on, one failure from an address not seen before brings in
    // every count still kept.
    ASSERT_EQ(gate.size(), audit::kPeerGateEntries);
    fail(addresses, at + audit::kPeerQuiet);
    EXPECT_EQ(accounted, events);
    EXPECT_GT(written_at.size(), audit::kPeerGateEntries);
    std::size_t most = 0;
    for (auto from = written_at.begin(); from != written_at.end(); ++from) {
      const auto to = std::lower_bound(from, written_at.end(), *from + audit::kPeerQuiet);
      most = std::max(most, static_cast<std::size_t>(to - from));
    }
    EXPECT_LE(most, audit::kPeerGateEntries + 1);
  }
}

TEST(PeerGate, TheCountGoesIntoTheRecordAndTheLine) {
  json::Value f = json::Value::object();
  audit::note_left_out(f, 0);
  EXPECT_EQ(f.find("suppressed"), nullptr);
  audit::note_left_out(f, 7);
  ASSERT_NE(f.find("suppressed"), nullptr);
  EXPECT_EQ(f.find("suppressed")->text(), "7");
  EXPECT_EQ(audit::with_left_out("control: x: TLS: bad", 0), "control: x: TLS: bad");
  EXPECT_EQ(audit::with_left_out("control: x: TLS: bad", 3),
            "control: x: TLS: bad (3 more like it left out)");
}

}  // namespace

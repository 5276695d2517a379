/*
 * Runs two DtlsServer objects against each other in memory, one in the client role, and checks the
 * handshake, exported keys, SRTP, version choice and resending. Pair gives both ends the other's
 * fingerprint, and pump carries datagrams between them until both are silent. The helpers that
 * rewrite a ClientHello rely on DTLS 1.2's fixed header sizes, 13 bytes for a record and 12 for a
 * handshake message.
 */
#include "transport/rtc/dtls.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>

#include "transport/rtc/srtp.hpp"
#include "transport/rtp/testing/rtp.hpp"

namespace transport::rtc {
namespace {

sdp::Fingerprint fingerprint_of(const Certificate& c) {
  sdp::Fingerprint fp{"sha-256", {}};
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  X509_digest(c.x509(), EVP_sha256(), md, &len);
  fp.value.assign(md, md + len);
  return fp;
}

// Splits the one handshake message of a DTLS record into two records, as a
// sender does when its ClientHello is larger than its MTU.
std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> split_record(
    const std::vector<std::uint8_t>& rec) {
  // Needs a record with exactly one unfragmented message. A body of 201 bytes is cut into 100 and
  // 101, giving record lengths 112 and 113, since each part carries its own handshake header.
  // Message type, total length and message number stay as copied; they tell the receiver that the
  // fragments belong together.
  const std::size_t body = rec.size() - 13 - 12;
  const std::size_t first = body / 2;
  auto make = [&](std::size_t off, std::size_t len, std::uint8_t seq_bump) {
    std::vector<std::uint8_t> out(rec.begin(), rec.begin() + 13 + 12);
    out[10] = std::uint8_t(out[10] + seq_bump);  // record sequence number, low byte
    out[11] = std::uint8_t((12 + len) >> 8);
    out[12] = std::uint8_t(12 + len);
    out[13 + 6] = std::uint8_t(off >> 16), out[13 + 7] = std::uint8_t(off >> 8),
             out[13 + 8] = std::uint8_t(off);
    out[13 + 9] = std::uint8_t(len >> 16), out[13 + 10] = std::uint8_t(len >> 8),
             out[13 + 11] = std::uint8_t(len);
    out.insert(out.end(), rec.begin() + std::ptrdiff_t(25 + off),
               rec.begin() + std::ptrdiff_t(25 + off + len));
    return out;
  };
  return {make(0, first, 0), make(first, body - first, 1)};
}

// After a split the sender's later plaintext records move up by one, as the
// sender itself would have numbered them.
void bump_epoch0_sequence(std::vector<std::uint8_t>& d) {
  std::size_t at = 0;
  while (at + 13 <= d.size()) {
    // Epoch 0 only: later records are encrypted and their sequence number is authenticated, so
    // changing it would make the peer discard them.
    if (d[at + 3] == 0 && d[at + 4] == 0) {
      // Adds one to the 48-bit number in bytes 5 to 10, carrying while a byte wraps: 00 ff becomes
      // 01 00. Stopping at byte 5 keeps the carry out of the epoch.
      for (std::size_t i = at + 10;; --i) {
        if (++d[i] != 0 || i == at + 5) {
          break;
        }
      }
    }
    at += 13 + std::size_t(d[at + 11] << 8 | d[at + 12]);
  }
}

struct Pair {
  std::shared_ptr<const Certificate> server_cert = *Certificate::generate();
  std::shared_ptr<const Certificate> client_cert = *Certificate::generate();
  std::unique_ptr<DtlsServer> server, client;

  explicit Pair(bool right_fingerprint = true) {
    auto expected = fingerprint_of(*client_cert);
    if (!right_fingerprint) {
      // One flipped bit spoils only what the server expects; the client still accepts the server,
      // so the failure has to come from the server's check.
      expected.value[0] ^= 1;
    }
    server = *DtlsServer::create(server_cert, {expected});
    client = *DtlsServer::create(client_cert, {fingerprint_of(*server_cert)}, true);
  }
  // Moves datagrams both ways until neither side has any.
  void pump(bool split_first_client_datagram = false) {
    bool renumber = false;
    for (int round = 0; round < 20; ++round) {
      bool moved = false;
      while (auto d = client->poll_datagram()) {
        moved = true;
        // The split used one extra sequence number. Without the shift the next plaintext record
        // would repeat the second half's number and could be dropped as a replay.
        if (renumber) {
          bump_epoch0_sequence(*d);
        }
        if (split_first_client_datagram) {
          renumber = true;
          split_first_client_datagram = false;
          auto [a, b] = split_record(*d);
          server->handle_datagram(a);
          server->handle_datagram(b);
          continue;
        }
        server->handle_datagram(*d);
      }
      while (auto d = server->poll_datagram()) {
        moved = true;
        client->handle_datagram(*d);
      }
      if (!moved) {
        return;
      }
    }
  }
};

TEST(Dtls, HandshakeExportsMatchingSrtpKeys) {
  for (bool split : {false, true}) {
    Pair p;
    // 32 bytes as two hex digits each, with 31 colons between them, make 95 characters.
    EXPECT_EQ(p.server_cert->fingerprint_sha256().size(), 32u * 3 - 1);
    p.pump(split);
    ASSERT_TRUE(p.server->connected())
        << split << " " << (p.server->failure() ? p.server->failure()->text() : "");
    ASSERT_TRUE(p.client->connected());
    auto sk = p.server->take_keys();
    auto ck = p.client->take_keys();
    ASSERT_TRUE(sk && ck);
    EXPECT_EQ(sk->profile, SrtpProfile::AeadAes256Gcm);  // our first preference
    EXPECT_EQ(sk->client, ck->client);
    EXPECT_EQ(sk->server, ck->server);
    // A 32-byte AES-256 key followed by a 12-byte salt.
    EXPECT_EQ(sk->client.size(), 44u);
    EXPECT_FALSE(p.server->take_keys());

    // Application data both ways, one record each.
    const std::uint8_t hello[] = {'h', 'i'};
    ASSERT_TRUE(p.client->write(hello));
    p.pump();
    auto got = p.server->poll_app_data();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, std::vector<std::uint8_t>(hello, hello + 2));

    // SRTP with the exported keys: the sender protects, we unprotect.
    auto ours = Srtp::create(*sk, true);
    // Both ends hold the same two keys; the flag decides which one protects and which one
    // unprotects, so it must differ between them.
    auto theirs = Srtp::create(*ck, false);
    ASSERT_TRUE(ours && theirs);
    rtp::testing::Rtp packet{.seq = 1, .ts = 9, .ssrc = 42, .payload = {1, 2, 3, 4, 5}};
    const auto plain = rtp::testing::build(packet);
    auto sealed = (*theirs)->protect_rtp(plain);
    ASSERT_TRUE(sealed);
    EXPECT_GT(sealed->size(), plain.size());
    // Unprotecting works in place and returns the plain length, so the copy keeps the sealed
    // packet intact for the replay below.
    auto copy = *sealed;
    auto n = (*ours)->unprotect_rtp(copy);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::vector<std::uint8_t>(copy.begin(), copy.begin() + std::ptrdiff_t(*n)), plain);
    // A replay and a flipped bit both fail.
    copy = *sealed;
    EXPECT_FALSE((*ours)->unprotect_rtp(copy));
    // A fresh sequence number rules out the replay check, so only the flipped bit can cause the
    // refusal.
    packet.seq = 2;
    sealed = (*theirs)->protect_rtp(rtp::testing::build(packet));
    (*sealed)[14] ^= 1;
    EXPECT_FALSE((*ours)->unprotect_rtp(*sealed));
    // RTCP we send reaches the sender.
    std::vector<std::uint8_t> rr = {0x80, 201, 0, 1, 0, 0, 0, 7};
    auto srtcp = (*ours)->protect_rtcp(rr);
    ASSERT_TRUE(srtcp);
    auto m = (*theirs)->unprotect_rtcp(*srtcp);
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, rr.size());
  }
}

// Adds supported_versions {DTLS 1.3, DTLS 1.2} to a ClientHello record, as
// newer senders offer.
std::vector<std::uint8_t> offer_dtls13(std::vector<std::uint8_t> rec) {
  // Starts at offset 59, the session id's length byte. Each step skips a length field and the
  // bytes it counts, which leaves `at` on the extensions length.
  std::size_t at = 13 + 12 + 2 + 32;  // record and handshake headers, version, random
  at += 1 + rec[at];                  // session id
  at += 1 + rec[at];                  // cookie
  at += 2 + std::size_t(rec[at] << 8 | rec[at + 1]);  // cipher suites
  at += 1 + rec[at];                                  // compression methods
  const std::uint8_t ext[] = {0x00, 0x2b, 0x00, 0x05, 0x04, 0xfe, 0xfc, 0xfe, 0xfd};
  // Reads a big-endian field, adds the 9 new bytes and writes it back from its last byte: 00 fc,
  // 252, becomes 01 05, 261.
  auto bump = [&](std::size_t pos, std::size_t width) {
    std::size_t v = 0;
    for (std::size_t i = 0; i < width; ++i) {
      v = v << 8 | rec[pos + i];
    }
    v += sizeof ext;
    for (std::size_t i = width; i-- > 0; v >>= 8) {
      rec[pos + i] = std::uint8_t(v);
    }
  };
  // These four lengths all enclose the appended bytes; one left stale would make the hello
  // malformed.
  bump(at, 2);      // extensions length
  bump(11, 2);      // record length
  bump(13 + 1, 3);  // handshake length
  bump(13 + 9, 3);  // fragment length
  rec.insert(rec.end(), ext, ext + sizeof ext);
  return rec;
}

TEST(Dtls, ClientHelloOfferingDtls13GetsA12ServerHello) {
  Pair p;
  auto hello = p.client->poll_datagram();
  ASSERT_TRUE(hello);
  p.server->handle_datagram(offer_dtls13(*hello));
  ASSERT_FALSE(p.server->failure()) << p.server->failure()->text();
  auto flight = p.server->poll_datagram();
  ASSERT_TRUE(flight);
  ASSERT_GT(flight->size(), 13u + 12 + 2);
  EXPECT_EQ((*flight)[0], 22);     // handshake record
  EXPECT_EQ((*flight)[13], 2);     // ServerHello
  EXPECT_EQ((*flight)[25], 0xfe);  // server_version DTLS 1.2
  EXPECT_EQ((*flight)[26], 0xfd);
}

TEST(Dtls, CertificateThatDoesNotMatchTheOfferFailsTheSession) {
  Pair p(false);
  p.pump();
  EXPECT_FALSE(p.server->connected());
  ASSERT_TRUE(p.server->failure());
  EXPECT_EQ(p.server->failure()->text(),
            "DTLS: the sender's certificate does not match the fingerprint of its offer");
  EXPECT_FALSE(p.server->take_keys());
  EXPECT_FALSE(p.client->connected());
}

TEST(Dtls, GarbageNeverConnectsNorCrashes) {
  Pair p;
  std::vector<std::uint8_t> junk(300);
  for (std::size_t i = 0; i < junk.size(); ++i) {
    // The first byte comes out as 22, the type of a handshake record. The lengths 13 and 25 end
    // exactly after the record header and the handshake header.
    junk[i] = std::uint8_t(i * 7 + 22);
  }
  for (std::size_t len : {0u, 1u, 13u, 25u, 300u}) {
    p.server->handle_datagram(std::span(junk).first(len));
  }
  EXPECT_FALSE(p.server->connected());
  // The handshake still works after the junk.
  p.pump();
  EXPECT_TRUE(p.server->connected()) << (p.server->failure() ? p.server->failure()->text() : "");
}

TEST(Dtls, LostFlightIsSentAgainOnTimeout) {
  Pair p;
  // Lose the client's first flight; the client's timer resends it.
  while (p.client->poll_datagram()) {}
  ASSERT_TRUE(p.client->timeout());
  EXPECT_LE(*p.client->timeout(), std::chrono::seconds(1));
  // Nothing is queued on either side before the timer runs out, so this pump moves no datagram.
  p.pump();
  EXPECT_FALSE(p.server->connected());
  // The timer follows real time, so the test sleeps in 20 ms steps until it is due.
  while (p.client->timeout() && p.client->timeout()->count() > 0) {
    usleep(20000);
  }
  p.client->handle_timeout();
  p.pump();
  EXPECT_TRUE(p.server->connected());
}

}  // namespace
}  // namespace transport::rtc

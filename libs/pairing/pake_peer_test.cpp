// The room's pairing proofs against an independent presenter written in Node
// (tests/peers/cpace_peer.mjs): the proof that both sides read the transcript
// the same way.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "pairing/browser.hpp"
#include "pairing/pake.hpp"
#include "pairing/resume.hpp"
#include "pairing/testing/hex.hpp"

namespace pairing {
namespace {

using nlohmann::json;
using testing::from_hex;
using testing::to_hex;

// MV_SOURCE_DIR has to be defined by the build as a string, so the peer's directory is found
// through the source tree and not by searching from where the test was started.
const std::filesystem::path kPeers = std::filesystem::path(MV_SOURCE_DIR) / "tests" / "peers";

const std::vector<std::uint8_t> kBinding =
    from_hex("8f0c1d2e3a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5");
// Differs from kBinding in the last byte alone, e6 against e5, so a side that dropped the end of
// the binding would wrongly agree.
const std::vector<std::uint8_t> kOtherBinding =
    from_hex("8f0c1d2e3a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e6");

// Each test gathers its requests in one JSON array and calls ask once, so a test costs a single
// node process. Results are matched to requests by index, which is why every test builds both in
// the same order.
class PresenterPeer : public ::testing::Test {
 protected:
  // A missing node skips the test, while node without its packages fails it, so a half-installed
  // peer is not hidden as a skip. GTEST_SKIP returns at once, so the package check runs only when
  // node was found.
  void SetUp() override {
    if (std::system("command -v node >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "node is not installed; the presenter peer needs it";
    }
    ASSERT_TRUE(std::filesystem::exists(kPeers / "node_modules" / "@noble" / "curves"))
        << "the peer's packages are missing: run `npm ci` in tests/peers";
  }

  // One run of the peer over a batch of requests.
  static json ask(const json& requests) {
    // mkstemp writes the chosen name over the six X characters, so this must be a writable array
    // and not a pointer to a literal.
    char path[] = "/tmp/mv-cpace-peer-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
      throw std::runtime_error("mkstemp failed");
    }
    // The descriptor served only to create the file under a unique name; the stream below opens it
    // again by path.
    close(fd);
    {
      // The inner block ends the stream's life, which flushes and closes the file before the shell
      // opens it. Without it node could read a request that is cut short.
      std::ofstream out(path);
      out << json{{"requests", requests}}.dump();
    }
    // The quotes keep a source path with spaces in one shell word. Only standard output reaches
    // the pipe; what the peer writes to standard error goes to the test's own.
    const std::string command =
        "node '" + (kPeers / "cpace_peer.mjs").string() + "' < '" + path + "'";
    FILE* pipe = popen(command.c_str(), "r");
    std::string text;
    if (pipe) {
      char buf[4096];
      std::size_t n = 0;
      // Reads until end of file before pclose, so a reply larger than the pipe's buffer cannot
      // leave the peer blocked on its write.
      while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) {
        text.append(buf, n);
      }
    }
    // A failed popen is turned into status -1, so it takes the same error path as a peer that
    // exits with a nonzero code. The request file is removed before the throw, so a failed run
    // does not leave it behind.
    const int status = pipe ? pclose(pipe) : -1;
    std::filesystem::remove(path);
    if (status != 0) {
      throw std::runtime_error("the presenter peer failed: " + text);
    }
    return json::parse(text).at("results");
  }

  // Keeps the order of the candidates: the peer's reply at index i must answer the candidate at
  // index i.
  static std::vector<std::string> hex_list(const std::vector<pake::Candidate>& candidates) {
    std::vector<std::string> out;
    for (const auto& c : candidates) {
      out.push_back(to_hex(c));
    }
    return out;
  }

  // Keeps the peer's order, since finish is given the replies by position. A missing field makes
  // at() throw, which fails the test instead of passing on an empty reply.
  static std::vector<pake::Reply> replies_of(const json& answer) {
    std::vector<pake::Reply> out;
    for (const json& r : answer.at("replies")) {
      out.push_back(
          {from_hex(r.at("packet").get<std::string>()), from_hex(r.at("mac").get<std::string>())});
    }
    return out;
  }

  // pakes[i] and results[i] belong to the same pairing, so a test must take both at one index.
  struct Answered {
    std::vector<pake::ServerPake> pakes;
    json results;  // the peer's answer to each
  };
  // `count` pairings over the same codes, each answered by the peer with the
  // first code on the same channel.
  static Answered answered_with_first_code(const std::vector<std::string>& codes,
                                           std::size_t count) {
    Answered out;
    json requests = json::array();
    for (std::size_t i = 0; i < count; ++i) {
      // Each start makes new candidates even for equal codes, so an answer fits only the pairing
      // it was made for and cannot be shared between cases.
      auto started = pake::ServerPake::start(codes, kBinding);
      if (!started) {
        throw std::runtime_error("the pairing did not start");
      }
      requests.push_back({{"op", "answer"},
                          {"candidates", hex_list(started->candidates)},
                          {"code", codes[0]},
                          {"binding", to_hex(kBinding)}});
      out.pakes.push_back(std::move(started->pake));
    }
    // Asked once after the loop, so all pairings are answered in a single run of the peer.
    out.results = ask(requests);
    return out;
  }
};

TEST_F(PresenterPeer, PairingMatchesOnlyTheRightCodeOnTheSameChannel) {
  struct Case {
    const char* name;
    std::vector<std::string> codes;
    std::string presenter_code;
    // Points at one of the two bindings defined above, which outlive the table.
    const std::vector<std::uint8_t>* presenter_binding;
    std::string mode;
    int want;  // index of the matching candidate, -1 for no match
  };
  // The presenter types one code and answers every candidate with it. With codes 482913 and 771204
  // and the presenter on 771204, only candidate 1 may match, so want is 1; with 482914, one digit
  // off the first, none may.
  const std::vector<Case> cases = {
      {"right code", {"482913"}, "482913", &kBinding, "honest", 0},
      {"current code of two", {"482913", "771204"}, "482913", &kBinding, "honest", 0},
      {"previous code", {"482913", "771204"}, "771204", &kBinding, "honest", 1},
      {"third of four", {"1111", "2222", "3333", "4444"}, "3333", &kBinding, "honest", 2},
      {"ten digits", {"0123456789"}, "0123456789", &kBinding, "honest", 0},
      {"wrong code", {"482913", "771204"}, "482914", &kBinding, "honest", -1},
      {"other channel", {"482913"}, "482913", &kOtherBinding, "honest", -1},
      {"identity point", {"482913"}, "482913", &kBinding, "identity", -1},
      {"bad encoding", {"482913"}, "482913", &kBinding, "bad_encoding", -1},
  };

  std::vector<pake::ServerPake> pakes;
  json requests = json::array();
  for (const Case& c : cases) {
    // The room always uses kBinding. Only the presenter's side changes, through
    // c.presenter_binding in the request.
    auto started = pake::ServerPake::start(c.codes, kBinding);
    ASSERT_TRUE(started.has_value()) << c.name;
    requests.push_back({{"op", "answer"},
                        {"candidates", hex_list(started->candidates)},
                        {"code", c.presenter_code},
                        {"binding", to_hex(*c.presenter_binding)},
                        {"mode", c.mode}});
    pakes.push_back(std::move(started->pake));
  }
  const json results = ask(requests);

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const auto outcome = std::move(pakes[i]).finish(replies_of(results[i]));
    // Two layers are checked: the outer value says the replies could be processed, the inner one
    // whether a candidate matched. The identity and bad-encoding cases must also give an outer
    // value, so they count as no match and not as an error.
    ASSERT_TRUE(outcome.has_value()) << c.name << ": " << pake::text(outcome.error());
    if (c.want < 0) {
      EXPECT_FALSE(outcome->has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(outcome->has_value()) << c.name;
    // Only the peer's reply at the wanted index is compared. Equal room MACs and session keys show
    // that the match came from that candidate and that both sides derived the same secrets.
    const json& reply = results[i].at("replies").at(static_cast<std::size_t>(c.want));
    EXPECT_EQ(to_hex((*outcome)->server_mac), reply.at("room_mac").get<std::string>()) << c.name;
    EXPECT_EQ(to_hex((*outcome)->session_key), reply.at("session_key").get<std::string>())
        << c.name;
  }
}

TEST_F(PresenterPeer, AFinishedStateNeverMatchesAgain) {
  // finish consumes the state, whatever its outcome: the right answer given
  // to it afterwards finds no secret scalar left to match against.
  const std::vector<std::string> codes{"482913", "771204"};
  struct Case {
    const char* name;
    bool damage_first_try;  // the first finish fails on a cut packet
  };
  const Case cases[] = {{"after a match", false}, {"after an error", true}};

  // The peer used codes[0], so in each pairing reply 0 is the one that matches.
  auto [pakes, results] = answered_with_first_code(codes, std::size(cases));

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const auto replies = replies_of(results[i]);
    // A copy is damaged, so the untouched replies remain for the second attempt.
    auto first_try = replies;
    if (c.damage_first_try) {
      // Shortens the packet of reply 1, not of the matching reply 0: one malformed reply is enough
      // to fail the whole call.
      first_try[1].packet.pop_back();
    }
    const auto first = std::move(pakes[i]).finish(first_try);
    if (c.damage_first_try) {
      ASSERT_FALSE(first.has_value()) << c.name;
    } else {
      ASSERT_TRUE(first.has_value() && first->has_value())
          << c.name << ": the right code matches once";
    }
    // Calls finish again on the same object on purpose. std::move is only a cast, so the object is
    // still there, in whatever state the first call left it.
    const auto replayed = std::move(pakes[i]).finish(replies);
    // An error and a plain no match are both accepted here; only a second match fails the test.
    EXPECT_FALSE(replayed.has_value() && replayed->has_value()) << c.name << ": and never again";
  }
}

TEST_F(PresenterPeer, DamagedRepliesAfterAMatch) {
  const std::vector<std::string> codes{"482913", "771204"};
  struct Case {
    const char* name;
    void (*damage)(std::vector<pake::Reply>&);
    // Holds either whether a match is expected or the error that must come back in its place.
    std::expected<bool, pake::PakeError> want;
  };
  // Before the damage, reply 0 would match in every case. A wrong or missized MAC there only loses
  // the match, while a missized packet in reply 1 or a missing reply is an error in spite of the
  // good reply 0. The untouched case shows that the undamaged answers do match.
  const Case cases[] = {
      {"mac one byte off", [](auto& r) { r[0].mac[17] ^= 0x01; }, false},
      {"mac cut to 31", [](auto& r) { r[0].mac.pop_back(); }, false},
      {"mac grown to 33", [](auto& r) { r[0].mac.push_back(0); }, false},
      {"second packet 31 bytes", [](auto& r) { r[1].packet.pop_back(); },
       std::unexpected(pake::PakeError::InvalidPacket)},
      {"second packet 33 bytes", [](auto& r) { r[1].packet.push_back(0); },
       std::unexpected(pake::PakeError::InvalidPacket)},
      {"second reply missing", [](auto& r) { r.pop_back(); },
       std::unexpected(pake::PakeError::CandidateCount)},
      {"untouched", [](auto&) {}, true},
  };

  // One pairing for each case, because finish uses up the state.
  auto [pakes, results] = answered_with_first_code(codes, std::size(cases));

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    auto replies = replies_of(results[i]);
    c.damage(replies);
    const auto outcome = std::move(pakes[i]).finish(replies);
    // Settles first which side of the expected is filled, so that below error() is read only when
    // there is an error.
    ASSERT_EQ(outcome.has_value(), c.want.has_value()) << c.name;
    if (outcome.has_value()) {
      EXPECT_EQ(outcome->has_value(), *c.want) << c.name;
    } else {
      EXPECT_EQ(outcome.error(), c.want.error()) << c.name;
    }
  }
}

// The text must decode to at least key.size() bytes, because copy_n reads that many without
// checking.
Key key_of(std::string_view hex) {
  const auto bytes = from_hex(hex);
  Key key{};
  std::copy_n(bytes.begin(), key.size(), key.begin());
  return key;
}

TEST_F(PresenterPeer, ResumeProofsAgreeAlongAKeyChain) {
  // k0 is a pairing's session key; each resume moves the seat to the next key
  // under the channel that carried it.
  const Key k0 = key_of("3d1f0a9b8c7e6d5c4b3a29181706f5e4d3c2b1a0ffeeddccbbaa998877665544");
  const auto b1 = kBinding;
  const auto b2 = kOtherBinding;
  // Computed by the room's code and then sent to the peer as the key of the second request. The
  // comparison of k1 with the peer's own next_key below ties the two chains together.
  const Key k1 = resume::next_key(k0, b1);

  const json results = ask(json::array({
      {{"op", "resume"}, {"key", to_hex(k0)}, {"binding", to_hex(b1)}},
      {{"op", "resume"}, {"key", to_hex(k1)}, {"binding", to_hex(b2)}},
      {{"op", "resume"}, {"key", to_hex(k0)}, {"binding", to_hex(b2)}},
  }));

  EXPECT_EQ(to_hex(k1), results[0].at("next_key").get<std::string>());
  struct Case {
    const char* name;
    Key key;
    std::vector<std::uint8_t> binding;
    // Refers into results, which has to stay alive and unchanged while the cases are used.
    const json& peer;
  };
  // The last case is a client that never received the reply to its resume: it still holds k0 and
  // proves it again, now on the second channel. The peer and the room must agree there just as
  // they do for k1.
  const Case cases[] = {
      {"k0 on its first channel", k0, b1, results[0]},
      {"k1 on a new channel", k1, b2, results[1]},
      {"k0 again, the answer was missed", k0, b2, results[2]},
  };
  for (const Case& c : cases) {
    const auto client = from_hex(c.peer.at("client_mac").get<std::string>());
    EXPECT_TRUE(resume::check_client(c.key, c.binding, client)) << c.name;
    EXPECT_EQ(to_hex(resume::server_mac(c.key, c.binding)),
              c.peer.at("server_mac").get<std::string>())
        << c.name;
    EXPECT_EQ(to_hex(resume::next_key(c.key, c.binding)), c.peer.at("next_key").get<std::string>())
        << c.name;
  }

  // What must not verify.
  const auto client = from_hex(results[0].at("client_mac").get<std::string>());
  // Both variants keep the right bytes and change only the length, so they are refused only if the
  // length is checked as well as the content.
  auto longer = client;
  longer.push_back(0);
  const std::vector<std::uint8_t> shorter(client.begin(), client.end() - 1);
  // The room's own proof for the same key and channel has the right length but another label, so
  // sending it back must not pass as the client's.
  const Key room = resume::server_mac(k0, b1);
  EXPECT_FALSE(resume::check_client(k0, b1, longer));
  EXPECT_FALSE(resume::check_client(k0, b1, shorter));
  // From here each check swaps one input of the valid proof: the channel, then the key, then the
  // MAC itself.
  EXPECT_FALSE(resume::check_client(k0, b2, client));
  EXPECT_FALSE(resume::check_client(k1, b1, client));
  EXPECT_FALSE(resume::check_client(k0, b1, room));
}

TEST_F(PresenterPeer, BrowserBindingsAgree) {
  const Key key = key_of("a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf");
  const std::string session = "gw-4f1c2e9a-0b7d-4c3e-9a11-5e2f7c9d0a13";
  struct Case {
    const char* name;
    std::string sdp;
  };
  // The table holds only inputs. The expected fingerprints and MACs come from the peer, so each
  // case checks that two separate parsers treat blanks, letter case, repeats and line ends alike.
  const std::vector<Case> cases = {
      {"one fingerprint, CRLF",
       "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\na=fingerprint:sha-256 "
       "AB:CD:EF:01:23:45:67:89\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n"},
      {"mixed case, repeats and blanks",
       "v=0\n  a=fingerprint:SHA-256 ab:cd:ef  \nm=audio 9 x 111\n"
       "a=fingerprint:sha-256 AB:CD:EF\na=fingerprint:\tsha-1\t\t01:02\n"},
      {"two different, last line unterminated",
       "a=fingerprint:sha-256 11:22\na=fingerprint:sha-512 33:44"},
      {"blanks beyond ASCII",
       "\u3000a=fingerprint:sha-256\u00a0ab:cd\u2003\r\na=fingerprint:\u2028SHA-1\u205f01:"
       "02\u0085\n"
       "a=fingerprint:sha-256\u00a0ab:cd\u3000extra\n"},
      {"skipped lines only",
       "a=fingerprint:sha-256\nA=fingerprint:sha-256 AB:CD\na=fingerprint:sha-256 AB CD\n"},
  };

  // Request 0 asks for the browser binding; the SDP requests follow, two for each case.
  json requests = json::array({{{"op", "binding"}, {"session_id", session}}});
  for (const Case& c : cases) {
    for (bool from_room : {false, true}) {
      requests.push_back({{"op", "sdp_mac"},
                          {"key", to_hex(key)},
                          {"from_room", from_room},
                          {"sdp", c.sdp},
                          {"context", session}});
    }
  }
  const json results = ask(requests);

  EXPECT_EQ(to_hex(browser::binding(session)), results[0].at("binding").get<std::string>());
  // Starts at 1 to pass over the binding answer. The loops must nest as they did when the requests
  // were built: the third case, index 2, has its answers at 5 and 6, with from_room false first.
  std::size_t at = 1;
  for (const Case& c : cases) {
    for (bool from_room : {false, true}) {
      const json& peer = results[at++];
      EXPECT_EQ(json(browser::dtls_fingerprints(c.sdp)), peer.at("fingerprints")) << c.name;
      const auto mac = browser::sdp_mac(key, from_room, c.sdp, session);
      // A null from the peer means that it made no MAC for this SDP, and the room must then make
      // none either.
      if (peer.at("mac").is_null()) {
        EXPECT_FALSE(mac.has_value()) << c.name;
      } else {
        ASSERT_TRUE(mac.has_value()) << c.name;
        EXPECT_EQ(to_hex(*mac), peer.at("mac").get<std::string>()) << c.name << from_room;
      }
    }
  }
}

}  // namespace
}  // namespace pairing

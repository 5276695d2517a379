/*
 * Pins the wire behaviour of the gateway messages with literal texts: decoding is compared through
 * the debug form or the error message, encoding through the exact JSON. The decode table runs
 * through one helper that flattens success and failure into a single string, so a case is just an
 * input and an expected text. Separate tests cover what that helper drops or the table cannot show
 * well: error positions, the nesting limit and the length cap of the debug form. Because whole
 * strings are compared, a change in field order, wording or defaults shows up here.
 */
#include "protocol/gateway.hpp"

#include <gtest/gtest.h>

#include <string>

namespace protocol::gateway {
namespace {

// One row of the decode table. Successful rows expect the version prefix that outcome adds, as in
// "v1 Ping".
struct DecodeCase {
  std::string text;
  std::string want;  // the debug form, or the error text without its position
};

// The error's message alone, or the message's debug form with its version.
std::string outcome(std::string_view text) {
  auto got = decode(text);
  // Leaving the position out keeps the table free of column counts; ErrorsCarryLineAndColumn
  // checks those.
  if (!got) {
    return "error: " + got.error().message;
  }
  // The version is printed because decode passes it through unjudged: an input with "v":2 must
  // come out as "v2 Ping", not as an error.
  return "v" + std::to_string(got->v) + " " + debug(got->message);
}

// Shows which problem wins when several are possible. A wrong "v" is reported even if the text
// breaks off later, and a version of 2 does not hide a missing nonce. Unknown fields are ignored,
// even repeated ones, whereas repeating a known field such as "v", "type" or "nonce" is an error.
TEST(GatewayDecode, FollowsTheOrderOfChecksAndTheirTexts) {
  // Some rows are easy to misread. Type names are case sensitive, so "Ping" gives Unknown and its
  // nonce of 5 is not checked. A numeric type of 9 gives Ping, which is the zero-based position of
  // Ping in ToRoom. For optional fields null equals absent, as with room_id, but the plain bool
  // sharing rejects null although it may be left out of auth_result. Integer limits follow the
  // field's type: 65536 fails for u16 and 256 for u8, while 18446744073709551615 still fits
  // code_rotation_secs.
  const std::vector<DecodeCase> cases = {
      {R"({"v":1,"type":"ping"})", "v1 Ping"},
      {R"( {"type":"ping","x":1,"x":2,"v":1} )", "v1 Ping"},
      {R"({"v":1,"type":"Ping","nonce":5})", "v1 Unknown"},
      {R"({"v":2,"type":"ping"})", "v2 Ping"},
      {R"({"v":2,"type":"challenge"})", "error: missing field `nonce`"},
      {"", "error: EOF while parsing a value"},
      {"  \n ", "error: EOF while parsing a value"},
      {"[1]", "error: invalid type: sequence, expected struct Envelope"},
      {"\"x\"", "error: invalid type: string \"x\", expected struct Envelope"},
      {R"({"v":1.0,"type":"ping"})", "error: invalid type: floating point `1`, expected u16"},
      {R"({"v":"1","type":"ping"})", "error: invalid type: string \"1\", expected u16"},
      {R"({"v":null,"type":"ping"})", "error: invalid type: null, expected u16"},
      {R"({"v":65536,"type":"ping"})", "error: invalid value: integer `65536`, expected u16"},
      {R"({"v":-1,"type":"ping"})", "error: invalid value: integer `-1`, expected u16"},
      {R"({"v":1,"v":1,"type":"ping"})", "error: duplicate field `v`"},
      // "v" is checked where it is met, before later malformed JSON.
      {R"({"v":"x","type":)", "error: invalid type: string \"x\", expected u16"},
      {R"({"type":"ping"})", "error: missing field `v`"},
      {R"({"v":1})", "error: missing field `type`"},
      {R"({"v":1,"type":"ping","type":"ping"})", "error: duplicate field `type`"},
      {R"({"v":1,"type":null})", "error: invalid type: null, expected variant identifier"},
      {R"({"v":1,"type":true})",
       "error: invalid type: boolean `true`, expected variant identifier"},
      {R"({"v":1,"type":-1})", "error: invalid type: integer `-1`, expected variant identifier"},
      {R"({"v":1,"type":[]})", "error: invalid type: sequence, expected variant identifier"},
      {R"({"v":1,"type":9})", "v1 Ping"},
      {R"({"nonce":"00ab","type":"challenge","v":1})", "v1 Challenge { nonce: \"00ab\" }"},
      {R"({"v":1,"type":"challenge","nonce":"a","nonce":"a"})", "error: duplicate field `nonce`"},
      {R"({"v":1,"type":"auth_result","state":"ok"})",
       "v1 AuthResult { state: Ok, sharing: false, public_url: None }"},
      {R"({"v":1,"type":"auth_result","state":"ok","sharing":null})",
       "error: invalid type: null, expected a boolean"},
      {R"({"v":1,"type":"enroll_result","state":"Approved"})",
       "error: unknown variant `Approved`, expected one of `approved`, `pending`, `rejected`, "
       "`bad_code`, `rate_limited`"},
      {R"({"v":1,"type":"auth_result","state":"gone"})",
       "error: unknown variant `gone`, expected one of `ok`, `pending`, `rejected`, "
       "`reenroll_required`, `removed`"},
      {R"({"v":1,"type":"enroll_result","state":"rate_limited","room_id":null,"retry_after":300})",
       "v1 EnrollResult { state: RateLimited, room_id: None, public_url: None, retry_after: "
       "Some(300), fingerprint: None }"},
      {R"({"v":1,"type":"session_start","session_id":"s","client_ip":"1.2.3.4"})",
       "v1 SessionStart { session_id: \"s\", client_ip: \"1.2.3.4\", ice_servers: [] }"},
      {R"({"v":1,"type":"session_start","session_id":"s","client_ip":"x","ice_servers":[{}]})",
       "error: missing field `urls`"},
      {R"({"v":1,"type":"session_start","session_id":"s","client_ip":"x",)"
       R"("ice_servers":[{"urls":["u"],"z":1}]})",
       "v1 SessionStart { session_id: \"s\", client_ip: \"x\", ice_servers: [IceServer { urls: "
       "[\"u\"], username: None, credential: None }] }"},
      {R"({"v":1,"type":"managed","revision":1,"group":"g"})", "error: missing field `settings`"},
      {R"({"v":1,"type":"managed","revision":1,"group":"g","settings":{},"background":{"sha256":"a"}})",
       "error: missing field `ext`"},
      {R"({"v":1,"type":"managed","revision":1,"group":"g","settings":{"audio_volume":256}})",
       "error: invalid value: integer `256`, expected u8"},
      {R"({"v":1,"type":"managed","revision":1,"group":"g","settings":{"code_length":-1}})",
       "error: invalid value: integer `-1`, expected u32"},
      {R"({"v":1,"type":"managed","revision":1,"group":"g","background":null,)"
       R"("settings":{"code_rotation_secs":18446744073709551615}})",
       "v1 Managed { revision: 1, group: \"g\", settings: ManagedSettings { room_name: None, "
       "text_color: None, background_color: None, fullscreen_during_session: None, "
       "start_fullscreen: None, address_hint: None, code_length: None, code_rotation_secs: "
       "Some(18446744073709551615), code_grace_secs: None, video_codecs: None, audio_volume: "
       "None }, background: None }"},
      {R"({"v":1,"type":"signal","session_id":"s","payload":{}})",
       "error: invalid type: map, expected a string"},
      {R"({"v":1,"type":"ping"} x)", "error: trailing characters"},
      {"{\"v\":1,\"type\":\"ping\"} \r\n\t", "v1 Ping"},
      {R"({"v":1,"type":"ping",})", "error: trailing comma"},
      {R"({"v":1,"type":"ping")", "error: EOF while parsing an object"},
  };
  for (const auto& c : cases) {
    // Adds the input to any failure message, since the rows share one assertion; EXPECT_EQ lets
    // the remaining rows run after a mismatch.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome(c.text), c.want);
  }
}

// Lines and columns count from 1, and the column restarts after a newline.
TEST(GatewayDecode, ErrorsCarryLineAndColumn) {
  // A missing field is only known once the object ends, so the position is that of the closing
  // brace: on the second line one space, "type", the colon and "sharing" fill columns 1 to 17, and
  // the brace is column 18. Unlike in auth_result, sharing is required in this message.
  auto got = decode("{\"v\":1,\n \"type\":\"sharing\"}");
  // The assertion must come before error(), which may not be called on an expected that holds a
  // value.
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "missing field `sharing` at line 2 column 18");
  // A value of the wrong type is reported at the value itself: the digit 3 stands in column 30,
  // one before the closing brace.
  got = decode("{\"v\":1,\n\"type\":\"sharing\", \"sharing\": 3}");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().position.line, 2u);
  EXPECT_EQ(got.error().position.column, 30u);
}

// The nested arrays sit in a field that ping does not know, so this also shows that skipped values
// count towards the depth.
TEST(GatewayDecode, RefusesNestingPastTheLimit) {
  // The outer object is one level, so 127 arrays make 128 levels, the first depth refused.
  std::string deep =
      R"({"v":1,"type":"ping","x":)" + std::string(127, '[') + std::string(127, ']') + "}";
  EXPECT_EQ(outcome(deep), "error: recursion limit exceeded");
  // One array fewer gives 127 levels, the deepest input still accepted.
  std::string ok =
      R"({"v":1,"type":"ping","x":)" + std::string(126, '[') + std::string(126, ']') + "}";
  EXPECT_EQ(outcome(ok), "v1 Ping");
}

// Covers both branches of the optional overload, with the cap checked through its Some(...)
// wrapper.
TEST(GatewayDebug, CapsQuotedTexts) {
  const ToRoom m = to_room::Signal{"s", std::string(1000, 'a')};
  const std::string d = debug(std::optional<ToRoom>(m));
  // The fixed parts take about 45 characters and the payload about 200, so 300 leaves some slack
  // for how the cut is marked while still failing if all 1000 characters were printed.
  EXPECT_LT(d.size(), 300u);
  EXPECT_TRUE(d.starts_with("Some(Signal { session_id: \"s\", payload: \"aaa"));
  EXPECT_EQ(debug(std::optional<ToRoom>()), "None");
}

// Compares complete texts, so key order and the absence of whitespace are part of what is checked.
// The using directive makes Signal, SessionEnd, Ping and the like mean the outgoing types.
TEST(GatewayEncode, WritesEnvelopeFirstAndLeavesAbsentValuesOut) {
  using namespace to_gateway;
  // The sparse case: no presenter, no background hash and an empty problems list. The quotes in
  // the name exercise escaping. It is not const because the end of the test fills in the two
  // optionals.
  Health h{"Room \"1\"", "host", {"10.0.0.2"}, 80, {}, std::nullopt, 0, std::nullopt};
  // The full case: both optionals set, lists with two elements to show the commas, and the largest
  // 64-bit revision, which must be written digit for digit.
  const Health full{"R",
                    "h",
                    {"10.0.0.2", "fe80::1"},
                    8080,
                    {"no video", "no audio"},
                    PresenterInfo{"Ann", "browser", "mac"},
                    18446744073709551615u,
                    "ab"};
  const std::vector<std::pair<ToGateway, std::string>> cases = {
      {Ping{}, R"({"v":1,"type":"ping"})"},
      {Unknown{}, R"({"v":1,"type":"unknown"})"},
      {Status{Presence::Idle, "0.3.0", std::nullopt, std::nullopt},
       R"({"v":1,"type":"status","state":"idle","version":"0.3.0"})"},
      {Status{Presence::Presenting, "0.3.0", View{1920, 1080}, h},
       R"({"v":1,"type":"status","state":"presenting","version":"0.3.0","view":{"w":1920,"h":1080},)"
       R"("health":{"room_name":"Room \"1\"","host_name":"host","addresses":["10.0.0.2"],)"
       R"("web_port":80,"problems":[],"managed_revision":0}})"},
      {SessionEnd{"s", "unsupported", false},
       R"({"v":1,"type":"session_end","session_id":"s","reason":"unsupported","relayed":false})"},
      {Signal{"s", "a\\b\x01\n\xc3\xa9"},
       "{\"v\":1,\"type\":\"signal\",\"session_id\":\"s\",\"payload\":"
       "\"a\\\\b\\u0001\\n\xc3\xa9\"}"},
      {Enroll{"c", "r", "h", "linux", "0.3.0", "pk", "sig"},
       R"({"v":1,"type":"enroll","code":"c","room_name":"r","hostname":"h","os":"linux",)"
       R"("version":"0.3.0","public_key":"pk","signature":"sig"})"},
      {Pong{}, R"({"v":1,"type":"pong"})"},
      {Auth{"room-1", "c2ln"}, R"({"v":1,"type":"auth","room_id":"room-1","signature":"c2ln"})"},
      {NeedBackground{"ab"}, R"({"v":1,"type":"need_background","sha256":"ab"})"},
      {SessionPaired{"s"}, R"({"v":1,"type":"session_paired","session_id":"s"})"},
      {SessionEnd{"", "", true},
       R"({"v":1,"type":"session_end","session_id":"","reason":"","relayed":true})"},
      {Status{Presence::Idle, "", View{0, 4294967295u}, full},
       R"({"v":1,"type":"status","state":"idle","version":"","view":{"w":0,"h":4294967295},)"
       R"("health":{"room_name":"R","host_name":"h","addresses":["10.0.0.2","fe80::1"],)"
       R"("web_port":8080,"problems":["no video","no audio"],)"
       R"("presenter":{"name":"Ann","kind":"browser","os":"mac"},)"
       R"("managed_revision":18446744073709551615,"background_sha256":"ab"}})"},
  };
  for (const auto& [m, want] : cases) {
    SCOPED_TRACE(want);
    EXPECT_EQ(encode(m), want);
  }
  // The rows above hold their own copies of h, so changing it here affects only the check below.
  h.presenter = PresenterInfo{"Ann", "browser", "mac"};
  h.background_sha256 = "ab";
  // Looks for a fragment rather than the whole text: the presenter has to come directly before
  // managed_revision, and the hash directly after it as the last key of health.
  EXPECT_NE(encode(Status{Presence::Idle, "0.3.0", std::nullopt, h})
                .find(R"("presenter":{"name":"Ann","kind":"browser","os":"mac"},)"
                      R"("managed_revision":0,"background_sha256":"ab"})"),
            std::string::npos);
}

}  // namespace
}  // namespace protocol::gateway

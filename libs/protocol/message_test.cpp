/*
 * Checks the message reader, the JSON writer and the debug printer against tables of literal
 * inputs and expected results. Read cases pass through one shared checker that expects either an
 * exact message or a piece of an error text. Write and debug cases compare text, and the
 * round-trip tests join both directions: a sample message is written, read back, rewritten by
 * local helpers as a positional array and read again. The same sample list also proves that no
 * message alternative is left untested. The cases together pin down the wire format, so a change
 * to field order, defaults or error wording shows up here.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/json.hpp"
#include "protocol/message.hpp"

namespace protocol {
namespace {

// Takes the bytes by value, so a braced list such as hex({0x0a, 0xff}) can be moved straight into
// the result.
Hex hex(std::vector<std::uint8_t> bytes) { return Hex{std::move(bytes)}; }

// Builds n bytes that count up from first, so filled(32, 200) holds 200 to 231. Distinct
// neighbouring bytes expose a value that is cut short or reordered, which a run of equal bytes
// would hide.
Hex filled(std::size_t n, std::uint8_t first) {
  Hex h;
  for (std::size_t i = 0; i < n; ++i) {
    // The sum is computed as a wider integer and the cast keeps its low byte, so a run that passes
    // 255 goes on from 0.
    h.bytes.push_back(static_cast<std::uint8_t>(first + i));
  }
  return h;
}

// The order matters: codec lists are compared as vectors, so H264 before Vp8 must match the order
// in the JSON and debug texts that use this list.
const std::vector<VideoCodec> kBoth = {VideoCodec::H264, VideoCodec::Vp8};

// --- reading ----------------------------------------------------------------------

struct ReadCase {
  // Borrowed, not owned; the tables fill it from string literals, which outlive the case.
  std::string_view json;
  // The message, or a piece of the error text.
  std::variant<Message, std::string_view> want;
};

// The alternative held in want decides what is expected: a Message demands success and equality, a
// string_view demands failure. An empty string_view accepts whatever error text comes back,
// because find of an empty string returns 0; the malformed JSON case relies on this.
void check_reads(std::span<const ReadCase> cases) {
  for (const ReadCase& c : cases) {
    // Adds the input to each failure reported in this pass, since the line number alone would not
    // tell which table row failed.
    SCOPED_TRACE(c.json);
    const auto got = from_json(c.json);
    if (const auto* want = std::get_if<Message>(&c.want)) {
      // Must be an ASSERT because the next line dereferences got. A wrong outcome leaves this
      // function and skips the remaining rows, while an EXPECT mismatch lets the loop go on. The
      // streamed error is evaluated only on failure, when there is one to read.
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, *want) << debug(*got);
    } else {
      ASSERT_FALSE(got.has_value()) << debug(*got);
      // Looks for a substring, so the error may carry more context around the expected words.
      EXPECT_NE(got.error().message.find(std::get<std::string_view>(c.want)), std::string::npos)
          << got.error().message;
    }
  }
}

// The type key may stand anywhere in the object and is matched exactly: a capital letter or a
// trailing space makes it Unknown, not an error. A missing, repeated or non-string type is an
// error, and repetition is refused even for an unrecognised name.
TEST(Read, TypeSelection) {
  // Extra keys are skipped here, even when repeated, as the two busy keys show, but their content
  // must still be well-formed JSON. The empty array reports a missing type because the array form
  // takes the type from its first element.
  const ReadCase cases[] = {
      {R"({"type":"heartbeat","seq":7,"x":{"y":[1,2]}})", Heartbeat{}},
      {R"({"seq":7,"type":"heartbeat"})", Heartbeat{}},
      {R"({"width":1,"type":"view","height":2})", View{1, 2}},
      {R"({"type":"busy","busy":1,"busy":2})", Busy{}},
      {R"({"type":"bye"})", Bye{}},
      {R"({"type":"Hello"})", Unknown{}},
      {R"({"type":"hello2"})", Unknown{}},
      {R"({"type":"hello "})", Unknown{}},
      {R"({"type":"unknown"})", Unknown{}},
      {R"({"type":"","x":[]})", Unknown{}},
      {R"({"type":5})", "invalid type"},
      {R"({"type":null})", "invalid type"},
      {R"({"type":["view"]})", "invalid type"},
      {R"({})", "missing field `type`"},
      {R"({"Type":"bye"})", "missing field `type`"},
      {R"([])", "missing field `type`"},
      {R"({"type":"bye","type":"bye"})", "duplicate field `type`"},
      {R"({"type":"nope","type":"nope"})", "duplicate field `type`"},
      {R"("heartbeat")", "invalid type"},
      {R"(7)", "invalid type"},
      {R"(null)", "invalid type"},
      {R"(true)", "invalid type"},
      {R"({"type":"heartbeat","x":[1,2})", ""},  // malformed JSON in an ignored entry
  };
  check_reads(cases);
}

// Absent and null are different things here. Null stands for absence only in fields that are
// optional values, such as mac, resume and resume_secs; fields that merely have a default, such as
// client_kind, video_codecs and resumes, refuse it as an invalid type.
TEST(Read, KeysDefaultsAndNull) {
  // Sets just the required fields. The others keep the defaults of the struct, which the reader
  // has to produce when their keys are absent.
  Hello minimal{Version{1, 5}, "x", "y"};
  Hello v2 = minimal;
  v2.version = Version{2, 0};
  Hello resuming = minimal;
  // Session is 00 and mac is 11. The object case below lists mac first and the array case lists
  // session first, so a reader that mixed up names and positions would fail one of them.
  resuming.resume = Resume{hex({0x00}), hex({0x11})};

  // A known key may appear once, and null counts as an appearance: two null mac entries are a
  // duplicate. Unknown keys may repeat, also inside the nested resume record. Nested records can
  // be objects or arrays of exactly their values, so one or three entries for resume give an
  // invalid length. A pake_ok without the later keys reads as Vp8, one track and no audio.
  const ReadCase cases[] = {
      {R"({"type":"view","width":1920})", "missing field `height`"},
      {R"({"type":"view","width":1920,"height":1080,"width":1})", "duplicate field `width`"},
      {R"({"type":"view","width":1920,"height":1080,"x":8})", View{1920, 1080}},
      {R"({"type":"view","width":1920,"height":1080,"x":8,"x":"again"})", View{1920, 1080}},
      {R"({"type":"video_region","active":true})", VideoRegion{true, 0, 0, 0, 0}},
      {R"({"type":"video_region","active":false,"height":7})", VideoRegion{false, 0, 0, 0, 7}},
      {R"({"type":"video_region"})", "missing field `active`"},
      {R"({"type":"offer","sdp":"v=0"})", Offer{"v=0", std::nullopt}},
      {R"({"type":"offer","sdp":"v=0","mac":null})", Offer{"v=0", std::nullopt}},
      {R"({"type":"offer","sdp":"v=0","mac":null,"mac":null})", "duplicate field `mac`"},
      {R"({"type":"offer","sdp":"v=0","mac":"0aff"})", Offer{"v=0", hex({0x0a, 0xff})}},
      {R"({"type":"answer","mac":"","sdp":"v=0"})", Answer{"v=0", Hex{}}},
      {R"({"type":"offer","sdp":null})", "invalid type"},
      {R"({"type":"offer"})", "missing field `sdp`"},
      {R"({"type":"hello","version":{"major":1,"minor":5},"client_os":"x","client_name":"y"})",
       minimal},
      {R"({"type":"hello","version":{"major":2,"minor":0},"client_os":"x","client_name":"y"})", v2},
      {R"({"type":"hello","version":{"major":1,"minor":5},"client_os":"x","client_name":"y","resume":null})",
       minimal},
      {R"({"type":"hello","version":{"major":1,"minor":5},"client_os":"x","client_name":"y","resume":{"mac":"11","session":"00","x":1,"x":2}})",
       resuming},
      {R"({"type":"hello","version":{"major":1,"minor":5},"client_os":"x","client_name":"y","resume":["00","11"]})",
       resuming},
      {R"({"type":"hello","version":{"major":1,"minor":5},"client_os":"x","client_name":"y","resume":{"session":"00"}})",
       "missing field `mac`"},
      {R"({"type":"hello","version":{"major":1,"minor":5},"client_os":"x","client_name":"y","resume":{"session":"00","session":"00","mac":"11"}})",
       "duplicate field `session`"},
      {R"({"type":"hello","version":{"major":1,"minor":5},"client_os":"x","client_name":"y","resume":["00"]})",
       "invalid length"},
      {R"({"type":"hello","version":{"major":1,"minor":5},"client_os":"x","client_name":"y","resume":["00","11","22"]})",
       "invalid length"},
      {R"({"type":"hello","version":{"major":1},"client_os":"x","client_name":"y"})",
       "missing field `minor`"},
      {R"({"type":"hello","version":[1,5],"client_os":"x","client_name":"y"})", minimal},
      {R"({"type":"hello","version":"1.5","client_os":"x","client_name":"y"})", "invalid type"},
      {R"({"type":"hello","version":{"major":1,"minor":5},"client_name":"y"})",
       "missing field `client_os`"},
      {R"({"type":"hello","version":{"major":1,"minor":5},"client_os":"x","client_name":"y","client_kind":null})",
       "invalid type"},
      {R"({"type":"hello","version":{"major":1,"minor":5},"client_os":"x","client_name":"y","video_codecs":null})",
       "invalid type"},
      {R"({"type":"hello","version":{"major":1,"minor":5},"client_os":"x","client_name":"y","resumes":null})",
       "invalid type"},
      {R"({"type":"pake_ok","mac":"01","token":"02","video_tracks":null})", "invalid type"},
      {R"({"type":"pake_ok","mac":"01","token":"02","resume_secs":null})",
       PakeOk{hex({1}), hex({2}), {VideoCodec::Vp8}, 1, false, std::nullopt}},
      {R"({"type":"pake_ok","mac":"01"})", "missing field `token`"},
      {R"({"type":"pake"})", Pake{}},
      {R"({"type":"pake","candidates":[],"replies":[]})", Pake{}},
      {R"({"type":"pake","candidates":["0a","0b"],"replies":[{"packet":"01","mac":"02"},["03","04"]]})",
       Pake{{hex({0x0a}), hex({0x0b})}, {{hex({1}), hex({2})}, {hex({3}), hex({4})}}}},
      {R"({"type":"pake","candidates":"0a"})", "invalid type"},
      {R"({"type":"pake","candidates":null})", "invalid type"},
      {R"({"type":"pake","replies":[{"packet":"01"}]})", "missing field `mac`"},
      {R"({"type":"resume_ok","mac":"ff"})", ResumeOk{hex({0xff})}},
      {R"({"type":"resume_ok"})", "missing field `mac`"},
      {R"({"type":"error","code":"timeout","message":"too slow"})",
       Error{ErrorCode::Timeout, "too slow"}},
      {R"({"type":"error","code":"timeout"})", "missing field `message`"},
  };
  check_reads(cases);
}

// Covers the rules for single values: integer ranges, enumeration spellings, hex text and codec
// lists. A value of the wrong kind is an invalid type, whereas an integer outside the range of its
// field is an invalid value.
TEST(Read, ValueRules) {
  // This helper and the next one start from the same fields that HELLO_WITH writes, so expected
  // and parsed messages can differ only in the field under test.
  const auto hello_kind = [](ClientKind k) {
    Hello h{Version{1, 5}, "x", "y"};
    h.client_kind = k;
    return h;
  };
  const auto hello_codecs = [](std::vector<VideoCodec> codecs) {
    Hello h{Version{1, 5}, "x", "y"};
    h.video_codecs = std::move(codecs);
    return h;
  };
// Works by joining adjacent string literals, so extra must itself be a literal. The fixed part
// ends in a comma, so extra has to be at least one complete key and value; passing client_os again
// is how the duplicate case is made.
#define HELLO_WITH(extra) \
  R"({"type":"hello","version":{"major":1,"minor":5},"client_os":"x","client_name":"y",)" extra "}"

  // Limits are tested on both sides: 4294967295 fits width and 4294967296 does not, and 65535
  // against 65536 does the same for major. 1.0 and 1e3 are refused although their values are
  // whole, and -0 is refused like -1. An enumeration may also be an object with its name as the
  // single key and null or an empty object as value. Hex length is tested before the digits, so
  // zzz reports odd length. The codec list of four names shrinks to Vp8, H264: av1 vanishes
  // without an error and the sender's order is kept.
  const ReadCase cases[] = {
      // integers
      {R"({"type":"view","width":4294967295,"height":0})", View{4294967295u, 0}},
      {R"({"type":"view","width":-1,"height":0})", "invalid value"},
      {R"({"type":"view","width":-0,"height":0})", "invalid value"},
      {R"({"type":"view","width":4294967296,"height":0})", "invalid value"},
      {R"({"type":"view","width":1.0,"height":0})", "invalid type"},
      {R"({"type":"view","width":1e3,"height":0})", "invalid type"},
      {R"({"type":"view","width":"1920","height":0})", "invalid type"},
      {R"({"type":"view","width":null,"height":0})", "invalid type"},
      {R"({"type":"view","width":true,"height":0})", "invalid type"},
      {R"({"type":"pake_fail","reason":"locked_out","retry_after_secs":18446744073709551615})",
       PakeFail{PakeFailure::LockedOut, 18446744073709551615ull}},
      {R"({"type":"pake_fail","reason":"locked_out","retry_after_secs":18446744073709551616})",
       "invalid"},
      {R"({"type":"pake_ok","mac":"","token":"","resume_secs":4294967295})",
       PakeOk{{}, {}, {VideoCodec::Vp8}, 1, false, 4294967295u}},
      {R"({"type":"pake_ok","mac":"","token":"","resume_secs":4294967296})", "invalid value"},
      {R"({"type":"hello","version":{"major":65535,"minor":0},"client_os":"x","client_name":"y"})",
       Hello{Version{65535, 0}, "x", "y"}},
      {R"({"type":"hello","version":{"major":65536,"minor":0},"client_os":"x","client_name":"y"})",
       "invalid value"},
      // enumerations
      {HELLO_WITH(R"("client_kind":"mobile")"), hello_kind(ClientKind::Mobile)},
      {HELLO_WITH(R"("client_kind":"browser")"), hello_kind(ClientKind::Browser)},
      {HELLO_WITH(R"("client_kind":{"mobile":null})"), hello_kind(ClientKind::Mobile)},
      {HELLO_WITH(R"("client_kind":{"mobile":{}})"), hello_kind(ClientKind::Mobile)},
      {HELLO_WITH(R"("client_kind":"Mobile")"), "unknown variant `Mobile`"},
      {HELLO_WITH(R"("client_kind":"tablet")"), "unknown variant `tablet`"},
      {HELLO_WITH(R"("client_kind":{"mobile":1})"), "invalid type"},
      {HELLO_WITH(R"("client_kind":{"mobile":[]})"), "invalid type"},
      {HELLO_WITH(R"("client_kind":{"mobile":{"a":1}})"), "invalid type"},
      {HELLO_WITH(R"("client_kind":{"tablet":null})"), "unknown variant `tablet`"},
      {HELLO_WITH(R"("client_kind":{})"), "invalid type"},
      {HELLO_WITH(R"("client_kind":{"mobile":null,"desktop":null})"), "invalid type"},
      {HELLO_WITH(R"("client_kind":["mobile"])"), "invalid type"},
      {HELLO_WITH(R"("client_kind":2)"), "invalid type"},
      {R"({"type":"state","state":"not_sharing"})", State{ShareState::NotSharing}},
      {R"({"type":"state","state":{"paused":{}}})", State{ShareState::Paused}},
      {R"({"type":"state","state":"NotSharing"})", "unknown variant"},
      {R"({"type":"audio","audio":"off"})", Audio{OnOff::Off}},
      {R"({"type":"audio","audio":true})", "invalid type"},
      {R"({"type":"error","code":"no_common_codec","message":""})",
       Error{ErrorCode::NoCommonCodec, ""}},
      {R"({"type":"error","code":"fatal","message":""})", "unknown variant `fatal`"},
      // hex
      {R"({"type":"offer","sdp":"v=0","mac":"AB"})", "invalid hex"},
      {R"({"type":"offer","sdp":"v=0","mac":"abc"})", "odd-length hex"},
      {R"({"type":"offer","sdp":"v=0","mac":"zzz"})", "odd-length hex"},
      {R"({"type":"offer","sdp":"v=0","mac":"0g"})", "invalid hex"},
      {R"({"type":"offer","sdp":"v=0","mac":" 0"})", "invalid hex"},
      {R"({"type":"offer","sdp":"v=0","mac":12})", "invalid type"},
      // codec lists
      {HELLO_WITH(R"("video_codecs":[])"), hello_codecs({})},
      {HELLO_WITH(R"("video_codecs":["VP8","av1","vp8","h264"])"),
       hello_codecs({VideoCodec::Vp8, VideoCodec::H264})},
      {HELLO_WITH(R"("video_codecs":["h264","vp8"])"), hello_codecs(kBoth)},
      {HELLO_WITH(R"("video_codecs":"vp8")"), "invalid type"},
      {HELLO_WITH(R"("video_codecs":[1])"), "invalid type"},
      // texts
      {HELLO_WITH(R"("client_os":"z")"), "duplicate field `client_os`"},
      {R"({"type":"hello","version":[1,5],"client_os":"Zo\u00eb \ud83d\ude00","client_name":7})",
       "invalid type"},
  };
#undef HELLO_WITH
  // The macro is already undefined at this point, but the table was expanded while it still
  // existed.
  check_reads(cases);
}

// In the array form the type comes first and the fields follow in declaration order. Trailing
// fields that are optional or have a default may be left off, so video_region needs only active,
// while a missing required field or a surplus element is an invalid length.
TEST(Read, ArrayForm) {
  // Gives each Hello field a value other than its default, so a reader that stopped early would
  // not produce an equal message.
  Hello full{Version{1, 5},
             "os",
             "me",
             ClientKind::Mobile,
             {VideoCodec::H264},
             true,
             Resume{hex({0}), hex({1})}};
  // Surplus elements are stricter than surplus keys: an unrecognised type with an extra element is
  // an error, though the object form ignores extra keys. A null in the client_kind position is
  // refused just as it is under its key. Records inside the array may still be objects, as the
  // version of the long hello case shows.
  const ReadCase cases[] = {
      {R"(["view",1920,1080])", View{1920, 1080}},
      {R"(["view",1920])", "invalid length"},
      {R"(["view",1920,1080,1])", "invalid length"},
      {R"(["video_region",true])", VideoRegion{true, 0, 0, 0, 0}},
      {R"(["video_region",true,1,2,3,4])", VideoRegion{true, 1, 2, 3, 4}},
      {R"(["video_region"])", "invalid length"},
      {R"(["busy"])", Busy{}},
      {R"(["busy",1])", "invalid length"},
      {R"(["heartbeat",null])", "invalid length"},
      {R"(["unknown"])", Unknown{}},
      {R"(["whatever"])", Unknown{}},
      {R"(["whatever",1])", "invalid length"},
      {R"([5])", "invalid type"},
      {R"([null,1])", "invalid type"},
      {R"(["offer","v=0"])", Offer{"v=0", std::nullopt}},
      {R"(["offer","v=0",null])", Offer{"v=0", std::nullopt}},
      {R"(["offer","v=0","0a"])", Offer{"v=0", hex({0x0a})}},
      {R"(["hello",[1,5],"x","y"])", Hello{Version{1, 5}, "x", "y"}},
      {R"(["hello",{"major":1,"minor":5},"os","me","mobile",["h264"],true,["00","01"]])", full},
      {R"(["hello",[1,5],"x","y",null])", "invalid type"},
      {R"(["hello",[1,5],"x"])", "invalid length"},
      {R"(["pake"])", Pake{}},
      {R"(["pake",[],[["01","02"]]])", Pake{{}, {{hex({1}), hex({2})}}}},
      {R"(["pake_fail","wrong_code"])", PakeFail{PakeFailure::WrongCode, std::nullopt}},
      {R"(["pake_fail",{"locked_out":null},60])", PakeFail{PakeFailure::LockedOut, 60}},
      {R"(["state","sharing"])", State{ShareState::Sharing}},
      {R"(["error","other","x",1])", "invalid length"},
  };
  check_reads(cases);
}

// --- writing -------------------------------------------------------------------------

TEST(Write, ExactCompactJson) {
  // Fills each field, so the expected text fixes the complete key order. The quotes in the name
  // must come out escaped, while the non-ASCII letter stays as it is.
  Hello full{Version{1, 5},
             "macOS 14",
             "Zoë \"Z\"",
             ClientKind::Browser,
             kBoth,
             true,
             Resume{hex({0xab}), hex({0x01, 0x02})}};
  struct Case {
    Message message;
    std::string_view want;
  };
  // Absent optional values, a false resumes and empty candidates or replies are left out of the
  // text. Other defaults are still written: client_kind, an empty codec list in pake_ok and a
  // false audio all appear. An empty Hex inside a list is written as an empty string, so the
  // number of entries survives.
  const Case cases[] = {
      {Heartbeat{}, R"({"type":"heartbeat"})"},
      {Busy{}, R"({"type":"busy"})"},
      {Bye{}, R"({"type":"bye"})"},
      {Unknown{}, R"({"type":"unknown"})"},
      {View{1920, 1080}, R"({"type":"view","width":1920,"height":1080})"},
      {PakeFail{PakeFailure::LockedOut, 60},
       R"({"type":"pake_fail","reason":"locked_out","retry_after_secs":60})"},
      {PakeFail{PakeFailure::WrongCode, std::nullopt},
       R"({"type":"pake_fail","reason":"wrong_code"})"},
      {VideoRegion{true, 0, 0, 640, 480},
       R"({"type":"video_region","active":true,"x":0,"y":0,"width":640,"height":480})"},
      {State{ShareState::NotSharing}, R"({"type":"state","state":"not_sharing"})"},
      {Audio{OnOff::On}, R"({"type":"audio","audio":"on"})"},
      {Hello{Version{1, 5}, "x", "y"},
       R"({"type":"hello","version":{"major":1,"minor":5},"client_os":"x","client_name":"y","client_kind":"desktop","video_codecs":["vp8"]})"},
      {full,
       R"({"type":"hello","version":{"major":1,"minor":5},"client_os":"macOS 14","client_name":"Zoë \"Z\"","client_kind":"browser","video_codecs":["h264","vp8"],"resumes":true,"resume":{"session":"ab","mac":"0102"}})"},
      {Pake{}, R"({"type":"pake"})"},
      {Pake{{hex({0x0a}), hex({})}, {}}, R"({"type":"pake","candidates":["0a",""]})"},
      {Pake{{}, {{hex({1}), hex({2})}}},
       R"({"type":"pake","replies":[{"packet":"01","mac":"02"}]})"},
      {PakeOk{hex({0xde, 0xad}), hex({0xbe, 0xef}), {}, 2, true, 60},
       R"({"type":"pake_ok","mac":"dead","token":"beef","video_codecs":[],"video_tracks":2,"audio":true,"resume_secs":60})"},
      {PakeOk{hex({1}), hex({2})},
       R"({"type":"pake_ok","mac":"01","token":"02","video_codecs":["vp8"],"video_tracks":1,"audio":false})"},
      {ResumeOk{hex({0xff, 0x00})}, R"({"type":"resume_ok","mac":"ff00"})"},
      {Offer{"v=0\r\n", std::nullopt}, R"({"type":"offer","sdp":"v=0\r\n"})"},
      {Answer{"v=0", hex({0x10})}, R"({"type":"answer","sdp":"v=0","mac":"10"})"},
      {Error{ErrorCode::IncompatibleVersion, "tab\there"},
       R"({"type":"error","code":"incompatible_version","message":"tab\there"})"},
  };
  for (const Case& c : cases) {
    // Compares whole strings, which makes key order and the absence of spaces part of the
    // contract.
    EXPECT_EQ(to_json(c.message), c.want);
  }
}

// --- round trips in both forms ---------------------------------------------------------

// One message of every variant, with its optional parts present and absent.
std::vector<Message> samples() {
  // A new message alternative needs an entry here, or the count at the end of the round-trip test
  // fails. The values include the limits of the integer fields, empty texts and characters that
  // need escaping. Codec lists must hold no repeats, because those do not survive reading.
  return {
      Hello{Version{1, 5}, "x", "y"},
      Hello{Version{1, 7},
            "Windows 11",
            "Ann \"A\"\n\u00e9",
            ClientKind::Mobile,
            {},
            true,
            Resume{filled(32, 1), filled(32, 100)}},
      Hello{Version{0, 0}, "", "", ClientKind::Browser, kBoth, false, std::nullopt},
      Busy{},
      Pake{},
      Pake{{filled(32, 7), filled(32, 9)}, {}},
      Pake{{}, {{filled(32, 3), filled(64, 4)}}},
      PakeOk{filled(64, 1), filled(32, 2), {}, 0, false, std::nullopt},
      PakeOk{filled(64, 1), filled(32, 2), kBoth, 4294967295u, true, 4294967295u},
      ResumeOk{filled(32, 5)},
      PakeFail{PakeFailure::WrongCode, std::nullopt},
      PakeFail{PakeFailure::LockedOut, 18446744073709551615ull},
      Offer{"v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\n", std::nullopt},
      Offer{"", filled(32, 200)},
      Answer{"v=0", Hex{}},
      Answer{"v=0", std::nullopt},
      View{0, 4294967295u},
      State{ShareState::Sharing},
      State{ShareState::Paused},
      State{ShareState::NotSharing},
      Audio{OnOff::On},
      Audio{OnOff::Off},
      VideoRegion{false, 0, 0, 0, 0},
      VideoRegion{true, 1, 2, 3, 4},
      Heartbeat{},
      Bye{},
      Error{ErrorCode::Other, "\u0001 control \\ and \u2028"},
      Error{ErrorCode::ResumeFailed, ""},
      Unknown{},
  };
}

// Field keys in declaration order, and what stands in an array for a key the
// writer left out.
struct Layout {
  // Equals the text under the type key of the written object, which is how an entry is found.
  std::string_view type;
  // Position i here is element i + 1 of the array form, after the type. A wrong order would put a
  // value into another field's place.
  std::vector<std::string_view> keys;
};
// Built on the first call and shared afterwards. Messages without fields, such as busy and bye,
// have no entry; the lookup then finds nothing and their array holds the type alone.
const std::vector<Layout>& layouts() {
  static const std::vector<Layout> all = {
      {"hello",
       {"version", "client_os", "client_name", "client_kind", "video_codecs", "resumes", "resume"}},
      {"pake", {"candidates", "replies"}},
      {"pake_ok", {"mac", "token", "video_codecs", "video_tracks", "audio", "resume_secs"}},
      {"resume_ok", {"mac"}},
      {"pake_fail", {"reason", "retry_after_secs"}},
      {"offer", {"sdp", "mac"}},
      {"answer", {"sdp", "mac"}},
      {"view", {"width", "height"}},
      {"state", {"state"}},
      {"audio", {"audio"}},
      {"video_region", {"active", "x", "y", "width", "height"}},
      {"error", {"code", "message"}},
  };
  return all;
}

// Fills the gap for a key the writer dropped, so that later values keep their positions. A hello
// with neither resumes nor resume ends in false, null.
json::Value omitted(std::string_view key) {
  // Null would be refused here, since resumes has a default but is not an optional value.
  if (key == "resumes") {
    return json::Value::boolean(false);
  }
  // These lists are dropped when empty, so an empty array restores the same message; null would be
  // an invalid type.
  if (key == "candidates" || key == "replies") {
    return json::Value::array();
  }
  return json::Value();  // optional values: null
}

// Records given as arrays of their two values.
json::Value record_as_array(const json::Value& v) {
  // Lets the caller pass in field values of whatever kind: numbers, texts and lists come back
  // unchanged and only records are converted.
  if (!v.is_object()) {
    return v;
  }
  std::vector<json::Value> items;
  // Relies on members coming in the order they were written: {"major":1,"minor":5} becomes [1,5].
  // Only this one level is converted.
  for (const json::Member& m : v.members()) {
    items.push_back(m.value);
  }
  return json::Value::array(std::move(items));
}

// Rewrites the writer's object as the positional form: {"type":"view","width":1,"height":2}
// becomes ["view",1,2]. The input must be a valid object with a text under type, because both
// results are dereferenced without a test.
std::string as_array_form(const std::string& object_json) {
  const json::Value object = *json::parse(object_json);
  const std::string type = object.find("type")->text();
  std::vector<json::Value> items = {json::Value::string(type)};
  for (const Layout& layout : layouts()) {
    if (layout.type != type) {
      continue;
    }
    // Walks the layout and not the object, since the object lacks the keys that were left out.
    for (const std::string_view key : layout.keys) {
      const json::Value* v = object.find(key);
      // A null pointer means the key is absent from the object, which differs from a key whose
      // value is JSON null.
      if (v == nullptr) {
        items.push_back(omitted(key));
      } else if (key == "replies") {
        // The value is a list of records, which record_as_array would hand back untouched, so its
        // elements are converted one by one. This makes the reader meet replies as arrays too.
        std::vector<json::Value> replies;
        for (const json::Value& r : v->items()) {
          replies.push_back(record_as_array(r));
        }
        items.push_back(json::Value::array(std::move(replies)));
      } else {
        // Turns version and resume into arrays, while plain values and lists of texts pass
        // through.
        items.push_back(record_as_array(*v));
      }
    }
  }
  return json::dump(json::Value::array(std::move(items)));
}

TEST(RoundTrip, EveryVariantInBothForms) {
  // Collects the variant index of each sample, so several samples of one alternative count once.
  std::set<std::size_t> variants;
  for (const Message& m : samples()) {
    variants.insert(m.index());
    const std::string object = to_json(m);
    SCOPED_TRACE(object);
    const auto from_object = from_json(object);
    // Stops the test before the dereference below if the writer's own output cannot be read.
    ASSERT_TRUE(from_object.has_value()) << from_object.error().text();
    EXPECT_EQ(*from_object, m);

    const std::string array = as_array_form(object);
    // Both traces are active from here on, so an array failure also shows the object it was made
    // from.
    SCOPED_TRACE(array);
    const auto from_array = from_json(array);
    ASSERT_TRUE(from_array.has_value()) << from_array.error().text();
    EXPECT_EQ(*from_array, m);
  }
  // Compares the distinct indices seen with the number of alternatives in Message, which catches
  // an alternative added without a sample.
  EXPECT_EQ(variants.size(), std::variant_size_v<Message>);
}

TEST(RoundTrip, CodecRepeatsComeBackWithout) {
  Hello h{Version{1, 5}, "x", "y"};
  // The second Vp8 is lost and the first keeps its place, giving Vp8, H264. Such a message does
  // not equal itself after a round trip, so it is tested apart from the samples.
  h.video_codecs = {VideoCodec::Vp8, VideoCodec::H264, VideoCodec::Vp8};
  const auto back = from_json(to_json(h));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(std::get<Hello>(*back).video_codecs,
            (std::vector<VideoCodec>{VideoCodec::Vp8, VideoCodec::H264}));
}

// --- debug and display forms --------------------------------------------------------------

TEST(Debug, StructuralForms) {
  struct Case {
    Message message;
    std::string_view want;
  };
  // Unlike the JSON form, the debug form shows fields that are absent or empty, as None or [].
  // Messages without fields print as a bare name, present optional values are wrapped in Some, and
  // texts are quoted with escapes. The candidate 0aff is printed in full, in contrast to the
  // values tested below.
  const Case cases[] = {
      {View{1920, 1080}, "View { width: 1920, height: 1080 }"},
      {State{ShareState::NotSharing}, "State { state: NotSharing }"},
      {Audio{OnOff::Off}, "Audio { audio: Off }"},
      {PakeFail{PakeFailure::LockedOut, 60},
       "PakeFail { reason: LockedOut, retry_after_secs: Some(60) }"},
      {PakeFail{PakeFailure::WrongCode, std::nullopt},
       "PakeFail { reason: WrongCode, retry_after_secs: None }"},
      {Hello{Version{1, 5}, "mac\"OS", "Ann\n", ClientKind::Desktop, kBoth},
       R"(Hello { version: Version { major: 1, minor: 5 }, client_os: "mac\"OS", client_name: "Ann\n", client_kind: Desktop, video_codecs: [H264, Vp8], resumes: false, resume: None })"},
      {Busy{}, "Busy"},
      {Heartbeat{}, "Heartbeat"},
      {Bye{}, "Bye"},
      {Unknown{}, "Unknown"},
      {VideoRegion{true, 1, 2, 3, 4},
       "VideoRegion { active: true, x: 1, y: 2, width: 3, height: 4 }"},
      {Error{ErrorCode::IncompatibleVersion, "use 1.5"},
       R"(Error { code: IncompatibleVersion, message: "use 1.5" })"},
      {Pake{{hex({0x0a, 0xff})}, {}}, "Pake { candidates: [Hex(0aff)], replies: [] }"},
      {Offer{"v=0", std::nullopt}, R"(Offer { sdp: "v=0", mac: None })"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(debug(c.message), c.want);
  }
  // Ties the test to the current protocol version; raising VERSION means changing this text and
  // the display check further down.
  EXPECT_EQ(debug(VERSION), "Version { major: 1, minor: 5 }");
}

TEST(Debug, SecretsAreRedacted) {
  // The six values start far enough apart that their 32-byte runs do not overlap: 0x10 to 0x2f,
  // 0x40 to 0x5f and so on. A match for one therefore cannot come from another.
  const Hex session = filled(32, 0x10);
  const Hex resume_mac = filled(32, 0x40);
  const Hex reply_mac = filled(32, 0x70);
  const Hex ok_mac = filled(32, 0x90);
  const Hex token = filled(32, 0xb0);
  const Hex sdp_mac = filled(32, 0xd0);
  Hello hello{Version{1, 5}, "x", "y"};
  hello.resume = Resume{session, resume_mac};

  struct Case {
    Message message;
    // Values whose hex text must not occur anywhere in the output. None may be empty, because an
    // empty search text is found in every string and the check would fail.
    std::vector<Hex> secrets;
    std::string_view want;
  };
  // Redaction depends on the field, not on the Hex type: the packet of a reply stays readable next
  // to its hidden mac. The length remains visible, with the singular byte for a length of one.
  const Case cases[] = {
      {hello,
       {session, resume_mac},
       "resume: Some(Resume { session: Hex(<redacted 32 bytes>), mac: Hex(<redacted 32 bytes>) })"},
      {Pake{{}, {{hex({0x01}), reply_mac}}},
       {reply_mac},
       "replies: [PakeReply { packet: Hex(01), mac: Hex(<redacted 32 bytes>) }]"},
      {PakeOk{ok_mac, token, {}, 1, false, 60},
       {ok_mac, token},
       "PakeOk { mac: Hex(<redacted 32 bytes>), token: Hex(<redacted 32 bytes>), video_codecs: [], "
       "video_tracks: 1, audio: false, resume_secs: Some(60) }"},
      {ResumeOk{ok_mac}, {ok_mac}, "ResumeOk { mac: Hex(<redacted 32 bytes>) }"},
      {Offer{"v=0", sdp_mac},
       {sdp_mac},
       R"(Offer { sdp: "v=0", mac: Some(Hex(<redacted 32 bytes>)) })"},
      {Answer{"v=0", hex({1})},
       {hex({1})},
       R"(Answer { sdp: "v=0", mac: Some(Hex(<redacted 1 byte>)) })"},
  };
  for (const Case& c : cases) {
    const std::string got = debug(c.message);
    // Searches for a fragment, so the hello case can name its resume part without repeating the
    // other fields.
    EXPECT_NE(got.find(c.want), std::string::npos) << got;
    for (const Hex& secret : c.secrets) {
      // display gives the plain hex text, which is what would appear if the value were printed
      // without redaction.
      EXPECT_EQ(got.find(secret.display()), std::string::npos) << got;
    }
  }
}

TEST(Debug, PeerTextsAreQuotedAndCapped) {
  const std::string long_sdp(5000, 'a');
  // The escape sequence follows 5000 letters, so the output can stay under 400 characters only if
  // the text is cut.
  const std::string got = debug(Offer{long_sdp + "\x1b[2J", std::nullopt});
  EXPECT_LT(got.size(), 400u);
  EXPECT_EQ(got.find('\x1b'), std::string::npos);

  // This text is short, so the control characters cannot vanish through the length cap alone. Raw
  // line breaks would split one message over several lines of output.
  const std::string line = debug(Error{ErrorCode::Other, "a\r\nb\x1b"});
  EXPECT_EQ(line.find_first_of("\r\n\x1b"), std::string::npos) << line;
}

TEST(Display, HexAndVersion) {
  // Two lowercase digits are printed per byte, with leading zeros kept, so 0x0a gives 0a and the
  // text can be parsed again.
  EXPECT_EQ(hex({0x0a, 0xff, 0x00}).display(), "0aff00");
  EXPECT_EQ(Hex{}.display(), "");
  EXPECT_EQ(hex({0x0a, 0xff}).debug(), "Hex(0aff)");
  EXPECT_EQ(VERSION.display(), "1.5");
  // Formatting through fmt uses the same dotted form, and the numbers are decimal, so major 10
  // takes two digits.
  EXPECT_EQ(fmt::format("{}", Version{10, 0}), "10.0");
  // The same list that reading supplies when a message carries no video_codecs key.
  EXPECT_EQ(legacy_codecs(), std::vector<VideoCodec>{VideoCodec::Vp8});
}

TEST(Hex, Parse) {
  struct Case {
    std::string_view text;
    std::variant<std::vector<std::uint8_t>, std::string_view> want;
  };
  // Parity is tested before the digits, so G reports odd length and not a bad digit. Capitals, a
  // 0x prefix, a sign and blanks are all refused, which leaves one accepted spelling for each byte
  // sequence. Empty text is valid and gives no bytes.
  const Case cases[] = {
      {"", std::vector<std::uint8_t>{}},
      {"00ff7a", std::vector<std::uint8_t>{0x00, 0xff, 0x7a}},
      {"0123456789abcdef",
       std::vector<std::uint8_t>{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}},
      {"abc", "odd-length hex"},
      {"G", "odd-length hex"},
      {"AB", "invalid hex"},
      {"0x", "invalid hex"},
      {"-1", "invalid hex"},
      {"a ", "invalid hex"},
  };
  for (const Case& c : cases) {
    const auto got = Hex::parse(c.text);
    if (const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&c.want)) {
      ASSERT_TRUE(got.has_value()) << c.text;
      EXPECT_EQ(got->bytes, *bytes);
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      // The error is a code that Hex::text turns into words. Here the whole text must match,
      // whereas the read tables accept a piece of it.
      EXPECT_EQ(Hex::text(got.error()), std::get<std::string_view>(c.want));
    }
  }
}

TEST(Enums, NamesInBothForms) {
  // JSON names are lowercase with underscores and debug names are capitalised without them, so
  // NotSharing becomes not_sharing. Renaming an enumerator must not change its JSON name, which
  // peers depend on.
  EXPECT_EQ(json_name(ClientKind::Mobile), "mobile");
  EXPECT_EQ(debug_name(ClientKind::Browser), "Browser");
  EXPECT_EQ(json_name(ShareState::NotSharing), "not_sharing");
  EXPECT_EQ(debug_name(PakeFailure::LockedOut), "LockedOut");
  EXPECT_EQ(json_name(ErrorCode::UnexpectedMessage), "unexpected_message");
  EXPECT_EQ(debug_name(ErrorCode::ResumeFailed), "ResumeFailed");
  EXPECT_EQ(debug_name(OnOff::On), "On");
  // A default-built message is enough, because the name depends on the type and not on the field
  // values.
  EXPECT_EQ(type_name(VideoRegion{}), "video_region");
  EXPECT_EQ(type_name(PakeOk{}), "pake_ok");
}

}  // namespace
}  // namespace protocol

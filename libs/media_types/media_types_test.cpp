/*
 * Pins the spellings and texts of codecs, codec errors and colour spaces, and how codecs are read
 * from JSON and written back. Most tests walk a table of inputs and wanted results, where an empty
 * optional stands for "not recognised" or "an error". The list reader and the single reader get
 * similar input on purpose, because one drops unknown names while the other refuses them. Exact
 * strings are compared, so a change of wording in the library has to be made here too.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "media_types/codec.hpp"
#include "media_types/decoder.hpp"
#include "media_types/error.hpp"
#include "media_types/picture.hpp"

namespace media_types {
namespace {

using codec::VideoCodec;

TEST(VideoCodec, FromNameIgnoresAsciiCaseOnlyAndNeverTrims) {
  struct Case {
    // An owned string rather than a literal, so that the case built with an explicit length of 4
    // keeps its trailing NUL byte; as a plain literal it would end at "vp8" and match.
    std::string text;
    std::optional<VideoCodec> want;
  };
  const Case cases[] = {
      {"vp8", VideoCodec::Vp8},
      {"VP8", VideoCodec::Vp8},
      {"vP8", VideoCodec::Vp8},
      {"h264", VideoCodec::H264},
      {"H264", VideoCodec::H264},
      {"h265", std::nullopt},
      {"vp9", std::nullopt},
      {"vp8 ", std::nullopt},
      {" vp8", std::nullopt},
      {"", std::nullopt},
      {"H.264", std::nullopt},
      {"avc", std::nullopt},
      {"vp", std::nullopt},
      {"h2640", std::nullopt},
      {std::string("vp8\0", 4), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VideoCodec::from_name(c.text), c.want) << '"' << c.text << '"';
  }
}

TEST(VideoCodec, NamesAndLists) {
  EXPECT_EQ(VideoCodec(VideoCodec::Vp8).name(), "vp8");
  EXPECT_EQ(VideoCodec(VideoCodec::H264).name(), "h264");
  EXPECT_EQ(VideoCodec(VideoCodec::Vp8).label(), "VP8");
  EXPECT_EQ(VideoCodec(VideoCodec::H264).label(), "H.264");
  EXPECT_EQ(fmt::format("{}", VideoCodec(VideoCodec::H264)), "h264");
  // The value is stored in an enum over uint8_t, and the class may add nothing to it, neither a
  // second field nor a virtual method.
  EXPECT_EQ(sizeof(VideoCodec), 1u);

  const std::vector<VideoCodec> none;
  // H264 comes twice with Vp8 between, which shows both a lost repeat and a sorted order in the
  // checks below.
  const std::vector<VideoCodec> repeated = {VideoCodec::H264, VideoCodec::Vp8, VideoCodec::H264};
  EXPECT_EQ(codec::list(none), "none");
  EXPECT_EQ(codec::list(repeated), "h264, vp8, h264");
  EXPECT_EQ(codec::debug(none), "[]");
  EXPECT_EQ(codec::debug(repeated), "[H264, Vp8, H264]");

  // Written as given, repeats and order kept.
  for (const auto& [codecs, want] :
       {std::pair{none, "[]"}, std::pair{repeated, R"(["h264","vp8","h264"])"}}) {
    // Each round has its own writer, so the text compared holds one list only.
    json::Writer w;
    codec::write_codec_list(w, codecs);
    EXPECT_EQ(w.str(), want);
  }
}

// Pass well-formed JSON, so that an error returned from here comes from the list reader's view of
// the shape and not from the parser.
std::expected<std::vector<VideoCodec>, json::Error> read_list(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return codec::deserialize_codec_list(*v);
}

TEST(VideoCodec, ListReaderIsLenientAboutNamesAndStrictAboutShape) {
  using L = std::vector<VideoCodec>;
  struct Case {
    std::string_view json;
    std::optional<L> want;  // none: an error
  };
  // In the first row "H264" is kept, "vp8" follows, "h264" is dropped as a repeat and "av1" as
  // unknown. A list of nothing but unknown names gives an empty list, not an error, while one
  // element that isn't a string fails the whole list, even after a good name.
  const Case cases[] = {
      {R"(["H264","vp8","h264","av1"])", L{VideoCodec::H264, VideoCodec::Vp8}},
      {R"(["VP8","av1","vp8","h264"])", L{VideoCodec::Vp8, VideoCodec::H264}},
      {R"([])", L{}},
      {R"(["av1","hevc"])", L{}},
      {R"([1])", std::nullopt},
      {R"(["vp8",null])", std::nullopt},
      {R"(["vp8",["h264"]])", std::nullopt},
      {R"("vp8")", std::nullopt},
      {R"(null)", std::nullopt},
      {R"({"vp8":null})", std::nullopt},
      {R"(8)", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = read_list(c.json);
    if (c.want) {
      // ASSERT leaves the test here on an error, since the next line dereferences the result.
      ASSERT_TRUE(got.has_value()) << c.json << ": " << got.error().text();
      EXPECT_EQ(*got, *c.want) << c.json;
    } else {
      EXPECT_FALSE(got.has_value()) << c.json;
    }
  }
  // The message names what was found and what was expected; a wrong outer value and a wrong
  // element have different expectations.
  EXPECT_EQ(read_list(R"("vp8")").error().message,
            "invalid type: string \"vp8\", expected a sequence");
  EXPECT_EQ(read_list(R"(["vp8",1])").error().message,
            "invalid type: integer `1`, expected a string");
}

TEST(VideoCodec, SingleCodecIsReadStrictly) {
  struct Case {
    std::string_view json;
    std::optional<VideoCodec> want;
  };
  // "VP8" is refused here although the list reader takes it, and "av1" is an error instead of
  // being dropped.
  const Case cases[] = {
      {R"("vp8")", VideoCodec::Vp8}, {R"("h264")", VideoCodec::H264}, {R"("VP8")", std::nullopt},
      {R"("av1")", std::nullopt},    {R"(1)", std::nullopt},          {R"(null)", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = codec::deserialize_codec(*json::parse(c.json));
    // Folds the error into an empty optional, so one comparison covers both outcomes; which error
    // came back isn't checked.
    EXPECT_EQ(got ? std::optional(*got) : std::nullopt, c.want) << c.json;
  }
}

TEST(CodecError, DisplayTexts) {
  struct Case {
    CodecError error;
    std::string want;
  };
  // The inner braces build the CodecError around its variant, which takes the type of the
  // alternative named.
  const Case cases[] = {
      {{CodecError::Unsupported{"decode", VideoCodec::H264}}, "this build can't decode h264"},
      {{CodecError::InvalidSettings{"bitrate is zero"}},
       "invalid encoder settings: bitrate is zero"},
      {{CodecError::FrameSize{{1280, 720}, {1920, 1080}}},
       "frame is (1280, 720), encoder was configured for (1920, 1080)"},
      {{CodecError::Backend{VideoCodec::Vp8, "decode", "Corrupt frame: bad partition"}},
       "vp8 decode: Corrupt frame: bad partition"},
      {{CodecError::Backend{VideoCodec::H264, "dec_init", "status -12"}},
       "h264 dec_init: status -12"},
      {{CodecError::TooLarge{VideoCodec::H264, 8200, 16}},
       "h264 picture 8200x16 is larger than 8192 a side"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.display(), c.want);
    // The fmt formatter has to give the same text as display().
    EXPECT_EQ(fmt::format("{}", c.error), c.want);
  }
}

TEST(ColorSpace, DebugForms) {
  // A default colour space is Bt601 in limited range.
  EXPECT_EQ(debug(ColorSpace{}), "ColorSpace { matrix: Bt601, full_range: false }");
  EXPECT_EQ(debug(ColorSpace{Matrix::Bt709, true}),
            "ColorSpace { matrix: Bt709, full_range: true }");
  EXPECT_EQ(debug_name(Matrix::Bt709), "Bt709");
}

}  // namespace
}  // namespace media_types

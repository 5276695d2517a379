/*
 * Checks the multipart reader in two stages: taking the boundary out of a Content-Type, then
 * cutting a body held in memory into parts with it. The bodies are spelled out with their CRLFs,
 * because line ends decide where a delimiter starts and where a header block stops. Refusals are
 * told apart by error kind, Boundary for the header and Stream for the body.
 */
#include <gtest/gtest.h>

#include "admin/http/multipart.hpp"

namespace admin::http {
namespace {

TEST(MultipartBoundary, ComesFromTheContentType) {
  struct Case {
    std::string type;
    std::optional<std::string> boundary;
  };
  // Media type and parameter name match in any case, and quotes admit a space or a colon. The rows
  // of 71 and 70 characters sit on either side of the length limit, and an '@' is refused although
  // the length is fine.
  const std::vector<Case> cases = {
      {"multipart/form-data; boundary=----WebKitFormBoundaryX7", "----WebKitFormBoundaryX7"},
      {"Multipart/Form-Data; charset=utf-8; BOUNDARY=\"a b:c\"", "a b:c"},
      {"multipart/form-data", std::nullopt},
      {"multipart/form-data; boundary=", std::nullopt},
      {"multipart/form-data; boundary=" + std::string(71, 'a'), std::nullopt},
      {"multipart/form-data; boundary=" + std::string(70, 'a'), std::string(70, 'a')},
      {"multipart/form-data; boundary=a@b", std::nullopt},
      {"application/x-www-form-urlencoded; boundary=x", std::nullopt},
      {"multipart/form-data; boundary=\"unterminated", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    auto got = multipart_boundary(c.type);
    if (c.boundary) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, *c.boundary);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind, admin::Error::Kind::Boundary);
      // The wording is compared exactly, so changing the message breaks this test.
      EXPECT_EQ(got.error().text(), "Invalid `boundary` for `multipart/form-data` request");
    }
  }
}

TEST(Multipart, ReadsEveryPartAsABrowserSendsIt) {
  // The preamble and epilogue must be dropped, and the semicolon inside the quoted filename must
  // not end the parameter.
  std::string body =
      "preamble\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"csrf\"\r\n\r\n"
      "abc\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"cert\"; filename=\"my;cert.pem\"\r\n"
      "Content-Type: application/x-x509-ca-cert\r\n\r\n"
      "-----BEGIN\r\n--XyZnot a delimiter\r\n\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"key\"; filename=\"\"\r\n\r\n"
      "\r\n"
      "--XyZ--\r\nepilogue";
  auto parts = parse_multipart(body, "XyZ");
  ASSERT_TRUE(parts.has_value()) << parts.error().text();
  ASSERT_EQ(parts->size(), 3u);
  EXPECT_EQ((*parts)[0].name, "csrf");
  EXPECT_EQ((*parts)[0].data, "abc");
  EXPECT_EQ((*parts)[0].filename, std::nullopt);
  EXPECT_EQ((*parts)[1].name, "cert");
  EXPECT_EQ((*parts)[1].filename, "my;cert.pem");
  EXPECT_EQ((*parts)[1].content_type, "application/x-x509-ca-cert");
  // A line that merely begins with the delimiter stays data. Of the two CRLFs before the next
  // delimiter, the last belongs to the delimiter and only the first is kept.
  EXPECT_EQ((*parts)[1].data, "-----BEGIN\r\n--XyZnot a delimiter\r\n");
  // Present but empty, as browsers send a file input with nothing chosen; the csrf part has no
  // filename at all.
  EXPECT_EQ((*parts)[2].filename, "");
  EXPECT_EQ((*parts)[2].data, "");
}

TEST(Multipart, RefusesBrokenBodies) {
  const std::string disp = "Content-Disposition: form-data; name=\"a\"\r\n\r\n";
  // The 9000-byte header passes the 8 KiB (8192) cap. An attachment disposition fails the whole
  // body, whereas a form-data part lacking a name is only skipped.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"no delimiter", "just text"},
      {"truncated part", "--B\r\n" + disp + "data without end"},
      {"no closing delimiter", "--B\r\n" + disp + "x\r\n--B"},
      {"garbage after delimiter", "--B junk\r\n" + disp + "x\r\n--B--"},
      {"not form-data", "--B\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\nx\r\n--B--"},
      {"header without colon", "--B\r\nbogus\r\n\r\nx\r\n--B--"},
      {"endless headers", "--B\r\nX: " + std::string(9000, 'h') + "\r\n\r\nx\r\n--B--"},
      {"empty body", ""},
  };
  for (const auto& [what, body] : cases) {
    SCOPED_TRACE(what);
    auto got = parse_multipart(body, "B");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, admin::Error::Kind::Stream);
  }
}

TEST(Multipart, SkipsPartsWithoutAName) {
  // Four nameless parts come first, one with no headers and one with only a filename, so the
  // reader must step over each and still reach csrf.
  const std::string body =
      "--B\r\nContent-Disposition: form-data\r\n\r\n" + std::string(100, 'x') +
      "\r\n"
      "--B\r\nContent-Type: text/plain\r\n\r\nno disposition\r\n"
      "--B\r\n\r\nno headers\r\n"
      "--B\r\nContent-Disposition: form-data; filename=\"a.png\"\r\n\r\nfile\r\n"
      "--B\r\nContent-Disposition: form-data; name=\"csrf\"\r\n\r\nt\r\n"
      "--B--";
  auto parts = parse_multipart(body, "B");
  ASSERT_TRUE(parts.has_value()) << parts.error().text();
  ASSERT_EQ(parts->size(), 1u);
  EXPECT_EQ((*parts)[0].name, "csrf");
  EXPECT_EQ((*parts)[0].data, "t");
  // An empty name is a name.
  auto empty =
      parse_multipart("--B\r\nContent-Disposition: form-data; name=\"\"\r\n\r\nv\r\n--B--", "B");
  ASSERT_TRUE(empty.has_value());
  ASSERT_EQ(empty->size(), 1u);
  EXPECT_EQ((*empty)[0].name, "");
}

TEST(Multipart, LimitsTheNumberOfParts) {
  std::string body;
  for (int i = 0; i < 3; ++i) {
    body += "--B\r\nContent-Disposition: form-data; name=\"p\"\r\n\r\nx\r\n";
  }
  body += "--B--";
  // The limit is inclusive: three parts pass with 3, and with 2 the whole body is refused, not cut
  // short.
  EXPECT_EQ(parse_multipart(body, "B", 3).value().size(), 3u);
  EXPECT_FALSE(parse_multipart(body, "B", 2).has_value());
}

}  // namespace
}  // namespace admin::http

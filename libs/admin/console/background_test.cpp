/*
 * Runs the three background handlers on a fixture with a real temporary set of files, a signed-in
 * session and its token. Requests are built as raw multipart or form bodies, so parsing, session
 * check, decoding and storage are exercised together. Results are read from the response and from
 * which background files exist in dir afterwards. Several cases combine two faults to pin down
 * which check comes first.
 */
#include "admin/console/background.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include <filesystem>

#include "admin/testing/console_fixture.hpp"

namespace admin::console {
namespace {

// A real 4 by 3 image, small but decodable, because the handler re-encodes what it gets. RGB takes
// 3 bytes a pixel, so the buffer holds 4 * 3 * 3 = 36 bytes.
std::string tiny_png() {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = 4;
  image.height = 3;
  image.format = PNG_FORMAT_RGB;
  std::vector<std::uint8_t> pixels(4 * 3 * 3, 0x40);
  // In and out: the room in the buffer going in, the bytes written coming out. The resize below
  // cuts off the unused rest.
  png_alloc_size_t size = 1024;
  std::string out(size, '\0');
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr));
  out.resize(size);
  return out;
}

struct PartSpec {
  std::string name;
  std::string data;
};

// Every part, even the token, claims to be a JPEG file named a.jpg. The handler must therefore go
// by the part's name and the bytes, not by what the upload says of itself.
std::string multipart(const std::vector<PartSpec>& parts) {
  std::string body;
  for (const auto& p : parts) {
    body += "--XyZ\r\nContent-Disposition: form-data; name=\"" + p.name +
            "\"; filename=\"a.jpg\"\r\nContent-Type: image/jpeg\r\n\r\n" + p.data + "\r\n";
  }
  return body + "--XyZ--\r\n";
}

class Background : public ::testing::Test, protected testing::ConsoleFixture {
 protected:
  http::Response upload(const std::vector<PartSpec>& parts, bool signed_in = true) {
    auto req = request("POST", "/admin/background", multipart(parts),
                       "multipart/form-data; boundary=XyZ", signed_in);
    return run(background_upload(ctx, req));
  }
  http::Response get(bool signed_in = true) {
    auto req = request("GET", "/admin/background", {}, {}, signed_in);
    return run(background_get(ctx, req));
  }
  http::Response remove(std::string token) {
    auto req = request("POST", "/admin/background/remove", "csrf=" + token);
    return run(background_remove(ctx, req));
  }
  // The text of the error banner, still HTML-escaped, or "" when the page has none.
  static std::string banner(const http::Response& r) {
    auto at = r.body.find("<div class=\"banner err\">");
    if (at == std::string::npos) {
      return {};
    }
    // Skips the opening tag, which is 24 characters long.
    at += 24;
    return r.body.substr(at, r.body.find("</div>", at) - at);
  }
};

TEST_F(Background, StoresThePngAndServesIt) {
  base::testing::write_text(dir / "background.jpg", "old");
  // The last "image" part counts. Had the first been taken, "ignored" would have failed as neither
  // PNG nor JPEG.
  auto r = upload({{"image", "ignored"}, {"csrf", csrf}, {"image", tiny_png()}});
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(http::find_header(r.headers, "Location"), "/admin/?m=bg");
  EXPECT_TRUE(std::filesystem::exists(dir / "background.png"));
  // Storing a PNG must also delete the earlier JPEG, or two own backgrounds would compete.
  EXPECT_FALSE(std::filesystem::exists(dir / "background.jpg"));
  auto served = get();
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(http::find_header(served.headers, "Content-Type"), "image/png");
  EXPECT_TRUE(served.body.starts_with("\x89PNG"));
}

TEST_F(Background, SkipsAPartWithoutAName) {
  // The nameless part comes first and is 20,000 bytes long, so the parser has to get past all of
  // it to find the token and the image.
  const std::string body = "--XyZ\r\nContent-Disposition: form-data\r\n\r\n" +
                           std::string(20'000, 'x') + "\r\n" +
                           multipart({{"csrf", csrf}, {"image", tiny_png()}});
  auto req = request("POST", "/admin/background", body, "multipart/form-data; boundary=XyZ");
  auto r = run(background_upload(ctx, req));
  EXPECT_EQ(r.status, 303) << r.body;
  EXPECT_TRUE(std::filesystem::exists(dir / "background.png"));
}

TEST_F(Background, AcceptsAQuotedBoundary) {
  auto req =
      request("POST", "/admin/background", multipart({{"csrf", csrf}, {"image", tiny_png()}}),
              "multipart/form-data; boundary=\"XyZ\"");
  EXPECT_EQ(run(background_upload(ctx, req)).status, 303);
  EXPECT_TRUE(std::filesystem::exists(dir / "background.png"));
}

TEST_F(Background, RefusesBadUploadsWithTheirMessages) {
  struct Case {
    std::vector<PartSpec> parts;
    int status;
    std::string banner;
  };
  // 10'485'761 is 10 * 1024 * 1024 + 1, one byte over the limit. Those bytes are no valid image
  // either, so the size message shows that the size is checked before decoding.
  const std::vector<Case> cases = {
      {{{"csrf", csrf}}, 400, "Choose an image to upload."},
      {{{"csrf", csrf}, {"image", ""}}, 400, "Choose an image to upload."},
      {{{"csrf", csrf}, {"image", "GIF89a...."}}, 400, "Only PNG and JPEG images are accepted."},
      {{{"csrf", csrf}, {"image", std::string(10'485'761, '\x89')}},
       400,
       "The image is larger than 10 MB."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.banner);
    auto r = upload(c.parts);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(banner(r), c.banner);
  }
  // The first three bytes of a JPEG pass as the right kind of file and then fail to decode. Only
  // the start of the message is compared, as the rest depends on the decoder.
  auto truncated = upload({{"csrf", csrf}, {"image", "\xFF\xD8\xFF"}});
  EXPECT_TRUE(banner(truncated).starts_with("The image couldn&#39;t be read: "));
  // None of the refused uploads may leave a file behind.
  EXPECT_FALSE(std::filesystem::exists(dir / "background.png"));
  EXPECT_FALSE(std::filesystem::exists(dir / "background.jpg"));
}

TEST_F(Background, ChecksTheSessionAfterReadingTheBody) {
  auto wrong = upload({{"csrf", "nope"}, {"image", tiny_png()}});
  EXPECT_EQ(wrong.status, 403);
  EXPECT_EQ(upload({{"csrf", csrf}, {"image", tiny_png()}}, false).status, 403);
  // A body that is not multipart, or too large to read, is answered first.
  auto bad = request("POST", "/admin/background", "x", "text/plain", false);
  auto r = run(background_upload(ctx, bad));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "Invalid `boundary` for `multipart/form-data` request");
  auto big = request("POST", "/admin/background", {}, "multipart/form-data; boundary=XyZ", false);
  // The body is empty and only the flag is set, so the 413 must come from the flag. The request
  // isn't signed in either, which shows that size is answered before the session.
  big.body_too_large = true;
  r = run(background_upload(ctx, big));
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, "The image is larger than 10 MB.");
  // Read whole but malformed is a bad request, not a large one.
  auto broken =
      request("POST", "/admin/background", "--XyZ\r\nno end", "multipart/form-data; boundary=XyZ");
  r = run(background_upload(ctx, broken));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body,
            "Error parsing `multipart/form-data` request: part headers too long or unterminated");
  EXPECT_FALSE(std::filesystem::exists(dir / "background.png"));
}

TEST_F(Background, ServesTheManagedImageFirst) {
  // Refused before any file is looked up, so a stranger can't tell whether an image exists.
  EXPECT_EQ(get(false).status, 403);
  auto none = get();
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, "");
  // "own" is no JPEG: the preview sends the file as it is and does not decode it.
  base::testing::write_text(dir / "background.jpg", "own");
  EXPECT_EQ(http::find_header(get().headers, "Content-Type"), "image/jpeg");
  base::testing::write_text(dir / "managed-background.png", "managed");
  EXPECT_EQ(get().body, "managed");
  // Removal succeeds and deletes the user's own file, yet the managed image is still served
  // afterwards.
  EXPECT_EQ(remove(csrf).status, 303);
  EXPECT_EQ(get().body, "managed");
  EXPECT_FALSE(std::filesystem::exists(dir / "background.jpg"));
}

TEST_F(Background, RemovalChecksCsrfAndReportsFailure) {
  base::testing::write_text(dir / "background.png", "own");
  EXPECT_EQ(remove("wrong").status, 403);
  EXPECT_TRUE(std::filesystem::exists(dir / "background.png"));
  auto r = remove(csrf);
  EXPECT_EQ(http::find_header(r.headers, "Location"), "/admin/?m=bgremoved");
  EXPECT_EQ(remove(csrf).status, 303);  // nothing to remove is fine
  // A directory that isn't empty can't be deleted like a file. This forces the failure without
  // relying on permissions, which would not stop a test run as root.
  std::filesystem::create_directories(dir / "background.jpg" / "x");
  auto failed = remove(csrf);
  EXPECT_EQ(failed.status, 500);
  EXPECT_TRUE(banner(failed).starts_with("Background image not removed: background.jpg: "));
}

}  // namespace
}  // namespace admin::console

/*
 * Serves the console's background image routes: storing an upload, previewing the current image
 * and removing it. An upload is read and checked for session and token first, then re-encoded and
 * stored on the blocking pool, so that slow image and file work does not hold up the coroutine's
 * thread. Upload and removal both hold the config lock while they change files; the preview only
 * reads and takes no lock. Failures to store or remove come back as a dashboard with a banner,
 * successes as a 303 to "/admin/" with an "m" code.
 */
#include "admin/console/background.hpp"

#include <exception>
#include <optional>

#include "admin/console/dashboard.hpp"
#include "admin/console/image.hpp"
#include "admin/http/form.hpp"
#include "admin/http/multipart.hpp"
#include "config/managed.hpp"

namespace admin::console {

namespace {

// Preview files are re-encoded output, far below this.
constexpr std::size_t kMaxPreviewBytes = std::size_t{1} << 28;

// The last "image" part's bytes, if any.
std::optional<std::string> image_part(std::vector<http::Part>& parts) {
  std::optional<std::string> image;
  for (auto& part : parts) {
    if (part.name == "image") {
      image = std::move(part.data);
    }
  }
  return image;
}

// Only the re-encoded result is stored, never the uploaded bytes. An image that fails to decode
// returns before store_background, so the present background stays.
std::expected<void, Error> upload_job(const config::Path& dir, const std::string& bytes) {
  auto encoded =
      reencode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  if (!encoded) {
    return std::unexpected(encoded.error());
  }
  return store_background(dir, *encoded);
}

}  // namespace

async::Task<http::Response> background_upload(const Context& ctx, http::Request& request) {
  auto upload = read_upload(request, kImageTooLarge);
  if (!upload) {
    co_return std::move(upload.error());
  }
  // The whole body is read before the session is looked at.
  auto session = auth::csrf_check(*ctx.sessions, request.headers,
                                  http::Form{{"csrf", upload->csrf}}, ctx.clock->now());
  if (!session) {
    co_return auth::forbidden();
  }
  const std::string csrf = session->session.csrf;
  std::optional<std::string> image = image_part(upload->parts);
  // A browser posts an empty part when no file was chosen, so empty and missing get the same
  // answer.
  if (!image || image->empty()) {
    co_return dashboard(ctx, csrf, std::nullopt, "Choose an image to upload.", 400);
  }
  if (image->size() > kMaxImageBytes) {
    co_return dashboard(ctx, csrf, std::nullopt, std::string(kImageTooLarge), 400);
  }
  // Held until the coroutine returns, and so across the blocking job.
  ConfigGuard guard = co_await ctx.lock();
  // The job runs on another thread and therefore owns its copy of the path and the bytes; image is
  // moved from after this.
  auto job = [dir = ctx.data_dir, bytes = std::move(*image)] { return upload_job(dir, bytes); };
  auto ran = co_await async::run_blocking(*ctx.pool, std::move(job));
  // Two layers can fail: ran has no value if the job itself could not be run, and *ran carries the
  // error of decoding or storing. Both are folded into one outcome.
  std::expected<void, Error> outcome =
      ran ? std::move(*ran)
          : std::unexpected(io_error("The image job failed: " + ran.error().text()));
  if (!outcome) {
    co_return dashboard(ctx, csrf, std::nullopt, outcome.error().text(), 400);
  }
  co_return http::see_other("/admin/?m=bg");
}

async::Task<http::Response> background_get(const Context& ctx, http::Request& request) {
  if (!ctx.session(request.headers)) {
    co_return auth::forbidden();
  }
  // The managed image wins over the user's own.
  auto path = config::managed::background_path(ctx.data_dir);
  if (!path) {
    path = config::own_background_path(ctx.data_dir);
  }
  if (!path) {
    co_return http::empty(404);
  }
  // The type comes from the extension alone; anything but ".png" is sent as JPEG.
  const std::string type = path->extension() == ".png" ? "image/png" : "image/jpeg";
  auto job = [p = *path] { return config::read_file(p, kMaxPreviewBytes); };
  auto ran = co_await async::run_blocking(*ctx.pool, std::move(job));
  // A file that vanished or can't be read since the lookup answers 404, as if there were no image.
  if (!ran || !*ran) {
    co_return http::empty(404);
  }
  auto& bytes = *ran;
  if (!bytes) {
    co_return http::empty(404);
  }
  http::Response r{200, {}, std::move(*bytes)};
  r.set("Content-Type", type);
  co_return r;
}

async::Task<http::Response> background_remove(const Context& ctx, http::Request& request) {
  auto posted = ctx.posted_form(request);
  if (!posted) {
    co_return std::move(posted.error());
  }
  ConfigGuard guard = co_await ctx.lock();
  if (auto removed = remove_background(ctx.data_dir); !removed) {
    co_return dashboard(ctx, posted->csrf, std::nullopt,
                        "Background image not removed: " + removed.error().text(), 500);
  }
  co_return http::see_other("/admin/?m=bgremoved");
}

}  // namespace admin::console

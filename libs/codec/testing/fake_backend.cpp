/*
 * Copies each access unit into a log shared with the test, then turns the next queued answer into
 * an error, no picture or a fixed 4x2 picture; a test can thus queue answers and inspect units
 * while the decoder owns this object.
 */
#include "codec/testing/fake_backend.hpp"

#include <utility>

namespace codec::testing {

FakeBackend::FakeBackend(std::shared_ptr<FakeBackendLog> log)
    : log_(std::move(log)), y_(4 * 2, 16), uv_(4 * 1, 128) {}

std::expected<std::optional<codec_h264::Frame>, media_types::CodecError> FakeBackend::decode(
    std::span<const std::uint8_t> au) {
  log_->units.emplace_back(au.begin(), au.end());
  std::expected<bool, media_types::CodecError> answer = true;
  if (!log_->answers.empty()) {
    answer = log_->answers.front();
    log_->answers.pop_front();
  }
  if (!answer) {
    return std::unexpected(answer.error());
  }
  if (!*answer) {
    return std::nullopt;
  }
  return codec_h264::Frame{y_, 4, uv_, 4, 4, 2};
}

}  // namespace codec::testing

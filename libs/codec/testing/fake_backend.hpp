#pragma once
// For tests: an H.264 back end that records what it is given and answers as told.
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "codec/h264.hpp"

namespace codec::testing {

struct FakeBackendLog {
  std::vector<std::vector<std::uint8_t>> units;  // every access unit passed in
  // Answers in order; once empty, every call gives a 4x2 picture.
  std::deque<std::expected<bool, media_types::CodecError>> answers;  // true: picture, false: none
};

class FakeBackend final : public codec_h264::Backend {
 public:
  explicit FakeBackend(std::shared_ptr<FakeBackendLog> log);

  std::expected<std::optional<codec_h264::Frame>, media_types::CodecError> decode(
      std::span<const std::uint8_t> au) override;

 private:
  std::shared_ptr<FakeBackendLog> log_;
  std::vector<std::uint8_t> y_;
  std::vector<std::uint8_t> uv_;
};

}  // namespace codec::testing

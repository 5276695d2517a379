/*
 * Cuts an access unit into views of the caller's bytes without copying, so those bytes must
 * outlive the views. The constructor steps over a leading start code; each next() then searches
 * for the following one.
 */
#include "codec/h264_nal.hpp"

namespace codec_h264 {
namespace {

// Index of the next 00 00 01 at or after `from`, or the size when there is none.
std::size_t find_start_code(std::span<const std::uint8_t> data, std::size_t from) {
  for (std::size_t i = from; i + 2 < data.size();) {
    // A byte above 1 can't belong to any start code, so the search resumes after it.
    if (data[i + 2] > 1) {
      i += 3;
    } else if (data[i + 2] == 1 && data[i + 1] == 0 && data[i] == 0) {
      return i;
    } else {
      ++i;
    }
  }
  return data.size();
}

bool starts_with(std::span<const std::uint8_t> data, std::initializer_list<std::uint8_t> prefix) {
  if (data.size() < prefix.size()) {
    return false;
  }
  std::size_t i = 0;
  for (const std::uint8_t b : prefix) {
    if (data[i++] != b) {
      return false;
    }
  }
  return true;
}

}  // namespace

NalUnits::NalUnits(std::span<const std::uint8_t> au) : rest_(au) {
  if (starts_with(au, {0, 0, 1})) {
    rest_ = au.subspan(3);
  } else if (starts_with(au, {0, 0, 0, 1})) {
    rest_ = au.subspan(4);
  }
}

std::optional<std::span<const std::uint8_t>> NalUnits::next() {
  while (!done_) {
    const std::size_t end = find_start_code(rest_, 0);
    std::span<const std::uint8_t> nal = rest_.first(end);
    if (end == rest_.size()) {
      done_ = true;
    } else {
      rest_ = rest_.subspan(end + 3);
    }
    // A 4-byte start code is found at its second zero. In 65 88 00 00 00 01 the unit is first 65
    // 88 00, then 65 88.
    while (!nal.empty() && nal.back() == 0) {
      nal = nal.first(nal.size() - 1);
    }
    if (!nal.empty()) {
      return nal;
    }
  }
  return std::nullopt;
}

}  // namespace codec_h264

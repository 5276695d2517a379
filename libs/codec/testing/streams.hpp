#pragma once
// For tests and benchmarks: streams made by the ffmpeg command line, cut into
// the units our decoders take, and ffmpeg's own decoding of them.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "media_types/picture.hpp"

namespace codec::testing {

using Bytes = std::vector<std::uint8_t>;

// Empty when the ffmpeg command line can be run, else why not.
std::optional<std::string> ffmpeg_missing();

// Runs `ffmpeg -v error -y <args>`; true when it exits with 0.
bool ffmpeg(const std::string& args);

Bytes read_file(const std::filesystem::path& path);

// An Annex-B elementary stream cut into access units (one coded picture each,
// with the parameter sets and delimiters in front of it).
std::vector<Bytes> h264_access_units(std::span<const std::uint8_t> stream);

// The frames of an IVF file.
std::vector<Bytes> ivf_frames(std::span<const std::uint8_t> file);

// ffmpeg's decoding of `path` in the decoder's own 4:2:0 layout, one packed
// I420 frame (Y, then U, then V, no padding) per picture.
std::vector<Bytes> reference_frames(const std::filesystem::path& path, std::uint32_t width,
                                    std::uint32_t height);

// A decoded picture packed the same way.
Bytes packed_i420(const media_types::Picture& picture);

// Peak signal-to-noise ratio in dB; infinity when equal.
double psnr(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace codec::testing

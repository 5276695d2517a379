/*
 * Makes test streams and reference pictures with the ffmpeg command, and cuts files into the
 * pieces a decoder takes. h264_access_units and ivf_frames split encoded input, while
 * reference_frames runs ffmpeg on the same file and slices its raw output. packed_i420 brings a
 * decoded picture into that same byte layout, so psnr can compare the two byte by byte.
 */
#include "codec/testing/streams.hpp"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <variant>

#include "codec/h264_nal.hpp"

namespace codec::testing {
namespace {

bool is_vcl(std::uint8_t type) { return type >= 1 && type <= 5; }

bool starts_picture(std::uint8_t type, std::span<const std::uint8_t> nal) {
  if (is_vcl(type)) {
    // first_mb_in_slice is Exp-Golomb coded right after the header byte, and zero is the single
    // bit 1, so the top bit alone tells.
    return nal.size() > 1 && (nal[1] & 0x80) != 0;  // first_mb_in_slice == 0
  }
  return type == 6 || type == 7 || type == 8 || type == 9 || (type >= 14 && type <= 18);
}

// Copies the visible bytes of a plane and leaves out the stride's padding. With step 2, offset 0
// or 1 picks one chroma component out of interleaved NV12 rows.
void append_rows(Bytes& out, std::span<const std::uint8_t> plane, std::size_t stride,
                 std::size_t row_bytes, std::size_t rows, std::size_t step, std::size_t offset) {
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t i = 0; i < row_bytes; ++i) {
      out.push_back(plane[r * stride + i * step + offset]);
    }
  }
}

}  // namespace

std::optional<std::string> ffmpeg_missing() {
  if (std::system("ffmpeg -version >/dev/null 2>&1") != 0) {
    return "the ffmpeg command line is not installed (Debian package ffmpeg)";
  }
  return std::nullopt;
}

bool ffmpeg(const std::string& args) {
  return std::system(("ffmpeg -nostdin -v error -y " + args).c_str()) == 0;
}

Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<Bytes> h264_access_units(std::span<const std::uint8_t> stream) {
  std::vector<Bytes> out;
  bool has_vcl = false;
  codec_h264::NalUnits units(stream);
  while (const auto nal = units.next()) {
    const std::uint8_t type = codec_h264::nal_type(*nal);
    // A new unit opens only once the current one holds a slice, so parameter sets stay with the
    // picture after them: types 7, 8, 5, 1, with both slices starting at macroblock 0, give {7, 8,
    // 5} and {1}.
    if (out.empty() || (has_vcl && starts_picture(type, *nal))) {
      out.emplace_back();
      has_vcl = false;
    }
    out.back().insert(out.back().end(), {0, 0, 0, 1});
    out.back().insert(out.back().end(), nal->begin(), nal->end());
    has_vcl = has_vcl || is_vcl(type);
  }
  return out;
}

std::vector<Bytes> ivf_frames(std::span<const std::uint8_t> file) {
  std::vector<Bytes> out;
  // The IVF file header takes 32 bytes; each frame then has a 12-byte header, a little-endian size
  // followed by a timestamp that is skipped here.
  std::size_t pos = 32;
  while (pos + 12 <= file.size()) {
    const std::size_t size = file[pos] | (file[pos + 1] << 8) | (file[pos + 2] << 16) |
                             (std::size_t{file[pos + 3]} << 24);
    pos += 12;
    // The loop condition keeps pos within the file, so the subtraction cannot wrap. A frame cut
    // off by the end of the file is dropped.
    if (size > file.size() - pos) {
      break;
    }
    out.emplace_back(file.begin() + pos, file.begin() + pos + size);
    pos += size;
  }
  return out;
}

std::vector<Bytes> reference_frames(const std::filesystem::path& path, std::uint32_t width,
                                    std::uint32_t height) {
  const std::filesystem::path raw = path.string() + ".yuv";
  // No pixel format asked for: full-range output would otherwise be range-converted.
  if (!ffmpeg("-threads 1 -i " + path.string() + " -fps_mode passthrough -f rawvideo " +
              raw.string())) {
    return {};
  }
  const Bytes all = read_file(raw);
  // Odd sides round up: 319x479 has 160x240 chroma planes.
  const std::size_t cw = (width + 1) / 2;
  const std::size_t ch = (height + 1) / 2;
  const std::size_t frame = std::size_t{width} * height + 2 * cw * ch;
  std::vector<Bytes> out;
  for (std::size_t pos = 0; pos + frame <= all.size(); pos += frame) {
    out.emplace_back(all.begin() + pos, all.begin() + pos + frame);
  }
  return out;
}

Bytes packed_i420(const media_types::Picture& p) {
  const std::size_t cw = (p.width + 1) / 2;
  const std::size_t ch = (p.height + 1) / 2;
  Bytes out;
  if (const auto* i420 = std::get_if<media_types::I420>(&p.planes)) {
    append_rows(out, i420->y, i420->y_stride, p.width, p.height, 1, 0);
    append_rows(out, i420->u, i420->uv_stride, cw, ch, 1, 0);
    append_rows(out, i420->v, i420->uv_stride, cw, ch, 1, 0);
  } else {
    const auto& nv12 = std::get<media_types::Nv12>(p.planes);
    append_rows(out, nv12.y, nv12.y_stride, p.width, p.height, 1, 0);
    append_rows(out, nv12.uv, nv12.uv_stride, cw, ch, 2, 0);
    append_rows(out, nv12.uv, nv12.uv_stride, cw, ch, 2, 1);
  }
  return out;
}

double psnr(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  // Zero makes a comparison against a minimum fail when sizes differ or there is nothing to
  // compare.
  if (a.size() != b.size() || a.empty()) {
    return 0;
  }
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
    sum += d * d;
  }
  if (sum == 0) {
    return std::numeric_limits<double>::infinity();
  }
  // When every byte is off by one, sum equals the size and the result is about 48.1 dB.
  return 10 * std::log10(255.0 * 255.0 * static_cast<double>(a.size()) / sum);
}

}  // namespace codec::testing

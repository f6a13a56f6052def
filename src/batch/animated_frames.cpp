// Animated GIF and WebP sources: libvips decodes every frame with its delay (this ffmpeg cannot
// decode an animated WebP), and the frames are written as an animated GIF, WebP or PNG under a
// staged name, checked before they take the destination's name.
#include <vips/vips8>

#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <vector>

#include <fmt/format.h>

#include "batch/convert.hpp"
#include "core/path_keys.hpp"
#include "imaging/imaging.hpp"

namespace lumora {

namespace fs = std::filesystem;
using vips::VImage;

namespace {

constexpr std::string_view kPngSignature{"\x89PNG\r\n\x1a\n", 8};

std::uint32_t be32(std::string_view bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t k = 0; k < 4; ++k) v = (v << 8) | static_cast<unsigned char>(bytes[at + k]);
  return v;
}

void put32(std::string& out, std::uint32_t v) {
  for (int shift : {24, 16, 8, 0}) out += static_cast<char>((v >> shift) & 0xFF);
}

void put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>((v >> 8) & 0xFF);
  out += static_cast<char>(v & 0xFF);
}

void put_chunk(std::string& out, std::string_view type, std::string_view data) {
  put32(out, static_cast<std::uint32_t>(data.size()));
  std::uint32_t crc = static_cast<std::uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(type.data()), 4));
  crc = static_cast<std::uint32_t>(
      crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  out.append(type);
  out.append(data);
  put32(out, crc);
}

/// The IHDR body and the joined IDAT bodies of one PNG that libvips wrote.
struct EncodedFrame {
  std::string header, data;
};

ConvertResult<EncodedFrame> encode_frame(const VImage& frame) {
  VipsBlob* blob = frame.pngsave_buffer(VImage::option()->set("strip", true));
  std::size_t size = 0;
  const auto* raw = static_cast<const char*>(vips_blob_get(blob, &size));
  const std::string bytes(raw, size);
  vips_area_unref(VIPS_AREA(blob));
  if (!bytes.starts_with(kPngSignature)) return std::unexpected(std::string("png encoder wrote no PNG"));
  EncodedFrame out;
  for (std::size_t at = 8; at + 12 <= bytes.size();) {
    const std::uint32_t n = be32(bytes, at);
    if (at + 12 + n > bytes.size()) break;
    const std::string_view type(bytes.data() + at + 4, 4), body(bytes.data() + at + 8, n);
    if (type == "IHDR") out.header = body;
    else if (type == "IDAT") out.data.append(body);
    at += 12 + n;
  }
  if (out.header.size() != 13 || out.data.empty()) return std::unexpected(std::string("png encoder wrote no image"));
  return out;
}

/// A frame's delay as the fcTL fraction: milliseconds over 1000, or hundredths past 65535 ms.
std::pair<std::uint32_t, std::uint32_t> delay_fraction(int ms) {
  const auto v = static_cast<std::uint32_t>(std::max(ms, 0));
  if (v <= 0xFFFF) return {v, 1000};
  return {std::min<std::uint32_t>(v / 10, 0xFFFF), 100};
}

/// The frames' delays in milliseconds, one a frame (100 where the source gives none).
std::vector<int> frame_delays(const VImage& image, int pages) {
  std::vector<int> delays;
  if (image.get_typeof("delay") != 0) delays = image.get_array_int("delay");
  delays.resize(static_cast<std::size_t>(pages), delays.empty() ? 100 : delays.back());
  return delays;
}

/// An animated PNG of the strip's frames: every frame whole, shown for its delay, none blended.
ConvertResult<void> save_apng_strip(const fs::path& path, const VImage& strip, int page_height, int pages,
                                    int loop) {
  const std::vector<int> delays = frame_delays(strip, pages);
  std::string out(kPngSignature);
  std::uint32_t sequence = 0;
  for (int i = 0; i < pages; ++i) {
    auto frame = encode_frame(strip.crop(0, i * page_height, strip.width(), page_height));
    if (!frame) return std::unexpected(frame.error());
    if (i == 0) {
      put_chunk(out, "IHDR", frame->header);
      std::string actl;
      put32(actl, static_cast<std::uint32_t>(pages));
      put32(actl, static_cast<std::uint32_t>(std::max(loop, 0)));
      put_chunk(out, "acTL", actl);
    } else if (frame->header != std::string_view(out).substr(16, 13)) {
      return std::unexpected(std::string("the frames do not share one pixel layout"));
    }
    std::string fctl;
    put32(fctl, sequence++);
    put32(fctl, static_cast<std::uint32_t>(strip.width()));
    put32(fctl, static_cast<std::uint32_t>(page_height));
    put32(fctl, 0);
    put32(fctl, 0);
    const auto [num, den] = delay_fraction(delays[static_cast<std::size_t>(i)]);
    put16(fctl, num);
    put16(fctl, den);
    fctl += '\0';  // dispose: none; every frame covers the whole canvas
    fctl += '\0';  // blend: source
    put_chunk(out, "fcTL", fctl);
    if (i == 0) {
      put_chunk(out, "IDAT", frame->data);
    } else {
      std::string fdat;
      put32(fdat, sequence++);
      fdat += frame->data;
      put_chunk(out, "fdAT", fdat);
    }
  }
  put_chunk(out, "IEND", {});
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (file) file.write(out.data(), static_cast<std::streamsize>(out.size()));
  if (file) file.flush();
  if (!file) return std::unexpected(fmt::format("png write failed: {}", path_lossy_text(path)));
  return {};
}

/// Every frame fitted into the bounds, joined again into one strip with its animation metadata.
VImage fitted_strip(const VImage& strip, int page_height, int pages, const ConvertOptions& options) {
  if (!options.max_w && !options.max_h) return strip;
  std::vector<VImage> frames;
  for (int i = 0; i < pages; ++i)
    frames.push_back(
        fit_into_bounds(strip.crop(0, i * page_height, strip.width(), page_height), options.max_w, options.max_h));
  VImage joined = VImage::arrayjoin(frames, VImage::option()->set("across", 1)).copy();
  for (const char* field : {"delay", "loop", "gif-delay"})
    if (strip.get_typeof(field) != 0) {
      GValue value{};
      vips_image_get(strip.get_image(), field, &value);
      vips_image_set(joined.get_image(), field, &value);
      g_value_unset(&value);
    }
  joined.set("page-height", frames.front().height());
  return joined;
}

}  // namespace

ConvertResult<void> convert_animated_frames(shell::App& app, const fs::path& source, const StagedOutput& staged,
                                            std::string_view kind, const ConvertOptions& options) {
  ensure_vips_started();
  try {
    const VImage strip = VImage::new_from_file(source.c_str(), VImage::option()->set("n", -1));
    const int pages = strip.get_typeof("n-pages") != 0 ? std::max(strip.get_int("n-pages"), 1) : 1;
    const int page_height = strip.get_typeof("page-height") != 0 ? strip.get_int("page-height") : strip.height();
    if (page_height <= 0 || page_height * pages != strip.height())
      return std::unexpected(fmt::format("the frames of {} do not tile the picture", path_lossy_text(source)));
    const VImage image = fitted_strip(strip, page_height, pages, options);
    const int height = image.get_typeof("page-height") != 0 ? image.get_int("page-height") : image.height();
    const int loop = image.get_typeof("loop") != 0 ? image.get_int("loop") : 0;
    write_convert_trace(app, fmt::format("convert_animated_frames src={} frames={} size={}x{} out_kind={}",
                                         path_lossy_text(source), pages, image.width(), height, kind));
    const fs::path& path = staged.path();
    if (kind == "gif") image.gifsave(path.c_str());
    else if (kind == "webp") {
      // As a still one: lossy frames stay lossy, at the batch's quality; lossless ones lossless.
      const bool lossy = lossy_source(source);
      auto saving = VImage::option()->set("lossless", !lossy);
      if (lossy) saving = saving->set("Q", std::clamp<int>(options.quality, 1, 100));
      image.webpsave(path.c_str(), saving);
    }
    else return save_apng_strip(path, image, height, pages, loop);
    return {};
  } catch (const std::exception& e) {
    return std::unexpected(library_error(e));
  }
}

}  // namespace lumora

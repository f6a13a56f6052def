// The writers of batch conversion: one container per target extension, the colours each keeps,
// the failure texts of the library's steps and the fit into bounds.
#include <vips/vips8>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "batch/convert.hpp"
#include "core/path_keys.hpp"
#include "imaging/imaging.hpp"
#include "metadata/metadata.hpp"

namespace lumora {

namespace fs = std::filesystem;
using vips::VImage;

namespace {

int jpeg_quality(std::uint8_t quality) { return std::clamp<int>(quality, 1, 100); }

/// Held shared by every libvips step of a conversion, alone by a failed step that runs again. A
/// step waiting to hold it alone stops new shares (a busy parallel batch always has one running).
class StepLock {
 public:
  void lock_shared() {
    std::unique_lock hold(mutex_);
    changed_.wait(hold, [&] { return !alone_ && waiting_alone_ == 0; });
    ++shared_;
  }
  void unlock_shared() {
    std::lock_guard hold(mutex_);
    if (--shared_ == 0) changed_.notify_all();
  }
  void lock() {
    std::unique_lock hold(mutex_);
    ++waiting_alone_;
    changed_.wait(hold, [&] { return !alone_ && shared_ == 0; });
    --waiting_alone_;
    alone_ = true;
  }
  void unlock() {
    std::lock_guard hold(mutex_);
    alone_ = false;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int shared_ = 0, waiting_alone_ = 0;
  bool alone_ = false;
};

StepLock g_library_steps;

/// Runs one libvips save; its failure text is its own (run_library_step).
template <class F>
ConvertResult<void> guarded(F&& save, std::string_view prefix = {}) {
  auto result = run_library_step(save);
  if (!result) return std::unexpected(std::string(prefix) + result.error());
  return {};
}

VImage heif_ready(const VImage& image) {
  return image.has_alpha() && image.bands() == 4 && image.format() == VIPS_FORMAT_UCHAR ? image : to_rgb8(image);
}

/// The colour space an ICC profile's header names ("RGB ", "GRAY", "CMYK", ...); empty without one.
std::string profile_space(const VImage& image) {
  if (image.get_typeof(VIPS_META_ICC_NAME) == 0) return {};
  std::size_t size = 0;
  const auto* data = static_cast<const char*>(image.get_blob(VIPS_META_ICC_NAME, &size));
  return data != nullptr && size >= 20 ? std::string(data + 16, 4) : std::string("?");
}

VImage without_profile(const VImage& image) {
  VImage out = image.copy();
  out.remove(VIPS_META_ICC_NAME);
  return out;
}

/// The pixels converted from the image's own profile to sRGB (relative colorimetric, alpha kept,
/// 16 bits kept), with no profile left: what any decoder shows for a file without one. A profile
/// that does not fit the pixels, or that the library cannot read, says nothing and is dropped.
VImage in_srgb(const VImage& image) {
  const std::string space = profile_space(image);
  const int colours = image.bands() - (image.has_alpha() ? 1 : 0);
  const bool fits = (space == "RGB " && colours == 3) || (space == "GRAY" && colours == 1) ||
                    (space == "CMYK" && colours == 4);
  if (!fits) return without_profile(image);
  try {
    const int depth = image.format() == VIPS_FORMAT_USHORT ? 16 : 8;
    VImage converted = image.icc_transform("srgb", VImage::option()
                                                      ->set("embedded", true)
                                                      ->set("intent", VIPS_INTENT_RELATIVE)
                                                      ->set("depth", depth));
    return without_profile(converted);
  } catch (const vips::VError&) {
    // Cleared as a step of the batch: never while a failed step runs alone to read its own text.
    const LibraryStepShare shared;
    vips_error_clear();
    return without_profile(image);
  }
}

}  // namespace

LibraryStepShare::LibraryStepShare() { g_library_steps.lock_shared(); }
LibraryStepShare::~LibraryStepShare() { g_library_steps.unlock_shared(); }

ConvertResult<void> run_library_step(const std::function<void()>& step) {
  {
    const LibraryStepShare shared;
    try {
      step();
      return {};
    } catch (const std::exception&) {
      // The library's error buffer is one for the process: it may hold the lines of other files'
      // steps, running now or done before. The step runs once more alone, over an empty buffer.
    }
  }
  std::unique_lock alone(g_library_steps);
  vips_error_clear();
  try {
    step();
    vips_error_clear();
    return {};
  } catch (const std::exception& e) {
    return std::unexpected(library_error(e));
  }
}

VImage with_target_colours(const VImage& image, std::string_view target_ext) {
  const std::string space = profile_space(image);
  if (space.empty()) return image;
  const std::string_view t = target_ext;
  // PNG, WebP and TIFF carry the profile with the pixels as they are; the other writers drop every
  // profile (or cannot carry one), so their pixels are converted to sRGB.
  const int colours = image.bands() - (image.has_alpha() ? 1 : 0);
  const bool carried = t == "tiff" || t == "tif" ||
                       ((t == "png" || t == "webp") &&
                        ((space == "RGB " && colours == 3) || (space == "GRAY" && colours == 1)));
  return carried ? image : in_srgb(image);
}

bool lossy_source(const fs::path& source) {
  std::ifstream in(source, std::ios::binary);
  char head[16] = {};
  in.read(head, sizeof head);
  const std::string_view b(head, static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  if (b.starts_with("\xFF\xD8\xFF")) return true;
  // HEIF, HEIC and AVIF hold HEVC or AV1 pictures.
  if (b.size() >= 12 && b.substr(4, 4) == "ftyp") return true;
  if (b.size() < 16 || !b.starts_with("RIFF") || b.substr(8, 4) != "WEBP") return false;
  // A WebP: its picture is lossy when the first picture chunk is a VP8 one (an extended file
  // walks past its other chunks to it).
  in.seekg(12);
  for (int chunks = 0; chunks < 64 && in; ++chunks) {
    char header[8] = {};
    if (!in.read(header, sizeof header)) return false;
    const std::string_view fourcc(header, 4);
    if (fourcc == "VP8 ") return true;
    if (fourcc == "VP8L") return false;
    if (fourcc == "ANMF") {
      // An animation: its first frame's picture chunk follows the frame's 16-byte header.
      in.seekg(16, std::ios::cur);
      continue;
    }
    const auto byte = [&](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(header[4 + i])); };
    const std::uint32_t size = byte(0) | (byte(1) << 8) | (byte(2) << 16) | (byte(3) << 24);
    in.seekg(static_cast<std::streamoff>(size) + (size & 1u), std::ios::cur);
  }
  return false;
}

std::string library_error(const std::exception& e) {
  std::string text = e.what();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  vips_error_clear();
  return text;
}

std::string cannot_write_text(std::string_view ext, const fs::path& destination) {
  return fmt::format("{} には書き出せません: {}", ext, path_lossy_text(destination));
}

ConvertResult<void> save_jpeg(const fs::path& destination, const VImage& image, std::uint8_t quality) {
  return guarded([&] {
    to_rgb8(image).jpegsave(destination.c_str(), VImage::option()
                                                     ->set("Q", jpeg_quality(quality))
                                                     ->set("strip", true)
                                                     ->set("optimize_coding", false)
                                                     ->set("interlace", false));
  });
}

ConvertResult<void> save_png(const fs::path& destination, const VImage& image) {
  return guarded([&] { image.pngsave(destination.c_str()); });
}

ConvertResult<void> save_webp(const fs::path& destination, const VImage& image, std::optional<std::uint8_t> lossy) {
  return guarded(
      [&] {
        image.webpsave(destination.c_str(), lossy ? VImage::option()->set("Q", jpeg_quality(*lossy))
                                                  : VImage::option()->set("lossless", true));
      },
      "webp save failed: ");
}

ConvertResult<void> save_by_extension(const fs::path& path, const fs::path& shown, std::string_view target_ext,
                                      const VImage& picture, std::uint8_t quality, bool lossy) {
  const std::string_view t = target_ext;
  const VImage image = with_target_colours(picture, t);
  if (t == "jpg" || t == "jpeg") return save_jpeg(path, image, quality);
  if (t == "png") return save_png(path, image);
  if (t == "webp") return save_webp(path, image, lossy ? std::optional<std::uint8_t>(quality) : std::nullopt);
  if (t == "tiff" || t == "tif") return guarded([&] { image.tiffsave(path.c_str()); });
  if (t == "bmp")
    return guarded([&] { to_rgb8(image).magicksave(path.c_str(), VImage::option()->set("format", "BMP")); });
  if (t == "gif") return guarded([&] { image.gifsave(path.c_str()); });
  if (t == "heic" || t == "heif" || t == "avif") {
    const auto compression = t == "avif" ? VIPS_FOREIGN_HEIF_COMPRESSION_AV1 : VIPS_FOREIGN_HEIF_COMPRESSION_HEVC;
    return guarded([&] {
      heif_ready(image).heifsave(path.c_str(), VImage::option()
                                                   ->set("Q", jpeg_quality(quality))
                                                   ->set("compression", compression)
                                                   ->set("strip", true));
    });
  }
  return std::unexpected(cannot_write_text(target_ext, shown));
}

VImage with_upright_metadata(const VImage& image) {
  VImage out = image.copy();
  out.set(VIPS_META_ORIENTATION, 1);
  if (out.get_typeof(VIPS_META_XMP_NAME) != 0) {
    std::size_t size = 0;
    const auto* data = static_cast<const char*>(out.get_blob(VIPS_META_XMP_NAME, &size));
    const std::string packet = xmp_with_upright_orientation(std::string(data, size));
    void* copy = g_malloc(packet.size());
    std::memcpy(copy, packet.data(), packet.size());
    out.set(VIPS_META_XMP_NAME, reinterpret_cast<VipsCallbackFn>(g_free), copy, packet.size());
  }
  return out;
}

VImage fit_into_bounds(const VImage& image, std::optional<std::uint32_t> max_w, std::optional<std::uint32_t> max_h) {
  if (!max_w && !max_h) return image;
  constexpr std::uint32_t unbounded = std::numeric_limits<std::uint32_t>::max();
  const std::uint32_t bw = max_w.value_or(unbounded), bh = max_h.value_or(unbounded);
  const auto w = static_cast<std::uint32_t>(image.width()), h = static_cast<std::uint32_t>(image.height());
  if (w <= bw && h <= bh) return image;
  const double box_w = std::min(std::max(w, 1u), bw), box_h = std::min(std::max(h, 1u), bh);
  const double r = std::min(box_w / w, box_h / h);
  const auto side = [r](std::uint32_t v) {
    return static_cast<std::uint32_t>(std::max<double>(std::round(v * r), 1.0));
  };
  return resize_exact(image, side(w), side(h));
}

}  // namespace lumora

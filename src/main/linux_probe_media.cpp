// The compatibility probe's media part: ffmpeg, its decoders, and a HEIC made here read by ffmpeg and by libheif.
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <mutex>

#include <fmt/format.h>
#include <vips/vips8>

#include "core/diagnostics.hpp"
#include "imaging/imaging.hpp"
#include "main/linux_desktop_internal.hpp"
#include "core/path_keys.hpp"
#include "media/media.hpp"

namespace lumora::linux_desktop {
namespace {

namespace fs = std::filesystem;

constexpr std::chrono::seconds kQuickRunLimit{10};
constexpr std::chrono::seconds kDecodeRunLimit{20};
constexpr std::size_t kDetailChars = 600;


/// A private folder for the probe's files, removed with everything in it when the probe ends.
class ProbeFolder {
 public:
  ProbeFolder() {
    // Inside the process's own private temporary folder, so no other user can reach the sample.
    auto base = media_temp_dir();
    if (!base) return;
    std::string pattern = (*base / "compat-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ProbeFolder() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  ProbeFolder(const ProbeFolder&) = delete;
  ProbeFolder& operator=(const ProbeFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

/// Writes a small HEVC-coded HEIC with libvips; the error text when that is impossible here.
std::expected<void, std::string> make_heic_sample(const fs::path& file) {
  ensure_vips_started();
  try {
    // A gradient rather than a flat colour, so a decoder that returns nothing useful is seen.
    vips::VImage ramp = vips::VImage::xyz(64, 48)[0] * 4;
    vips::VImage rgb = ramp.bandjoin({ramp, vips::VImage::black(64, 48) + 96}).cast(VIPS_FORMAT_UCHAR);
    rgb.heifsave(file.c_str(), vips::VImage::option()->set("compression", VIPS_FOREIGN_HEIF_COMPRESSION_HEVC));
  } catch (const vips::VError& e) {
    return std::unexpected(std::string(trim_unicode_whitespace(e.what())));
  }
  return {};
}

/// The container as its first box says: "heif (ftyp heic)", "ftyp xxxx" or "not an ISO media file".
std::pair<std::string, bool> sample_format(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::array<char, 12> head{};
  in.read(head.data(), head.size());
  if (in.gcount() < 12 || std::string_view(head.data() + 4, 4) != "ftyp") return {"not an ISO media file", false};
  const std::string brand(head.data() + 8, 4);
  static constexpr std::array<std::string_view, 7> heif_brands = {"heic", "heix", "heim", "heis", "hevc", "hevx", "mif1"};
  const bool heif = std::find(heif_brands.begin(), heif_brands.end(), brand) != heif_brands.end();
  return {heif ? fmt::format("heif (ftyp {})", brand) : fmt::format("ftyp {}", brand), heif};
}

std::string first_line(std::string_view text) {
  return std::string(trim_unicode_whitespace(text.substr(0, text.find('\n'))));
}

/// The decoders of `ffmpeg -decoders` that matter for photos and video, with the total count.
void read_decoders(std::string_view listing, FfmpegStatus& ffmpeg) {
  static constexpr std::array<std::string_view, 9> wanted = {"hevc", "h264", "vp9", "av1", "libdav1d", "mjpeg",
                                                             "png", "gif", "webp"};
  std::vector<std::string> found;
  std::size_t total = 0;
  bool in_list = false;
  bool hevc = false;
  while (!listing.empty()) {
    auto end = listing.find('\n');
    std::string_view line = listing.substr(0, end);
    listing = end == std::string_view::npos ? std::string_view() : listing.substr(end + 1);
    // The list follows the legend, which ends with a line of dashes.
    if (!in_list) {
      in_list = trim_unicode_whitespace(line).starts_with("------");
      continue;
    }
    line = trim_unicode_whitespace(line);
    auto space = line.find(' ');
    if (space == std::string_view::npos) continue;
    std::string_view rest = trim_unicode_whitespace(line.substr(space));
    std::string_view name = rest.substr(0, rest.find(' '));
    ++total;
    if (name == "hevc" || name.find("heif") != std::string_view::npos || rest.find("(codec hevc)") != std::string_view::npos)
      hevc = true;
    if (std::find(wanted.begin(), wanted.end(), name) != wanted.end()) found.emplace_back(name);
  }
  if (!in_list) return;
  ffmpeg.hevc_heif_decoder_listed = hevc;
  std::string summary = fmt::format("{} decoders", total);
  if (!found.empty()) {
    summary += "; ";
    for (std::size_t i = 0; i < found.size(); ++i) summary += (i == 0 ? "" : ", ") + found[i];
  }
  ffmpeg.decoders_summary = summary;
}

std::string cut_detail(std::string_view text) {
  return truncate_chars(trim_unicode_whitespace(text), kDetailChars);
}

void ffmpeg_heic_test(const fs::path& ffmpeg_path, const fs::path& sample, const fs::path& folder,
                      FfmpegStatus& ffmpeg) {
  const fs::path output = folder / "decoded.jpg";
  const auto args = heic_ffmpeg_args(sample, output, false);
  ffmpeg.heic_convert_command = format_command_line(ffmpeg_path, args);
  auto run = run_process_capture(ffmpeg_path, args, kDecodeRunLimit);
  if (!run) {
    ffmpeg.heic_convert_test = "failed";
    ffmpeg.heic_convert_failure_kind = "decodeFailed";
    ffmpeg.heic_convert_detail = cut_detail(run.error());
    return;
  }
  std::error_code ec;
  const auto size = fs::file_size(output, ec);
  if (run->status == 0 && !ec && size > 0) {
    ffmpeg.heic_convert_test = "success";
    return;
  }
  ffmpeg.heic_convert_test = "failed";
  if (run->status == 0) {
    ffmpeg.heic_convert_failure_kind = "emptyOutput";
  } else {
    ffmpeg.heic_convert_failure_kind = ffmpeg.hevc_heif_decoder_listed == false ? "codecUnavailable" : "decodeFailed";
  }
  std::string detail = cut_detail(lossy_utf8(run->err));
  ffmpeg.heic_convert_detail = detail.empty() ? fmt::format("exit status {}", run->status) : detail;
}

void libheif_test(const fs::path& sample, LibheifStatus& libheif) {
  ensure_vips_started();
  try {
    vips::VImage image = vips::VImage::heifload(sample.c_str());
    // Reading one statistic makes libheif decode every pixel.
    (void)image.avg();
    libheif.heic_read_test = "success";
  } catch (const vips::VError& e) {
    libheif.heic_read_test = "failed";
    libheif.heic_read_detail = cut_detail(e.what());
  }
}

}  // namespace

void probe_media(shell::App& app, FfmpegStatus& ffmpeg, LibheifStatus& libheif) {
  // HEIC is shown through libvips' heifload, which decodes with libheif in this process; the
  // program opens the same library for its EXIF reading. No tool is started for it.
  const HeifApi& heif = heif_api();
  libheif.tool_available = heif.error.empty();
  // Without the library there is no decoder to name: the page then says the read was skipped,
  // and the reason goes with the read test's detail.
  if (heif.error.empty()) libheif.tool_path = fmt::format("libheif {} in this process (libvips heifload)", heif.get_version());
  else libheif.heic_read_detail = heif.error;

  auto found = resolve_ffmpeg(app);
  if (found) {
    ffmpeg.path = path_to_slash_string(*found);
    std::string source = ffmpeg_source_label();
    if (source == "unknown") {
      if (auto again = find_media_tool(app, "ffmpeg")) source = again->source;
    }
    ffmpeg.source = source;
    if (auto version = run_process_capture(*found, {"-hide_banner", "-version"}, kQuickRunLimit);
        version && version->status == 0)
      ffmpeg.version_line = first_line(lossy_utf8(version->out));
    if (auto decoders = run_process_capture(*found, {"-hide_banner", "-decoders"}, kQuickRunLimit);
        decoders && decoders->status == 0)
      read_decoders(lossy_utf8(decoders->out), ffmpeg);
  }

  ProbeFolder folder;
  const fs::path sample = folder.path() / "probe.heic";
  auto made = folder.path().empty() ? std::expected<void, std::string>(std::unexpected(std::string(
                                          "no private temporary folder could be made")))
                                    : make_heic_sample(sample);
  if (!made) {
    if (found) {
      ffmpeg.heic_convert_test = "skipped";
      ffmpeg.heic_convert_failure_kind = "sampleMissing";
      ffmpeg.heic_convert_detail = made.error();
    }
    libheif.heic_read_test = "skipped";
    libheif.heic_read_detail = made.error();
    return;
  }
  ffmpeg.heic_probe_sample = path_to_slash_string(sample);
  auto [format, is_heif] = sample_format(sample);
  ffmpeg.heic_probe_sample_format = format;
  if (found) {
    if (!is_heif) {
      ffmpeg.heic_convert_test = "failed";
      ffmpeg.heic_convert_failure_kind = "sampleInvalid";
    } else {
      ffmpeg_heic_test(*found, sample, folder.path(), ffmpeg);
    }
  }
  libheif_test(sample, libheif);
  if (debug_enabled())
    write_diag_line(fmt::format("[linux-compat] heic ffmpeg={} libheif={}", ffmpeg.heic_convert_test,
                                libheif.heic_read_test));
}

}  // namespace lumora::linux_desktop

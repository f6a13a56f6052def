// Blank canvases: a single-colour image of a requested size in Pictures/Lumora/Canvases, made by
// libvips from a constant image (no pixel buffer of the whole size is ever held), put in place
// under a name that is never taken from an existing file, and added to the library.
#include <unistd.h>
#include <vips/vips8>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <new>

#include <fmt/format.h>

#include "core/atomic_file.hpp"
#include "core/command_table.hpp"
#include "core/known_folders.hpp"
#include "core/path_keys.hpp"
#include "imaging/imaging.hpp"
#include "library/library.hpp"
#include "metadata/metadata.hpp"
#include "metadata/metadata_internal.hpp"
#include "metadata/save_internal.hpp"

namespace lumora {

namespace fs = std::filesystem;
using vips::VImage;

namespace {

std::uint32_t clamp_side(std::uint32_t side) { return side == 0 ? 1 : std::min<std::uint32_t>(side, 20000); }

/// Moves the finished temporary file to the first free name of stem, stem_2, stem_3 … in the
/// folder: a hard link fails on a taken name, so no existing file is ever replaced.
std::expected<fs::path, std::string> link_to_free_name(const fs::path& temp, const fs::path& folder,
                                                       const std::string& stem, const std::string& ext) {
  for (unsigned n = 1; n < 100000; ++n) {
    const std::string name = n == 1 ? fmt::format("{}.{}", stem, ext) : fmt::format("{}_{}.{}", stem, n, ext);
    const fs::path candidate = folder / name;
    if (::link(temp.c_str(), candidate.c_str()) == 0) {
      ::unlink(temp.c_str());
      sync_folder(folder);
      return candidate;
    }
    if (errno != EEXIST) {
      const int err = errno;
      ::unlink(temp.c_str());
      return std::unexpected(file_io_error("create", candidate, err));
    }
  }
  ::unlink(temp.c_str());
  return std::unexpected(fmt::format("no free name for {} in {}", stem, folder.string()));
}

}  // namespace

fs::path canvas_folder() {
  if (auto pictures = xdg_pictures_dir()) return *pictures / "Lumora" / "Canvases";
  if (auto home = env_text("HOME"); home && !home->empty()) return fs::path(*home) / "Lumora" / "Canvases";
  return fs::path(".") / "Lumora" / "Canvases";
}

std::expected<std::string, std::string> create_new_canvas_image(shell::App& app, const NewCanvasParams& params) {
  const std::uint32_t w = clamp_side(params.width), h = clamp_side(params.height);
  const Rgba colour = canvas_background_color(params.bg_hex);
  const bool png = ascii_lower(params.format) == "png";

  const fs::path folder = canvas_folder();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(file_io_error("create folder", folder, ec.value()));

  std::string bytes;
  ensure_vips_started();
  try {
    // A constant image: libvips computes its rows as the encoder asks for them.
    VImage plain = VImage::black(static_cast<int>(w), static_cast<int>(h), VImage::option()->set("bands", 1));
    VImage filled = plain.new_from_image(png ? std::vector<double>{double(colour.r), double(colour.g),
                                                                   double(colour.b), double(colour.a)}
                                             : std::vector<double>{double(colour.r), double(colour.g),
                                                                   double(colour.b)});
    filled = filled.copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    VipsBlob* blob =
        png ? filled.pngsave_buffer(
                  VImage::option()->set("compression", 1)->set("filter", VIPS_FOREIGN_PNG_FILTER_ALL)->set("strip", true))
            : filled.jpegsave_buffer(VImage::option()->set("Q", 95)->set("strip", true));
    std::size_t size = 0;
    const auto* data = static_cast<const char*>(vips_blob_get(blob, &size));
    bytes.assign(data, size);
    vips_area_unref(VIPS_AREA(blob));
  } catch (const vips::VError& e) {
    return std::unexpected(std::string(e.what()));
  } catch (const std::bad_alloc&) {
    return std::unexpected(fmt::format("{} x {} のキャンバスのメモリを確保できませんでした", w, h));
  }

  const std::string stem = fmt::format("canvas_{}", unix_millis_now());
  const std::string ext = png ? "png" : "jpg";
  auto temp = write_temp_beside(folder / (stem + "." + ext), bytes, replacement_mode(folder / (stem + "." + ext)));
  if (!temp) return std::unexpected(temp.error());
  auto placed = link_to_free_name(*temp, folder, stem, ext);
  if (!placed) return std::unexpected(placed.error());

  auto entry = make_image_entry(*placed);
  if (!entry) return std::unexpected(file_io_error("read metadata of", *placed, errno ? errno : EIO));
  const std::string slash = entry->path;
  {
    auto list = app.state_of<ImageList>();
    std::lock_guard lock(list->mutex);
    std::erase_if(list->entries, [&](const ImageEntry& e) { return e.path == slash; });
    list->entries.push_back(std::move(*entry));
  }
  emit_images_updated(app, ImagesUpdatedPayload{});
  return slash;
}

void register_save_image_commands(CommandTable& t) {
  t.sync("save_image_from_base64", save_image_from_base64, AppParam{}, Arg<std::string>{"path"},
         Arg<std::string>{"base64Data"}, Opt<std::string>{"sourcePath"});
  t.sync("create_new_canvas_image", create_new_canvas_image, AppParam{}, Arg<NewCanvasParams>{"params"});
}

}  // namespace lumora

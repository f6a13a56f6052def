// The photo a start-up hands over, drawn by the window itself over the page from the moment the
// window exists until the page's viewer shows it: the page needs its web process, its scripts
// and its first screen before its viewer opens, and the photo need not wait for any of them.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <vips/vips8>

#include "core/diagnostics.hpp"
#include "core/path_keys.hpp"
#include "imaging/imaging.hpp"
#include "library/library.hpp"
#include "main/startup.hpp"
#include "thumbs/thumbs.hpp"

namespace lumora {
namespace {

/// The largest side the cover is decoded to: the viewer never enlarges a photo, and a window
/// wider than this shows the cover a little smaller than the viewer will.
constexpr int kCoverSide = 1920;
/// How long the cover may stay once the page is ready, when its viewer never says it has shown
/// the photo (a photo it cannot show, a screen that opened no viewer).
constexpr std::chrono::milliseconds kCoverLimitAfterReady{10000};

/// Still pictures the viewer shows as such (not videos, documents or drawings).
constexpr std::string_view kCoverExtensions[] = {"jpg", "jpeg", "png", "webp", "bmp", "gif",
                                                 "tif", "tiff", "heic", "heif", "avif"};

struct CoverState {
  std::mutex mutex;
  std::string path;     // the start-up photo; empty when there is none to show
  bool ended = false;   // taken away (or never to be shown)
  bool needs_libvips = false;  // the early decode could not take the file: libvips decodes it
  std::optional<shell::CoverPicture> picture;
  std::shared_ptr<shell::Window> window;
};

CoverState& cover_state() {
  static CoverState state;
  return state;
}

/// The picture at about the size the window shows it, through libvips's thumbnail (the pictures
/// the early JPEG decode does not take): turned upright by its EXIF orientation, alpha on black,
/// 8-bit RGB.
std::optional<shell::CoverPicture> decode_cover(const std::string& path) {
  try {
    ensure_vips_started();
    auto image = vips::VImage::thumbnail(path.c_str(), kCoverSide,
                                         vips::VImage::option()->set("height", kCoverSide)->set("size", VIPS_SIZE_DOWN));
    if (image.has_alpha()) image = image.flatten(vips::VImage::option()->set("background", std::vector<double>{0, 0, 0}));
    image = to_rgb8(image);
    size_t bytes = 0;
    void* memory = image.write_to_memory(&bytes);
    shell::CoverPicture picture{image.width(), image.height(), {}};
    picture.rgb.assign(static_cast<std::uint8_t*>(memory), static_cast<std::uint8_t*>(memory) + bytes);
    g_free(memory);
    return picture;
  } catch (const std::exception& e) {
    write_diag_line(std::string("[startup] no early picture of the start-up photo: ") + e.what());
    return std::nullopt;
  }
}

/// Shows the decoded picture on the window, once both are there and the cover has not ended.
void show_when_both_ready() {
  auto& state = cover_state();
  std::shared_ptr<shell::Window> window;
  shell::CoverPicture picture;
  {
    std::lock_guard lock(state.mutex);
    if (state.ended || !state.window || !state.picture) return;
    window = state.window;
    picture = std::move(*state.picture);
    state.picture.reset();
  }
  shell::show_window_cover(*window, std::move(picture));
  // An end that came while the picture was being put up takes it down again.
  bool ended = false;
  {
    std::lock_guard lock(state.mutex);
    ended = state.ended;
  }
  if (ended) shell::hide_window_cover(*window);
}

/// Keeps a decoded picture for the window and shows it once the window is there; a picture that
/// could not be decoded ends the cover.
void take_picture(std::optional<shell::CoverPicture> picture) {
  {
    std::lock_guard lock(cover_state().mutex);
    if (!picture) {
      cover_state().ended = true;
      return;
    }
    cover_state().picture = std::move(picture);
  }
  show_when_both_ready();
}

/// The decode of a picture that only libvips reads, once the early decode has given it up and
/// the window is made: libvips opens its own modules as it starts, and a library the window
/// module brings opens modules while it is being loaded, so the two at once would wait on each
/// other's locks.
void start_libvips_decode_when_window() {
  std::string path;
  {
    std::lock_guard lock(cover_state().mutex);
    auto& state = cover_state();
    if (!state.needs_libvips || !state.window || state.ended) return;
    state.needs_libvips = false;
    path = state.path;
  }
  std::thread([path] { take_picture(decode_cover(path)); }).detach();
}

}  // namespace

std::optional<std::string> startup_cover_path(const std::vector<std::string>& paths) {
  // The page's test of a file it opens: the name's text after its last dot, a leading dot
  // included (".jpg" is a JPEG to the page), among the library's extensions in any case.
  auto extension_of = [](std::string_view path) {
    const auto name = path.substr(path.rfind('/') + 1);
    const auto dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string() : ascii_lower(name.substr(dot + 1));
  };
  const auto kinds = media_extensions();
  for (const auto& path : paths) {
    const auto extension = extension_of(path);
    if (extension.empty() || std::find(kinds.begin(), kinds.end(), extension) == kinds.end()) continue;
    // The page opens this one first: the cover is it, when it is a still picture.
    if (std::find(std::begin(kCoverExtensions), std::end(kCoverExtensions), extension) == std::end(kCoverExtensions))
      return std::nullopt;
    return path;
  }
  return std::nullopt;
}

void begin_startup_cover(const shell::LaunchOptions& options) {
  // Window mode needs a display; without one the program serves a browser and draws nothing.
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (options.headless || ((!x11 || !*x11) && (!wayland || !*wayland))) return;
  const auto first = startup_cover_path(startup_paths_from_args(options.args));
  if (!first) return;
  {
    std::lock_guard lock(cover_state().mutex);
    cover_state().path = *first;
  }
  if (current_debug_flags().debug) write_diag_line("[startup] the window draws the start-up photo until the page's viewer shows it: " + *first);
  // A JPEG is decoded at once, by libjpeg-turbo alone, while the program loads its window; any
  // other picture waits for the window (see attach_startup_cover).
  std::thread([first = *first] {
    if (auto shown = decode_jpeg_for_showing(first, kCoverSide)) {
      take_picture(
          shell::CoverPicture{static_cast<int>(shown->width), static_cast<int>(shown->height), std::move(shown->rgb)});
      return;
    }
    {
      std::lock_guard lock(cover_state().mutex);
      cover_state().needs_libvips = true;
    }
    start_libvips_decode_when_window();
  }).detach();
}

void attach_startup_cover(const std::shared_ptr<shell::Window>& window) {
  {
    std::lock_guard lock(cover_state().mutex);
    if (cover_state().path.empty() || cover_state().window || window->label() != "main") return;
    cover_state().window = window;
  }
  start_libvips_decode_when_window();
  show_when_both_ready();
}

void end_startup_cover(std::string_view why) {
  std::shared_ptr<shell::Window> window;
  {
    std::lock_guard lock(cover_state().mutex);
    if (cover_state().path.empty() || cover_state().ended) return;
    cover_state().ended = true;
    if (current_debug_flags().debug)
      write_diag_line(std::string("[startup] the window's own picture of the start-up photo ends: ") + std::string(why));
    cover_state().picture.reset();
    window = cover_state().window;
  }
  if (window) shell::hide_window_cover(*window);
}

void end_startup_cover_later(std::function<void(std::chrono::milliseconds, std::function<void()>)> later) {
  {
    std::lock_guard lock(cover_state().mutex);
    if (cover_state().path.empty() || cover_state().ended) return;
  }
  later(kCoverLimitAfterReady, [] { end_startup_cover("the page has been ready for 10 s"); });
}

}  // namespace lumora

// Saving a 24-megapixel export (JPEG and PNG data) to .jpg, .png and .webp against `vips copy`
// of the same bytes, and a 20,000 x 20,000 PNG canvas; wall time and peak memory. Every
// measured run is a child process of its own, so its peak resident size is its own.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <glib.h>
#include <vips/vips8>

#include "imaging/imaging.hpp"
#include "library/library.hpp"
#include "metadata/metadata.hpp"
#include "shell/shell.hpp"
#include "support/test_files.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Run {
  double seconds = 0;
  long peak_mb = 0;
  int status = 0;
};

/// Runs `body` in a child process; its wall time and peak resident size.
Run in_child(const std::function<int()>& body) {
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  return {std::chrono::duration<double>(Clock::now() - start).count(), usage.ru_maxrss / 1024,
          WIFEXITED(status) ? WEXITSTATUS(status) : 128};
}

/// Runs a program by argument vector in a child; its wall time and peak resident size.
Run program(std::vector<std::string> args) {
  return in_child([&] {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    return 127;
  });
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

lumora::shell::App bench_app() {
  return lumora::shell::make_detached_app({}, [](lumora::shell::StateRegistry& state) {
    state.manage(std::make_shared<lumora::ImageList>());
  });
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("lumora-save-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::printf("writing a 6000 x 4000 export as JPEG and PNG ...\n");
  // The fixtures are made in a child too: the parent never starts libvips, so every child's
  // figures are its own.
  in_child([&] {
    lumora::ensure_vips_started();
    const vips::VImage grain =
        vips::VImage::gaussnoise(6000, 4000, vips::VImage::option()->set("mean", 128)->set("sigma", 30)).cast(VIPS_FORMAT_UCHAR);
    const vips::VImage image = grain.bandjoin({grain.rot180(), grain.fliphor()})
                                   .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    image.jpegsave((dir / "export.jpg").c_str(), vips::VImage::option()->set("Q", 95));
    image.pngsave((dir / "export.png").c_str(), vips::VImage::option()->set("compression", 1));
    return 0;
  });

  std::printf("\n%-22s %10s %10s %10s %10s %8s\n", "save", "ours s", "MB", "vips s", "MB", "ratio");
  for (const char* source : {"export.jpg", "export.png"}) {
    const std::string bytes = read_all(dir / source);
    const bool png = std::string(source).ends_with(".png");
    gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    const std::string data = std::string(png ? "data:image/png;base64," : "data:image/jpeg;base64,") + b64;
    g_free(b64);
    for (const char* ext : {".jpg", ".png", ".webp"}) {
      const fs::path ours = dir / (std::string("ours-") + source + ext);
      const fs::path peer = dir / (std::string("peer-") + source + ext);
      const Run mine = in_child([&] {
        auto app = bench_app();
        return lumora::save_image_from_base64(app, ours.string(), data) ? 0 : 1;
      });
      // The same encoder settings as ours: PNG at the fast level with adaptive row filters.
      const std::string options = std::string(ext) == ".png" ? "[compression=1,filter=all]" : "[Q=95]";
      const Run theirs = program({"vips", "copy", (dir / source).string(), peer.string() + options});
      std::printf("%-22s %10.2f %10ld %10.2f %10ld %7.2fx%s\n", (std::string(source) + " -> " + ext).c_str(), mine.seconds,
                  mine.peak_mb, theirs.seconds, theirs.peak_mb, mine.seconds / theirs.seconds,
                  mine.status || theirs.status ? "  (a run failed)" : "");
    }
  }

  const Run canvas = in_child([&] {
    ::setenv("HOME", dir.c_str(), 1);
    auto app = bench_app();
    auto made = lumora::create_new_canvas_image(app, {20000, 20000, "#3366cc", "png"});
    if (made) std::printf("canvas: %s, %ju bytes\n", made->c_str(), static_cast<std::uintmax_t>(fs::file_size(*made)));
    return made ? 0 : 1;
  });
  std::printf("20000 x 20000 PNG canvas: %.2f s, peak %ld MB%s\n", canvas.seconds, canvas.peak_mb,
              canvas.status ? " (failed)" : "");
  fs::remove_all(dir);
  return 0;
}

// How the window's web view draws its page on a machine without a graphics device: the web
// process then rasterises with the processor, not through a software OpenGL.
#include <dirent.h>
#include <unistd.h>

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "shell/window_gtk.hpp"

namespace lumora::shell {
namespace {

constexpr const char* kCpuRenderingVariable = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";

/// A device node this process may open for reading and writing.
bool usable_node(const std::string& path) { return ::access(path.c_str(), R_OK | W_OK) == 0; }

/// OpenGL is Mesa's software renderer: no graphics device, or LIBGL_ALWAYS_SOFTWARE (its value
/// `always_software`) on.
bool software_opengl(bool graphics_device, const char* always_software) {
  return !graphics_device || mesa_switch_on(always_software);
}

}  // namespace

bool graphics_device_present(const std::filesystem::path& dev) {
  // NVIDIA's own driver without its DRM module has no render node, only its control node.
  if (usable_node((dev / "nvidiactl").string())) return true;
  const std::string dri = (dev / "dri").string();
  DIR* folder = ::opendir(dri.c_str());
  if (!folder) return false;
  bool found = false;
  while (const dirent* entry = ::readdir(folder)) {
    if (std::strncmp(entry->d_name, "renderD", 7) == 0 && usable_node(dri + "/" + entry->d_name)) {
      found = true;
      break;
    }
  }
  ::closedir(folder);
  return found;
}

bool mesa_switch_on(const char* value) {
  if (!value) return false;
  for (const char* yes : {"1", "true", "y", "yes"})
    if (::strcasecmp(value, yes) == 0) return true;
  return false;
}

bool opengl_is_software() {
  return software_opengl(graphics_device_present("/dev"), std::getenv("LIBGL_ALWAYS_SOFTWARE"));
}

bool web_view_should_draw_with_cpu(bool graphics_device, const char* cpu_rendering, const char* always_software) {
  // The user's own choice stands, either way.
  return !cpu_rendering && software_opengl(graphics_device, always_software);
}

void choose_window_rendering() {
  if (web_view_should_draw_with_cpu(graphics_device_present("/dev"), std::getenv(kCpuRenderingVariable),
                                    std::getenv("LIBGL_ALWAYS_SOFTWARE")))
    ::setenv(kCpuRenderingVariable, "1", 0);
}

}  // namespace lumora::shell

// How the window's web view draws: with the processor on a machine without a graphics device,
// through OpenGL where there is one, and as the user says where the user set it.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "shell/window_gtk.hpp"

namespace lumora::shell {
namespace {

namespace fs = std::filesystem;

/// A device folder of its own for one case, removed afterwards.
struct DeviceFolder {
  DeviceFolder() {
    char pattern[] = "/tmp/lumora-dev-XXXXXX";
    if (::mkdtemp(pattern)) root = pattern;
  }
  ~DeviceFolder() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  const fs::path& path() const { return root; }
  fs::path root;
};

TEST(WindowRendering, AGraphicsDeviceIsARenderNodeOrNvidiasControlNode) {
  struct Case {
    const char* what;
    std::vector<std::string> nodes;  // files made under the device folder
    bool present;
    std::vector<std::pair<std::string, std::string>> links{};  // name -> target, under the folder
  };
  const Case cases[] = {
      {"no dri folder", {}, false},
      {"an empty dri folder", {"dri/"}, false},
      {"a card node alone (display only, no rendering for this user)", {"dri/card0"}, false},
      {"a render node", {"dri/card0", "dri/renderD128"}, true},
      {"the second of two render nodes", {"dri/renderD129"}, true},
      {"NVIDIA's driver without its DRM module", {"nvidiactl", "nvidia0"}, true},
      {"a name that only starts like a node", {"dri/render"}, false},
      {"a link to a node", {"nodes/renderD128"}, true, {{"dri/renderD128", "../nodes/renderD128"}}},
      {"a link to nothing", {"dri/"}, false, {{"dri/renderD128", "../nodes/gone"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DeviceFolder dev;
    ASSERT_FALSE(dev.path().empty());
    for (const auto& node : c.nodes) {
      const auto path = dev.path() / node;
      fs::create_directories(node.ends_with('/') ? path : path.parent_path());
      if (!node.ends_with('/')) std::ofstream(path).put('\0');
    }
    for (const auto& [name, target] : c.links) {
      fs::create_directories((dev.path() / name).parent_path());
      fs::create_symlink(target, dev.path() / name);
    }
    EXPECT_EQ(graphics_device_present(dev.path()), c.present);
  }
}

TEST(WindowRendering, ANodeThisUserCannotOpenIsNoDevice) {
  if (::geteuid() == 0) GTEST_SKIP() << "the superuser may open any node";
  DeviceFolder dev;
    ASSERT_FALSE(dev.path().empty());
  fs::create_directories(dev.path() / "dri");
  std::ofstream(dev.path() / "dri/renderD128").put('\0');
  fs::permissions(dev.path() / "dri/renderD128", fs::perms::none);
  EXPECT_FALSE(graphics_device_present(dev.path()));
}

TEST(WindowRendering, TheProcessorDrawsWithoutADeviceOrWhenSoftwareOpenGlIsAskedFor) {
  struct Case {
    const char* what;
    bool device;
    const char* cpu_rendering;    // WEBKIT_SKIA_ENABLE_CPU_RENDERING, null when unset
    const char* always_software;  // LIBGL_ALWAYS_SOFTWARE
    bool cpu;
  };
  const Case cases[] = {
      {"a graphics device", true, nullptr, nullptr, false},
      {"no graphics device", false, nullptr, nullptr, true},
      {"software OpenGL asked for on a machine with a device", true, nullptr, "1", true},
      // Mesa's own reading of the switch.
      {"LIBGL_ALWAYS_SOFTWARE=true", true, nullptr, "true", true},
      {"LIBGL_ALWAYS_SOFTWARE=Yes", true, nullptr, "Yes", true},
      {"LIBGL_ALWAYS_SOFTWARE=y", true, nullptr, "y", true},
      {"LIBGL_ALWAYS_SOFTWARE=0", true, nullptr, "0", false},
      {"LIBGL_ALWAYS_SOFTWARE=false", true, nullptr, "false", false},
      {"LIBGL_ALWAYS_SOFTWARE=no", true, nullptr, "no", false},
      {"LIBGL_ALWAYS_SOFTWARE empty", true, nullptr, "", false},
      {"LIBGL_ALWAYS_SOFTWARE=2 (a word Mesa does not know)", true, nullptr, "2", false},
      // The user's own setting is left as it is: nothing to set.
      {"the user turned it on", true, "1", nullptr, false},
      {"the user turned it off on a machine without a device", false, "0", nullptr, false},
      {"the user left it empty", false, "", "1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(web_view_should_draw_with_cpu(c.device, c.cpu_rendering, c.always_software), c.cpu);
  }
}

}  // namespace
}  // namespace lumora::shell

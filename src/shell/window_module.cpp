// Opening the window module: found from the running program's own location, opened once.
#include <dlfcn.h>

#include <filesystem>

#include <fmt/format.h>

#include "shell/shell.hpp"

namespace lumora::shell {
namespace {

constexpr const char* kModuleName = "lumora-window.so";

struct OpenModule {
  void* handle = nullptr;
  std::string error;
};

/// Where the module may lie: beside the program, then in the install's module folder beside the
/// program's folder (an installed program in PREFIX/bin with the module in
/// PREFIX/lib/x86_64-linux-gnu/lumora, the folder CMakeLists.txt names).
std::vector<std::filesystem::path> module_places() {
  std::error_code ec;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || program.empty()) return {};
  const auto folder = program.parent_path();
  return {folder / kModuleName, folder.parent_path() / LUMORA_WINDOW_MODULE_DIR / kModuleName};
}

OpenModule open_module() {
  OpenModule opened;
  std::string tried;
  for (const auto& place : module_places()) {
    std::error_code ec;
    if (!std::filesystem::exists(place, ec)) {
      tried += tried.empty() ? place.string() : ", " + place.string();
      continue;
    }
    // Every symbol is bound now: a module that does not fit the program fails here, not later.
    opened.handle = ::dlopen(place.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!opened.handle) {
      const char* why = ::dlerror();
      opened.error = fmt::format("the window module {} cannot be loaded: {}", place.string(), why ? why : "unknown error");
    }
    return opened;
  }
  opened.error = fmt::format("the window module {} is missing (looked for {})", kModuleName,
                             tried.empty() ? std::string("the program's own folder") : tried);
  return opened;
}

}  // namespace

std::expected<void*, std::string> window_module_function(const char* name) {
  static const OpenModule module = open_module();
  if (!module.handle) return std::unexpected(module.error);
  if (void* function = ::dlsym(module.handle, name)) return function;
  return std::unexpected(fmt::format("the window module has no function {}", name));
}

}  // namespace lumora::shell

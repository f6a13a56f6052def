// Libraries opened at first use: dlopen with RTLD_NOW | RTLD_LOCAL, then dlsym by name.
#include "core/shared_library.hpp"

#include <dlfcn.h>

#include <fmt/format.h>

namespace lumora {

SharedLibrary::SharedLibrary(const char* soname) : soname_(soname) {
  handle_ = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* why = ::dlerror();
    error_ = fmt::format("{} cannot be loaded: {}", soname_, why != nullptr ? why : "unknown error");
  }
}

void* SharedLibrary::symbol(const char* name) {
  if (handle_ == nullptr) return nullptr;
  void* found = ::dlsym(handle_, name);
  if (found == nullptr && error_.empty()) error_ = fmt::format("{} has no function {}", soname_, name);
  return found;
}

}  // namespace lumora

// A shared library opened at its first use rather than at the program's start, and the
// functions taken from it by name: for libraries that a start need not load (with all the
// libraries they bring) because only some commands call them.
#pragma once

#include <string>

namespace lumora {

/// The library `soname`, opened with every symbol bound now and kept to itself, and its
/// functions. A library that cannot be opened, or lacks a function asked for, leaves `error`
/// set and the functions asked for null; callers check `ok()` before calling any.
class SharedLibrary {
 public:
  explicit SharedLibrary(const char* soname);
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  /// Sets `function` to the library's `name`; null (and `error` set) when it has none.
  template <class F>
  void take(F& function, const char* name) {
    function = reinterpret_cast<F>(symbol(name));
  }

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  void* symbol(const char* name);

  std::string soname_;
  void* handle_ = nullptr;
  std::string error_;
};

}  // namespace lumora

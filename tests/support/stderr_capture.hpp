// Sends file descriptor 2 into a temporary file for a scope, so a test sees exactly what was written.
#pragma once

#include <stdio.h>
#include <unistd.h>

#include <string>

namespace lumora {

class StderrCapture {
 public:
  StderrCapture() : file_(::tmpfile()) {
    ::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(::fileno(file_), STDERR_FILENO);
  }
  ~StderrCapture() {
    restore();
    ::fclose(file_);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  /// Everything written since the capture began; ends the capture.
  std::string text() {
    restore();
    std::string out;
    char buffer[4096];
    ::lseek(::fileno(file_), 0, SEEK_SET);
    for (ssize_t n; (n = ::read(::fileno(file_), buffer, sizeof buffer)) > 0;) out.append(buffer, n);
    return out;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  FILE* file_;
  int saved_ = -1;
};

}  // namespace lumora

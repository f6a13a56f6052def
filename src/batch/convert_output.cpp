// Staged outputs: every converted file is written under a unique name beside its destination and
// moved into place only once it is complete and checked, never over a file that stands there.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "batch/convert.hpp"
#include "batch/rename.hpp"
#include "core/atomic_file.hpp"
#include "core/path_keys.hpp"

namespace lumora {

namespace fs = std::filesystem;

namespace {

std::atomic<std::uint64_t> g_stage_seq{0};

std::string errno_text(int code) {
  return fmt::format("{} (os error {})", std::system_category().message(code), code);
}

}  // namespace

ConvertResult<StagedOutput> StagedOutput::create(const fs::path& destination) {
  // The extension stays last: ffmpeg picks its muxer by it and libvips its saver.
  const std::string ext = destination.extension().string();
  const std::string stem = destination.stem().string();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::uint64_t seq = g_stage_seq.fetch_add(1);
    // The stem is cut where the whole would not fit in one name: a name that fits stays convertible.
    const std::string tail = fmt::format(".lumora-part-{}-{}{}", ::getpid(), seq, ext);
    fs::path temp = destination.parent_path() / fmt::format(".{}{}", name_part_fitting(stem, 1 + tail.size()), tail);
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      return StagedOutput(std::move(temp), destination);
    }
    if (errno != EEXIST) return std::unexpected(errno_text(errno));
  }
  return std::unexpected(errno_text(EEXIST));
}

StagedOutput::StagedOutput(StagedOutput&& other) noexcept
    : temp_(std::move(other.temp_)), destination_(std::move(other.destination_)), done_(other.done_) {
  other.done_ = true;
}

StagedOutput::~StagedOutput() {
  if (done_) return;
  std::error_code ec;
  fs::remove(temp_, ec);
}

std::string kept_existing_text(const fs::path& destination) {
  return fmt::format("既にあるファイルは置き換えません: {}", path_lossy_text(destination));
}

ConvertResult<void> StagedOutput::commit() {
  done_ = true;
  // No-replace: a file that appeared at the destination after the batch looked stays as it is.
  if (const int code = move_no_replace(temp_, destination_); code != 0) {
    std::error_code ec;
    fs::remove(temp_, ec);
    if (code == EEXIST) return std::unexpected(kept_existing_text(destination_));
    return std::unexpected(errno_text(code));
  }
  return {};
}

}  // namespace lumora

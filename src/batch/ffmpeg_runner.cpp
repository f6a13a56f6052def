// The ffmpeg runner of batch conversion: convert_ffmpeg_lock, run_ffmpeg_sidecar and the frame
// counts that ffmpeg's APNG demuxer reports.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <mutex>

#include "batch/convert.hpp"
#include "core/path_keys.hpp"
#include "media/media.hpp"

namespace lumora {

namespace fs = std::filesystem;

namespace {

/// Lets one ffmpeg run of batch conversion go at a time; broken for good once a holder throws.
struct ConvertFfmpegLock {
  std::mutex mutex;
  // Set and read while the mutex is held; nothing here sets it back to false.
  std::atomic<bool> broken{false};
};

// A function-local static: one lock for the whole process, built on first use, which the language
// makes safe between threads.
ConvertFfmpegLock& convert_ffmpeg_lock() {
  static ConvertFfmpegLock lock;
  return lock;
}

constexpr std::string_view kPoisoned = "poisoned lock: another task failed inside";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// from_chars takes no plus sign, so one is removed by hand. "+12" gives 12, while "12a", "-5" and
// 4294967296 give nothing.
std::optional<std::uint32_t> read_u32(std::string_view word) {
  if (!word.empty() && word.front() == '+') word.remove_prefix(1);
  if (word.empty()) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return value;
}

}  // namespace

// False means that `body` did not run. The mutex is not recursive, so `body` must not call this
// again, directly or through run_ffmpeg_sidecar or count_apng_frames.
bool with_convert_ffmpeg_lock(const std::function<void()>& body) {
  auto& lock = convert_ffmpeg_lock();
  std::lock_guard hold(lock.mutex);
  if (lock.broken.load()) return false;
  try {
    body();
  } catch (...) {
    // Marked before the exception leaves and the mutex opens, so the next holder already sees it.
    lock.broken.store(true);
    throw;
  }
  return true;
}


// A failed start or a non-zero exit is stored in `result` and the body returns normally, so the
// lock stays usable. An exception breaks it and passes on to the caller.
ConvertResult<void> run_ffmpeg_sidecar(shell::App& app, const std::vector<std::string>& args) {
  ConvertResult<void> result;
  const bool held = with_convert_ffmpeg_lock([&] {
    auto command = ffmpeg_shell_command(app);
    if (!command) {
      result = std::unexpected("ffmpeg 初期化失敗: " + command.error());
      return;
    }
    // The command's own arguments must precede those of the conversion.
    std::vector<std::string> all = command->args;
    all.insert(all.end(), args.begin(), args.end());
    auto run = run_process_capture(command->program, all, kFfmpegTimeLimit);
    if (!run) {
      result = std::unexpected("ffmpeg sidecar 起動失敗: " + run.error());
      return;
    }
    if (run->status != 0) result = std::unexpected("ffmpeg 変換失敗: " + lossy_utf8(run->err));
  });
  if (!held) return std::unexpected("ffmpeg ロック取得失敗: " + std::string(kPoisoned));
  return result;
}

// Takes the largest number, not the last, from the lines that begin with "frame=". "frame=    3
// fps=0\rframe=   12 fps=0" gives 12; text without a report gives 0.
std::uint32_t max_frame_report(std::string_view text) {
  std::uint32_t best = 0;
  while (!text.empty()) {
    // ffmpeg ends its progress reports with a carriage return alone: each one is a line here.
    const auto end = text.find_first_of("\r\n");
    std::string_view line = text.substr(0, end);
    // One separator is removed at a time, so "\r\n" leaves an empty line, which the tag test
    // skips.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    constexpr std::string_view tag = "frame=";
    if (!line.starts_with(tag)) continue;
    std::string_view rest = line.substr(tag.size());
    while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
    // ffmpeg pads the number with spaces, which are gone by now; the word ends at the next white
    // space or at the end of the line.
    const auto stop = std::find_if(rest.begin(), rest.end(), is_space);
    std::string_view word(rest.data(), static_cast<std::size_t>(stop - rest.begin()));
    if (word.empty()) word = "0";
    if (auto value = read_u32(word)) best = std::max(best, *value);
  }
  return best;
}

// Copies the video packets to the null output, without encoding or writing a file, and reads the
// count from the progress reports on stderr.
std::optional<std::uint32_t> count_apng_frames(shell::App& app, const fs::path& path) {
  std::uint32_t count = 0;
  bool held = false;
  try {
    held = with_convert_ffmpeg_lock([&] {
      auto command = ffmpeg_shell_command(app);
      if (!command) return;
      std::vector<std::string> args = command->args;
      // Under "-v error" this ffmpeg prints no "frame=" report; "-stats" brings the reports back.
      for (const char* a : {"-hide_banner", "-v", "error", "-stats", "-f", "apng", "-i"}) args.emplace_back(a);
      args.push_back(path.string());
      for (const char* a : {"-an", "-map", "0:v", "-c", "copy", "-f", "null", "-"}) args.emplace_back(a);
      auto run = run_process_capture(command->program, args, kFfmpegTimeLimit);
      if (!run) return;
      // The exit status is not consulted: whatever was reported before ffmpeg stopped is the
      // count.
      count = max_frame_report(lossy_utf8(run->err));
    });
  } catch (...) {
    // The caller sees an unknown count, but the lock stays broken for later runs.
    return std::nullopt;
  }
  // Zero is turned into "unknown", so a returned count is at least 1.
  if (!held || count == 0) return std::nullopt;
  return count;
}

// ffprobe prints one index a line and the non-blank lines are counted. A failed run also gives 0,
// and the batch lock is not taken.
std::uint32_t ffprobe_stream_count(shell::App& app, const fs::path& path) {
  auto ffprobe = resolve_ffprobe(app);
  if (!ffprobe) return 0;
  auto run = run_process_capture(*ffprobe,
                                 {"-hide_banner", "-v", "error", "-show_entries", "stream=index", "-of", "csv=p=0",
                                  path.string()},
                                 kFfmpegTimeLimit);
  if (!run || run->status != 0) return 0;
  std::uint32_t n = 0;
  std::string_view out = run->out;
  while (!out.empty()) {
    const auto end = out.find('\n');
    if (!trim_unicode_whitespace(out.substr(0, end)).empty()) ++n;
    out = end == std::string_view::npos ? std::string_view{} : out.substr(end + 1);
  }
  return n;
}

}  // namespace lumora

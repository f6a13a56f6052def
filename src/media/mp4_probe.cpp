// The MP4 layout probe: where the `moov` and `mdat` boxes of a mirrored video lie, and whether
// a player can start it over byte ranges without reading the whole file.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/diagnostics.hpp"
#include "core/path_keys.hpp"
#include "media/playback_internal.hpp"

namespace lumora {

namespace fs = std::filesystem;

namespace {

// Upper limits on how much of a video is read, however large it is: 512 KiB from the front and 16
// MiB from the end. Boxes whose headers lie between the two windows are not seen.
constexpr std::uint64_t kHeadWindow = 524'288;
constexpr std::uint64_t kTailWindow = 16'777'216;

constexpr std::string_view kWarnMoovNotFound = "moov atom を検出できませんでした（非 MP4 または破損の可能性）";
// Shared by both branches whose moov is not near the start: mdat found after it, or mdat not found
// at all.
constexpr std::string_view kWarnMoovAtTail =
    "streaming optimized ではない可能性（moov がファイル後方）— PENTAX 等は faststart remux を検討";
constexpr std::string_view kWarnMoovAfterMdat =
    "streaming optimized ではない可能性（moov が mdat より後ろ）— faststart remux を検討";

// The caller must ensure `at + 3` is inside the span, as nothing is checked here. Each byte is
// widened first, since shifting a promoted signed int by 24 could overflow. Bytes 00 00 00 18 give
// 24.
std::uint32_t big_endian_u32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) | (std::uint32_t{bytes[at + 2]} << 8) |
         std::uint32_t{bytes[at + 3]};
}

/// A zeroed buffer of pages mapped for it alone and unmapped when it goes. The probe runs on any
/// thread of the blocking pool; a tail window from malloc would stay in that thread's arena after
/// the probe (glibc raises its mapping threshold past a freed large block), so every thread that
/// ever probed kept up to 16 MiB.
class MappedWindow {
 public:
  explicit MappedWindow(std::size_t size) : size_(size) {
    // mmap rejects a length of zero, so an empty file gets a null, zero-length window, which the
    // loops over it simply skip.
    if (size_ == 0) return;
    void* pages = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<std::uint8_t*>(pages);
  }
  // Not copyable: two owners would unmap the same pages twice.
  MappedWindow(const MappedWindow&) = delete;
  MappedWindow& operator=(const MappedWindow&) = delete;
  ~MappedWindow() {
    if (data_) ::munmap(data_, size_);
  }
  std::uint8_t* data() { return data_; }
  std::size_t size() const { return size_; }
  // The span borrows the pages, so it must not outlive the window.
  operator std::span<const std::uint8_t>() const { return {data_, size_}; }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

/// Fills the buffer from `offset`, repeating short reads; a failed or empty read leaves the rest zero.
void fill_from(int fd, std::uint64_t offset, MappedWindow& buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    // pread takes its own offset and leaves the file position alone, so the head and tail reads
    // are independent. Bytes left zero after an early return read as a box of size 0, which ends
    // the box walk there.
    const auto n = ::pread(fd, buffer.data() + done, buffer.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// "clip.MP4" gives "mp4". A name without a dot, or with only a leading one such as ".mp4", gives
// an empty string, as does an extension that lossy_utf8 would alter.
std::string extension_lower(const fs::path& path) {
  const std::string name = path.filename().native();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  const std::string ext = name.substr(dot + 1);
  return lossy_utf8(ext) == ext ? ascii_lower(ext) : std::string{};
}

/// ffprobe's view of the container in one line, or nothing (not found, failed, silent, too slow).
std::optional<std::string> ffprobe_line(const fs::path& ffprobe, const fs::path& video) {
  auto run = run_process_capture(ffprobe,
                                 {"-v", "error", "-show_entries", "format=format_name,format_tags=major_brand,minor_version",
                                  "-of", "default=noprint_wrappers=1", video.string()},
                                 kFfprobeTimeLimit);
  if (!run || run->status != 0) return std::nullopt;
  // Trimming comes before the join, so the final newline does not leave a dangling " | " at the
  // end of the line.
  std::string text(trim_unicode_whitespace(lossy_utf8(run->out)));
  if (text.empty()) return std::nullopt;
  std::string line;
  for (char c : text) {
    if (c == '\n') line += " | ";
    else line += c;
  }
  return line;
}

template <class T>
std::string optional_text(const std::optional<T>& value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

}  // namespace

// Walks top-level boxes by jumping from each header by its size; `base` is the file offset of
// buffer[0]. A 24-byte box followed by one of 1000 bytes yields offsets base and base + 24, then
// continues at 1024.
std::vector<Mp4BoxEntry> parse_mp4_boxes(std::span<const std::uint8_t> buffer, std::uint64_t base) {
  std::vector<Mp4BoxEntry> boxes;
  std::size_t p = 0;
  while (p + 8 <= buffer.size()) {
    const std::uint32_t size = big_endian_u32(buffer, p);
    // 0 (to the end of the file) and 1 (a 64-bit size follows) end the walk.
    if (size < 8) break;
    std::string kind(reinterpret_cast<const char*>(buffer.data() + p + 4), 4);
    // Recorded before the bounds check below, so a box whose body runs past the window is still
    // listed. That is how a large mdat is found from its header alone.
    boxes.push_back({lossy_utf8(kind), base + p, size});
    // Summed in 64 bits so that a size near 4 GiB cannot wrap and send the walk backwards.
    const std::uint64_t next = std::uint64_t{p} + size;
    if (next > buffer.size()) break;
    p = static_cast<std::size_t>(next);
  }
  return boxes;
}

std::optional<std::pair<std::uint64_t, std::uint32_t>> find_moov_box(std::span<const std::uint8_t> buffer,
                                                                      std::uint64_t base) {
  for (const auto& box : parse_mp4_boxes(buffer, base))
    if (box.kind == "moov") return std::pair{box.offset, box.size};
  // A tail window need not start on a box boundary: look for the header's bytes.
  for (std::size_t i = 0; i + 8 < buffer.size(); ++i) {
    if (std::memcmp(buffer.data() + i + 4, "moov", 4) != 0) continue;
    const std::uint32_t size = big_endian_u32(buffer, i);
    if (size >= 8) return std::pair{base + i, size};
  }
  return std::nullopt;
}

// ordered_json keeps insertion order, so the order of these lines is the order of the output.
// Missing values are written as null rather than left out.
void to_json(nlohmann::ordered_json& out, const Mp4LayoutReport& r) {
  auto value = [](const auto& optional) {
    return optional ? nlohmann::ordered_json(*optional) : nlohmann::ordered_json(nullptr);
  };
  out = nlohmann::ordered_json::object();
  out["applicable"] = r.applicable;
  out["fileSize"] = r.file_size;
  out["moovOffset"] = value(r.moov_offset);
  out["moovSize"] = value(r.moov_size);
  out["mdatOffset"] = value(r.mdat_offset);
  out["moovBeforeMdat"] = value(r.moov_before_mdat);
  out["moovNearStart"] = r.moov_near_start;
  out["streamingFriendly"] = r.streaming_friendly;
  out["layoutHint"] = r.layout_hint;
  out["warning"] = value(r.warning);
  out["ffprobeLine"] = value(r.ffprobe_line);
}

// The extension alone decides whether the file is touched at all. Without an `ffprobe` path that
// step is skipped; its line is informational and does not affect the hint.
Mp4LayoutReport probe_mp4_layout_with(const fs::path& path, const std::optional<fs::path>& ffprobe) {
  Mp4LayoutReport report;
  const std::string ext = extension_lower(path);
  if (ext != "mp4" && ext != "m4v" && ext != "mov") {
    report.layout_hint = "not-mp4";
    return report;
  }
  report.applicable = true;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Saved at once, because later library calls may overwrite errno.
    const int error = errno;
    report.layout_hint = "probe-error";
    report.warning = fmt::format("metadata: {} (os error {})", std::strerror(error), error);
    return report;
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  report.file_size = size;
  if (ffprobe) report.ffprobe_line = ffprobe_line(*ffprobe, path);

  // Both windows are mapped before the file is opened, so a bad_alloc from mapping leaves no
  // descriptor open.
  MappedWindow head(std::min(size, kHeadWindow));
  MappedWindow tail(std::min(size, kTailWindow));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // An empty file or a failed open leaves both offsets unset and ends below as "moov-not-found".
  if (fd >= 0 && size > 0) {
    fill_from(fd, 0, head);
    for (const auto& box : parse_mp4_boxes(head, 0)) {
      // The first box of each kind wins, and the tail only fills in what the head did not find.
      if (box.kind == "moov" && !report.moov_offset) {
        report.moov_offset = box.offset;
        report.moov_size = box.size;
      }
      if (box.kind == "mdat" && !report.mdat_offset) report.mdat_offset = box.offset;
    }
    // A file of up to 524,288 bytes is already wholly in the head. Up to 16,777,216 bytes the tail
    // starts at 0 and covers the whole file; one of 20,000,000 bytes has its tail start at
    // 3,222,784.
    if (size > kHeadWindow) {
      const std::uint64_t tail_start = size - tail.size();
      fill_from(fd, tail_start, tail);
      if (!report.moov_offset) {
        if (auto moov = find_moov_box(tail, tail_start)) {
          report.moov_offset = moov->first;
          report.moov_size = moov->second;
        }
      }
      if (!report.mdat_offset) {
        for (const auto& box : parse_mp4_boxes(tail, tail_start)) {
          if (box.kind != "mdat") continue;
          report.mdat_offset = box.offset;
          break;
        }
      }
    }
  }
  if (fd >= 0) ::close(fd);

  // Near means strictly within the first quarter: in a file of 8,000,000 bytes, moov must start
  // below 2,000,000.
  const bool near = size > 0 && report.moov_offset && *report.moov_offset < size / 4;
  // Set only when both offsets are known. The branches below dereference it after checking both,
  // so it must be computed first.
  if (report.moov_offset && report.mdat_offset) report.moov_before_mdat = *report.moov_offset < *report.mdat_offset;
  if (!report.moov_offset) {
    report.layout_hint = "moov-not-found";
    report.warning = std::string(kWarnMoovNotFound);
  } else if (report.mdat_offset && *report.moov_before_mdat) {
    report.layout_hint = near ? "faststart-like" : "moov-at-tail";
    report.moov_near_start = near;
    report.streaming_friendly = near;
    if (!near) report.warning = std::string(kWarnMoovAtTail);
  } else if (report.mdat_offset) {
    report.layout_hint = "moov-after-mdat";
    report.moov_near_start = near;
    report.warning = std::string(kWarnMoovAfterMdat);
  } else {
    // No mdat was seen. This happens, for example, when a moov of 600,000 bytes near the start of
    // a large file outruns the head window and the tail walk meets no mdat; the layout is then
    // left unknown without a warning.
    report.layout_hint = near ? "unknown-layout" : "moov-at-tail";
    report.moov_near_start = near;
    if (!near) report.warning = std::string(kWarnMoovAtTail);
  }
  return report;
}

Mp4LayoutReport probe_mp4_layout(const fs::path& path) { return probe_mp4_layout_with(path, cached_ffprobe_path()); }

// Writes one summary line, plus one each for a warning and an ffprobe result when present. A
// missing moov appears as "None+0".
void log_mp4_layout(const fs::path& path, const Mp4LayoutReport& r) {
  if (!r.applicable || !debug_enabled()) return;
  write_diag_line(fmt::format(
      "[lumvp/mp4] file={} size={} moov={}+{} mdat={} before_mdat={} near_start={} streaming_friendly={} hint={}",
      path_lossy_text(path.filename()), r.file_size, optional_text(r.moov_offset), r.moov_size.value_or(0),
      optional_text(r.mdat_offset), optional_text(r.moov_before_mdat), r.moov_near_start, r.streaming_friendly,
      r.layout_hint));
  if (r.warning) write_diag_line("[lumvp/mp4] warning: " + *r.warning);
  if (r.ffprobe_line) write_diag_line("[lumvp/mp4] ffprobe: " + *r.ffprobe_line);
}

}  // namespace lumora

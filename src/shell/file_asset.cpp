// The file-asset URL: local files for the page, whole or by byte range.
#include "shell/file_asset.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "shell/context.hpp"

namespace lumora::shell {
namespace {

/// A range answer is cut to this many bytes; players ask again for the rest.
constexpr std::uint64_t max_range_bytes = 8ull * 1024 * 1024;

// Succeeds only when the whole text is a decimal number that fits 64 bits. "12x" stops before the
// end, "-5" and " 5" do not start with a digit, and a number above the range sets an error. After
// a failure `out` may still have been written, as with the 12 of "12x".
bool parse_u64(std::string_view text, std::uint64_t& out) {
  if (text.empty()) return false;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && ptr == text.data() + text.size();
}

// An empty list allows nothing.
bool path_allowed(const std::string& path, const std::vector<std::string>& allow) {
  return std::any_of(allow.begin(), allow.end(), [&](const std::string& pattern) {
    return pattern == "**" || glob_match(pattern, path);
  });
}

/// Headers every local file answer carries. A file is data, never a page of
/// ours: an HTML or SVG file opened through this URL must not run script with
/// the page's rights, so it is sandboxed and its type never sniffed.
void common_headers(FileAnswer& answer, std::string_view path) {
  answer.headers.emplace_back("Content-Type", std::string(file_content_type(path)));
  answer.headers.emplace_back("Accept-Ranges", "bytes");
  answer.headers.emplace_back("X-Content-Type-Options", "nosniff");
  answer.headers.emplace_back("Content-Security-Policy", "sandbox; default-src 'none'; img-src 'self'; media-src 'self'");
  answer.headers.emplace_back("Cache-Control", "no-cache");
}

}  // namespace

std::optional<ByteRange> parse_byte_range(std::string_view header, std::uint64_t size) {
  constexpr std::string_view prefix = "bytes=";
  // An empty file has no satisfiable range, and size - 1 below would wrap around for it.
  if (!header.starts_with(prefix) || size == 0) return std::nullopt;
  auto spec = header.substr(prefix.size());
  if (spec.find(',') != std::string_view::npos) return std::nullopt;  // one range only
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto first_text = spec.substr(0, dash), last_text = spec.substr(dash + 1);
  // With a size of 1000, "bytes=200-" keeps this default end and gives 200 to 999, "bytes=-300"
  // gives 700 to 999, and "bytes=0-5000" is cut to 0 to 999.
  std::uint64_t first = 0, last = size - 1;
  if (first_text.empty()) {
    std::uint64_t suffix = 0;
    if (!parse_u64(last_text, suffix) || suffix == 0) return std::nullopt;
    // A suffix longer than the file means the whole file; the test also keeps the unsigned
    // subtraction from wrapping.
    first = suffix >= size ? 0 : size - suffix;
  } else {
    if (!parse_u64(first_text, first) || first >= size) return std::nullopt;
    if (!last_text.empty()) {
      if (!parse_u64(last_text, last) || last < first) return std::nullopt;
      last = std::min(last, size - 1);
    }
  }
  return ByteRange{first, last};
}

std::string_view file_content_type(std::string_view path) {
  auto dot = path.rfind('.');
  auto slash = path.rfind('/');
  // A dot before the last slash belongs to a directory, so "/a.b/notes" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "application/octet-stream";
  std::string ext(path.substr(dot + 1));
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const std::pair<std::string_view, std::string_view> types[] = {
      {"jpg", "image/jpeg"},  {"jpeg", "image/jpeg"},  {"png", "image/png"},        {"gif", "image/gif"},
      {"webp", "image/webp"}, {"bmp", "image/bmp"},    {"avif", "image/avif"},      {"svg", "image/svg+xml"},
      {"ico", "image/x-icon"}, {"tif", "image/tiff"},  {"tiff", "image/tiff"},      {"heic", "image/heic"},
      {"heif", "image/heif"}, {"mp4", "video/mp4"},    {"m4v", "video/mp4"},        {"mov", "video/quicktime"},
      {"webm", "video/webm"}, {"mkv", "video/x-matroska"}, {"pdf", "application/pdf"}, {"json", "application/json"},
      {"txt", "text/plain; charset=utf-8"}, {"gpx", "application/gpx+xml"},
  };
  for (auto [e, type] : types)
    if (e == ext) return type;
  return "application/octet-stream";
}

// The checks run from cheap to costly, and the allow list is asked before the disk is touched: a
// path outside it gets 403 whether or not the file exists. A range is read into memory and
// answered with 206, while a request without one hands over the open descriptor for streaming.
FileAnswer serve_local_file(const std::string& path, const std::string& range, const std::vector<std::string>& allow) {
  auto fail = [](unsigned status) {
    FileAnswer refused;
    refused.status = status;
    refused.headers.emplace_back("Cache-Control", "no-store");
    return refused;
  };
  // An embedded NUL would end the path early in open, so the file opened would differ from the
  // path matched against the patterns.
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) return fail(400);
  if (!path_allowed(path, allow)) return fail(403);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(404);
  struct stat st {};
  // A directory can be opened read-only too, so the kind is checked, and on the descriptor rather
  // than the path, so that it describes the file that will be read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(404);
  }
  auto size = static_cast<std::uint64_t>(st.st_size);
  if (!range.empty()) {
    auto byte_range = parse_byte_range(range, size);
    if (!byte_range) {
      ::close(fd);
      auto refused = fail(416);
      refused.headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
      return refused;
    }
    // Both ends are inclusive, hence the - 1: a request for bytes 0 to 19999999 ends at 8388607
    // and carries 8388608 bytes.
    auto last = std::min(byte_range->last, byte_range->first + max_range_bytes - 1);
    std::string body(last - byte_range->first + 1, '\0');
    std::size_t done = 0;
    while (done < body.size()) {
      // pread may return fewer bytes than asked, so the loop continues from what has arrived. It
      // gives 0 at the end of the file, which happens early if the file shrank after fstat.
      auto n = ::pread(fd, body.data() + done, body.size() - done, static_cast<off_t>(byte_range->first + done));
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // A short body would contradict the Content-Range header, so the request fails as a whole.
    if (done != body.size()) return fail(500);
    FileAnswer answer;
    answer.status = 206;
    common_headers(answer, path);
    answer.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", byte_range->first, last, size));
    answer.body = std::move(body);
    return answer;
  }
  // The whole file streams from the descriptor already checked, so nothing
  // swapped in at that path meanwhile is read instead.
  boost::beast::file file;
  // From here the file object owns the descriptor and closes it, so no return below calls close.
  file.native_handle(fd);
  boost::beast::error_code ec;
  FileAnswer answer;
  answer.file.emplace();
  // Takes over the file and reads its size, which can fail. The status stays at its default of
  // 200.
  answer.file->reset(std::move(file), ec);
  if (ec) return fail(404);
  common_headers(answer, path);
  return answer;
}

}  // namespace lumora::shell

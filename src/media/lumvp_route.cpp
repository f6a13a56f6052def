// The lumvp route: "/lumvp/play/TOKEN" of the loopback server answers the published mirror
// of a playback session, whole, by one byte range, or by several as a multipart body.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/diagnostics.hpp"
#include "core/path_keys.hpp"
#include "media/playback_internal.hpp"

namespace lumora {

namespace fs = std::filesystem;

namespace {

/// The first bytes of a file body are read before the answer goes out, so that a file that
/// cannot be read still gets its error status; the rest is read while it is sent.
constexpr std::size_t kPrefetchBytes = 64 * 1024;

using Headers = std::vector<std::pair<std::string, std::string>>;

// Error number 2 reads "No such file or directory (os error 2)".
std::string system_error_text(int error) { return fmt::format("{} (os error {})", std::strerror(error), error); }

/// Up to `length` bytes from `offset` (fewer when the file ends first), or the errno of a failed read.
std::expected<std::string, int> read_at(int fd, std::uint64_t offset, std::size_t length) {
  // The buffer has its full size from the start because pread writes into it directly; the resize
  // at the end cuts off what was not filled.
  std::string out(length, '\0');
  std::size_t done = 0;
  while (done < length) {
    // pread takes an explicit offset and leaves the descriptor's file position alone. It may
    // return fewer bytes than asked, so the loop continues from `done`.
    const auto n = ::pread(fd, out.data() + done, length - done, static_cast<off_t>(offset + done));
    // A signal that interrupts the read is no failure; the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return out;
}

/// A file body of `length` bytes from `first`, after `head_bytes`. With `prefetch` its first
/// bytes are read now (an early end of file then gives the shorter body read so far); the rest
/// is read while it is sent.
std::expected<void, int> add_file_body(shell::SchemeResponse& response, const std::shared_ptr<shell::OpenFile>& file,
                                      std::string head_bytes, std::uint64_t first, std::uint64_t length,
                                      bool prefetch = true) {
  // The first piece creates the stream and gives it a share of the open file; later pieces of a
  // multipart body reuse that stream.
  if (!response.stream) response.stream.emplace().file = file;
  // A piece is its own bytes followed by `length` bytes of the file from `offset`.
  shell::StreamedBody::Piece piece{std::move(head_bytes), first, length};
  if (prefetch) {
    const auto now = static_cast<std::size_t>(std::min<std::uint64_t>(length, kPrefetchBytes));
    auto prefetched = read_at(file->fd(), first, now);
    if (!prefetched) return std::unexpected(prefetched.error());
    // The bytes read now go behind the head bytes, and the file part shrinks to match. A body of
    // 100000 bytes from 0 keeps 65536 in memory and leaves offset 65536 with length 34464. Offset
    // and length must move together, or bytes would be repeated or skipped.
    piece.bytes += *prefetched;
    piece.offset = first + now;
    piece.length = prefetched->size() == now ? length - now : 0;
  }
  response.stream->pieces.push_back(std::move(piece));
  return {};
}

// Borrows the range header's character check to keep control characters out of the log. Any byte
// outside tab and printable ASCII causes the replacement, valid UTF-8 letters included.
std::string header_value_text(const std::string& value) {
  return range_header_usable(value) ? value : std::string("(non-utf8)");
}

/// The answer for a published file, and the length of the body it describes.
struct Served {
  shell::SchemeResponse response;
  // Used for the closing debug line only. It stays 0 for a HEAD answered by serve_whole or
  // serve_one_range.
  std::uint64_t body_len = 0;
};

Served answer_text(unsigned status, std::string_view message) {
  return {lumvp_text_response(status, message), message.size()};
}

// Answers 200 with the full length. HEAD is settled before the size limit is checked, so a client
// can learn the size of a file that a plain GET would refuse with 413.
Served serve_whole(const std::shared_ptr<shell::OpenFile>& file, Headers headers, std::uint64_t size, bool head) {
  Served served;
  if (head) {
    if (debug_enabled()) write_diag_line(fmt::format("[lumvp] HEAD 200 Content-Length={} (no range)", size));
    headers.emplace_back("content-length", std::to_string(size));
    served.response = {200, std::move(headers), {}, std::nullopt};
    return served;
  }
  if (size > kLumvpMaxWholeBytes) return answer_text(413, "file too large; client must request ranges");
  served.response.status = 200;
  // The headers are attached only after this read has worked; on failure the file's headers are
  // dropped and the text answer brings its own.
  if (!add_file_body(served.response, file, {}, 0, size)) return answer_text(500, "bulk read failed");
  if (debug_enabled())
    write_diag_line(fmt::format("[lumvp] response-mode=full-file 200 OK full body Content-Length={}", size));
  headers.emplace_back("content-length", std::to_string(size));
  served.response.headers = std::move(headers);
  served.body_len = size;
  return served;
}

// Takes the range by value because an open-ended request rewrites its end. The raw header is
// needed as well, since the parsed range no longer shows whether an end was given.
Served serve_one_range(const std::shared_ptr<shell::OpenFile>& file, Headers headers, std::uint64_t size, bool head,
                       LumvpRange range, const std::string& raw_header) {
  if (range.first >= size) return answer_text(416, "range unsatisfiable");
  std::string_view mode = "bounded-range";
  if (is_open_ended_range(raw_header)) {
    // Decided by the header's first element, even when that element was dropped.
    range.last = size - 1;
    mode = "open-ended-to-eof";
  } else if (range.last >= size || range.last < range.first) {
    return answer_text(416, "range unsatisfiable");
  }
  // Bounds are inclusive, so the smallest distance is chosen first and 1 is added last. For
  // 200-499 of 1000 bytes that is min(299, 800, cap - 1) + 1 = 300; a longer range is cut to
  // kLumvpMaxRangeBytes.
  const std::uint64_t length = std::min({range.last - range.first, size - range.first, kLumvpMaxRangeBytes - 1}) + 1;
  // The end actually served, which may lie before the requested one. content-range must report
  // this value so that the client knows where to continue.
  const std::uint64_t served_last = range.first + length - 1;
  Served served;
  served.response.status = 206;
  // A HEAD skips the read but still gets 206 with the same content-range and content-length.
  if (!head) {
    if (!add_file_body(served.response, file, {}, range.first, length)) return answer_text(500, "range read failed");
    served.body_len = length;
  }
  if (debug_enabled())
    write_diag_line(fmt::format("[lumvp] response-mode={} 206 Partial Content bytes {}-{}/{} nbytes={} head_only={}",
                                mode, range.first, served_last, size, length, head));
  headers.emplace_back("content-range", fmt::format("bytes {}-{}/{}", range.first, served_last, size));
  headers.emplace_back("content-length", std::to_string(length));
  served.response.headers = std::move(headers);
  return served;
}

// Sends the ranges in the order of the header, each as a part with its own small head, all
// streamed from the one open file. The size cap applies to each part separately, not to their sum.
Served serve_multipart(const std::shared_ptr<shell::OpenFile>& file, Headers headers, std::uint64_t size,
                       const std::vector<LumvpRange>& ranges, std::string_view content_type) {
  const std::string boundary = multipart_boundary();
  std::vector<LumvpRange> kept;
  for (const auto& r : ranges) {
    if (r.first >= size || r.last >= size || r.last < r.first) continue;
    // Stores an inclusive end, so no 1 is added here; the length is computed as last - first + 1
    // when the part is built.
    kept.push_back({r.first, r.first + std::min({r.last - r.first, size - r.first, kLumvpMaxRangeBytes - 1})});
  }
  if (kept.empty()) return answer_text(416, "range unsatisfiable");

  // A HEAD gets the same answer; the server sends its headers only.
  Served served;
  served.response.status = 206;
  // The line break before the dashes belongs to the delimiter and ends the data of the preceding
  // part; the first part starts with it too.
  const std::string delimiter = "\r\n--" + boundary + "\r\n";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const auto& r = kept[i];
    std::string part_head = fmt::format("{}Content-Type: {}\r\nContent-Range: bytes {}-{}/{}\r\n\r\n", delimiter,
                                        content_type, r.first, r.last, size);
    // Only the first part is read ahead: a header of thousands of ranges must not fill memory.
    if (!add_file_body(served.response, file, std::move(part_head), r.first, r.last - r.first + 1, i == 0))
      return answer_text(500, "multipart encode failed");
  }
  // The closing delimiter is a piece of bytes alone: its length of 0 means that nothing is read
  // from the file. It must come last.
  served.response.stream->pieces.push_back({"\r\n--" + boundary + "--\r\n", 0, 0});
  served.body_len = served.response.stream->size();
  // The answer as a whole becomes multipart, while the file's own type has already gone into each
  // part head. The entry set by serve_published is overwritten rather than joined by a second
  // content-type.
  for (auto& [name, value] : headers)
    if (name == "content-type") value = "multipart/byteranges; boundary=" + boundary;
  served.response.headers = std::move(headers);
  return served;
}

/// Steps from opening the published file on: every answer here gets the closing debug lines.
Served serve_published(const shell::SchemeRequest& request, const std::string& path,
                       const std::optional<std::string>& range_header, const std::string& file_name) {
  Headers headers = {{"access-control-allow-origin", "*"},
                     {"access-control-expose-headers", "Content-Range, Accept-Ranges, Content-Length"}};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // errno is copied at once, because the formatting and logging calls below may change it.
    const int error = errno;
    write_diag_line(fmt::format("[lumvp] open failed path={} err={}", quoted_form(path), system_error_text(error)));
    return answer_text(404, "file open failed");
  }
  // Shared because the streamed body goes on reading from the file after this function has
  // returned.
  auto file = std::make_shared<shell::OpenFile>(fd);
  struct stat st {};
  // The size comes from the open descriptor, not from the path, so it belongs to the very file
  // that is read even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return answer_text(500, "metadata failed");
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::string_view content_type = lumvp_content_type(file_name);
  if (debug_enabled())
    write_diag_line(fmt::format("[lumvp] mime {} => {} size={}", quoted_form(file_name), content_type, size));
  headers.emplace_back("content-type", std::string(content_type));
  headers.emplace_back("accept-ranges", "bytes");

  const bool head = request.method == "HEAD";
  if (!range_header) return serve_whole(file, std::move(headers), size, head);
  ParsedRanges parsed = parse_lumvp_ranges(*range_header, size);
  // A malformed header and one with no satisfiable range get the same 416.
  if (parsed.verdict != ParsedRanges::Verdict::ranges) return answer_text(416, "range unsatisfiable");
  // An accepted header with an empty list had no element at all, as in "bytes=,"; it is answered
  // as if there were no range.
  if (parsed.ranges.empty()) return serve_whole(file, std::move(headers), size, head);
  if (parsed.ranges.size() == 1)
    return serve_one_range(file, std::move(headers), size, head, parsed.ranges.front(), *range_header);
  return serve_multipart(file, std::move(headers), size, parsed.ranges, content_type);
}

}  // namespace

// For short answers held in memory, without a stream. The allow-origin header lets a page from
// another origin read the error text too.
shell::SchemeResponse lumvp_text_response(unsigned status, std::string_view message) {
  return {status, {{"content-type", "text/plain; charset=utf-8"}, {"access-control-allow-origin", "*"}},
          std::string(message), std::nullopt};
}

// Turns the request path into a token, the token into the published mirror path, and leaves the
// rest to serve_published. A bad path and an unknown token both end in 404, before any file is
// opened.
shell::SchemeResponse handle_lumvp_request(const shell::SchemeRequest& request) {
  const std::string path = request.path.empty() ? "/" : request.path;
  if (debug_enabled()) {
    auto host = request.headers.find("host");
    std::string host_text = host == request.headers.end() ? "none" : host->second.substr(0, host->second.rfind(':'));
    // The path carries the playback token, so it is redacted before it reaches the log.
    write_diag_line(
        fmt::format("[lumvp] request (scheme) {} {} host={}", request.method, redact_playback_tokens(path), host_text));
  }
  auto token = lumvp_token_from_path(path);
  if (!token) return lumvp_text_response(404, "invalid lumvp path");
  auto published = playback_session_table().find(*token);
  if (!published) {
    write_diag_line(fmt::format("[lumvp] session not found token={}", token_head(*token)));
    return lumvp_text_response(404, "session not found");
  }

  std::optional<std::string> range_header;
  // A range header with unusable characters is treated as absent and leads to the whole file,
  // whereas a readable but malformed one leads to 416.
  if (auto it = request.headers.find("range"); it != request.headers.end() && range_header_usable(it->second))
    range_header = it->second;
  const std::string file_name = path_lossy_text(fs::path(*published).filename());
  Served served = serve_published(request, *published, range_header, file_name);

  if (debug_enabled()) {
    write_diag_line(fmt::format("[lumvp] scheme response file={} method={} status={} body_len={} range_req={}",
                                quoted_form(file_name), request.method, served.response.status, served.body_len,
                                range_header.value_or("(none)")));
    for (const auto& [name, value] : served.response.headers)
      write_diag_line(fmt::format("[lumvp]   response-header: {}: {}", name, header_value_text(value)));
  }
  // The explicit move is needed because a member of a local object is not moved on return by
  // itself; without it the prefetched bytes would be copied. The debug lines above must therefore
  // come first.
  return std::move(served.response);
}

void register_lumvp_scheme(shell::Builder& builder) {
  if (debug_enabled()) {
    write_diag_line("[lumvp] bind-start: registering async URI scheme `lumvp` (in-process handler)");
    // Passed as plain text and not through fmt::format, so {port} and {token} appear literally.
    write_diag_line("[lumvp] playback URL template: http://127.0.0.1:{port}/lumvp/play/{token}");
    write_diag_line("[lumvp] bind-success: handler installed");
  }
  // The handler captures nothing and ignores the application handle; sessions are looked up in the
  // process-wide table on each request.
  builder.register_uri_scheme("lumvp",
                              [](shell::App&, const shell::SchemeRequest& request) { return handle_lumvp_request(request); });
}

}  // namespace lumora

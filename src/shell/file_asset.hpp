// The file-asset URL: local files for the page, with byte ranges.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/beast/http/file_body.hpp>

namespace lumora::shell {

/// What the server sends for one file request: a whole file to stream, or a status with a body.
struct FileAnswer {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<boost::beast::http::file_body::value_type> file;  ///< set for a whole-file answer
};

/// A byte range of a file of `size` bytes, from a Range header ("bytes=a-b", "bytes=a-", "bytes=-n").
struct ByteRange {
  std::uint64_t first = 0, last = 0;  ///< inclusive
};
/// Nothing for a header that is not one satisfiable single range.
std::optional<ByteRange> parse_byte_range(std::string_view header, std::uint64_t size);

/// Answers a request for the local file `path` (absolute), honouring a Range header.
/// `allow` holds the allowed path patterns ("**" allows any local file).
FileAnswer serve_local_file(const std::string& path, const std::string& range, const std::vector<std::string>& allow);

/// The content type of a local file by its extension.
std::string_view file_content_type(std::string_view path);

}  // namespace lumora::shell

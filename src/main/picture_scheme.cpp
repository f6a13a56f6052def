// The `lumimg` scheme: pictures in a format the page's engine cannot decode (TIFF) handed to it
// as JPEG, or PNG when they have alpha, so the viewer, the editor and the ID photo maker show
// the file itself and not a grid thumbnail of it. "/lumimg/?path=ABSOLUTE" (percent-encoded).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <vips/vips8>

#include "imaging/imaging.hpp"
#include "main/startup.hpp"
#include "shell/security.hpp"

namespace lumora {

namespace {

/// The largest picture the route decodes: the limit of a thumbnail's source.
constexpr std::uint64_t max_picture_pixels = 96'000'000;

using vips::VImage;

/// The largest file read whole for a conversion.
constexpr std::uint64_t max_picture_bytes = 512ull * 1024 * 1024;

shell::SchemeResponse answer(unsigned status, std::string body = {}, std::string type = "text/plain; charset=utf-8") {
  shell::SchemeResponse out;
  out.status = status;
  out.headers = {{"Content-Type", std::move(type)},
                 {"X-Content-Type-Options", "nosniff"},
                 {"Content-Security-Policy", "sandbox; default-src 'none'"},
                 {"Cache-Control", status == 200 ? "no-cache" : "no-store"}};
  out.body = std::move(body);
  return out;
}

/// The "path" parameter's bytes, as the file server reads its own: a name need not be UTF-8.
std::string query_path(const std::string& query) { return shell::query_param(query, "path").value_or(std::string()); }

}  // namespace

bool is_picture_scheme_path(std::string_view path) {
  const auto slash = path.rfind('/');
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext(name.substr(dot + 1));
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == "tif" || ext == "tiff";
}

std::expected<PagePicture, std::string> page_picture(const std::string& bytes) {
  ensure_vips_started();
  try {
    // The first page of the file, turned upright by its orientation. Its header is read first:
    // a picture past the size the thumbnails also refuse is never decoded whole.
    VImage image = VImage::new_from_buffer(bytes.data(), bytes.size(), "");
    if (static_cast<std::uint64_t>(image.width()) * static_cast<std::uint64_t>(image.height()) > max_picture_pixels)
      return std::unexpected(fmt::format("the picture is {}x{} pixels, more than the {} a page is sent", image.width(),
                                         image.height(), max_picture_pixels));
    image = image.autorot();
    const bool alpha = image.has_alpha();
    VImage out = to_rgb8(image);
    if (alpha) {
      // A 16-bit alpha is scaled to 8 bits with the colours, not clipped.
      VImage eight = image.colourspace(VIPS_INTERPRETATION_sRGB);
      out = out.bandjoin(eight.extract_band(eight.bands() - 1).cast(VIPS_FORMAT_UCHAR));
    }
    void* buffer = nullptr;
    std::size_t length = 0;
    if (alpha)
      out.write_to_buffer(".png", &buffer, &length, VImage::option()->set("compression", 1)->set("strip", true));
    else
      out.write_to_buffer(".jpg", &buffer, &length, VImage::option()->set("Q", 92)->set("strip", true));
    PagePicture picture{alpha ? "image/png" : "image/jpeg", std::string(static_cast<const char*>(buffer), length)};
    g_free(buffer);
    return picture;
  } catch (const vips::VError& e) {
    std::string text = e.what();
    vips_error_clear();
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return std::unexpected(text.empty() ? std::string("the picture cannot be decoded") : text);
  }
}

shell::SchemeResponse serve_picture_scheme(const shell::SchemeRequest& request) {
  if (request.method != "GET" && request.method != "HEAD") return answer(405);
  const std::string path = query_path(request.query);
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) return answer(400, "missing path");
  if (!is_picture_scheme_path(path)) return answer(415, "not a picture this scheme converts");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return answer(404);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return answer(404);
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > max_picture_bytes) {
    ::close(fd);
    return answer(413);
  }
  // Read from the descriptor already checked, so nothing swapped in at that path is read.
  std::string bytes(size, '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const auto n = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (done != bytes.size()) return answer(500);
  auto picture = page_picture(bytes);
  if (!picture) return answer(415, picture.error());
  return answer(200, std::move(picture->bytes), std::move(picture->content_type));
}

void register_picture_scheme(shell::Builder& builder) {
  builder.register_uri_scheme("lumimg",
                              [](shell::App&, const shell::SchemeRequest& request) { return serve_picture_scheme(request); });
}

}  // namespace lumora

// The export folder both travel exports fill: its set-up, the photo thumbnails, the library
// copies from export_assets, the page's own files and the two forms of the map data document.
//
// Every file goes to a unique temporary name beside its target and is renamed over it, so a
// failed write keeps what was there and a reader never sees half a file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <set>

#include <vips/vips8>

#include "core/atomic_file.hpp"
#include "core/path_keys.hpp"
#include "gps/export_internal.hpp"
#include "imaging/imaging.hpp"
#include "metadata/metadata.hpp"
#include "thumbs/thumbs.hpp"

namespace lumora {

namespace {

namespace fs = std::filesystem;

// Fills an export folder on disk, with nearly every step ending in one replace-by-rename writer.
// The folder has to be set up first, because that writer puts its temporary file in the target's
// folder and creates no folder itself. Thumbnail names are settled for the whole photo list at
// once, since each depends on the names before it; the thumbnails are then copied from the cache
// or rendered one by one. The documents are written with index.html last, so a failure in an
// earlier file leaves the previous page in place. File and folder steps return an error text that
// names what failed, while the thumbnail functions return only true or false.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    // A signal interrupted the call before a byte was written, so the same bytes are tried again.
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 counts as failure too; going on would repeat the loop without progress.
    if (n <= 0) return false;
    // A write may take only part: if 65,536 of 100,000 bytes are accepted, the next round offers
    // the remaining 34,464.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The lossy conversion changes only invalid sequences, so an unchanged text was valid from the
// start.
bool is_utf8(std::string_view text) { return lossy_utf8(text) == text; }

/// The whole file, or the errno of the failure.
std::expected<std::string, int> read_whole(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before the close, which may set errno itself.
      const int err = errno;
      ::close(fd);
      return std::unexpected(err);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

/// The folder this program was started from: the resource folder.
std::optional<fs::path> program_folder() {
  // The link names the running executable whatever the working directory is. On failure there is
  // no folder, and the asset search keeps its built-in default.
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

// One script stands for the whole asset set here; the chartjs folder is first looked at when its
// copy starts.
bool has_leaflet(const fs::path& assets) {
  struct stat st {};
  return ::stat((assets / "leaflet" / "leaflet.js").c_str(), &st) == 0;
}

// Missing parents are created as well, and a folder that already exists is a success, so an export
// can go into the same folder again.
std::expected<void, std::string> make_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(os_error_text(ec.value()));
  // An existing file of that name is no folder: create_directories does not always say so.
  if (!fs::is_directory(folder, ec)) return std::unexpected(os_error_text(ENOTDIR));
  return {};
}

}  // namespace

std::expected<void, std::string> write_file_replacing(const fs::path& file, std::string_view bytes, bool durable) {
  const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
  // The temporary file shares the target's folder because a rename is atomic only within one file
  // system. The 12 is the number of bytes added around the name: 1 for the leading dot and 11 for
  // ".tmp-XXXXXX".
  std::string pattern = (folder / ("." + std::string(name_part_fitting(file.filename().native(), 12)) + ".tmp-XXXXXX")).native();
  // The call replaces the X's inside `pattern`, which from here on holds the real temporary name
  // for the rename and the unlink.
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  // mkostemp creates the file readable by its owner only, so the mode is set before the rename
  // makes it visible. The chain stops at the first failure, which leaves that step's errno for the
  // next line.
  bool ok = ::fchmod(fd, replacement_mode(file)) == 0 && write_all(fd, bytes) && (!durable || ::fsync(fd) == 0);
  // Read before the close can change errno. EIO stands in when no error number was set, as a write
  // that returns 0 may leave it.
  int err = ok ? 0 : (errno != 0 ? errno : EIO);
  // A close can report a write error that was held back until now; an error found earlier takes
  // precedence.
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && ::rename(pattern.c_str(), file.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(pattern.c_str());
    return std::unexpected(os_error_text(err));
  }
  return {};
}

// A path that ends in a slash has an empty last component and so gives "photo".
std::string file_name_or_photo(const std::string& path) {
  const std::string name = fs::path(path).filename().native();
  if (name.empty() || !is_utf8(name)) return "photo";
  return name;
}

std::vector<std::string> thumbnail_names(const std::vector<std::string>& photo_paths, const fs::path& thumbs_dir) {
  std::set<std::string> taken;
  std::error_code ec;
  // Both sides are resolved through symbolic links, so different spellings of one folder compare
  // equal. If this fails, no source name is reserved.
  const fs::path thumbs_real = fs::weakly_canonical(thumbs_dir, ec);
  // A photo that lives in the export's own thumbs/ keeps its file: no thumbnail takes its name.
  for (const auto& path : photo_paths) {
    const fs::path photo(path);
    std::error_code pec;
    // A bare file name has an empty parent, which stands for the current folder.
    if (!ec && fs::weakly_canonical(photo.parent_path().empty() ? fs::path(".") : photo.parent_path(), pec) == thumbs_real &&
        !pec)
      taken.insert(ascii_lower(photo.filename().native()));
  }
  std::vector<std::string> out;
  out.reserve(photo_paths.size());
  for (const auto& path : photo_paths) {
    std::string stem = fs::path(path).stem().native();
    if (stem.empty() || !is_utf8(stem)) stem = "photo";
    std::string name = stem + ".jpg";
    // Names are compared in lower case because a case-insensitive file system would let one
    // thumbnail overwrite the other. For a/IMG.jpg, b/img.png and c/IMG-2.jpg the results are
    // IMG.jpg, img-2.jpg and IMG-2-2.jpg: the third finds its plain name taken by the second.
    for (int n = 2; taken.contains(ascii_lower(name)); ++n) name = stem + "-" + std::to_string(n) + ".jpg";
    taken.insert(ascii_lower(name));
    out.push_back(std::move(name));
  }
  return out;
}

bool render_export_thumbnail(const std::string& photo_path, const fs::path& destination) {
  ensure_vips_started();
  try {
    auto decoded = open_and_decode_image(photo_path);
    if (!decoded) return false;
    // Orientation comes before measuring, since a quarter turn exchanges width and height.
    vips::VImage image = apply_exif_orientation(*decoded, orientation_still_due(*decoded, photo_path));
    const auto w = static_cast<std::uint32_t>(image.width()), h = static_cast<std::uint32_t>(image.height());
    if (w == 0 || h == 0) return false;
    std::uint32_t box_w = 800, box_h = 800;
    // The long side becomes 800 and the other follows in proportion: 4000 x 3000 gives a box of
    // 800 x 600. The product is taken in 64 bits so that it cannot overflow, and the minimum of 1
    // keeps a very narrow picture from losing a side. A square takes the else branch and gets 800
    // x 800.
    if (w > h) box_h = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::uint64_t{h} * 800 / w));
    else box_w = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::uint64_t{w} * 800 / h));
    // A picture that already fits its box exactly is not resampled; a smaller one is enlarged, so
    // 400 x 300 becomes 800 x 600.
    if (w != box_w || h != box_h) {
      // The box's short side was rounded down, so the two ratios can differ slightly and the
      // smaller one fits both. For 4000 x 3001 the box is 800 x 600 and the factor about 0.19993;
      // rounding then gives 800 x 600.
      const double factor = std::min(static_cast<double>(box_w) / w, static_cast<double>(box_h) / h);
      const auto out_w = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(w * factor)));
      const auto out_h = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(h * factor)));
      // Each axis has its own scale, so that both reach their rounded size rather than sharing one
      // factor.
      image = image.resize(static_cast<double>(out_w) / w, vips::VImage::option()
                                                               ->set("vscale", static_cast<double>(out_h) / h)
                                                               ->set("kernel", VIPS_KERNEL_LINEAR));
      // If the resize still ends at another size, the picture is set on a canvas of the exact
      // size, with edge pixels repeated where it falls short.
      if (static_cast<std::uint32_t>(image.width()) != out_w || static_cast<std::uint32_t>(image.height()) != out_h)
        image = image.embed(0, 0, static_cast<int>(out_w), static_cast<int>(out_h),
                            vips::VImage::option()->set("extend", VIPS_EXTEND_COPY));
    }
    image = to_rgb8(image);
    void* buffer = nullptr;
    std::size_t size = 0;
    // strip: the thumbnail leaves with no EXIF, GPS or other metadata of the photo.
    image.write_to_buffer(".jpg", &buffer, &size, vips::VImage::option()->set("Q", 82)->set("strip", true));
    const std::string bytes(static_cast<const char*>(buffer), size);
    // The encoder's buffer comes from GLib's allocator and belongs to the caller; the bytes are
    // already copied into the string.
    g_free(buffer);
    return write_file_replacing(destination, bytes, false).has_value();
  } catch (const std::exception&) {
    return false;
  }
}

bool write_export_thumbnail(shell::App& app, const std::string& photo_path, const fs::path& destination) {
  const fs::path cached = thumb_cache_path(app, photo_path, 180);
  struct stat st {};
  // A failed copy to the destination also falls through to rendering, not just a failed read.
  if (::stat(cached.c_str(), &st) == 0) {
    // A cache file that vanishes between the look and the copy simply leads to rendering.
    if (auto bytes = read_whole(cached); bytes && write_file_replacing(destination, *bytes, false)) return true;
  }
  return render_export_thumbnail(photo_path, destination);
}

// The copy merges: files already in the target that have no counterpart in the source stay there.
std::expected<void, std::string> copy_dir_recursive(const fs::path& from, const fs::path& to) {
  if (auto made = make_folder(to); !made) return std::unexpected("ディレクトリ作成: " + made.error());
  std::error_code ec;
  fs::directory_iterator it(from, ec);
  if (ec) return std::unexpected("読み込み: " + os_error_text(ec.value()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(os_error_text(ec.value()));
    const fs::path target = to / it->path().filename();
    std::error_code sec;
    const bool folder = fs::is_directory(it->path(), sec);
    if (sec) return std::unexpected(os_error_text(sec.value()));
    if (folder) {
      // The nested call's text already says what failed, so it is passed up without another
      // prefix.
      if (auto copied = copy_dir_recursive(it->path(), target); !copied) return copied;
      continue;
    }
    auto bytes = read_whole(it->path());
    if (!bytes) return std::unexpected("コピー " + path_lossy_text(target) + ": " + os_error_text(bytes.error()));
    if (auto written = write_file_replacing(target, *bytes, false); !written)
      return std::unexpected("コピー " + path_lossy_text(target) + ": " + written.error());
  }
  // An increment that fails turns the iterator into the end iterator, so the loop finishes as if
  // complete and the error is seen only here.
  if (ec) return std::unexpected(os_error_text(ec.value()));
  return {};
}

std::expected<void, std::string> write_travel_replay_assets(const fs::path& output_dir) {
  // Beside the program in a build folder; share/lumora/ of the prefix it was installed into.
  fs::path assets = fs::path(LUMORA_EXPORT_ASSETS_DEV_DIR);
  if (const auto program = program_folder()) {
    for (const fs::path& candidate : {*program / "export_assets", *program / ".." / "share" / "lumora" / "export_assets"}) {
      // The first candidate with the script wins; when neither has it, the folder set at build
      // time stays selected.
      if (has_leaflet(candidate)) {
        assets = candidate;
        break;
      }
    }
  }
  // The default folder has not been probed yet, so the final choice is tested once more before
  // anything is copied.
  if (!has_leaflet(assets))
    return std::unexpected("export_assets が見つかりません。npm run vendor:export-assets を実行してください。");
  if (auto copied = copy_dir_recursive(assets / "leaflet", output_dir / "leaflet"); !copied) return copied;
  if (auto copied = copy_dir_recursive(assets / "chartjs", output_dir / "chartjs"); !copied) return copied;
  // These two files use the durable default and are flushed before their rename, unlike the
  // library copies above.
  if (auto written = write_file_replacing(output_dir / "travel_replay.css", replay_page_style()); !written)
    return std::unexpected("travel_replay.css: " + written.error());
  if (auto written = write_file_replacing(output_dir / "travel_replay.js", replay_page_script()); !written)
    return std::unexpected("travel_replay.js: " + written.error());
  return {};
}

std::expected<void, std::string> set_up_export_folder(const fs::path& output_dir) {
  if (auto made = make_folder(output_dir); !made) return std::unexpected("出力フォルダ作成: " + made.error());
  if (auto made = make_folder(output_dir / "thumbs"); !made) return std::unexpected("thumbs 作成: " + made.error());
  return {};
}

// The replace handler puts U+FFFD in place of invalid UTF-8, where the default handler would
// throw. Valid non-ASCII text stays as it is.
std::string map_data_pretty(const nlohmann::json& document) {
  return document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string map_data_for_page(const nlohmann::json& document) {
  const std::string compact = document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // "<" stands only inside strings of the compact text; escaped, no data can close the script.
  std::string out;
  out.reserve(compact.size());
  for (const char c : compact) {
    if (c == '<') out += "\\u003c";
    else out += c;
  }
  return out;
}

// The first failure ends the run, and files replaced before it keep their new content.
std::expected<void, std::string> write_export_documents(const fs::path& output_dir, const nlohmann::json& document,
                                                        std::string_view kml) {
  if (auto written = write_file_replacing(output_dir / "map_data.json", map_data_pretty(document)); !written)
    return std::unexpected("map_data.json: " + written.error());
  if (auto written = write_file_replacing(output_dir / "track.kml", kml); !written)
    return std::unexpected("track.kml: " + written.error());
  if (auto assets = write_travel_replay_assets(output_dir); !assets) return assets;
  constexpr std::string_view insertion = "const MAP_DATA = ";
  const std::string_view page = replay_page_template();
  // The template has to contain this exact text: the JSON goes in directly behind it, and the rest
  // of the page follows unchanged.
  const std::size_t at = page.find(insertion);
  std::string html;
  html.reserve(page.size() + 4096);
  html += page.substr(0, at + insertion.size());
  html += map_data_for_page(document);
  html += page.substr(at + insertion.size());
  if (auto written = write_file_replacing(output_dir / "index.html", html); !written)
    return std::unexpected("index.html: " + written.error());
  return {};
}

}  // namespace lumora

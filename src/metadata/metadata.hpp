// Metadata of image files and file actions: EXIF reading and editing, the image detail the
// viewer shows, the recycle bin, the desktop's file actions, saving edited images and canvases.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace lumora {

namespace shell {
class App;
}
class CommandTable;

// ---------------------------------------------------------------------------------------------
// EXIF reading (exif_read.cpp). Every function here reads the file anew, keeps no state and may
// be called from any thread.

/// The reply of get_exif_all: field key (make, model, dateTimeOriginal, ...) to display text,
/// in ascending key order; a field the file does not carry is left out.
using ExifFieldMap = std::map<std::string, std::string>;

/// The display texts of the 24 fields of the primary image (IFD0, Exif and GPS directories).
/// Empty when the file has no readable EXIF; fails with the system's text ("No such file or
/// directory (os error 2)") only when a file not named ".png" cannot be opened.
std::expected<ExifFieldMap, std::string> get_exif_all(std::string_view path);

/// The EXIF orientation (tag 0x0112 of the primary image, type SHORT) as 1..8: 0 reads as 1,
/// 9 and above as 8; 1 when the file has no EXIF, cannot be read or the tag is not a SHORT.
/// A ".png" name is read from its eXIf chunk. Never fails.
std::uint8_t get_exif_orientation(std::string_view path);

/// An XMP packet with every tiff:Orientation (attribute or element, under whatever prefix the
/// packet binds to the TIFF namespace) set to 1, for pixels turned upright; every other byte as
/// it was.
std::string xmp_with_upright_orientation(std::string packet);

/// An EXIF date-time text ("2021:03:04 05:06:07" or "2021-03-04 05:06:07") read as a wall-clock
/// time of the machine's local time zone (TZ, else the system's); seconds since 1970, 0 when not
/// positive; nothing when the text does not parse.
std::optional<std::int64_t> parse_exif_datetime(std::string_view text);

/// The capture time of a file: the first of DateTimeOriginal, DateTimeDigitized and DateTime
/// whose display text parses; nothing when none does or the file cannot be read.
std::optional<std::int64_t> read_exif_timestamp(std::string_view path);

/// The timeline's capture time of a still image: only the first present of DateTimeOriginal,
/// DateTimeDigitized and DateTime counts (one that does not parse gives nothing), read by
/// content as get_image_detail reads it. The library's timeline takes it through its hook.
std::optional<std::uint64_t> read_exif_capture_time(const std::filesystem::path& path);

// ---------------------------------------------------------------------------------------------
// Image detail (image_detail.cpp)

/// What the viewer's detail panel shows of one file; JSON keys in declaration order.
struct ImageDetail {
  std::string name;
  std::string path;
  std::uint64_t size_bytes = 0;
  std::uint64_t modified = 0;  ///< seconds since 1970, 0 before
  std::uint32_t width = 0;     ///< as displayed: swapped for the orientations 5..8
  std::uint32_t height = 0;
  std::uint8_t orientation_exif = 1;
  std::string format;  ///< the lower-cased extension
  std::optional<std::string> make, model, datetime, f_number, iso, shutter_speed, focal_length;
  std::optional<double> gps_lat, gps_lon;  ///< decimal degrees; not finite ones are sent as null
};
void to_json(nlohmann::ordered_json& out, const ImageDetail& detail);

/// File facts, the displayed pixel size (from the header of the libvips loader the extension
/// names; 0 x 0 for heic, heif, avif and on any failure), the orientation, the camera texts and
/// the GPS position. Fails with the system's text only when the file's metadata cannot be read.
std::expected<ImageDetail, std::string> get_image_detail(std::string_view path);

// ---------------------------------------------------------------------------------------------
// EXIF editing (exif_write.cpp). Each command writes the new content to a temporary file beside
// the photo and renames it over the photo (a link's target is replaced), so a failure leaves the
// photo as it was. Dispatch thread.

/// Removes every EXIF APP1 segment of a .jpg/.jpeg or the eXIf chunks of a .png; every other
/// segment or chunk stays byte for byte.
std::expected<void, std::string> strip_exif(std::string_view path);

/// Sets (a non-empty value) or removes (empty) one of artist, dateTime, copyright,
/// dateTimeOriginal, imageDescription; with the field "gps" and an empty value, removes the GPS
/// directory and the exif:GPS properties of the XMP packets. The two dates take only
/// "YYYY:MM:DD HH:MM:SS". Fails instead of writing when the encoded EXIF block would not keep
/// every other tag.
std::expected<void, std::string> write_exif_tag(std::string_view path, std::string_view field, std::string_view value);

/// write_exif_tag for a .jpg/.jpeg.
std::expected<void, std::string> edit_exif_field(std::string_view path, std::string_view field, std::string_view value);

/// write_exif_tag with the field "gps" for a .jpg/.jpeg.
std::expected<void, std::string> strip_gps(std::string_view path);

// ---------------------------------------------------------------------------------------------
// GPS tags (exif_gps.cpp), for the GPS subsystem's readers and its position writer.

/// One RATIONAL component as stored.
struct ExifRational {
  std::uint32_t numerator = 0;
  std::uint32_t denominator = 0;
  bool is_signed = false;  ///< an SRATIONAL: both halves are signed 32-bit numbers
  bool operator==(const ExifRational&) const = default;
  /// numerator / denominator in double precision, signed for an SRATIONAL.
  double value() const {
    return is_signed ? static_cast<double>(static_cast<std::int32_t>(numerator)) / static_cast<std::int32_t>(denominator)
                     : static_cast<double>(numerator) / static_cast<double>(denominator);
  }
};

/// The tags the GPS features read of a file's primary image, as stored.
struct ExifGpsTags {
  std::string date_time_original;  ///< DateTimeOriginal (ASCII) up to its first NUL; empty when absent
  std::string date_time;           ///< DateTime of the main directory, likewise
  bool has_latitude = false;       ///< GPSLatitude is present, whatever its type and count
  std::optional<std::vector<ExifRational>> latitude, longitude, altitude;  ///< only when RATIONAL or SRATIONAL
  std::optional<std::string> latitude_ref, longitude_ref;
  std::optional<std::int64_t> altitude_ref;
};

/// The GPS tags of a file found by content (JPEG, TIFF, PNG, WebP, HEIF); nothing when the file
/// cannot be opened or has no readable EXIF. Any thread.
std::optional<ExifGpsTags> read_exif_gps_tags(std::string_view path);

/// A latitude or longitude as stored: "N"/"S" or "E"/"W" and degrees, minutes, seconds.
struct ExifGpsCoordinate {
  char ref = 'N';
  std::array<ExifRational, 3> dms{};
};

/// Sets GPSLatitudeRef, GPSLatitude, GPSLongitudeRef and GPSLongitude in the EXIF block of a JPEG
/// (any extension) and nothing else, through a temporary file beside it. Fails with the reader's
/// or writer's text ("EXIF読み取り失敗: No EXIF data found!") and leaves the file as it was.
std::expected<void, std::string> write_exif_gps_position(std::string_view path, const ExifGpsCoordinate& latitude,
                                                         const ExifGpsCoordinate& longitude);

/// Declares get_exif_all, get_exif_orientation, get_image_detail, edit_exif_field, strip_exif and
/// strip_gps.
void register_metadata_commands(CommandTable& table);

// ---------------------------------------------------------------------------------------------
// The recycle bin (the freedesktop trash of the profile, through GIO)

/// Moves one file or folder (with everything in it) to the trash; a relative path is taken
/// against the working folder. The error is GLib's own description. Any thread.
std::expected<void, std::string> move_path_to_trash(std::string_view path);

/// Moves the paths in order, each trimmed of Unicode white space and skipped when blank; stops at
/// the first failure and answers its error (the moves before it stay done).
std::expected<void, std::string> move_paths_to_trash(const std::vector<std::string>& paths);

/// Trims the path ("path is empty" when nothing is left), moves it to the trash, then removes
/// its entries and every entry under it from the image list (under the list's lock) and sends
/// "images_updated" with the path in slash form. A failed move leaves the list alone and sends nothing.
std::expected<void, std::string> delete_path_to_trash(shell::App& app, std::string_view path);

/// Declares move_to_trash and delete_to_trash.
void register_trash_commands(CommandTable& table);

// ---------------------------------------------------------------------------------------------
// Saving edited images and blank canvases (save_image.cpp, canvas.cpp). Dispatch thread.

/// Decodes the data URL's base64 (after its first ",") and the image in memory, encodes it by
/// the path's extension (png: 8-bit RGBA PNG; webp: WebP; jpg, jpeg or none: JPEG quality 95;
/// any other is refused), carries over the EXIF (Orientation 1, no thumbnail), IPTC and XMP of
/// `source`, the photo that was edited, or without one of the file it replaces, writes a unique
/// temporary file beside the target, flushes it and renames it over the target, then sends
/// "thumb_force_refresh" {path as received, ts Unix ms}. Relative paths are refused. Any failure
/// leaves the target as it was, no temporary file and no event.
std::expected<void, std::string> save_image_from_base64(shell::App& app, std::string_view path,
                                                        std::string_view base64_data,
                                                        const std::optional<std::string>& source = std::nullopt);

/// The argument of create_new_canvas_image: a JSON object with these four keys (bgHex for
/// bg_hex) or an array of the four in this order.
struct NewCanvasParams {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string bg_hex;
  std::string format;  ///< "png" in any case: PNG; anything else: JPEG
};

/// Pictures (user-dirs.dirs), else $HOME, else "." joined with Lumora/Canvases.
std::filesystem::path canvas_folder();

/// A width x height (each 1..20,000) image of one colour in the canvas folder, named
/// canvas_<Unix ms>.png/.jpg, or with _2, _3 … when that name is taken (never overwritten);
/// added to the image list and announced by "images_updated" with no removed paths. Answers
/// the file's path in slash form.
std::expected<std::string, std::string> create_new_canvas_image(shell::App& app, const NewCanvasParams& params);

/// Declares save_image_from_base64 and create_new_canvas_image.
void register_save_image_commands(CommandTable& table);

// ---------------------------------------------------------------------------------------------
// The desktop's file actions (file_actions.cpp, desktop_open.cpp, desktop_window.cpp): GIO and
// GTK in-process, programs started from argument vectors only.

/// The page search_google_lens opens after the file is on the clipboard.
inline constexpr std::string_view kLensPageUrl = "https://lens.google.com/";

/// "mailto:?subject=…&body=…" of share_via_mail: the subject "画像を共有" and the body
/// "画像ファイル: " and the path as received, each percent-encoded (unreserved bytes kept).
std::string share_mail_address(std::string_view path);

/// Opens the file's folder in the file manager with the file selected (FileManager1.ShowItems);
/// without an answer on the session bus the folder opens with its default handler. Dispatch thread.
std::expected<void, std::string> reveal_in_explorer(std::string_view path);
/// "パスが存在しません: " and the path when it does not exist; a folder opens with its default
/// handler, a file is revealed as by reveal_in_explorer.
std::expected<void, std::string> open_containing_folder(std::string_view path);
/// share_via_mail: the mail address to the mailto handler.
std::expected<void, std::string> share_via_mail(std::string_view path);
/// The default application of the file's type; an error naming the type when there is none.
std::expected<void, std::string> open_with_type_default(std::string_view path);
/// The file's type (shared-mime-info), or "" when it cannot be read.
std::string file_content_type(std::string_view path);

/// Browser mode's open-with: "パスが存在しません: " and the path when it does not exist, an error
/// naming the type when no application opens it; else the type's applications (default first)
/// go to the page as "open_with_choices" {path, apps: [{id, name}]} and the call answers. The
/// page's pick, the event "open_with_chosen" {path, id}, starts that application with the file
/// as one argument, only when it was offered for that path; a failed start is sent as
/// "open_with_failed" {path, error}.
std::expected<void, std::string> offer_type_applications(shell::App& app, std::string_view path);

/// Window mode: the GTK app chooser for the file; browser mode: offer_type_applications.
std::expected<void, std::string> open_with_default(shell::App& app, std::string_view path);
/// Decodes the picture, then (window mode) shows GTK's print dialog for it fitted to the page;
/// browser mode answers that printing needs the window.
std::expected<void, std::string> print_image(shell::App& app, std::string_view path);
/// GSettings org.gnome.desktop.background picture-uri (and picture-uri-dark where the schema has
/// it) set to the file's URI; success only when a backend that keeps settings reads them back.
std::expected<void, std::string> set_wallpaper(std::string_view path);
/// The canonical file on the desktop clipboard (window mode), then "lens_clipboard_ready"
/// {path as received}, then the lens page in the default browser.
std::expected<void, std::string> search_google_lens(shell::App& app, std::string_view path);

/// Declares print_image, set_wallpaper, share_via_mail, open_with_default, reveal_in_explorer,
/// open_containing_folder, open_in_explorer (async) and search_google_lens.
void register_file_action_commands(CommandTable& table);

}  // namespace lumora

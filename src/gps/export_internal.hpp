// Inside the travel exports: the export folder's files (thumbnails, assets, documents, page), the
// KML pieces both exports share, and their diagnostics.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "gps/gps.hpp"

namespace lumora {

// ---- files (export_folder.cpp) ----

/// Writes `bytes` to a unique temporary name beside `file`, then renames it over `file`: a failed
/// write keeps the old file and leaves no temporary one. The error is the system's text.
/// `durable` flushes the data before the rename.
std::expected<void, std::string> write_file_replacing(const std::filesystem::path& file, std::string_view bytes,
                                                      bool durable = true);

/// The last component of the path, extension included; "photo" when there is none or it is not UTF-8.
std::string file_name_or_photo(const std::string& path);

/// The thumbnail name of each photo, in order: its stem (else "photo") and ".jpg"; a name that an
/// earlier photo took (compared case-insensitively), or that is a source photo's own file in
/// `thumbs_dir`, gets "-2", "-3", ... after the stem.
std::vector<std::string> thumbnail_names(const std::vector<std::string>& photo_paths,
                                         const std::filesystem::path& thumbs_dir);

/// A JPEG of the photo in a box of 800 on the long side (EXIF orientation applied, linear kernel,
/// 8-bit sRGB, quality 82, no metadata) written to `destination`; false when it cannot be made.
bool render_export_thumbnail(const std::string& photo_path, const std::filesystem::path& destination);

/// The photo's 180-pixel cache file copied byte for byte to `destination` when it exists, else
/// `render_export_thumbnail`. True when the destination was written.
bool write_export_thumbnail(shell::App& app, const std::string& photo_path, const std::filesystem::path& destination);

/// Copies the folder tree, replacing files of the same names. Errors: "ディレクトリ作成: {}",
/// "読み込み: {}", the entry's error alone, "コピー {target}: {}".
std::expected<void, std::string> copy_dir_recursive(const std::filesystem::path& from, const std::filesystem::path& to);

/// `leaflet/` and `chartjs/` from the installed export_assets (the program's folder, else the
/// developer folder), then travel_replay.css and travel_replay.js.
std::expected<void, std::string> write_travel_replay_assets(const std::filesystem::path& output_dir);

/// Creates the output folder and its thumbs/: "出力フォルダ作成: {}", "thumbs 作成: {}".
std::expected<void, std::string> set_up_export_folder(const std::filesystem::path& output_dir);

/// map_data.json (pretty), track.kml, the assets and index.html (compact, "<" as \u003c), in
/// this order; the first failure's text.
std::expected<void, std::string> write_export_documents(const std::filesystem::path& output_dir,
                                                        const nlohmann::json& document, std::string_view kml);

/// The map data document as `map_data.json` holds it, and as `index.html` holds it.
std::string map_data_pretty(const nlohmann::json& document);
std::string map_data_for_page(const nlohmann::json& document);

/// The replay page's texts, carried in the program (generated from web/replay/).
std::string_view replay_page_template();
std::string_view replay_page_style();
std::string_view replay_page_script();

// ---- KML pieces (kml.cpp) ----

/// The seven header lines with the document name and the line colour.
std::string kml_header(std::string_view document_name, std::string_view colour);
/// One line placemark; the third coordinate is the elevation when `with_ele`, else 0.
void append_kml_track(std::string& out, std::string_view name, const std::vector<GpsPoint>& points, bool with_ele);
/// One point placemark; the name made XML-safe and escaped, a carriage return as "&#13;" so that
/// an XML reader reads the name back as written.
void append_kml_photo(std::string& out, std::string_view name, double lon, double lat);
/// Lossy UTF-8 with every character XML forbids as U+FFFD.
std::string xml_safe_text(std::string_view text);

// ---- diagnostics (map_export.cpp) ----

/// "[TravelReplayExport] privacy: ..." naming a segment that trimming took below 2 points.
void log_privacy_segment(std::string_view what, std::size_t number, const GpsSegment& segment);
/// "[TravelReplayExport] privacy: ..." counting the photos left out for lying within a radius.
void log_privacy_photos(std::string_view what, std::size_t count);

}  // namespace lumora

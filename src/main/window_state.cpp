// The window-state file: reading and cleaning it, saving the window's geometry, and save_window_state_now.
#include "main/window_state.hpp"

#include <cmath>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/atomic_file.hpp"
#include "core/command_table.hpp"
#include "core/diagnostics.hpp"
#include "core/path_keys.hpp"
#include "core/settings.hpp"
#include "shell/shell.hpp"

namespace lumora {
namespace {

namespace fs = std::filesystem;

std::string optional_text(const std::optional<double>& value) {
  return value ? fmt::format("{}", *value) : std::string("none");
}

std::optional<std::string> read_text_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(bytes).str();
}

std::optional<double> number_at(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

bool flag_at(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

Result<void> save_window_state_now(shell::App& app) {
  auto window = app.get_window("main");
  if (!window) return std::unexpected(std::string("main window not found"));
  auto path = window_state_path(app);
  if (!path) return std::unexpected(path.error());
  // In browser mode the record's fixed geometry is not the user's window: writing it would
  // replace the place that the native window saved.
  if (!app.window_mode()) return {};
  save_window_state(*window, *path);
  return {};
}

/// The file's JSON value, null when it cannot be read as UTF-8 JSON text; a root that is not an
/// object reads as an object with no keys.
Json read_window_state_json(const fs::path& path) {
  auto text = read_text_file(path);
  if (!text || lossy_utf8(*text) != *text) return Json(nullptr);
  Json value = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return Json(nullptr);
  if (!value.is_object()) return Json::object();
  return value;
}

}  // namespace

bool window_size_in_bounds(double width, double height) {
  return std::isfinite(width) && std::isfinite(height) && width >= kMinWindowWidth && width <= kMaxWindowWidth &&
         height >= kMinWindowHeight && height <= kMaxWindowHeight;
}

bool window_position_in_bounds(double x, double y) {
  return std::isfinite(x) && std::isfinite(y) && std::fabs(x) <= kMaxWindowCoordinate &&
         std::fabs(y) <= kMaxWindowCoordinate;
}

std::expected<fs::path, std::string> window_state_path(const shell::App& app) {
  auto folder = app.config_dir();
  if (!folder) return std::unexpected(std::string("config dir"));
  return *folder / "window_state.json";
}

std::optional<SavedWindowState> sanitize_window_state(const fs::path& path, double scale) {
  const Json stored = read_window_state_json(path);
  if (stored.is_null()) return std::nullopt;

  SavedWindowState state;
  if (auto it = stored.find("v"); it != stored.end() && it->is_number_unsigned()) state.v = it->get<std::uint64_t>();
  auto x = number_at(stored, "x"), y = number_at(stored, "y");
  auto width = number_at(stored, "width"), height = number_at(stored, "height");
  if (state.v <= 1) {
    // The physical-pixel format of old versions.
    for (auto* value : {&x, &y, &width, &height})
      if (*value) **value /= scale;
  }
  const bool stored_max = flag_at(stored, "maximized"), stored_fs = flag_at(stored, "fullscreen");
  if ((stored_max || stored_fs) && debug_enabled()) {
    write_diag_line(fmt::format("[window-restore] v{} ignoring saved maximized={} fullscreen={} (policy v{})", state.v,
                                stored_max, stored_fs, kWindowStateVersion));
  }

  const bool had_xy = x && y;
  const bool had_size = width && height && window_size_in_bounds(*width, *height);
  if (!had_size) {
    state.width = kDefaultWindowWidth;
    state.height = kDefaultWindowHeight;
  } else {
    state.width = width;
    state.height = height;
    if (had_xy && window_position_in_bounds(*x, *y)) {
      state.x = x;
      state.y = y;
    }
  }
  if ((!had_size || !had_xy) && debug_enabled()) {
    write_diag_line(fmt::format("[window-restore] sanitized saved state (had_xy={} had_size={}) xy=({},{}) size=({}x{})",
                                had_xy, had_size, optional_text(state.x), optional_text(state.y),
                                optional_text(state.width), optional_text(state.height)));
  }
  return state;
}

bool stored_window_state_out_of_bounds(const fs::path& path) {
  const Json stored = read_window_state_json(path);
  if (stored.is_null()) return false;
  // The numbers as stored, whatever their unit: a value that is not a number fails its bound.
  const double nan = std::nan("");
  const double width = number_at(stored, "width").value_or(0), height = number_at(stored, "height").value_or(0);
  const double x = number_at(stored, "x").value_or(nan), y = number_at(stored, "y").value_or(nan);
  return !window_size_in_bounds(width, height) || !window_position_in_bounds(x, y);
}

std::string window_state_file_text(double x, double y, double width, double height) {
  // nlohmann's object keeps its keys sorted, which is the file's alphabetical order, and writes
  // each double as the shortest text that reads back to it, whole values with ".0".
  Json object = Json::object();
  object["v"] = kWindowStateVersion;
  object["x"] = x;
  object["y"] = y;
  object["width"] = width;
  object["height"] = height;
  object["maximized"] = false;
  object["fullscreen"] = false;
  return object.dump();
}

void save_window_state(shell::Window& window, const fs::path& path) {
  const bool debug = debug_enabled();
  const double scale = window.scale_factor().value_or(1.0);
  const bool maximized = window.is_maximized().value_or(false);
  const bool fullscreen = window.is_fullscreen().value_or(false);

  std::optional<double> x, y;
  double width = 0, height = 0;
  const bool skipped_max_fs = maximized || fullscreen;
  if (skipped_max_fs) {
    // While maximised or fullscreen the last normal geometry on disk stays what it was.
    auto previous = sanitize_window_state(path, scale);
    if (!previous) return;
    x = previous->x;
    y = previous->y;
    width = previous->width.value_or(0);
    height = previous->height.value_or(0);
  } else {
    auto position = window.outer_position();
    auto size = window.inner_size();
    if (!position || !size) return;
    x = position->x / scale;
    y = position->y / scale;
    width = size->width / scale;
    height = size->height / scale;
  }

  if (!window_size_in_bounds(width, height)) {
    if (debug) write_diag_line(fmt::format("[window-save] skip persist: invalid size {:.1f}x{:.1f}", width, height));
    return;
  }
  if (!x || !y) {
    if (debug) write_diag_line("[window-save] skip persist: missing xy");
    return;
  }
  if (!window_position_in_bounds(*x, *y)) {
    if (debug) write_diag_line(fmt::format("[window-save] skip persist: invalid position ({:.1f},{:.1f})", *x, *y));
    return;
  }

  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);  // a failure shows in the write, which is ignored
  (void)replace_file_atomically(path, window_state_file_text(*x, *y, width, height));
  if (debug) {
    write_diag_line(fmt::format("[window-save] logical xy=({},{}) size=({}x{}) skipped_max_fs={} path={}",
                                std::llround(*x), std::llround(*y), std::llround(width), std::llround(height),
                                skipped_max_fs, path_lossy_text(path)));
  }
}

void register_window_state_commands(CommandTable& t) { t.sync("save_window_state_now", save_window_state_now, AppParam{}); }

}  // namespace lumora

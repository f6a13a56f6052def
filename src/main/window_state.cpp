// The window-state file: reading and cleaning it, saving the window's geometry, and save_window_state_now.
#include "main/window_state.hpp"

#include <pthread.h>

#include <cmath>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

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
  FileRead read = read_regular_file(path);
  if (read.state != FileRead::State::read) return std::nullopt;
  return std::move(read.bytes);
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

namespace {

/// The file's text for a geometry, or nothing when it is out of bounds (with the debug lines).
std::optional<std::string> checked_state_text(std::optional<double> x, std::optional<double> y, double width,
                                              double height, bool skipped_max_fs, const fs::path& path) {
  const bool debug = debug_enabled();
  if (!window_size_in_bounds(width, height)) {
    if (debug) write_diag_line(fmt::format("[window-save] skip persist: invalid size {:.1f}x{:.1f}", width, height));
    return std::nullopt;
  }
  if (!x || !y) {
    if (debug) write_diag_line("[window-save] skip persist: missing xy");
    return std::nullopt;
  }
  if (!window_position_in_bounds(*x, *y)) {
    if (debug) write_diag_line(fmt::format("[window-save] skip persist: invalid position ({:.1f},{:.1f})", *x, *y));
    return std::nullopt;
  }
  if (debug) {
    write_diag_line(fmt::format("[window-save] logical xy=({},{}) size=({}x{}) skipped_max_fs={} path={}",
                                std::llround(*x), std::llround(*y), std::llround(width), std::llround(height),
                                skipped_max_fs, path_lossy_text(path)));
  }
  return window_state_file_text(*x, *y, width, height);
}

/// The file's last normal geometry, cleaned, as the text to write back.
std::optional<std::string> kept_state_text(const fs::path& path, double scale) {
  auto previous = sanitize_window_state(path, scale);
  if (!previous) return std::nullopt;
  return checked_state_text(previous->x, previous->y, previous->width.value_or(0), previous->height.value_or(0),
                            true, path);
}

}  // namespace

std::optional<WindowStateSave> window_state_to_save(shell::Window& window, const fs::path& path) {
  const double scale = window.scale_factor().value_or(1.0);
  const bool maximized = window.is_maximized().value_or(false);
  const bool fullscreen = window.is_fullscreen().value_or(false);
  // While maximised or fullscreen the last normal geometry on disk stays what it was.
  if (maximized || fullscreen) return WindowStateSave{std::nullopt, scale};
  auto position = window.outer_position();
  auto size = window.inner_size();
  if (!position || !size) return std::nullopt;
  auto text = checked_state_text(position->x / scale, position->y / scale, size->width / scale,
                                 size->height / scale, false, path);
  if (!text) return std::nullopt;
  return WindowStateSave{std::move(*text), scale};
}

void save_window_state(shell::Window& window, const fs::path& path) {
  auto save = window_state_to_save(window, path);
  if (!save) return;
  auto& writer = window_state_writer();
  writer.post(path, std::move(*save));
  writer.flush();
}

// ---------------------------------------------------------------------------------------------
// The writer

struct WindowStateWriter::State {
  WriteFile write;
  std::mutex mutex;
  std::condition_variable changed;
  std::map<fs::path, WindowStateSave> waiting;  ///< what each file waits for, newest first taken
  std::size_t writing = 0;                      ///< saves taken and not yet done
  bool stopping = false;
  std::optional<std::thread> thread;

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return stopping || !waiting.empty(); });
      if (waiting.empty()) return;  // stopping, nothing left
      auto batch = std::exchange(waiting, {});
      writing = batch.size();
      lock.unlock();
      for (const auto& [path, save] : batch) {
        // A kept geometry is read now, after every earlier write of the file.
        auto text = save.text ? save.text : kept_state_text(path, save.scale);
        if (text) write(path, *text);
      }
      lock.lock();
      writing = 0;
      changed.notify_all();
    }
  }
};

WindowStateWriter::WindowStateWriter(WriteFile write) : state_(std::make_shared<State>()) {
  state_->write = write ? std::move(write) : [](const fs::path& path, const std::string& text) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);  // a failure shows in the write, which is ignored
    (void)replace_file_atomically(path, text);
  };
}

WindowStateWriter::~WindowStateWriter() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->changed.notify_all();
  if (state_->thread && state_->thread->joinable()) state_->thread->join();
}

void WindowStateWriter::post(fs::path path, WindowStateSave save) {
  {
    std::lock_guard lock(state_->mutex);
    auto [it, fresh] = state_->waiting.try_emplace(std::move(path), save);
    // A geometry still waiting is the last normal one, which a kept geometry would keep anyway.
    if (!fresh && (save.text || !it->second.text)) it->second = std::move(save);
    if (!state_->thread) {
      state_->thread.emplace([state = state_.get()] {
        pthread_setname_np(pthread_self(), "lumora-winstate");
        state->run();
      });
    }
  }
  state_->changed.notify_all();
}

void WindowStateWriter::flush() {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, [&] { return state_->waiting.empty() && state_->writing == 0; });
}

WindowStateWriter& window_state_writer() {
  // Never destroyed: the process ends without joining its threads.
  static auto* writer = new WindowStateWriter();
  return *writer;
}

void register_window_state_commands(CommandTable& t) { t.sync("save_window_state_now", save_window_state_now, AppParam{}); }

}  // namespace lumora

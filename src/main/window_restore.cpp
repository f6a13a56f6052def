// The main window's geometry at start: the saved size and place applied three times, clamped into
// a monitor's work area or centred on the primary monitor.
#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/diagnostics.hpp"
#include "core/path_keys.hpp"
#include "main/startup.hpp"
#include "main/window_state.hpp"

namespace lumora {
namespace {

namespace fs = std::filesystem;

// The wait before the third restore pass. The label "post-show-500ms" and the log texts in
// `restore_after_show` spell this number out, so they must change with it.
constexpr std::chrono::milliseconds kThirdRestoreDelay{500};

/// A rectangle in logical pixels.
struct Area {
  double left = 0, top = 0, width = 0, height = 0;
};

// The result is used both as a divisor and as a factor, so zero, a negative number, NaN and
// infinity all become 1.0.
double usable_scale(double scale) { return std::isfinite(scale) && scale > 0 ? scale : 1.0; }

/// The monitor's work area divided by its own scale factor.
Area logical_work_area(const shell::Monitor& monitor) {
  // Each monitor is divided by its own scale, not the window's: a work area of 3840x2080 at
  // (3840,0) with scale 2 becomes 1920x1040 at (1920,0).
  const double scale = usable_scale(monitor.scale_factor);
  return {monitor.work_position.x / scale, monitor.work_position.y / scale, monitor.work_size.width / scale,
          monitor.work_size.height / scale};
}

// Used for report and log texts only. `llround` has no defined result for NaN or infinity, so
// those print as 0.
long long whole(double value) { return std::isfinite(value) ? std::llround(value) : 0; }

// The limit is applied before the cast because converting a double outside the target's range is
// undefined behaviour. Zero, negative and non-finite extents give 0.
std::uint32_t to_physical_extent(double value) {
  if (!std::isfinite(value) || value <= 0) return 0;
  return static_cast<std::uint32_t>(std::min(std::round(value), double(std::numeric_limits<std::uint32_t>::max())));
}

// Unlike an extent, a coordinate may be negative, as on a monitor left of or above the primary
// one, so it is clamped to the signed range: -100.4 becomes -100.
std::int32_t to_physical_coordinate(double value) {
  if (!std::isfinite(value)) return 0;
  return static_cast<std::int32_t>(std::clamp(std::round(value), double(std::numeric_limits<std::int32_t>::min()),
                                              double(std::numeric_limits<std::int32_t>::max())));
}

// Read afresh on each call, so a later pass converts with the scale the window has by then. A
// failed query counts as 1.0.
double window_scale(const shell::Window& window) { return usable_scale(window.scale_factor().value_or(1.0)); }

/// Sets the inner size given in logical pixels.
shell::WindowResult<void> set_logical_size(shell::Window& window, double width, double height) {
  // At a scale of 1.5, a logical 1200x800 is set as 1800x1200 physical pixels.
  const double scale = window_scale(window);
  return window.set_size({to_physical_extent(width * scale), to_physical_extent(height * scale)});
}

/// Sets the outer position given in logical pixels.
shell::WindowResult<void> set_logical_position(shell::Window& window, double x, double y) {
  const double scale = window_scale(window);
  return window.set_position({to_physical_coordinate(x * scale), to_physical_coordinate(y * scale)});
}

template <class T>
std::string optional_value(const shell::WindowResult<T>& value) {
  if (!value) return "none";
  // The choice has to be made at compile time: the size type has no x and y, and the position type
  // no width and height.
  if constexpr (std::is_same_v<T, shell::PhysicalPosition>) {
    return fmt::format("({},{})", value->x, value->y);
  } else {
    return fmt::format("{}x{}", value->width, value->height);
  }
}

std::string optional_number(const std::optional<double>& value) {
  return value ? fmt::format("{}", *value) : std::string("none");
}

std::string monitor_text(const shell::Window& window) {
  auto current = window.current_monitor();
  // Two cases end here: the query failed, or it succeeded and the window is on no monitor.
  if (!current || !*current) return "(none)";
  const shell::Monitor& m = **current;
  return fmt::format("name={} scale={} pos=({},{}) size={}x{} work=({},{}) {}x{}", m.name.value_or("none"),
                     m.scale_factor, m.position.x, m.position.y, m.size.width, m.size.height, m.work_position.x,
                     m.work_position.y, m.work_size.width, m.work_size.height);
}

}  // namespace

// Sizes the window to fit the area and places it in the middle, all in logical pixels. In an area
// of 1920x1040 at (0,0), a 1200x800 window above the minimum size lands at (360,120). The returned
// text records the outcome of both steps.
std::string center_window_in_area(shell::Window& window, double left, double top, double area_width,
                                  double area_height, double width, double height, std::string_view label) {
  // The cap by the area comes first and the minimum last, so the minimum wins when the two
  // conflict.
  const double w = std::max(std::min(area_width, width), kMinWindowWidth);
  const double h = std::max(std::min(area_height, height), kMinWindowHeight);
  // An area smaller than the minimum leaves the window partly outside it.
  const double x = left + (area_width - w) / 2;
  const double y = top + (area_height - h) / 2;
  std::string report = fmt::format("{}-center", label);
  // A failed resize does not stop the placing below; each error only goes into the report.
  if (auto sized = set_logical_size(window, w, h)) {
    report += fmt::format(" size={}x{}", whole(w), whole(h));
  } else {
    report += fmt::format(" size-err:{}", sized.error());
  }
  if (auto placed = set_logical_position(window, x, y)) {
    report += fmt::format(" pos=({},{})", whole(x), whole(y));
  } else {
    report += fmt::format(" pos-err:{}", placed.error());
  }
  return report;
}

// Picks the primary monitor, or the first one listed when the primary is unknown or its query
// fails.
std::string center_on_primary_monitor(shell::Window& window, double width, double height, std::string_view label) {
  std::optional<shell::Monitor> monitor;
  if (auto primary = window.primary_monitor(); primary && *primary) monitor = **primary;
  if (!monitor) {
    if (auto all = window.available_monitors(); all && !all->empty()) monitor = all->front();
  }
  // With no monitor there is no work area to calculate with, so the shell centres the window and
  // the requested width and height are not applied.
  if (!monitor) {
    (void)window.center();
    return fmt::format("{}-shell-center", label);
  }
  const Area area = logical_work_area(*monitor);
  return center_window_in_area(window, area.left, area.top, area.width, area.height, width, height, label);
}

// One restore pass: normal window state first, then the size, then the place. The saved maximised
// and fullscreen flags are not applied here.
std::string apply_window_geometry(shell::Window& window, const SavedWindowState& state, std::string_view label) {
  bring_main_window_to_front(window);
  std::string report = fmt::format("{}-noop", label);
  // Half a pair counts as no size at all; the position below is treated the same way.
  const bool has_size = state.width && state.height;
  if (has_size) {
    if (auto sized = set_logical_size(window, *state.width, *state.height)) {
      report = fmt::format("{}-set-size-ok:{}x{}", label, whole(*state.width), whole(*state.height));
    } else {
      report = fmt::format("{}-set-size-err:{}", label, sized.error());
    }
  }
  // Without a saved size, the defaults serve the visibility test and the centring; a window placed
  // at its saved position is then not resized.
  const double width = has_size ? *state.width : kDefaultWindowWidth;
  const double height = has_size ? *state.height : kDefaultWindowHeight;
  if (!state.x || !state.y) return report + "+" + center_on_primary_monitor(window, width, height, label);

  const double x = *state.x, y = *state.y;
  // A failed query gives an empty list, which leads to the centring after the loop.
  const auto monitors = window.available_monitors().value_or(std::vector<shell::Monitor>{});
  for (const auto& monitor : monitors) {
    const Area area = logical_work_area(monitor);
    // A strict overlap test: a window starting at x=1920 is not visible on a monitor spanning 0 to
    // 1920. The first overlapping monitor in list order is taken, even if a later one holds more
    // of the window.
    const bool visible = area.left + area.width > x && area.top + area.height > y &&
                         area.left < x + std::max(width, kMinWindowWidth) &&
                         area.top < y + std::max(height, kMinWindowHeight);
    if (!visible) continue;
    const double extent_w = std::max(std::min(area.width, width), kMinWindowWidth);
    const double extent_h = std::max(std::min(area.height, height), kMinWindowHeight);
    // Pulls the window back inside the area: with an area from 0 to 1920 and a width of 1200, a
    // saved x of 1000 becomes 720. The inner max keeps the limit from falling left of the area
    // when the minimum width exceeds it.
    const double target_x = std::min(std::max(x, area.left), std::max(area.left, area.left + area.width - extent_w));
    const double target_y = std::min(std::max(y, area.top), std::max(area.top, area.top + area.height - extent_h));
    auto placed = set_logical_position(window, target_x, target_y);
    return fmt::format("{}-set-position logical={} physical=not-needed target=({},{}) saved=({},{})", label,
                       placed ? std::string("ok") : "err:" + placed.error(), whole(target_x), whole(target_y),
                       whole(x), whole(y));
  }

  report += "+" + center_on_primary_monitor(window, width, height, fmt::format("{}-offscreen", label));
  if (debug_enabled()) {
    write_diag_line(
        fmt::format("[window-restore] saved position ({},{}) off all monitors; centered on primary", whole(x), whole(y)));
  }
  return report;
}

// Leaves before querying the window when debugging is off. `state` may be null, as it is before
// the file has been read.
void log_window_status(std::string_view label, const shell::Window& window, const SavedWindowState* state) {
  if (!debug_enabled()) return;
  const std::string saved =
      state ? fmt::format("saved xy=({},{}) size=({}x{}) max={} fs={} v={}", optional_number(state->x),
                          optional_number(state->y), optional_number(state->width), optional_number(state->height),
                          state->maximized, state->fullscreen, state->v)
            : std::string("saved=(none)");
  write_diag_line(fmt::format(
      "[window-restore] {} scale={:.3f} {} center=no maximized={} fullscreen={} outer_pos={} inner_pos={} "
      "outer_size={} inner_size={} monitor={}",
      label, window.scale_factor().value_or(1.0), saved, window.is_maximized().value_or(false),
      window.is_fullscreen().value_or(false), optional_value(window.outer_position()),
      optional_value(window.inner_position()), optional_value(window.outer_size()),
      optional_value(window.inner_size()), monitor_text(window)));
}

// The first pass. Without a usable saved state, the window is centred at the default size and the
// report starts with "no-config+".
std::string restore_window_state(shell::Window& window, const fs::path& path) {
  const bool debug = debug_enabled();
  log_window_status("restore-before", window, nullptr);
  const double scale = window.scale_factor().value_or(1.0);
  auto state = sanitize_window_state(path, scale);
  if (!state) {
    if (debug) {
      write_diag_line(
          fmt::format("[window-restore] no-config path={}; centering on primary monitor", path_lossy_text(path)));
    }
    auto report = center_on_primary_monitor(window, kDefaultWindowWidth, kDefaultWindowHeight, "no-config");
    bring_main_window_to_front(window);
    return "no-config+" + report;
  }

  // This must follow the read above: the file may be removed here, while the cleaned state lives
  // on in memory for this pass.
  const bool corrupt = stored_window_state_out_of_bounds(path);
  if (corrupt) {
    std::error_code ec;
    fs::remove(path, ec);  // a failure is ignored: the cleaned state is used all the same
    if (debug) write_diag_line(fmt::format("[window-restore] reset corrupt window_state path={}", path_lossy_text(path)));
  }
  if (debug) {
    write_diag_line(fmt::format("[window-restore] loaded path={} xy=({},{}) size=({}x{}) max={} fs={} reset_corrupt={}",
                                path_lossy_text(path), optional_number(state->x), optional_number(state->y),
                                optional_number(state->width), optional_number(state->height), state->maximized,
                                state->fullscreen, corrupt));
  }
  auto report = apply_window_geometry(window, *state, "pre-show");
  bring_main_window_to_front(window);
  log_window_status("restore-after-pre-show", window, &*state);
  return report;
}

// The second pass, and the scheduling of the third. It reads the file again instead of reusing the
// first pass's state, and does nothing when there is no window or no usable state. An empty
// `later` leaves out the third pass.
void restore_after_show(std::shared_ptr<shell::Window> window, const fs::path& path, const DelayedTask& later) {
  if (!window) return;
  auto state = sanitize_window_state(path, window->scale_factor().value_or(1.0));
  if (!state) return;
  auto report = apply_window_geometry(*window, *state, "immediate-after-show");
  log_window_status("restore-immediate-after-show", *window, &*state);
  if (debug_enabled()) write_diag_line("[window-restore] immediate-after-show=" + report);
  if (!later) return;
  // The task holds its own share of the window, which keeps it alive until then, and a copy of the
  // state, so the third pass applies the same geometry as the second even if the file is rewritten
  // meanwhile.
  later(kThirdRestoreDelay, [window, state = *state] {
    auto report = apply_window_geometry(*window, state, "post-show-500ms");
    log_window_status("restore-after-500ms", *window, &state);
    if (debug_enabled()) write_diag_line("[window-restore] post-show-500ms=" + report);
    bring_main_window_to_front(*window);
  });
}

}  // namespace lumora

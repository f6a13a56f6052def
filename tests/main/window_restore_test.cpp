// The geometry restore at start against fake monitors: clamping into a work area, centring on the
// primary monitor, deleting a corrupt file, and the second and third restores.
#include <fstream>

#include <gtest/gtest.h>

#include "main/fake_window.hpp"
#include "main/window_state.hpp"
#include "support/lumora_process.hpp"
#include "support/test_files.hpp"

namespace lumora::test {
namespace {

namespace fs = std::filesystem;


// Holds a window's position and size in one value, so that a test compares the four numbers in one
// check and a failure shows them together.
struct Placement {
  std::int32_t x, y;
  std::uint32_t width, height;  ///< inner size, physical
  bool operator==(const Placement&) const = default;
};

// GoogleTest finds this operator through the type's namespace and prints a failed comparison as
// `900x680 at (100,80)`; without it the message would show raw bytes.
std::ostream& operator<<(std::ostream& out, const Placement& p) {
  return out << p.width << "x" << p.height << " at (" << p.x << "," << p.y << ")";
}

// The usual monitor of these tests. A 900 x 680 window centred on it lands at ((1920 - 900) / 2,
// (1040 - 680) / 2) = (510, 180), the position many rows below expect.
const shell::Monitor full_hd = make_monitor(0, 0, 1920, 1040);

TEST(WindowRestore, FirstRestorePlacesTheWindowAndDeletesACorruptFile) {
  TempHome dirs;
  const fs::path file = dirs.config / "window_state.json";
  shell::Monitor with_panel = make_monitor(0, 0, 1920, 1080);
  // The panel takes the top 40 pixels, so the work area runs from y = 40 to 1080 and a saved y of
  // 0 has to become 40.
  with_panel.work_position = {0, 40};
  with_panel.work_size = {1920, 1040};
  const shell::Monitor small = make_monitor(0, 0, 1600, 900);
  // Starts where the first monitor ends, so a saved x of 2500 lies on it and must not be pulled
  // back to the primary.
  const shell::Monitor right = make_monitor(1920, 0, 1920, 1080, 1.0, "right");
  const shell::Monitor hidpi = make_monitor(0, 0, 2880, 1560, 1.5);

  struct Case {
    const char* name;
    std::optional<std::string> text;  ///< nothing: no file
    std::vector<shell::Monitor> monitors;
    std::optional<shell::Monitor> primary;
    // Scale of the window, set apart from the monitor's own: the 8000 pixel row uses 2 on a
    // monitor made without a scale.
    double scale;
    Placement expected;
    // Also false in the rows that start without a file: the restore must not create one.
    bool kept;           ///< the file is still there afterwards
    bool shell_centred;  ///< the shell's own centring was asked for
  };
  // Worked positions: at the right edge x = 1920 - 900 = 1020; a 1000 x 700 window is centred at
  // (460, 170); on the 1600 x 900 monitor 900 x 680 is centred at (350, 110). On the 1.5 window a
  // stored 100 becomes 66.67 logical and is 100 physical pixels again once applied.
  const Case cases[] = {
      {"inside the work area: as saved", R"({"v":4,"x":100,"y":80,"width":900,"height":680})", {full_hd}, full_hd, 1,
       {100, 80, 900, 680}, true, false},
      {"no version on a 1.5 window: physical values divided, applied in logical pixels",
       R"({"x":100,"y":80,"width":900,"height":680})", {hidpi}, hidpi, 1.5, {100, 80, 900, 680}, true, false},
      {"clamped to the work area's right edge", R"({"v":4,"x":1800,"y":100,"width":900,"height":680})", {full_hd},
       full_hd, 1, {1020, 100, 900, 680}, true, false},
      {"clamped below a top panel", R"({"v":4,"x":100,"y":0,"width":900,"height":680})", {with_panel}, with_panel, 1,
       {100, 40, 900, 680}, true, false},
      {"on the second monitor", R"({"v":4,"x":2500,"y":100,"width":900,"height":680})", {full_hd, right}, full_hd, 1,
       {2500, 100, 900, 680}, true, false},
      {"off all monitors: centred on the primary", R"({"v":4,"x":5000,"y":5000,"width":900,"height":680})",
       {full_hd}, full_hd, 1, {510, 180, 900, 680}, true, false},
      {"larger than the work area: size kept, clamped with the work area's extent",
       R"({"v":4,"x":100,"y":50,"width":2000,"height":1200})", {small}, small, 1, {0, 0, 2000, 1200}, true, false},
      {"larger than the work area without a position: centred at the work area's size",
       R"({"v":4,"width":2000,"height":1200})", {small}, small, 1, {0, 0, 1600, 900}, false, false},
      {"x 16000.5: stored size, centred, file deleted", R"({"v":4,"x":16000.5,"y":80,"width":900,"height":680})",
       {full_hd}, full_hd, 1, {510, 180, 900, 680}, false, false},
      {"only the size: centred, file deleted", R"({"v":4,"width":1000,"height":700})", {full_hd}, full_hd, 1,
       {460, 170, 1000, 700}, false, false},
      {"a size out of bounds: 900 x 680 centred, file deleted", R"({"v":4,"x":1,"y":2,"width":100,"height":100})",
       {full_hd}, full_hd, 1, {510, 180, 900, 680}, false, false},
      {"a root array: 900 x 680 centred, file deleted", "[]", {full_hd}, full_hd, 1, {510, 180, 900, 680}, false,
       false},
      {"the check sees the stored numbers: 8000 fails although 4000 logical is usable",
       R"({"x":100,"y":80,"width":8000,"height":1000})", {full_hd}, full_hd, 2, {0, 80, 8000, 1000}, false, false},
      {"no file: 900 x 680 centred", std::nullopt, {full_hd}, full_hd, 1, {510, 180, 900, 680}, false, false},
      {"not JSON: centred, the file is left", "{oops", {full_hd}, full_hd, 1, {510, 180, 900, 680}, true, false},
      {"no primary monitor: the first monitor's work area", std::nullopt, {small, full_hd}, std::nullopt, 1,
       {350, 110, 900, 680}, false, false},
      {"no monitors at all: the shell centres", R"({"v":4,"x":100,"y":80,"width":900,"height":680})", {},
       std::nullopt, 1, {0, 0, 900, 680}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Some rows leave their file behind. Without this, a row that wants no file would restore the
    // geometry of the row before it.
    fs::remove(file);
    if (c.text) write_bytes(file, *c.text);
    FakeWindow window;
    window.monitors = c.monitors;
    window.primary = c.primary;
    window.scale = c.scale;
    // A starting size that no row expects, so a restore that never sets the size can't pass by
    // chance.
    window.size = {1, 1};
    (void)restore_window_state(window, file);
    EXPECT_EQ((Placement{window.position.x, window.position.y, window.size.width, window.size.height}), c.expected);
    EXPECT_EQ(fs::exists(file), c.kept);
    // The shell's own centring is the last resort, for when there is no monitor to compute a
    // position from; in the other rows asking for it is an error.
    EXPECT_EQ(window.count("center"), c.shell_centred ? 1 : 0);
    EXPECT_TRUE(window.visible);
  }
}

TEST(WindowRestore, CentringKeepsTheMinimumExtentInATinyArea) {
  FakeWindow window;
  (void)center_window_in_area(window, 100, 50, 200, 100, 900, 680, "tiny");
  // 320 x 240 at least, centred even though it sticks out of the area.
  EXPECT_EQ(window.size.width, 320u);
  EXPECT_EQ(window.size.height, 240u);
  // The area starts at (100, 50) and measures 200 x 100, so x = 100 + (200 - 320) / 2 = 40 and y =
  // 50 + (100 - 240) / 2 = -20. The centring uses the raised size, not the area's.
  EXPECT_EQ(window.position.x, 40);
  EXPECT_EQ(window.position.y, -20);
}

TEST(WindowRestore, EachApplyBringsTheWindowToItsNormalStateFirst) {
  FakeWindow window;
  window.monitors = {full_hd};
  window.primary = full_hd;
  // The three states are set together, so that leaving each of them must show up in the list of
  // calls.
  window.maximized = true;
  window.fullscreen = true;
  window.minimized = true;
  SavedWindowState state;
  state.x = 100;
  state.y = 80;
  state.width = 900;
  state.height = 680;
  (void)apply_window_geometry(window, state, "pre-show");
  // The full list is compared, so an extra, missing or swapped call fails too. Size and position
  // come last, when the window is no longer fullscreen, maximised or minimised.
  const std::vector<std::string> expected = {"set_fullscreen", "unmaximize", "unminimize", "show",
                                             "set_focus",      "set_size 900x680", "set_position 100,80"};
  EXPECT_EQ(window.calls, expected);
}

TEST(WindowRestore, AFailedRequestDoesNotStopTheNextOne) {
  FakeWindow window;
  window.monitors = {full_hd};
  window.primary = full_hd;
  window.fail_set_size = true;
  SavedWindowState state;
  // No position is given, so the window has to be centred. The expected (460, 170) follows from
  // the wanted 1000 x 700, although the window refused that size.
  state.width = 1000;
  state.height = 700;
  const std::string report = apply_window_geometry(window, state, "pre-show");
  EXPECT_EQ(window.position.x, 460);
  EXPECT_EQ(window.position.y, 170);
  // The refusal is not lost: it comes back in the report while the position is still applied.
  EXPECT_NE(report.find("size refused"), std::string::npos) << report;
}

/// Keeps the delayed tasks so the test runs them when it wants; no sleeping.
struct HeldTasks {
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> tasks;
  // The returned function only stores delay and task, in the order they arrive. It keeps a pointer
  // to this object, so the object must outlive whoever holds the function.
  DelayedTask later() {
    return [this](std::chrono::milliseconds delay, std::function<void()> task) { tasks.emplace_back(delay, task); };
  }
};

TEST(WindowRestore, SecondAndThirdRestoreUseTheStateReadAfterShow) {
  TempHome dirs;
  const fs::path file = dirs.config / "window_state.json";
  write_bytes(file, R"({"v":4,"x":100,"y":80,"width":900,"height":680})");
  auto window = std::make_shared<FakeWindow>();
  window->monitors = {full_hd};
  window->primary = full_hd;

  HeldTasks held;
  restore_after_show(window, file, held.later());
  // The second restore has already happened inside the call, before any held task is run.
  EXPECT_EQ((Placement{window->position.x, window->position.y, window->size.width, window->size.height}),
            (Placement{100, 80, 900, 680}));
  // Exactly one later restore is asked for; the check also guards `tasks[0]` below.
  ASSERT_EQ(held.tasks.size(), 1u);
  EXPECT_EQ(held.tasks[0].first, std::chrono::milliseconds(500));

  // Meanwhile the window moves and the file changes: the third restore puts back what was read.
  window->position = {700, 300};
  window->maximized = true;
  // A usable file with other numbers: reading it again would give 1000 x 700 and fail the
  // comparison after the task.
  write_bytes(file, R"({"v":4,"x":5,"y":5,"width":1000,"height":700})");
  held.tasks[0].second();
  EXPECT_EQ((Placement{window->position.x, window->position.y, window->size.width, window->size.height}),
            (Placement{100, 80, 900, 680}));
  // The third restore goes through the same return to the normal state, so it undoes a maximise
  // made in the meantime.
  EXPECT_FALSE(window->maximized);
  EXPECT_EQ(window->calls.back(), "set_focus");  // brought to the front at the end
}

TEST(WindowRestore, NoThirdRestoreWithoutAUsableFile) {
  TempHome dirs;
  const fs::path file = dirs.config / "window_state.json";
  struct Case {
    const char* name;
    std::optional<std::string> text;
  };
  // Three ways to have nothing usable: never there, removed by the first restore, and still on
  // disk but unreadable.
  const Case cases[] = {
      {"no file", std::nullopt},
      {"a corrupt file, deleted by the first restore", R"({"v":4,"x":16000.5,"y":80,"width":900,"height":680})"},
      {"not JSON", "{oops"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(file);
    if (c.text) write_bytes(file, *c.text);
    auto window = std::make_shared<FakeWindow>();
    window->monitors = {full_hd};
    window->primary = full_hd;
    (void)restore_window_state(*window, file);
    // Taken after the first restore, which does place the window even without a usable file, so
    // that only calls made by `restore_after_show` count below.
    const auto calls_after_first = window->calls.size();
    HeldTasks held;
    restore_after_show(window, file, held.later());
    EXPECT_TRUE(held.tasks.empty());
    EXPECT_EQ(window->calls.size(), calls_after_first);  // nothing applied right after show either
  }
}

}  // namespace
}  // namespace lumora::test

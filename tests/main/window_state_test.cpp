// The window-state file: reading and cleaning it, saving a window's geometry, the main window's
// events with their 400 ms throttle, and the file as the running program treats it.
#include "main/window_state.hpp"

#include <sys/stat.h>

#include <cmath>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "main/fake_window.hpp"
#include "support/lumora_process.hpp"
#include "support/test_files.hpp"
#include "support/time_scale.hpp"

namespace lumora::test {
namespace {

namespace fs = std::filesystem;


// Tells a missing file (nothing) from an empty one (empty text). Binary mode keeps the bytes as
// they are, since the tests compare the file's exact text.
std::optional<std::string> read_if_present(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Checks first that both values are present or both absent, so neither is read when empty. The
// fatal check leaves only this helper, so the caller goes on to the next field. The tolerance fits
// the tables' two decimals: 100 / 1.5 = 66.666... passes as 66.67.
void expect_near(const std::optional<double>& actual, const std::optional<double>& expected, const char* what) {
  ASSERT_EQ(actual.has_value(), expected.has_value()) << what;
  if (expected) EXPECT_NEAR(*actual, *expected, 0.005) << what;
}

constexpr auto none = std::nullopt;

// ---------------------------------------------------------------------------------------------
// Reading and cleaning

TEST(WindowStateFile, ReadingCleansTheStoredGeometry) {
  TempHome dirs;
  const fs::path file = dirs.config / "window_state.json";
  // What is left after cleaning. An absent `x` or `y` means that the window has no stored
  // position, while width and height are filled in each row that gives a state. `v` is the version
  // the file was read as, not the current one.
  struct Expected {
    std::optional<double> x, y, width, height;
    std::uint64_t v;
  };
  struct Case {
    const char* name;
    std::string text;
    double scale;
    // Nothing and the defaults are different results: a root of `null` is valid JSON and gives 900
    // x 680, while an empty file gives no state at all.
    std::optional<Expected> expected;  ///< nothing: the file reads as nothing
  };
  // The rows fix the limits, which are themselves allowed: width 320 to 7680, height 240 to 4320,
  // position -16000 to 16000. A bad size brings the default size and drops the position as well; a
  // bad or missing coordinate drops both coordinates but keeps the size. Version 4 ignores the
  // scale, whereas versions 0 and 1 are divided by it, so 900 at scale 1.5 becomes 600.
  const Case cases[] = {
      {"version 4 as it stands", R"({"v":4,"x":100,"y":80,"width":900,"height":680})", 1.5,
       Expected{100, 80, 900, 680, 4}},
      {"no version: physical pixels divided by the scale", R"({"x":100,"y":80,"width":900,"height":680})", 1.5,
       Expected{66.67, 53.33, 600, 453.33, 1}},
      {"version 0 is physical too", R"({"v":0,"x":100,"y":80,"width":900,"height":680})", 2,
       Expected{50, 40, 450, 340, 0}},
      {"a negative version counts as 1", R"({"v":-3,"x":100,"y":80,"width":900,"height":680})", 2,
       Expected{50, 40, 450, 340, 1}},
      {"a fractional version counts as 1", R"({"v":2.0,"x":100,"y":80,"width":900,"height":680})", 2,
       Expected{50, 40, 450, 340, 1}},
      {"the smallest size", R"({"v":4,"x":-7.2,"y":0,"width":320,"height":240})", 1, Expected{-7.2, 0, 320, 240, 4}},
      {"the largest size", R"({"v":4,"x":1,"y":2,"width":7680,"height":4320})", 1, Expected{1, 2, 7680, 4320, 4}},
      {"width 319.9: default size, no position", R"({"v":4,"x":1,"y":2,"width":319.9,"height":600})", 1,
       Expected{none, none, 900, 680, 4}},
      {"height 239.9: default size, no position", R"({"v":4,"x":1,"y":2,"width":600,"height":239.9})", 1,
       Expected{none, none, 900, 680, 4}},
      {"height 4320.5: default size", R"({"v":4,"x":1,"y":2,"width":600,"height":4320.5})", 1,
       Expected{none, none, 900, 680, 4}},
      {"x 16000 is kept", R"({"v":4,"x":16000,"y":-16000,"width":900,"height":680})", 1,
       Expected{16000, -16000, 900, 680, 4}},
      {"x 16000.5 drops the position, keeps the size", R"({"v":4,"x":16000.5,"y":80,"width":900,"height":680})", 1,
       Expected{none, none, 900, 680, 4}},
      {"only the size", R"({"v":4,"width":1000,"height":700})", 1, Expected{none, none, 1000, 700, 4}},
      {"a position written as text is absent", R"({"v":4,"x":"100","y":80,"width":1000,"height":700})", 1,
       Expected{none, none, 1000, 700, 4}},
      {"the stored flags are never kept", R"({"v":4,"x":5,"y":6,"width":1000,"height":700,"maximized":true,"fullscreen":true})",
       1, Expected{5, 6, 1000, 700, 4}},
      {"unknown keys are ignored", R"({"v":4,"x":5,"y":6,"width":1000,"height":700,"monitor":"DP-1"})", 1,
       Expected{5, 6, 1000, 700, 4}},
      {"a root of null", "null", 1, Expected{none, none, 900, 680, 1}},
      {"a root array", "[1,2]", 1, Expected{none, none, 900, 680, 1}},
      {"a root number", "42", 1, Expected{none, none, 900, 680, 1}},
      {"an empty file", "", 1, std::nullopt},
      {"not JSON", "{\"v\":4,", 1, std::nullopt},
      {"not UTF-8", "{\"v\":4,\"x\":\"\xff\"}", 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(file, c.text);
    auto state = sanitize_window_state(file, c.scale);
    ASSERT_EQ(state.has_value(), c.expected.has_value());
    // Both sides are absent here, so there is nothing more to compare.
    if (!state) continue;
    expect_near(state->x, c.expected->x, "x");
    expect_near(state->y, c.expected->y, "y");
    expect_near(state->width, c.expected->width, "width");
    expect_near(state->height, c.expected->height, "height");
    EXPECT_EQ(state->v, c.expected->v);
    // Holds even for the row whose file says true for both flags.
    EXPECT_FALSE(state->maximized);
    EXPECT_FALSE(state->fullscreen);
  }
  EXPECT_FALSE(sanitize_window_state(dirs.config / "missing.json", 1).has_value());
  // A FIFO nobody writes into reads as no file at once, and is no corrupt file to remove.
  fs::remove(file);
  // `mkfifo` fails on an existing path, hence the removal just before. A plain blocking open of a
  // FIFO for reading waits until a writer appears, so code that opened it that way would hang here
  // rather than fail.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_FALSE(sanitize_window_state(file, 1).has_value());
  // This answer must be no as well, since a yes would mark the path as a corrupt file.
  EXPECT_FALSE(stored_window_state_out_of_bounds(file));
}

// ---------------------------------------------------------------------------------------------
// Saving

TEST(WindowStateFile, SavingWritesTheNormalGeometryOrNothing) {
  TempHome dirs;
  // The subfolder is part of the test: a save has to create it when it is missing.
  const fs::path file = dirs.config / "com.user.lumora" / "window_state.json";
  // Compared as exact text: keys in alphabetical order and numbers written as doubles, so 900
  // appears as `900.0`.
  const std::string example =
      R"({"fullscreen":false,"height":680.0,"maximized":false,"v":4,"width":900.0,"x":100.0,"y":80.0})";
  // Written with whole numbers on purpose. A save that rewrote the same geometry would turn `10`
  // into `10.0`, so finding this text unchanged proves that nothing was written.
  const std::string older = R"({"v":4,"x":10,"y":20,"width":1000,"height":700})";
  struct Case {
    const char* name;
    // Changes a fresh window into the state the row is about; what it leaves alone keeps the
    // fake's defaults.
    std::function<void(FakeWindow&)> arrange;
    std::optional<std::string> before;  ///< the file before the save
    std::optional<std::string> after;   ///< the file after it (nothing: no file)
  };
  // At scale 1.25 the physical (-9, 100) and 1125 x 850 become (-7.2, 80) and 900 x 680. A
  // maximised or fullscreen window never lends its own size: the file's last normal geometry is
  // written back in version 4 form, so the old physical 1000 x 800 at scale 2 becomes 500 x 400.
  // Without a complete earlier geometry nothing is written.
  const Case cases[] = {
      {"a normal window", [](FakeWindow& w) { w.position = {100, 80};
         w.size = {900, 680}; }, std::nullopt, example},
      {"physical pixels are divided by the scale",
       [](FakeWindow& w) { w.scale = 1.25;
         w.position = {-9, 100};
         w.size = {1125, 850}; }, older,
       R"({"fullscreen":false,"height":680.0,"maximized":false,"v":4,"width":900.0,"x":-7.2,"y":80.0})"},
      {"maximised: the previous normal geometry, flags false",
       [](FakeWindow& w) { w.maximized = true;
         w.size = {1920, 1040}; }, older,
       R"({"fullscreen":false,"height":700.0,"maximized":false,"v":4,"width":1000.0,"x":10.0,"y":20.0})"},
      {"fullscreen over an old physical file: converted to version 4",
       [](FakeWindow& w) { w.fullscreen = true;
         w.scale = 2; }, R"({"x":100,"y":50,"width":1000,"height":800})",
       R"({"fullscreen":false,"height":400.0,"maximized":false,"v":4,"width":500.0,"x":50.0,"y":25.0})"},
      {"maximised without a previous file writes nothing", [](FakeWindow& w) { w.maximized = true; }, std::nullopt,
       std::nullopt},
      {"maximised over a file without a position writes nothing", [](FakeWindow& w) { w.maximized = true; },
       R"({"v":4,"width":1000,"height":700})", R"({"v":4,"width":1000,"height":700})"},
      {"an inner size of 319 x 600 is not saved", [](FakeWindow& w) { w.size = {319, 600}; }, older, older},
      {"a position beyond 16000 is not saved", [](FakeWindow& w) { w.position = {16001, 0}; }, older, older},
      {"a failed query writes nothing", [](FakeWindow& w) { w.fail_queries = true; }, older, older},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the folder and not just the file, so that rows without a previous file start with no
    // folder either.
    fs::remove_all(file.parent_path());
    if (c.before) write_bytes(file, *c.before);
    FakeWindow window;
    c.arrange(window);
    // Called without a writer, this save is finished when it returns, so the file can be read at
    // once.
    save_window_state(window, file);
    EXPECT_EQ(read_if_present(file), c.after);
  }
  // Only the file itself is ever left in the folder.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(file.parent_path())) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"window_state.json"});
}

// ---------------------------------------------------------------------------------------------
// The main window's events

class MainWindowEvents : public ::testing::Test {
 protected:
  TempHome dirs;
  fs::path file = dirs.config / "com.user.lumora" / "window_state.json";
  std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>();
  // Time moves only when a test sets this, so the throttle is checked to the millisecond without
  // sleeping.
  std::uint64_t clock_ms = 0;
  std::vector<std::vector<std::string>> sent;
  WindowStateWriter writer;
  MainWindowEventHandler handler{window, file, [this](const std::vector<std::string>& p) { sent.push_back(p); },
                                 [this] { return clock_ms; }, &writer};

  /// Moves the window to x, delivers the event at `at` ms, and answers the x now in the file.
  std::optional<double> deliver(shell::WindowEvent::Kind kind, std::int32_t x, std::uint64_t at) {
    window->position = {x, 0};
    clock_ms = at;
    handler(shell::WindowEvent{kind, {}, {}, {}});
    // The handler only hands the text to the writer, which writes on another thread. Without
    // waiting here the file could still show the previous x.
    writer.flush();
    auto text = read_if_present(file);
    if (!text) return std::nullopt;
    return nlohmann::json::parse(*text).at("x").get<double>();
  }
};

TEST_F(MainWindowEvents, MovesAndResizesAreSavedAtMostOncePer400ms) {
  using Kind = shell::WindowEvent::Kind;
  // The steps share one handler and one file, so each builds on those before it and their order
  // matters.
  struct Step {
    const char* name;
    Kind kind;
    std::int32_t x;
    std::uint64_t at;
    double saved_x;  ///< the x in the file afterwards
  };
  // The save at 400 sets the reference: 799 - 400 = 399 is too early, and 800 - 400 = 400 is
  // enough even though the close saved at 799. In the step at 500 the clock lies before that last
  // save at 800; a bare unsigned 500 - 800 would wrap to a huge value and let the event through.
  const Step steps[] = {
      {"the first move is saved at once, even at clock 0", Kind::moved, 1, 0, 1},
      {"0 ms later: dropped", Kind::moved, 2, 0, 1},
      {"399 ms later: dropped", Kind::resized, 3, 399, 1},
      {"400 ms later: saved", Kind::moved, 4, 400, 4},
      {"a dropped event is not saved later", Kind::moved, 5, 799, 4},
      {"a close request saves at once", Kind::close_requested, 6, 799, 6},
      {"the close did not restart the 400 ms", Kind::resized, 7, 800, 7},
      {"a clock that reads earlier drops the event", Kind::moved, 8, 500, 7},
      {"the destruction saves at once", Kind::destroyed, 9, 500, 9},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(deliver(s.kind, s.x, s.at), s.saved_x);
  }
  // Moves, resizes, the close and the destruction must not reach the callback for dropped files.
  EXPECT_TRUE(sent.empty());
}

TEST_F(MainWindowEvents, ACopyOfTheHandlerThrottlesAgainstTheSameTime) {
  // The shell keeps the handler in a std::function, which may copy it.
  std::function<void(const shell::WindowEvent&)> copy = handler;
  window->position = {1, 0};
  copy(shell::WindowEvent{shell::WindowEvent::Kind::moved, {}, {}, {}});
  // The copy saved x = 1 at clock 0, so the original is only 100 ms later and drops its move. If
  // each kept its own time, this would be the original's first move, saved at once, and the file
  // would say 2.
  EXPECT_EQ(deliver(shell::WindowEvent::Kind::moved, 2, 100), 1);
}

TEST_F(MainWindowEvents, DroppedFilesAreSentAsTheyAre) {
  using Kind = shell::WindowEvent::Kind;
  struct Case {
    const char* name;
    std::vector<std::string> dropped;
    // Nothing means that the callback isn't called at all, which is not the same as a call with an
    // empty list.
    std::optional<std::vector<std::string>> sent;  ///< nothing: no event
  };
  const Case cases[] = {
      {"a name that is not UTF-8 keeps its bytes", {"/a/1.jpg", "/b/\xff.jpg", "/c/3.jpg"}, {{"/a/1.jpg", "/b/\xff.jpg", "/c/3.jpg"}}},
      {"folders, blanks and backslashes stay", {" /x\\y.jpg ", "/photos", "写真/相対.png"},
       {{" /x\\y.jpg ", "/photos", "写真/相対.png"}}},
      {"no paths: nothing", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The list belongs to the fixture and would otherwise still hold the previous row's paths.
    sent.clear();
    handler(shell::WindowEvent{Kind::file_drop, {}, {}, c.dropped});
    if (c.sent) {
      // One drop gives one call with the complete list, not a call for each path.
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent.front(), *c.sent);
    } else {
      EXPECT_TRUE(sent.empty());
    }
  }
  EXPECT_FALSE(fs::exists(file));  // a drop saves nothing
}

/// A file writer that holds its first write until the test lets it go, and records every write.
struct HeldDisk {
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  // Filled on the writer's thread and read on the test's, so access needs `mutex`.
  std::vector<std::pair<std::thread::id, std::string>> writes;  ///< (writing thread, text)

  // The write is recorded before the wait, so the test can see that it has started while it still
  // hangs. `released` is never set back, so later writes pass straight through. The function
  // points to this object, which must therefore outlive the writer using it.
  WindowStateWriter::WriteFile writer() {
    return [this](const fs::path&, const std::string& text) {
      std::unique_lock lock(mutex);
      writes.emplace_back(std::this_thread::get_id(), text);
      changed.notify_all();
      // Waiting gives the mutex back, which is what lets `count()` and `release()` run while the
      // write is held. The condition is checked again on each wake-up, so a spurious one doesn't
      // end the hold.
      changed.wait(lock, [&] { return released; });
    };
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return writes.size();
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
};

TEST_F(MainWindowEvents, ASlowDiskNeverHoldsTheWindowsThread) {
  using namespace std::chrono_literals;
  using Kind = shell::WindowEvent::Kind;
  HeldDisk disk;
  // Declared after `disk` and so destroyed before it, because its write function uses the disk
  // until the end.
  WindowStateWriter slow(disk.writer());
  MainWindowEventHandler on_event{window, file, {}, [this] { return clock_ms; }, &slow};
  // Unlike `deliver`, this doesn't flush: waiting for a write that is being held would block the
  // test for good.
  const auto move_to = [&](std::int32_t x, std::uint64_t at, Kind kind = Kind::moved) {
    window->position = {x, 0};
    clock_ms = at;
    on_event(shell::WindowEvent{kind, {}, {}, {}});
  };
  // The first write hangs on the disk; the events go on being handled meanwhile.
  move_to(10, 0);
  // Makes sure that the write of x = 10 is already under way. If it were still waiting in the
  // queue, the next move could replace it and the counts below would change.
  ASSERT_TRUE(poll_until(5s, 1ms, [&] { return disk.count() == 1; }));
  move_to(20, 400);
  // The moves are 400 ms apart, so each passes the throttle. While the disk is busy one text
  // waits, and the newer 30 takes the place of 20.
  move_to(30, 800);
  window->maximized = true;  // a save that keeps the file's geometry does not replace the one waiting
  move_to(40, 1200, Kind::resized);
  // Has to come before the flush, which waits for the writes to finish.
  disk.release();
  slow.flush();
  std::lock_guard lock(disk.mutex);
  // Four events passed the throttle, but just two texts reach the disk: the 10 that was under way
  // and the 30 that was waiting.
  ASSERT_EQ(disk.writes.size(), 2u);
  // The write ran on a thread other than the one that delivered the events, so a slow disk can't
  // stall the window.
  EXPECT_NE(disk.writes[0].first, std::this_thread::get_id());
  EXPECT_EQ(nlohmann::json::parse(disk.writes[0].second).at("x"), 10.0);
  EXPECT_EQ(nlohmann::json::parse(disk.writes[1].second).at("x"), 30.0);
}

TEST_F(MainWindowEvents, WhileMaximisedTheFilesLastNormalGeometryIsWrittenBackCleaned) {
  using Kind = shell::WindowEvent::Kind;
  EXPECT_EQ(deliver(Kind::moved, 70, 0), 70);
  window->maximized = true;
  // Saved after the move's own write: the move's geometry stays, in the current form.
  EXPECT_EQ(deliver(Kind::resized, 5, 400), 70);
  EXPECT_EQ(deliver(Kind::close_requested, 6, 400), 70);
}

// ---------------------------------------------------------------------------------------------
// The running program

TEST(WindowStateProgram, ACorruptFileIsDeletedAtStartAndAGoodOneKept) {
  struct Case {
    const char* name;
    std::string text;
    bool kept;
  };
  // Deletion needs a file that can be parsed but holds no usable geometry. One that isn't JSON
  // stays where it is, just like a good one.
  const Case cases[] = {
      {"a usable file", R"({"v":4,"x":100,"y":80,"width":900,"height":680})", true},
      {"a position out of range", R"({"v":4,"x":16000.5,"y":80,"width":900,"height":680})", false},
      {"no position", R"({"v":4,"width":900,"height":680})", false},
      {"a file that is not JSON stays", "{oops", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new home for each row, so no program run sees the files of the one before.
    auto home = std::make_shared<TempHome>();
    const fs::path file = home->config / "com.user.lumora" / "window_state.json";
    // Has to be in place before the process starts, as the file is checked during start-up.
    write_bytes(file, c.text);
    auto process = LumoraProcess::start({.home = home});
    auto ipc = IpcClient::connect(*process);
    // The setup hook has run once the page's socket is answered.
    auto answer = ipc->invoke("save_window_state_now");
    ASSERT_TRUE(answer.ok) << answer.error;
    // The command succeeds without a result, even when it has nothing to save.
    EXPECT_TRUE(answer.value.is_null());
    EXPECT_EQ(fs::exists(file), c.kept);
    // In browser mode the window record's fixed geometry never replaces the saved one.
    if (c.kept) EXPECT_EQ(read_if_present(file), c.text);
  }
}

}  // namespace
}  // namespace lumora::test

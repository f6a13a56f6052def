// The desktop's file actions of the real program (browser mode) over IPC, against recording
// stand-ins: desktop entries in a private profile whose program writes down the arguments it got,
// GSettings on the keyfile backend, and no session bus (the file manager falls back to the
// folder's default handler).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <future>
#include <mutex>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>
#include <utility>
#include <vector>

#include "core/command_table.hpp"
#include "main/startup.hpp"
#include "metadata/desktop_recorders.hpp"
#include "metadata/exif_fixtures.hpp"
#include "support/lumora_process.hpp"
#include "support/test_files.hpp"
#include "support/time_scale.hpp"

namespace lumora::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using nlohmann::json;

// Drives the real program over IPC and checks what its file actions hand to the desktop. A test
// calls a command through `act`, the program launches a desktop entry, and `next_record` reads
// back the arguments that entry was given. The FileActionsIpc tests share one process, one profile
// and one connection, so `SetUp` empties the record folder between them. Two further tests start a
// process of their own: one on a settings backend that keeps nothing, one on a private session bus
// where RecordingFileManager collects the ShowItems calls.
class FileActionsIpc : public ::testing::Test {
 protected:
  // The recorders, the Pictures folder and the data directories have to be in place before the
  // process starts, because it receives their location through its environment.
  static void SetUpTestSuite() {
    home = std::make_shared<TempHome>();
    records = home->root / "records";
    fs::create_directories(records);
    install_recording_desktop(*home, records);
    pictures = home->home / "Pictures";
    fs::create_directories(pictures);
    // XDG_DATA_DIRS replaces the machine's own list, so applications installed there cannot turn
    // up among the choices or win as the default handler.
    const fs::path system_data = recorders_only_data_dirs(*home);
    // The bus address names a socket that nothing creates, so connecting to a session bus fails
    // and the actions take their path without a file manager. `release` gives up the smart
    // pointer: the raw pointer lives until TearDownTestSuite deletes it.
    process = LumoraProcess::start({.env = {{"GSETTINGS_BACKEND", "keyfile"},
                                            {"XDG_DATA_DIRS", system_data.string()},
                                            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home->root / "no-bus").string()},
                                            {"LUMORA_DEBUG", "1"}},
                                    .home = home})
                  .release();
    ipc = IpcClient::connect(*process).release();
    // Subscribed once for the whole suite, before a test can trigger either event.
    ASSERT_TRUE(ipc->listen("lens_clipboard_ready"));
    ASSERT_TRUE(ipc->listen("open_with_choices"));
  }
  // Reverse order of creation: the client goes before the process it talks to, and this reference
  // to the profile goes last.
  static void TearDownTestSuite() {
    delete ipc;
    delete process;
    home.reset();
  }
  // A record left by an earlier test would otherwise be taken for the answer to this one's
  // command.
  void SetUp() override {
    for (const auto& e : fs::directory_iterator(records)) fs::remove(e.path());
  }

  // The member hides the free function of the same name, hence the full qualification; without it
  // the call would look inside the class.
  static std::vector<std::string> next_record(const std::string& kind, std::chrono::milliseconds limit = 10s) {
    return lumora::test::next_record(records, kind, limit);
  }
  static IpcClient::Answer act(const std::string& cmd, const std::string& path) {
    return ipc->invoke(cmd, {{"path", path}});
  }

  // Static because googletest builds a new fixture object for each test while the process behind
  // it stays the same.
  static inline std::shared_ptr<TempHome> home;
  static inline fs::path records, pictures;
  static inline LumoraProcess* process = nullptr;
  static inline IpcClient* ipc = nullptr;
};

/// Names that a shell or a quoting rule would break; each must reach its program as one argument.
const char* const kAwkwardNames[] = {"O'Neil.jpg", "it\xE2\x80\x99s.jpg", "say \"cheese\".jpg", "two  blanks .jpg",
                                     "a&b.jpg",    "a+b%20c.jpg",        "写真 1.jpg",           "-rf.jpg"};

TEST_F(FileActionsIpc, AwkwardNamesReachTheirProgramsAsOneArgument) {
  for (const char* name : kAwkwardNames) {
    SCOPED_TRACE(name);
    const fs::path file = pictures / name;
    write_bytes(file, plain_jpeg_bytes());

    // Browser mode: the page gets the type's applications and sends back the one picked.
    ASSERT_TRUE(act("open_with_default", file.string()).ok);
    // The command's answer only says that the request was accepted; the applications come in a
    // separate event, and nothing is launched until `open_with_chosen` returns an id.
    const auto offer = ipc->next_event("open_with_choices", 10s);
    ASSERT_TRUE(offer.has_value());
    EXPECT_EQ(offer->at("path"), file.string());
    EXPECT_EQ(offer->at("apps").at(0), json({{"id", "rec-image.desktop"}, {"name", "Recorder image"}}));
    ipc->emit("open_with_chosen", {{"path", file.string()}, {"id", "rec-image.desktop"}});
    // The record holds one entry per argument, so equality with a one-element vector also proves
    // that the name was not split: "two  blanks .jpg" would otherwise give several entries.
    EXPECT_EQ(next_record("image"), std::vector<std::string>{file.string()});

    // Without a file manager on the bus the folder opens, nothing selected.
    for (const char* cmd : {"reveal_in_explorer", "open_containing_folder", "open_in_explorer"}) {
      SCOPED_TRACE(cmd);
      const auto answer = act(cmd, file.string());
      ASSERT_TRUE(answer.ok) << answer.error;
      // The handler gets the parent folder, not the file, for all three commands.
      EXPECT_EQ(as_paths(next_record("dir")), std::vector<std::string>{pictures.string()});
    }

    ASSERT_TRUE(act("share_via_mail", file.string()).ok);
    const auto mail = next_record("mail");
    ASSERT_EQ(mail.size(), 1u);
    EXPECT_THAT(mail[0], StartsWith("mailto:?subject=%E7%94%BB%E5%83%8F%E3%82%92%E5%85%B1%E6%9C%89&body="));
    // The 6 skips "&body=" itself. The unescaped copy is allocated by GLib and freed with g_free
    // below, after the comparison.
    gchar* body = g_uri_unescape_string(mail[0].substr(mail[0].find("&body=") + 6).c_str(), nullptr);
    EXPECT_EQ(std::string(body), "画像ファイル: " + file.string());
    g_free(body);
    // Keeps the folder free of this name before the next one is tried.
    fs::remove(file);
  }
}

TEST_F(FileActionsIpc, FoldersOpenThemselvesAndMissingPathsAreNamed) {
  const fs::path folder = pictures / "Trip & Co";
  fs::create_directories(folder);
  for (const char* cmd : {"open_in_explorer", "open_containing_folder"}) {
    SCOPED_TRACE(cmd);
    ASSERT_TRUE(act(cmd, folder.string()).ok);
    EXPECT_EQ(as_paths(next_record("dir")), std::vector<std::string>{folder.string()});
    const std::string missing = (pictures / "gone.jpg").string();
    // These two commands check that the path exists before opening anything, and the error repeats
    // the path as it was sent.
    const auto answer = act(cmd, missing);
    ASSERT_FALSE(answer.ok);
    EXPECT_EQ(answer.error, "パスが存在しません: " + missing);
  }
  // The reveal asks for any path; its folder opens.
  ASSERT_TRUE(act("reveal_in_explorer", (pictures / "gone.jpg").string()).ok);
  // "gone.jpg" was never created, yet its parent Pictures is opened: the reveal needs only the
  // folder part of the path.
  EXPECT_EQ(as_paths(next_record("dir")), std::vector<std::string>{pictures.string()});
}

TEST_F(FileActionsIpc, MailCarriesThePathAsReceivedByteForByte) {
  const auto answer = act("share_via_mail", "C:/x/a b.jpg");
  ASSERT_TRUE(answer.ok);
  // The path is neither resolved nor looked up, so one that names no file here still makes a mail.
  // Everything with a meaning in a URI is escaped: "C:/x/a b.jpg" ends up as
  // "C%3A%2Fx%2Fa%20b.jpg", with a blank as %20 and not as "+".
  EXPECT_EQ(next_record("mail"),
            std::vector<std::string>{"mailto:?subject=%E7%94%BB%E5%83%8F%E3%82%92%E5%85%B1%E6%9C%89&body=%E7%94%BB%E5%83%8F"
                                     "%E3%83%95%E3%82%A1%E3%82%A4%E3%83%AB%3A%20C%3A%2Fx%2Fa%20b.jpg"});
}

TEST_F(FileActionsIpc, OpenWithNamesATypeWithoutApplication) {
  const fs::path text = pictures / "notes.txt";
  write_bytes(text, "plain words\n");
  const auto answer = act("open_with_default", text.string());
  ASSERT_FALSE(answer.ok);
  // The error names the content type found for the file, which tells the user what lacks an
  // application.
  EXPECT_THAT(answer.error, HasSubstr("text/plain"));
}

TEST_F(FileActionsIpc, WallpaperIsStoredByTheKeyfileBackend) {
  const fs::path photo = pictures / "wall paper.png";
  write_bytes(photo, plain_png_bytes());
  const auto answer = act("set_wallpaper", photo.string());
  ASSERT_TRUE(answer.ok) << answer.error;
  // GLib's keyfile backend stores its values under the configuration directory, so reading this
  // file shows what really reached the disk and not just what the program believes it set.
  const std::string stored = read_file(home->config / "glib-2.0" / "settings" / "keyfile");
  EXPECT_THAT(stored, HasSubstr("[org/gnome/desktop/background]"));
  // Values are kept in GVariant text form, hence the single quotes around the URI. The light and
  // the dark key must both be set, or the desktop would keep its old background in one of the two
  // styles.
  EXPECT_THAT(stored, HasSubstr("picture-uri='" + file_uri(photo) + "'"));
  EXPECT_THAT(stored, HasSubstr("picture-uri-dark='" + file_uri(photo) + "'"));

  // A file that is no picture changes nothing.
  const fs::path fake = pictures / "fake.png";
  write_bytes(fake, "not a picture");
  const auto refused = act("set_wallpaper", fake.string());
  ASSERT_FALSE(refused.ok);
  EXPECT_THAT(refused.error, HasSubstr("壁紙"));
  // Comparing the whole file catches a change to any key, not only to the two above.
  EXPECT_EQ(read_file(home->config / "glib-2.0" / "settings" / "keyfile"), stored);
}

TEST_F(FileActionsIpc, PrintAndLensNeedTheWindowAndSayWhy) {
  const fs::path photo = pictures / "print me.jpg";
  write_bytes(photo, plain_jpeg_bytes());
  // A readable picture passes the checks on the file and is stopped by the lack of a window, since
  // browser mode has none.
  auto answer = act("print_image", photo.string());
  ASSERT_FALSE(answer.ok);
  EXPECT_THAT(answer.error, HasSubstr("ウィンドウ"));
  const fs::path broken = pictures / "broken.jpg";
  // Starts with the two bytes that open a JPEG and then breaks off, so a look at the first bytes
  // alone would take it for a picture.
  write_bytes(broken, "\xFF\xD8 not really");
  answer = act("print_image", broken.string());
  ASSERT_FALSE(answer.ok);
  // The message is a different one from the window's, so the unreadable file is reported in its
  // own right even though the window is missing too.
  EXPECT_THAT(answer.error, Not(HasSubstr("ウィンドウ")));

  // The two Lens calls stop at successive steps: a missing file fails while the path is resolved,
  // an existing one gets past that and fails at the clipboard.
  answer = act("search_google_lens", (pictures / "missing.jpg").string());
  ASSERT_FALSE(answer.ok);
  EXPECT_THAT(answer.error, StartsWith("パス解決失敗: No such file or directory (os error 2)"));
  answer = act("search_google_lens", photo.string());
  ASSERT_FALSE(answer.ok);
  EXPECT_THAT(answer.error, StartsWith("クリップボード失敗: "));
  // No event, no page, and no script anywhere in the temporary folder.
  EXPECT_FALSE(ipc->next_event("lens_clipboard_ready", 300ms));
  // `next_record` reports a timeout as this single entry. The check passes only after the full 500
  // ms have gone by without a browser being started.
  EXPECT_EQ(next_record("web", 500ms).front(), "<no run of web>");
  EXPECT_TRUE(fs::is_empty(home->tmp) || std::none_of(fs::directory_iterator(home->tmp), fs::directory_iterator(),
                                                        [](const auto& e) { return e.path().extension() == ".ps1"; }));
  // The failure is also written to the program's error output under the command's name.
  EXPECT_THAT(process->stderr_text(), HasSubstr("[lumora] search_google_lens: パス解決失敗: "));
}

// The asynchronous file action waits on the bus for the file manager: never on a thread of the
// shared task runtime, which the other asynchronous commands need.
TEST(FileActionsCommands, TheAsynchronousActionWaitsOnTheWaitPool) {
  EXPECT_EQ(command_table().kind_of("open_in_explorer"), CommandKind::async);
  EXPECT_EQ(command_table().task_pool_of("open_in_explorer"), TaskPool::wait);
}

TEST(FileActionsMemoryBackend, WallpaperRefusesABackendThatKeepsNothing) {
  // A process of its own, because the backend is chosen by the environment at start and the shared
  // one runs on the keyfile backend.
  auto process = LumoraProcess::start({.env = {{"GSETTINGS_BACKEND", "memory"}}});
  auto ipc = IpcClient::connect(*process);
  const fs::path photo = process->home().home / "w.png";
  write_bytes(photo, plain_png_bytes());
  const auto answer = ipc->invoke("set_wallpaper", {{"path", photo.string()}});
  ASSERT_FALSE(answer.ok);
  // The memory backend would take the value and lose it when the process ends, so the command has
  // to refuse instead of reporting success.
  EXPECT_THAT(answer.error, HasSubstr("バックエンド"));
}

}  // namespace
}  // namespace lumora::test

namespace lumora::test {
namespace {

/// A private session bus with a file manager that writes down what it is asked to show.
class RecordingFileManager {
 public:
  // Returns once the connection attempt, the registration and the name request on the loop thread
  // are through, so a program started afterwards finds the file manager on the bus.
  explicit RecordingFileManager(const fs::path& folder) {
    const std::string socket = (folder / "bus").string();
    address = "unix:path=" + socket;
    // With --nofork the daemon stays this very child, so the pid kept here is the one to signal
    // and reap in the destructor.
    daemon = ::fork();
    if (daemon == 0) {
      ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", ("--address=" + address).c_str(),
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Connecting makes sense only once the daemon has created its socket.
    test::poll_until(2s, 10ms, [&] { return fs::exists(socket); });
    context = g_main_context_new();
    loop = g_main_loop_new(context, FALSE);
    std::promise<void> ready;
    auto started = ready.get_future();
    thread = std::thread([this, &ready] {
      // GDBus delivers calls for an object to the context that was the thread's default when the
      // object was registered. The push therefore has to come before `own_name`, or the calls
      // would go to a context that this loop does not run.
      g_main_context_push_thread_default(context);
      own_name();
      ready.set_value();
      g_main_loop_run(loop);
      g_main_context_pop_thread_default(context);
    });
    started.wait();
  }
  // The loop has to end before the join, and the thread has to be gone before the connection, loop
  // and context it uses are released. The daemon goes last, and waitpid keeps it from staying
  // behind as a zombie.
  ~RecordingFileManager() {
    g_main_loop_quit(loop);
    thread.join();
    if (bus) g_object_unref(bus);
    g_main_loop_unref(loop);
    g_main_context_unref(context);
    ::kill(daemon, SIGTERM);
    ::waitpid(daemon, nullptr, 0);
  }

  /// The URI lists of the ShowItems calls so far.
  std::vector<std::vector<std::string>> shown() {
    std::lock_guard lock(mutex);
    return calls;
  }

  std::string address;

 private:
  void own_name() {
    GError* error = nullptr;
    // The message-bus flag makes GDBus say Hello to the daemon, which gives the connection the
    // unique name it needs before it can request another.
    bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!bus) throw std::runtime_error(error->message);
    static const char* xml =
        "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
        "<arg type='as' name='uris' direction='in'/><arg type='s' name='startup' direction='in'/>"
        "</method></interface></node>";
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
            GDBusMethodInvocation* invocation, gpointer self) {
          // The format allocates the iterator, which is freed below, while "&s" only borrows
          // strings from `params`; `uris` therefore takes copies.
          GVariantIter* iter = nullptr;
          const gchar* startup = nullptr;
          g_variant_get(params, "(as&s)", &iter, &startup);
          std::vector<std::string> uris;
          const gchar* uri = nullptr;
          while (g_variant_iter_next(iter, "&s", &uri)) uris.emplace_back(uri);
          g_variant_iter_free(iter);
          auto* me = static_cast<RecordingFileManager*>(self);
          {
            // Recorded before the reply is sent, so a caller that has its answer can rely on the
            // call being in `shown`.
            std::lock_guard lock(me->mutex);
            me->calls.push_back(std::move(uris));
          }
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr, nullptr, {}};
    // The object is registered before the name is requested: whoever sees the name on the bus can
    // already call ShowItems.
    g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", info->interfaces[0], &vtable, this,
                                      nullptr, nullptr);
    g_dbus_node_info_unref(info);
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.freedesktop.FileManager1", 0u), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply) g_variant_unref(reply);
  }

  pid_t daemon = -1;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* bus = nullptr;
  std::thread thread;
  // Guards `calls`, which the loop thread fills and the test thread reads through `shown`.
  std::mutex mutex;
  std::vector<std::vector<std::string>> calls;
};

TEST(FileActionsFileManager, AFileIsShownSelectedOverTheBusAndAFolderOpensItself) {
  auto home = std::make_shared<TempHome>();
  const fs::path records = home->root / "records";
  fs::create_directories(records);
  install_recording_desktop(*home, records);
  // Declared before the process, which needs its address at start; destruction in reverse order
  // also lets the bus outlive the process object.
  RecordingFileManager manager(home->root);
  auto process = LumoraProcess::start({.env = {{"DBUS_SESSION_BUS_ADDRESS", manager.address}}, .home = home});
  auto ipc = IpcClient::connect(*process);
  const fs::path folder = home->home / "Pictures" / "a & b";
  const fs::path file = folder / "it's -x.jpg";
  write_bytes(file, plain_jpeg_bytes());

  for (const char* cmd : {"reveal_in_explorer", "open_containing_folder", "open_in_explorer"}) {
    const auto answer = ipc->invoke(cmd, {{"path", file.string()}});
    ASSERT_TRUE(answer.ok) << cmd << ": " << answer.error;
  }
  const auto expected = std::vector<std::string>{file_uri(file)};
  // One call per command, each with a list of exactly one URI. The blanks, "&" and apostrophe in
  // the path must come out as `file_uri` writes them.
  EXPECT_EQ(manager.shown(), (std::vector<std::vector<std::string>>{expected, expected, expected}));

  // A folder is not selected inside its parent: it opens with its own handler.
  ASSERT_TRUE(ipc->invoke("open_in_explorer", {{"path", folder.string()}}).ok);
  // Still the three calls from above, so the folder did not go through ShowItems.
  EXPECT_EQ(manager.shown().size(), 3u);
  // The handler runs as a program of its own and may write its record after the command has
  // answered, hence the polling for up to ten seconds.
  const auto until = std::chrono::steady_clock::now() + 10s;
  bool opened = false;
  while (!opened && std::chrono::steady_clock::now() < until) {
    for (const auto& e : fs::directory_iterator(records))
      if (e.path().filename().string().starts_with("dir.") && !e.path().filename().string().ends_with(".part"))
        opened = as_paths({[&] {
                   // Arguments in a record end with a NUL byte; the part before the first one is
                   // the folder the handler was given.
                   std::string bytes = read_file(e.path());
                   return bytes.substr(0, bytes.find('\0'));
                 }()}) == std::vector<std::string>{folder.string()};
    if (!opened) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(opened);
}

}  // namespace
}  // namespace lumora::test

// The "opener" and "dialog" plugins: the opener's URL scope and path checks, the folder
// listing behind the page's own dialog, and both as the real program answers them.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "shell/gtk_loop.hpp"
#include "shell/system_plugins.hpp"
#include "support/lumora_process.hpp"
#include "support/time_scale.hpp"

namespace lumora::shell {
namespace {

namespace fs = std::filesystem;

// On success `payload` is JSON text, such as null for an opened address; on failure it is the
// plain message.
struct Answer {
  bool ok = false;
  std::string payload;
};

/// Runs one plugin command synchronously and hands back its one answer.
Answer run(App& app, const Plugin& plugin, const std::string& command, Json args) {
  // The reply callback shares ownership of the answer, so it still writes to live memory if the
  // command keeps the responder after this function has returned.
  auto answer = std::make_shared<Answer>();
  Call call;
  call.name = "plugin:" + plugin.name + "|" + command;
  call.args = std::move(args);
  call.reply = std::make_shared<Responder>([answer](bool ok, std::string text) {
    answer->ok = ok;
    answer->payload = std::move(text);
  });
  // at() throws for a command the plugin does not have, so a misspelt name fails the test instead
  // of adding an empty entry.
  plugin.commands.at(command)(app, call);
  // The answer is copied as soon as the command returns. A command that replied later would show
  // here as not ok, with an empty payload.
  return *answer;
}

// The scope comes from the program's own access control table and not from one made for the test,
// so a change to that table shows up in the cases below.
App app_with_real_scope() {
  Context context;
  context.acl = lumora::build_access_control();
  return make_detached_app(std::move(context));
}

// This takes the place of the desktop: it notes what would have been opened or shown, and `fail`
// makes both actions report an error.
struct Recorder {
  std::vector<std::string> opened;
  std::vector<std::vector<std::string>> revealed;
  bool fail = false;
};

// The first function opens an address, the second reveals paths. Both hold the recorder by shared
// pointer, so a test can set `fail` after the plugin was made. A failing call records nothing.
OpenerSystem recording(std::shared_ptr<Recorder> rec) {
  return {[rec](const std::string& uri) -> std::expected<void, std::string> {
            if (rec->fail) return std::unexpected(std::string("no handler"));
            rec->opened.push_back(uri);
            return {};
          },
          [rec](const std::vector<std::string>& paths) -> std::expected<void, std::string> {
            if (rec->fail) return std::unexpected(std::string("no file manager"));
            rec->revealed.push_back(paths);
            return {};
          }};
}

TEST(OpenerPlugin, OpensOnlyAddressesInsideTheScope) {
  auto app = app_with_real_scope();
  struct Case {
    Json args;
    bool opened;
  };
  // The scope lets http, https, mailto and tel addresses through. The match is literal: an
  // upper-case scheme or a leading space is enough for a refusal. A missing or non-text `url` is
  // refused as well, and so is any request that names a program in `with`.
  const Case cases[] = {
      {{{"url", "https://example.org/releases/tag/v1.5.0"}}, true},
      {{{"url", "http://example.org/"}}, true},
      {{{"url", "mailto:someone@example.org?subject=Lumora"}}, true},
      {{{"url", "tel:+81312345678"}}, true},
      {{{"url", "file:///etc/passwd"}}, false},
      {{{"url", "javascript:alert(1)"}}, false},
      {{{"url", "ftp://example.org/"}}, false},
      {{{"url", "HTTPS://example.org"}}, false},
      {{{"url", " https://example.org"}}, false},
      {{{"url", "/home/user/picture.jpg"}}, false},
      {{{"url", ""}}, false},
      {{{"url", 42}}, false},
      {Json::object(), false},
      // A chosen program would start whatever the page names.
      {{{"url", "https://example.org"}, {"with", "/bin/sh"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    // A new recorder for each case keeps an earlier address from counting for a later one.
    auto rec = std::make_shared<Recorder>();
    auto plugin = opener_plugin(recording(rec));
    auto answer = run(app, plugin, "open_url", c.args);
    EXPECT_EQ(answer.ok, c.opened) << answer.payload;
    if (c.opened) {
      EXPECT_EQ(answer.payload, "null");
      // The address must arrive exactly as the page gave it, with query and fragment untouched.
      EXPECT_EQ(rec->opened, std::vector<std::string>{c.args["url"].get<std::string>()});
    } else {
      // A refused address never reaches the function that would open it.
      EXPECT_TRUE(rec->opened.empty());
    }
  }
}

TEST(OpenerPlugin, RefusedAddressNamesItselfAndFailedLaunchIsAnError) {
  auto app = app_with_real_scope();
  auto rec = std::make_shared<Recorder>();
  auto plugin = opener_plugin(recording(rec));
  auto refused = run(app, plugin, "open_url", {{"url", "file:///etc/passwd"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.payload.find("file:///etc/passwd"), std::string::npos) << refused.payload;

  // A handler that cannot start is reported, never answered as success.
  rec->fail = true;
  // The address is inside the scope, so the error can only come from the launch itself, and its
  // reason must reach the page.
  auto failed = run(app, plugin, "open_url", {{"url", "https://example.org"}});
  EXPECT_FALSE(failed.ok);
  EXPECT_NE(failed.payload.find("no handler"), std::string::npos) << failed.payload;
}

// Each test gets a new, empty folder under /tmp, which is removed afterwards with everything in
// it.
class TempFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array; `root` is
    // taken from it only after the call has succeeded.
    char pattern[] = "/tmp/lumora-plugins-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root = pattern;
  }
  void TearDown() override {
    // The overload with an error code does not throw, so a failed clean-up cannot hide the result
    // of the test.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // Missing parent folders are created first. The file holds `bytes` times the letter x, so the
  // size in a listing is known in advance.
  void write(const fs::path& path, std::size_t bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
  }
  fs::path root;
};

using RevealItem = TempFolder;

TEST_F(RevealItem, ExistingAbsolutePathsOnly) {
  auto app = app_with_real_scope();
  write(root / "a b.jpg", 3);
  auto file = (root / "a b.jpg").string();
  struct Case {
    Json args;
    bool shown;
  };
  // A folder can be shown as well as a file. One bad entry refuses the whole list: with {file, 7}
  // not even the existing file is shown. An empty list is an error too.
  const Case cases[] = {
      {{{"path", file}}, true},
      {{{"paths", {file, root.string()}}}, true},
      {{{"path", (root / "missing.jpg").string()}}, false},
      {{{"path", "a b.jpg"}}, false},
      {{{"path", ""}}, false},
      {{{"paths", {file, 7}}}, false},
      {{{"paths", Json::array()}}, false},
      {Json::object(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto rec = std::make_shared<Recorder>();
    auto plugin = opener_plugin(recording(rec));
    auto answer = run(app, plugin, "reveal_item_in_dir", c.args);
    EXPECT_EQ(answer.ok, c.shown) << answer.payload;
    // One request makes one call to the file manager, even when it names two paths.
    EXPECT_EQ(rec->revealed.size(), c.shown ? 1u : 0u);
  }
}

using FolderListingTest = TempFolder;

TEST_F(FolderListingTest, FoldersFirstThenFilesByNameIgnoringCase) {
  write(root / "b.jpg", 10);
  write(root / "A.gpx", 2048);
  write(root / "c" / "inner.txt", 1);
  fs::create_directory(root / "Beta");
  write(root / ".hidden", 1);
  write(root / "back\\slash.png", 5);
  // Links are followed: one to a folder is listed as a folder, and one to b.jpg as a file with the
  // target's 10 bytes.
  fs::create_symlink(root / "c", root / "link-to-c");
  fs::create_symlink(root / "b.jpg", root / "link-to-b.jpg");
  // The link without a target and the pipe below must be missing from the listing, since neither
  // is a file or folder that can be chosen.
  fs::create_symlink(root / "nowhere", root / "broken");
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
  // A name that is not UTF-8 is listed as its bytes (sorted by them).
  write(root / std::string("bad\xff.jpg"), 1);

  // The added "/./" must be gone from the reported path, which is compared with `root` as it
  // stands.
  auto listing = list_folder(root.string() + "/./");
  ASSERT_TRUE(listing) << listing.error();
  EXPECT_EQ(listing->path, root.string());
  EXPECT_EQ(listing->parent, root.parent_path().string());
  std::vector<std::string> got;
  // Each entry is flattened to one text such as "f b.jpg 10", so order, kind, name and size are
  // compared together.
  for (const auto& e : listing->entries) got.push_back((e.is_dir ? "d " : "f ") + e.name + " " + std::to_string(e.size));
  // Folders come first and have size 0. Letter case is ignored, so A.gpx stands before b.jpg, and
  // the dot sorts before letters, so b.jpg stands before back\slash.png. Hidden files are listed
  // too.
  EXPECT_EQ(got, (std::vector<std::string>{"d Beta 0", "d c 0", "d link-to-c 0", "f .hidden 1", "f A.gpx 2048",
                                           "f b.jpg 10", "f back\\slash.png 5", "f bad\xff.jpg 1", "f link-to-b.jpg 10"}));
}

TEST_F(FolderListingTest, ErrorsForWhatIsNotAReadableAbsoluteFolder) {
  write(root / "file.jpg", 1);
  struct Case {
    std::string path;
    std::string error_part;
  };
  // The explicit length 6 keeps the NUL byte and the x after it. Without it the text would end at
  // /tmp, an existing folder, and no error would come back.
  const Case cases[] = {
      {"relative/folder", "must be absolute"},
      {(root / "file.jpg").string(), "not a folder"},
      {(root / "missing").string(), "no such folder"},
      {std::string("/tmp\0x", 6), "NUL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto listing = list_folder(c.path);
    // The error may be read only when there is no listing, so a listing that succeeds by mistake
    // must end the test here.
    ASSERT_FALSE(listing);
    EXPECT_NE(listing.error().find(c.error_part), std::string::npos) << listing.error();
  }
  auto top = list_folder("/");
  ASSERT_TRUE(top) << top.error();
  EXPECT_EQ(top->path, "/");
  // The top folder has no parent, which tells the page that there is no way further up.
  EXPECT_FALSE(top->parent);
  // Going up and back down by name must end at the same plain path, with the ".." resolved.
  auto up = list_folder(root.string() + "/../" + root.filename().string());
  ASSERT_TRUE(up);
  EXPECT_EQ(up->path, root.string());
}

TEST(GtkLoop, UriListGivesLocalPathsOnly) {
  // The list has one address per line, ended by CR LF; lines starting with # and empty lines are
  // skipped. An empty host and localhost both mean this machine, another host does not. Percent
  // escapes are decoded, so %5C becomes a backslash, and the last line counts without a line end.
  auto paths = gtk::uri_list_to_paths(
      "# dropped from a file manager\r\n"
      "file:///home/u/My%20Photos/a.jpg\r\n"
      "file://localhost/home/u/b%E5%86%99.png\r\n"
      "\r\n"
      "https://example.org/c.jpg\r\n"
      "file://otherhost/home/u/d.jpg\r\n"
      "file:///home/u/back%5Cslash.jpg");
  EXPECT_EQ(paths, (std::vector<std::string>{"/home/u/My Photos/a.jpg", "/home/u/b写.png", "/home/u/back\\slash.jpg"}));
}

using ShellPluginTest = TempFolder;

/// A sidecar stand-in: a script that writes each argument it got, followed by a NUL, to `record`.
ShellSystem recording_sidecars(const fs::path& script, const fs::path& record, std::shared_ptr<Recorder> rec) {
  // printf runs its format once even with no argument: a call without arguments records nothing.
  std::ofstream(script) << "#!/bin/sh\n: > '" << record.string() << ".part'\n"
                        << "for a in \"$@\"; do printf '%s\\0' \"$a\" >> '" << record.string() << ".part'; done\n"
                        << "mv '" << record.string() << ".part' '" << record.string() << "'\n";
  // The script is started as a program, so its owner needs the right to execute it.
  fs::permissions(script, fs::perms::owner_all);
  // The first function records an opened address. The second, which finds a sidecar's file,
  // returns the same script for any name, so a refusal in these tests comes from the scope and not
  // from a missing file.
  return {[rec](const std::string& uri) -> std::expected<void, std::string> {
            rec->opened.push_back(uri);
            return {};
          },
          [script](const std::string&) -> std::expected<fs::path, std::string> { return script; }};
}

TEST_F(ShellPluginTest, SpawnStartsOnlyTheSidecarsOfItsScope) {
  auto app = app_with_real_scope();
  auto rec = std::make_shared<Recorder>();
  const fs::path record = root / "args";
  auto plugin = shell_plugin(recording_sidecars(root / "sidecar.sh", record, rec));
  const Json sidecar = {{"sidecar", true}};
  struct Case {
    const char* name;
    Json args;
    std::string refusal;  ///< empty: started
  };
  const std::string refused = "program not allowed on the configured shell scope: ";
  // A program must be named exactly as in the scope and be marked as a sidecar: a path, another
  // letter case or a missing mark is refused. The first row's arguments would do something in a
  // shell; they must reach the program as plain text.
  const Case cases[] = {
      {"a sidecar of the scope", {{"program", "ffprobe"}, {"args", {"-v", "a b; rm -rf ~", "$(x)"}}, {"options", sidecar}}, ""},
      {"the bundle's name", {{"program", "ffmpeg-rpm-bundle"}, {"options", sidecar}}, ""},
      {"a program of the system", {{"program", "bash"}, {"args", {"-c", "id"}}, {"options", sidecar}}, refused + "bash"},
      {"a sidecar's name, not as a sidecar", {{"program", "ffmpeg"}, {"args", {"-version"}}}, refused + "ffmpeg"},
      {"a sidecar's name with a path", {{"program", "/usr/bin/ffmpeg"}, {"options", sidecar}}, refused + "/usr/bin/ffmpeg"},
      {"letter case counts", {{"program", "FFmpeg"}, {"options", sidecar}}, refused + "FFmpeg"},
      {"no program", {{"options", sidecar}}, "spawn needs a text `program`"},
      {"arguments that are not texts", {{"program", "ffmpeg"}, {"args", {1, 2}}, {"options", sidecar}},
       "spawn: `args` must be a list of texts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A record left by the case before would look like a start of this one.
    fs::remove(record);
    auto answer = run(app, plugin, "spawn", c.args);
    if (!c.refusal.empty()) {
      EXPECT_FALSE(answer.ok);
      EXPECT_EQ(answer.payload, c.refusal);
      EXPECT_FALSE(fs::exists(record));
      continue;
    }
    ASSERT_TRUE(answer.ok) << answer.payload;
    // A successful spawn answers with a positive number as text.
    EXPECT_GT(std::stoi(answer.payload), 0);
    // The program runs on its own after spawn has answered, so its record has to be waited for.
    // The script fills a ".part" file and renames it at the end, so a record that exists is
    // complete.
    ASSERT_TRUE(lumora::test::poll_until(std::chrono::seconds(10), std::chrono::milliseconds(10),
                                         [&] { return fs::exists(record); }));
    std::ifstream in(record, std::ios::binary);
    const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string want;
    // Each argument ends with a NUL, which keeps "a b; rm -rf ~" recognisable as one argument. The
    // case without `args` expects an empty record.
    for (const auto& arg : c.args.value("args", Json::array())) want += arg.get<std::string>() + '\0';
    EXPECT_EQ(got, want);
  }
}

TEST_F(ShellPluginTest, OpenTakesOnlyAddressesOfTheOpenerScope) {
  auto app = app_with_real_scope();
  // The argument is called `path`, yet only addresses of the scope are taken: a local path is
  // refused, and so is a request that picks its own program.
  const struct {
    Json args;
    bool opened;
  } cases[] = {
      {{{"path", "https://example.org/a?b=c"}}, true},
      {{{"path", "mailto:someone@example.org"}}, true},
      {{{"path", "file:///etc/passwd"}}, false},
      {{{"path", "/home/user/picture.jpg"}}, false},
      {{{"path", "https://example.org"}, {"with", "firefox"}}, false},
      {Json::object(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto rec = std::make_shared<Recorder>();
    auto plugin = shell_plugin(recording_sidecars(root / "sidecar.sh", root / "args", rec));
    auto answer = run(app, plugin, "open", c.args);
    EXPECT_EQ(answer.ok, c.opened) << answer.payload;
    // A refused request must not reach the opening function; the script made here is never
    // started.
    EXPECT_EQ(rec->opened.size(), c.opened ? 1u : 0u);
  }
}

// The real program, in browser mode, over its WebSocket.
TEST(DialogPluginIpc, ListsFoldersAndLeavesDialogsToThePage) {
  auto process = lumora::test::LumoraProcess::start();
  auto ipc = lumora::test::IpcClient::connect(*process);
  auto pictures = process->home().home / "Pictures";
  fs::create_directories(pictures / "Trip");
  // These six bytes are the size expected for track.gpx below.
  std::ofstream(pictures / "track.gpx") << "<gpx/>";
  // A folder whose name is not UTF-8 is listed as its bytes, beside its U+FFFD look-alike.
  fs::create_directories(pictures / "d\xE9");
  fs::create_directories(pictures / "d\uFFFD");

  auto listed = ipc->invoke("plugin:dialog|list_dir", {{"path", pictures.string()}});
  ASSERT_TRUE(listed.ok) << listed.error;
  EXPECT_EQ(listed.value["path"], pictures.string());
  EXPECT_EQ(listed.value["parent"], process->home().home.string());
  // The order is that of the listing: names by their bytes, so E9 stands before EF, the first byte
  // of U+FFFD, and Trip follows since letter case is ignored. Both look-alikes must come through
  // the JSON as separate names.
  Json want = Json::array();
  for (const char* name : {"d\xE9", "d\uFFFD", "Trip"}) want.push_back({{"kind", "dir"}, {"name", name}, {"size", 0}});
  want.push_back(Json::parse(R"({"kind":"file","name":"track.gpx","size":6})"));
  EXPECT_EQ(listed.value["entries"], want);
  // Without a path the listing starts in the home folder, and `home` gives the page the way back
  // to it.
  auto home = ipc->invoke("plugin:dialog|list_dir", Json::object());
  ASSERT_TRUE(home.ok) << home.error;
  EXPECT_EQ(home.value["path"], process->home().home.string());
  EXPECT_EQ(home.value["home"], process->home().home.string());

  auto relative = ipc->invoke("plugin:dialog|list_dir", {{"path", "Pictures"}});
  EXPECT_FALSE(relative.ok);
  // Without a native window the page draws the dialog; the native command says so.
  auto open = ipc->invoke("plugin:dialog|open", {{"options", {{"directory", true}}}});
  EXPECT_FALSE(open.ok);
  EXPECT_NE(open.error.find("no native window"), std::string::npos) << open.error;
  // The scope must hold in the running program too, not only for the plugin called directly.
  auto refused = ipc->invoke("plugin:opener|open_url", {{"url", "file:///etc/passwd"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.error.find("outside the opener scope"), std::string::npos) << refused.error;
  // The shell plugin's commands are there; spawn holds to its scope.
  auto spawned = ipc->invoke("plugin:shell|spawn", {{"program", "sh"}, {"args", {"-c", "true"}}, {"options", {{"sidecar", true}}}});
  EXPECT_FALSE(spawned.ok);
  EXPECT_EQ(spawned.error, "program not allowed on the configured shell scope: sh");
  // This name is in the scope, so the request gets past that check and fails only when the file is
  // looked for. Together with "sh" above it shows that the scope is checked first.
  auto missing = ipc->invoke("plugin:shell|spawn", {{"program", "ffmpeg-rpm-bundle"}, {"options", {{"sidecar", true}}}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.error, "sidecar ffmpeg-rpm-bundle not found beside the program");
  auto opened = ipc->invoke("plugin:shell|open", {{"path", "file:///etc/passwd"}});
  EXPECT_FALSE(opened.ok);
  EXPECT_NE(opened.error.find("outside the configured open scope"), std::string::npos) << opened.error;
}

}  // namespace
}  // namespace lumora::shell

// Scan roots from a fixture profile: built-in folders, OneDrive folders, settings folders and
// LUMORA_EXTRA_SCAN, and the prune that leaves no root inside another.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "library/library_fixtures.hpp"
#include "library/library_internal.hpp"

namespace lumora::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Builds a throwaway profile, points HOME and XDG_CONFIG_HOME at it and compares the roots
// computed from it, order included. Tests create folders first, then call roots(), which passes
// the settings to compute_scan_dirs and cuts the fixture path off each result. The last test takes
// the settings from an app instead. Members initialize in declaration order, so dir must stay
// ahead of the paths and variables built from it.
class ScanRoots : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path home = dir / "home";
  fs::path config = dir / "config";
  ScopedEnv home_env{"HOME", home.string()};
  ScopedEnv config_env{"XDG_CONFIG_HOME", config.string()};
  // Starts without extra folders, so a value set on the machine running the tests cannot add
  // roots.
  ScopedEnv extra_env{"LUMORA_EXTRA_SCAN", std::nullopt};

  void SetUp() override {
    fs::create_directories(home);
    fs::create_directories(config);
  }
  /// The roots relative to the fixture folder, in their order.
  std::vector<std::string> roots(const std::vector<std::string>& settings = {}) {
    std::vector<std::string> out;
    for (const auto& root : compute_scan_dirs(settings)) {
      const std::string text = root.string();
      // The leading slash stays, as in "/home/Pictures". A root outside the fixture keeps its full
      // text, so a stray one shows up in the failure.
      out.push_back(text.starts_with(dir.path.string()) ? text.substr(dir.path.string().size()) : text);
    }
    return out;
  }
  std::string at(const char* rest) const { return (dir.path / rest).string(); }
};

TEST_F(ScanRoots, ProfileFoldersAndOneDriveInKeyOrder) {
  // Documents exists but is expected to give no root. Length counts bytes: the four kana take 12
  // in UTF-8, so that folder sorts after the 9 of Downloads.
  for (const char* f : {"Pictures", "Downloads", "OneDrive/Pictures", "Documents", "ピクチャ"}) fs::create_directories(home / f);
  // keys of equal length in byte order: .../OneDrive before .../Pictures; OneDrive's Pictures lies inside OneDrive
  EXPECT_THAT(roots(), ElementsAre("/home/OneDrive", "/home/Pictures", "/home/Downloads", "/home/ピクチャ"));
}

TEST_F(ScanRoots, OneDriveNamesOfASyncClient) {
  for (const char* f : {"OneDrive - Team", "onedrive-backup", "OneDriveTemp", "onedrive", "OneDrive - Personal"}) {
    fs::create_directories(home / f);
  }
  write_file(home / "OneDrive-file");  // a file of that name is no root
  // Case does not matter, but a longer name needs a space or hyphen after the word, so
  // OneDriveTemp is left out. The two names of 15 bytes are ordered by 'O' sorting before 'o'.
  EXPECT_THAT(roots(), ElementsAre("/home/onedrive", "/home/OneDrive - Team", "/home/onedrive-backup",
                                   "/home/OneDrive - Personal"));
}

TEST_F(ScanRoots, XdgUserDirectories) {
  fs::create_directories(home / "Bilder");
  fs::create_directories(dir / "elsewhere" / "dl");
  write_file(config / "user-dirs.dirs",
             "# written by xdg-user-dirs-update\n"
             "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
             "XDG_PICTURES_DIR=\"$HOME/Bilder\"\n"
             "XDG_DOWNLOAD_DIR=\"" + at("elsewhere/dl") + "\"\n"
             "XDG_MUSIC_DIR=\"$HOME\"\n");
  // Had the music line made the profile a root, "/home" would have swallowed "/home/Bilder".
  EXPECT_THAT(roots(), ElementsAre("/home/Bilder", "/elsewhere/dl"));

  // a user directory set to the profile itself means "disabled", never the whole profile
  write_file(config / "user-dirs.dirs", "XDG_PICTURES_DIR=\"$HOME\"\nXDG_DOWNLOAD_DIR=\"$HOME/\"\n");
  fs::create_directories(home / "Pictures");
  // Bilder still exists but is no longer named, so this also shows that the file is read again on
  // each call and that the default Pictures folder steps in.
  EXPECT_THAT(roots(), ElementsAre("/home/Pictures"));
}

TEST_F(ScanRoots, SettingsAndExtraFolders) {
  fs::create_directories(home / "Pictures" / "2023");
  for (const char* f : {"A", "B", "Photos", "both", "x:y"}) fs::create_directories(dir / f);
  // Exists on purpose: it must be dropped for not being a folder, while "gone" is dropped for not
  // existing.
  write_file(dir / "file.jpg");

  const struct {
    const char* name;
    std::vector<std::string> settings;
    // Pieces are split at ';' and '|'; nullopt stands for no variable, as opposed to an empty one.
    std::optional<std::string> extra;
    std::vector<std::string> expected;
  } cases[] = {
      {"a settings folder keeps its trailing slash", {at("Photos") + "/"}, std::nullopt,
       {"/Photos/", "/home/Pictures"}},
      {"under a built-in root: pruned", {}, (home / "Pictures" / "2023").string(),
       {"/home/Pictures"}},
      {"the profile itself covers every built-in root", {home.string()}, std::nullopt, {"/home"}},
      {"empty pieces are ignored", {}, at("A") + "; " + at("B") + "|;", {"/A", "/B", "/home/Pictures"}},
      {"a colon belongs to the folder name", {}, at("x:y") + ";" + at("A"), {"/A", "/x:y", "/home/Pictures"}},
      {"the same folder twice: the settings text wins", {at("both")}, at("both") + "/", {"/both", "/home/Pictures"}},
      {"relative, file and missing folders are dropped", {"Photos", at("file.jpg"), at("gone"), "  "}, "rel|" + at("gone"),
       {"/home/Pictures"}},
      {"blanks around texts are trimmed", {"\u3000" + at("A") + " "}, " " + at("B") + "\t",
       {"/A", "/B", "/home/Pictures"}},
  };
  for (const auto& c : cases) {
    // Made anew in each round, so every case runs with its own value in place of the fixture's.
    ScopedEnv extra("LUMORA_EXTRA_SCAN", c.extra);
    EXPECT_EQ(roots(c.settings), c.expected) << c.name;
  }
}

TEST_F(ScanRoots, NoProfile) {
  fs::create_directories(dir / "A");
  ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_THAT(roots(), IsEmpty());
  ScopedEnv extra("LUMORA_EXTRA_SCAN", at("A"));
  // Extra folders do not depend on a profile.
  EXPECT_THAT(roots(), ElementsAre("/A"));
}

TEST_F(ScanRoots, EffectiveRootsReadTheSettingsCache) {
  fs::create_directories(home / "Pictures");
  fs::create_directories(dir / "Photos");
  shell::App app = library_app(std::make_shared<ImageList>(), {at("Photos") + "/"});
  // These are full paths, not cut by roots(), and the settings folder keeps its slash here too.
  EXPECT_THAT(get_effective_scan_roots(app), ElementsAre(at("Photos") + "/", (home / "Pictures").string()));
}

}  // namespace
}  // namespace lumora::test

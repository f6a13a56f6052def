// Hostile file names on the real file system, through every command that takes a path: a name
// with a trailing or leading blank, a trailing dot, a line break, a tab, a leading "-", bytes that
// are not UTF-8, 255 bytes, Japanese, a name that differs from another only in case, and files
// reached through a linked folder, "a/./b" and "a//b"; and folders named in those ways. Each
// command either acts on exactly the file it was given (every other file of the folder keeps its
// bytes, and no file appears but the one the command writes) or refuses with a text; the library
// lists every name byte for byte, and nothing else.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "core/command_table.hpp"
#include "core/path_keys.hpp"
#include "hardening/sweep_support.hpp"
#include "library/library_fixtures.hpp"
#include "main/startup.hpp"
#include "metadata/exif_fixtures.hpp"
#include "support/lumora_process.hpp"

namespace lumora::test {
namespace {

using nlohmann::json;

/// A file of the hostile folder: its name relative to the folder, and its sibling that a trimmed,
/// case-folded or otherwise altered form of the name would reach instead ("" for none).
struct HostileFile {
  const char* label;
  std::string name;
  std::string sibling;
  bool media;  ///< a media name: the library lists it, and every command handles it
};

const std::vector<HostileFile>& hostile_files() {
  static const std::vector<HostileFile> files = {
      // "jpg " and "jpg." are no media extensions: listed nowhere, refused by the metadata commands.
      {"a trailing blank", "dup.jpg ", "dup.jpg", false},
      {"a leading blank", " lead.jpg", "lead.jpg", true},
      {"a trailing dot", "dot.jpg.", "dot.jpg", false},
      {"a line break", "line\nbreak.jpg", "line", true},
      {"a tab", "tab\t.jpg", "tab.jpg", true},
      {"a leading dash", "-dash.jpg", "", true},
      // A name that is not UTF-8 beside its lossy text, the name a replaced form would reach.
      {"bytes that are not UTF-8", "bad\xff\xfe.jpg", lossy_utf8("bad\xff\xfe.jpg"), true},
      {"a Latin-1 name", "caf\xe9.jpg", lossy_utf8("caf\xe9.jpg"), true},
      {"a Shift_JIS name", "\x8e\x9f\x83\x6f.jpg", lossy_utf8("\x8e\x9f\x83\x6f.jpg"), true},
      {"a 255-byte name", std::string(251, 'L') + ".jpg", "", true},
      {"Japanese", "写真 テスト.jpg", "", true},
      {"a name that differs only in case", "Case.jpg", "case.jpg", true},
      {"a file in a real folder", "real/inner.jpg", "", true},
      // Folders named in the same ways, each beside the folder an altered name would reach.
      {"a folder with a trailing blank", "fold /in.jpg", "fold/in.jpg", true},
      {"a folder with a leading blank", " lfold/in.jpg", "lfold/in.jpg", true},
      {"a folder with a trailing dot", "dfold./in.jpg", "dfold/in.jpg", true},
      {"a folder with a line break", "nl\nfold/in.jpg", "nl/in.jpg", true},
      {"a folder with a tab", "tfold\t/in.jpg", "tfold/in.jpg", true},
      {"a folder with a leading dash", "-fold/in.jpg", "", true},
      {"a folder that is not UTF-8", "bad\xff\xfe fold/in.jpg", lossy_utf8("bad\xff\xfe fold/in.jpg"), true},
      {"a 255-byte folder", std::string(255, 'F') + "/in.jpg", "", true},
      {"a Japanese folder", "写真 フォルダ/in.jpg", "", true},
      {"a folder that differs only in case", "Fold/in.jpg", "fold/in.jpg", true},
  };
  return files;
}

/// A path form given to the commands: the text, and the file it names relative to the folder.
struct HostileForm {
  std::string label;
  std::string text;
  std::string file;
  bool media = true;   ///< a media name every command handles
  bool listed = true;  ///< the library lists this exact text
};

std::vector<HostileForm> hostile_forms(const fs::path& folder) {
  std::vector<HostileForm> out;
  for (const auto& f : hostile_files()) out.push_back({f.label, (folder / f.name).native(), f.name, f.media, f.media});
  out.push_back({"through a linked folder", (folder / "link/inner.jpg").native(), "real/inner.jpg", true, false});
  out.push_back({"through a/./b", folder.native() + "/real/./inner.jpg", "real/inner.jpg", true, false});
  out.push_back({"through a//b", folder.native() + "/real//inner.jpg", "real/inner.jpg", true, false});
  return out;
}

/// A JPEG with an artist, a copyright and GPS tags of its own, so that every file's bytes differ.
std::string hostile_jpeg(std::size_t n) {
  ExifWriter w(false);
  w.ifd0 = {w.ascii(0x013B, nul(fmt::format("artist {}", n).c_str())), w.ascii(0x8298, nul("(c) test"))};
  w.gps = {w.ascii(0x0001, nul("N")), w.rationals(0x0002, {{35, 1}, {39, 1}, {static_cast<std::int64_t>(n), 1}})};
  return jpeg_with(exif_app1(w.tiff()));
}

/// Writes `bytes` at `file`, its folders made first.
void write_in_folder(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  write_bytes(file, bytes);
}

/// Writes the folder afresh: every hostile file, every sibling, and the link to "real".
void write_hostile_folder(const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
  fs::create_directories(folder / "real");
  std::size_t n = 0;
  for (const auto& f : hostile_files()) {
    if (!fs::exists(folder / f.name)) write_in_folder(folder / f.name, hostile_jpeg(++n));
    if (!f.sibling.empty() && !fs::exists(folder / f.sibling)) write_in_folder(folder / f.sibling, hostile_jpeg(++n));
  }
  fs::create_directory_symlink("real", folder / "link");
}

/// Every regular file under the folder (links not followed) with its bytes.
std::map<std::string, std::string> folder_files(const fs::path& folder) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; it != end; it.increment(ec)) {
    if (ec) break;
    if (it->is_regular_file() && !it->is_symlink()) out[fs::relative(it->path(), folder).native()] = read_file(it->path());
  }
  return out;
}

/// Every path the library should list for the folder, as its bytes: each media name and each
/// media sibling (a name ending in ".jpg").
std::set<std::string> expected_listing(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& f : hostile_files()) {
    if (f.media) out.insert((folder / f.name).native());
    if (f.sibling.ends_with(".jpg")) out.insert((folder / f.sibling).native());
  }
  return out;
}

/// The keys that name a path, and what each gets.
bool is_path_key(const std::string& key) {
  for (const char* k : {"path", "folder", "gpxPath", "jsonPath", "outputPath", "outputDir", "input", "output"})
    if (key == k) return true;
  return false;
}

/// The arguments of one call: the path in every key that names one, plain values elsewhere.
std::optional<json> hostile_args(const std::vector<ArgInfo>& args, const std::string& path, const std::string& image) {
  json given = json::object();
  bool takes_path = false;
  for (const auto& arg : args) {
    const std::string& k = arg.key;
    if (is_path_key(k)) {
      given[k] = path;
      takes_path = true;
    } else if (k == "paths" || k == "photoPaths") {
      given[k] = json::array({path});
      takes_path = true;
    } else if (k == "results" || k == "photoResults") {
      given[k] = json::array({{{"path", path},
                               {"lat", 35.5},
                               {"lon", 139.5},
                               {"time", "2024-05-01T10:00:00Z"},
                               {"matched", true},
                               {"skipped", false}}});
      takes_path = true;
    } else if (k == "photoDates") {
      given[k] = json::array({"2024-05-01"});
    } else if (k == "items") {
      given[k] = json::array({{{"original", path}, {"newName", "renamed.jpg"}, {"conflict", false}}});
      takes_path = true;
    } else if (k == "field") {
      given[k] = "artist";
    } else if (k == "base64Data") {
      given[k] = "data:image/jpeg;base64," + image;
    } else if (k == "size" || k == "maxPoints" || k == "threshold" || k == "toleranceMinutes") {
      given[k] = 200;
    } else if (k == "startIndex") {
      given[k] = 1;
    } else if (k == "pageIndex" || k == "offsetSeconds" || k == "privacyStartMeters" || k == "privacyEndMeters") {
      given[k] = 0;
    } else if (k == "pattern") {
      given[k] = "{name}";
    } else if (k == "sortBy") {
      given[k] = "name";
    } else if (arg.required) {
      given[k] = "hostile";  // texts: value, reason, source, tag, message, mode, caller …
    }
  }
  if (!takes_path) return std::nullopt;
  return given;
}

/// Commands that change their file when they succeed, and what becomes of it.
enum class Change { none, bytes, gone };
Change change_of(const std::string& name) {
  if (name == "strip_exif" || name == "strip_gps" || name == "edit_exif_field" || name == "save_image_from_base64" ||
      name == "write_gps_to_exif")
    return Change::bytes;
  if (name == "delete_to_trash" || name == "move_to_trash" || name == "execute_bulk_rename") return Change::gone;
  return Change::none;
}

/// A file that appeared in the folder is one the command says it writes: the file it was given
/// or the file its text names (a save, an export written to that path), something inside a
/// folder of that name (an export folder), or the new name a rename gives it beside the old one.
bool may_appear(const std::string& command, const std::string& file, const std::string& given, const std::string& appeared) {
  for (const std::string& named : {file, given})
    if (appeared == named || appeared.starts_with(named + "/")) return true;
  if (command != "execute_bulk_rename") return false;
  const fs::path beside = fs::path(file).parent_path() / "renamed.jpg";
  return appeared == beside.native();
}

std::string base64_of(const std::string& bytes) {
  static constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
    out += digits[(v >> 18) & 63];
    out += digits[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? digits[(v >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? digits[v & 63] : '=';
  }
  return out;
}

/// The forms are swept in this many shards, each against a program of its own.
constexpr std::size_t kHostileShards = 3;

class HostileNames : public ::testing::TestWithParam<std::size_t> {};

TEST_P(HostileNames, EveryPathCommandActsOnExactlyTheFileItWasGiven) {
  auto home = std::make_shared<TempHome>();
  const fs::path folder = home->home / "Pictures" / "hostile";
  write_hostile_folder(folder);
  auto process = LumoraProcess::start({.home = home, .cwd = home->root});
  auto ipc = IpcClient::connect(*process);
  ASSERT_TRUE(ipc);
  const auto scanned = ipc->wait(ipc->send("scan_all_images"), 60s);
  ASSERT_TRUE(scanned.ok) << scanned.error;

  const auto forms = hostile_forms(folder);
  // Every listed path comes back byte for byte, and nothing else (no trimmed or case-folded
  // sibling twice, nothing through the link), a name that is not UTF-8 as its bytes.
  if (GetParam() == 0) {
    const auto all = ipc->invoke("get_all_images");
    ASSERT_TRUE(all.ok) << all.error;
    std::multiset<std::string> listed;
    for (const auto& entry : all.value) listed.insert(entry.at("path").get<std::string>());
    const auto want = expected_listing(folder);
    EXPECT_EQ(listed, std::multiset<std::string>(want.begin(), want.end()));
    for (const auto& form : forms) {
      if (form.listed) EXPECT_TRUE(want.count(form.text)) << form.label;
    }
  }

  const CommandTable& table = command_table();
  const std::string image = base64_of(plain_jpeg_bytes());
  const auto pristine = folder_files(folder);
  bool touched = false;
  for (std::size_t f = GetParam(); f < forms.size(); f += kHostileShards) {
    const auto& form = forms[f];
    // The page has each path as it was listed: a non-UTF-8 name as its bytes.
    const std::string& given = form.text;
    const std::string given_name = given.substr(std::min(given.size(), folder.native().size() + 1));
    for (const auto& name : table.names()) {
      if (acts_outside(name)) continue;
      const auto args = hostile_args(table.args_of(name), given, image);
      if (!args) continue;
      SCOPED_TRACE(fmt::format("{} on {}", name, form.label));
      // The folder is written afresh only after a call that changed it.
      if (touched) write_hostile_folder(folder);
      const auto& before = pristine;
      const auto answer = ipc->wait(ipc->send(name, *args), 60s);
      ASSERT_FALSE(answer.frame.empty()) << "no answer in time";
      if (!answer.ok) {
        EXPECT_FALSE(answer.error.empty()) << "a refusal says why";
      }
      const auto after = folder_files(folder);
      touched = after != pristine || !fs::is_symlink(folder / "link");
      for (const auto& [file, bytes] : before) {
        if (file == form.file) continue;
        const auto now = after.find(file);
        ASSERT_TRUE(now != after.end()) << testing::PrintToString(file) << " is gone";
        EXPECT_TRUE(now->second == bytes) << testing::PrintToString(file) << " changed";
      }
      for (const auto& [file, bytes] : after) {
        if (!before.contains(file))
          EXPECT_TRUE(may_appear(name, form.file, given_name, file)) << testing::PrintToString(file) << " appeared";
      }
      // write_gps_to_exif answers the paths it wrote: a photo it could not write is left out.
      const bool acted = answer.ok && (name != "write_gps_to_exif" || answer.value == json::array({given}));
      const Change change = change_of(name);
      if (change == Change::none) continue;
      const auto target = after.find(form.file);
      // A file a command handles changes exactly as it says.
      if (acted) {
        if (change == Change::gone) {
          EXPECT_TRUE(target == after.end()) << "the file itself is moved";
        } else {
          EXPECT_TRUE(target != after.end() && target->second != before.at(form.file)) << "the file itself changes";
        }
      }
      // A media name the page can hold, however odd, is acted on by every metadata and trash
      // command; the trash takes any name but one of 255 bytes, whose trash record's name
      // (the name and ".trashinfo") cannot exist: that one it refuses with the system's text.
      const bool longest = fs::path(form.text).filename().native().size() >= 250;
      const bool must_act = change == Change::gone ? !longest : form.media;
      if (must_act && name != "execute_bulk_rename") {
        EXPECT_TRUE(acted) << answer.error;
      }
    }
  }
  EXPECT_FALSE(process->wait_exit(0ms).has_value()) << "the program lives on";
}

INSTANTIATE_TEST_SUITE_P(Shards, HostileNames, ::testing::Range<std::size_t>(0, kHostileShards));

}  // namespace
}  // namespace lumora::test

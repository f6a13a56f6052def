// Hostile file names on the real file system, through every command that takes a path: a name
// with a trailing or leading blank, a trailing dot, a line break, a tab, a leading "-", bytes that
// are not UTF-8, 255 bytes, Japanese, a name that differs from another only in case, and files
// reached through a linked folder, "a/./b" and "a//b". Each command either acts on exactly the
// file it was given (every other file of the folder keeps its bytes) or refuses with a text; the
// library lists every name byte for byte.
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
      {"bytes that are not UTF-8", "bad\xff\xfe.jpg", "", true},
      {"a 255-byte name", std::string(251, 'L') + ".jpg", "", true},
      {"Japanese", "写真 テスト.jpg", "", true},
      {"a name that differs only in case", "Case.jpg", "case.jpg", true},
      {"a file in a real folder", "real/inner.jpg", "", true},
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

/// Writes the folder afresh: every hostile file, every sibling, and the link to "real".
void write_hostile_folder(const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
  fs::create_directories(folder / "real");
  std::size_t n = 0;
  for (const auto& f : hostile_files()) {
    write_bytes(folder / f.name, hostile_jpeg(++n));
    if (!f.sibling.empty()) write_bytes(folder / f.sibling, hostile_jpeg(++n));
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
    } else if (k == "paths") {
      given[k] = json::array({path});
      takes_path = true;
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
  if (name == "strip_exif" || name == "strip_gps" || name == "edit_exif_field" || name == "save_image_from_base64")
    return Change::bytes;
  if (name == "delete_to_trash" || name == "move_to_trash" || name == "execute_bulk_rename") return Change::gone;
  return Change::none;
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
  // Every listed path comes back byte for byte; a name that is not UTF-8 comes back as its lossy text.
  if (GetParam() == 0) {
    const auto all = ipc->invoke("get_all_images");
    ASSERT_TRUE(all.ok) << all.error;
    std::set<std::string> listed;
    for (const auto& entry : all.value) listed.insert(entry.at("path").get<std::string>());
    for (const auto& form : forms) {
      if (!form.listed) continue;
      SCOPED_TRACE(form.label);
      EXPECT_TRUE(listed.count(lossy_utf8(form.text))) << testing::PrintToString(form.text);
    }
  }

  const CommandTable& table = command_table();
  const std::string image = base64_of(plain_jpeg_bytes());
  const auto pristine = folder_files(folder);
  bool touched = false;
  for (std::size_t f = GetParam(); f < forms.size(); f += kHostileShards) {
    const auto& form = forms[f];
    // The page only ever has a listed path, and a non-UTF-8 name reaches it as lossy text.
    const std::string given = lossy_utf8(form.text);
    const bool reachable = given == form.text;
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
      const Change change = change_of(name);
      if (change == Change::none) continue;
      const auto target = after.find(form.file);
      // A name a command cannot handle is refused; a file it handles changes exactly as it says.
      if (!reachable) {
        // A save makes a file of its own under the name; a rename finds no such file and counts none.
        if (name != "save_image_from_base64" && name != "execute_bulk_rename") {
          EXPECT_FALSE(answer.ok) << "a path that names no file is refused";
        }
        EXPECT_TRUE(target != after.end() && target->second == before.at(form.file));
      } else if (answer.ok) {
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
      if (reachable && must_act && name != "execute_bulk_rename") {
        EXPECT_TRUE(answer.ok) << answer.error;
      }
    }
  }
  EXPECT_FALSE(process->wait_exit(0ms).has_value()) << "the program lives on";
}

INSTANTIATE_TEST_SUITE_P(Shards, HostileNames, ::testing::Range<std::size_t>(0, kHostileShards));

}  // namespace
}  // namespace lumora::test

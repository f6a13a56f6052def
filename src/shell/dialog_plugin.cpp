// The "dialog" plugin: GTK's file chooser and message dialogs in window mode, and the folder
// listing behind the page's own dialog in browser mode.
#include <dirent.h>
#include <sys/stat.h>

#include <glib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "shell/gtk_loop.hpp"
#include "shell/system_plugins.hpp"
#include "shell/window_exports.hpp"

namespace lumora::shell {
namespace {

// A missing member and one of the wrong type look the same to the caller, which then uses its
// default or reports an error.
std::optional<std::string> text_member(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool flag_member(const Json& object, const char* key) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// Missing or null options give the defaults. Only options that are not an object, or filters that
// are not a list, are refused; other members of the wrong type count as absent.
std::expected<ChooserOptions, std::string> read_options(const Call& call) {
  ChooserOptions options;
  auto it = call.args.find("options");
  if (it == call.args.end() || it->is_null()) return options;
  if (!it->is_object()) return std::unexpected(std::string("dialog options must be an object"));
  const Json& o = *it;
  options.directory = flag_member(o, "directory");
  options.multiple = flag_member(o, "multiple");
  options.default_path = text_member(o, "defaultPath");
  options.title = text_member(o, "title");
  if (auto f = o.find("filters"); f != o.end() && !f->is_null()) {
    if (!f->is_array()) return std::unexpected(std::string("dialog filters must be a list"));
    for (const auto& item : *f) {
      FileFilter filter;
      filter.name = text_member(item, "name").value_or("");
      if (item.is_object())
        if (auto e = item.find("extensions"); e != item.end() && e->is_array())
          for (const auto& ext : *e)
            if (ext.is_string() && !ext.get<std::string>().empty()) filter.extensions.push_back(ext.get<std::string>());
      options.filters.push_back(std::move(filter));
    }
  }
  return options;
}

/// Runs a chooser in window mode; the answer comes when the user closes it, and no
/// thread waits for it meanwhile.
PluginCommand chooser_command(std::optional<ChooserAction> fixed) {
  // Everything that can be refused is checked before the dialog is posted, so those errors are
  // answered at once.
  return [fixed](App& app, Call& call) {
    if (!app.window_mode() || !gtk::loop_alive())
      return call.reply->err("there is no native window: the page shows its own dialog");
    auto options = read_options(call);
    if (!options) return call.reply->err(options.error());
    // The type comes from the header's declaration, so the function looked up by name is called
    // with the signature it is declared with.
    auto show = window_function<decltype(lumora_gtk_run_chooser)>("lumora_gtk_run_chooser");
    if (!show) return call.reply->err(show.error());
    // A fixed action wins over the page's options: "save" ignores `directory`, while "open" turns
    // into a folder chooser when it is set.
    auto action = fixed.value_or(options->directory ? ChooserAction::select_folder : ChooserAction::open);
    // Everything is captured by value because `call` is only a reference and must not be needed
    // when the posted function runs. The lambda is mutable so that it can move the reply and
    // options on.
    gtk::post([show = *show, app, label = call.window_label, reply = call.reply, options = std::move(*options), action]() mutable {
      show(app, label, std::move(reply), std::move(options), action);
    });
  };
}

// Only `message` is required. Without the others the dialog has no title of its own, is of kind
// "info" and has one OK button.
void message_command(App& app, Call& call) {
  if (!app.window_mode() || !gtk::loop_alive())
    return call.reply->err("there is no native window: the page shows its own dialog");
  auto message = text_member(call.args, "message");
  if (!message) return call.reply->err("the message dialog needs a text `message`");
  auto show = window_function<decltype(lumora_gtk_run_message)>("lumora_gtk_run_message");
  if (!show) return call.reply->err(show.error());
  MessageOptions options{*message, text_member(call.args, "title").value_or(""), text_member(call.args, "kind").value_or("info"),
                         text_member(call.args, "buttons").value_or("Ok")};
  gtk::post([show = *show, app, label = call.window_label, reply = call.reply, options = std::move(options)]() mutable {
    show(app, label, std::move(reply), std::move(options));
  });
}

/// The name's sort key: its case folded when it is UTF-8, else its bytes (a name need not be UTF-8).
std::string casefolded(const std::string& name) {
  // g_utf8_casefold requires valid UTF-8, so other names are returned unchanged and sort by their
  // bytes.
  if (!g_utf8_validate(name.c_str(), static_cast<gssize>(name.size()), nullptr)) return name;
  gchar* folded = g_utf8_casefold(name.c_str(), static_cast<gssize>(name.size()));
  std::string out(folded);
  g_free(folded);
  return out;
}

// A missing or null path stays empty, which list_folder reads as the home folder.
void list_dir_command(App&, Call& call) {
  auto it = call.args.find("path");
  std::string path;
  if (it != call.args.end() && !it->is_null()) {
    if (!it->is_string()) return call.reply->err("invalid args `path` for command list_dir: expected a text");
    path = it->get<std::string>();
  }
  auto listing = list_folder(path);
  if (!listing) return call.reply->err(listing.error());
  Json entries = Json::array();
  for (const auto& e : listing->entries)
    entries.push_back({{"name", e.name}, {"kind", e.is_dir ? "dir" : "file"}, {"size", e.size}});
  // HOME is reported only when it is absolute, the same condition list_folder sets; otherwise the
  // page gets null.
  const char* home = std::getenv("HOME");
  call.reply->ok({{"path", listing->path},
                  {"parent", listing->parent ? Json(*listing->parent) : Json(nullptr)},
                  {"home", home && home[0] == '/' ? Json(home) : Json(nullptr)},
                  {"entries", std::move(entries)}});
}

}  // namespace

// Lists the folders and regular files directly inside one folder. The path is settled first, then
// the entries are read, then sorted.
std::expected<FolderListing, std::string> list_folder(std::string_view path_text) {
  std::string text(path_text);
  if (text.empty()) {
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/') return std::unexpected(std::string("the home folder is not known (HOME is unset)"));
    text = home;
  }
  // The path reaches opendir as a C string, which would end at the NUL and name a different folder
  // than the one asked for.
  if (text.find('\0') != std::string::npos) return std::unexpected(std::string("the path holds a NUL character"));
  if (text.front() != '/') return std::unexpected(fmt::format("the folder path must be absolute: {}", text));
  // The path is tidied as text, without asking the file system: "/home/u/../v/" becomes
  // "/home/v/", and the loop below cuts it to "/home/v". With the slash left on, parent_path()
  // would return the folder itself. The root keeps its slash.
  std::filesystem::path folder = std::filesystem::path(text).lexically_normal();
  std::string normal = folder.string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();

  DIR* dir = ::opendir(normal.c_str());
  if (!dir) {
    // errno is copied at once because later calls, such as those that build the message, may
    // change it.
    int error = errno;
    if (error == ENOTDIR) return std::unexpected(fmt::format("not a folder: {}", normal));
    if (error == ENOENT) return std::unexpected(fmt::format("no such folder: {}", normal));
    return std::unexpected(fmt::format("cannot read the folder {}: {}", normal, std::strerror(error)));
  }
  FolderListing listing;
  listing.path = normal;
  // The root has no parent, so the field stays unset and reaches the page as null; "/home" gets
  // "/".
  if (normal != "/") {
    auto parent = std::filesystem::path(normal).parent_path().string();
    listing.parent = parent.empty() ? "/" : parent;
  }
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // Links count as what they point to; a broken link or another kind of entry is left out.
    if (::fstatat(dirfd(dir), name.c_str(), &st, 0) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      listing.entries.push_back({name, true, 0});
    } else if (S_ISREG(st.st_mode)) {
      listing.entries.push_back({name, false, static_cast<std::uint64_t>(st.st_size)});
    }
  }
  ::closedir(dir);
  // The folded names are computed once per entry, not again in every comparison.
  std::vector<std::pair<std::string, FolderEntry>> keyed;
  keyed.reserve(listing.entries.size());
  // casefolded() has finished before the pair is built from the moved entry, so the name is still
  // intact when it is read.
  for (auto& e : listing.entries) keyed.emplace_back(casefolded(e.name), std::move(e));
  // Folders come first, then folded names, and the raw bytes settle ties so the order does not
  // vary. The files "b.txt", "a.txt", "A.txt" and the folder "src" come out as src, A.txt, a.txt,
  // b.txt.
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.second.is_dir != b.second.is_dir) return a.second.is_dir;
    if (a.first != b.first) return a.first < b.first;
    return a.second.name < b.second.name;
  });
  listing.entries.clear();
  for (auto& [key, e] : keyed) listing.entries.push_back(std::move(e));
  return listing;
}

Plugin dialog_plugin() {
  Plugin plugin{"dialog", {}, {}};
  // No fixed action here: the page's `directory` option decides between files and a folder.
  plugin.commands["open"] = chooser_command(std::nullopt);
  plugin.commands["save"] = chooser_command(ChooserAction::save);
  plugin.commands["message"] = message_command;
  plugin.commands["list_dir"] = list_dir_command;
  return plugin;
}

}  // namespace lumora::shell

// The "dialog" plugin: GTK's file chooser and message dialogs in window mode, and the folder
// listing behind the page's own dialog in browser mode.
#include <dirent.h>
#include <sys/stat.h>

#include <gtk/gtk.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "shell/gtk_loop.hpp"
#include "shell/system_plugins.hpp"
#include "shell/window_gtk.hpp"

namespace lumora::shell {
namespace {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct ChooserOptions {
  bool directory = false, multiple = false;
  std::vector<FileFilter> filters;
  std::optional<std::string> default_path, title;
};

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

/// "jpg" as the pattern "*.[jJ][pP][gG]": GTK 3's patterns know no letter-case folding.
std::string extension_pattern(const std::string& extension) {
  if (extension == "*") return "*";
  std::string pattern = "*.";
  for (unsigned char c : extension) {
    if (std::isalpha(c)) {
      pattern += '[';
      pattern += static_cast<char>(std::tolower(c));
      pattern += static_cast<char>(std::toupper(c));
      pattern += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']') {
      pattern += '[';
      pattern += static_cast<char>(c);
      pattern += ']';
    } else {
      pattern += static_cast<char>(c);
    }
  }
  return pattern;
}

/// The window whose page asked, as the dialog's parent; null when there is none.
GtkWindow* parent_of(App& app, const std::string& label) {
  auto window = app.get_window(label);
  return gtk_toplevel(window.get());
}

Json chosen_paths(GtkFileChooser* chooser, bool multiple) {
  GSList* files = gtk_file_chooser_get_filenames(chooser);
  Json list = Json::array();
  for (GSList* f = files; f; f = f->next) {
    auto* path = static_cast<char*>(f->data);
    // A name that is not UTF-8 cannot travel to the page as the file it names.
    if (g_utf8_validate(path, -1, nullptr)) list.push_back(path);
    g_free(path);
  }
  g_slist_free(files);
  if (list.empty()) return nullptr;
  return multiple ? list : list.front();
}

struct ChooserJob {
  std::shared_ptr<Responder> reply;
  bool multiple = false;
};

void run_chooser(App app, const std::string& label, std::shared_ptr<Responder> reply, ChooserOptions options,
                 GtkFileChooserAction action) {
  GtkWindow* parent = parent_of(app, label);
  const char* accept = action == GTK_FILE_CHOOSER_ACTION_SAVE ? "_Save" : "_Open";
  std::string title = options.title.value_or(action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER ? "Select Folder"
                                             : action == GTK_FILE_CHOOSER_ACTION_SAVE         ? "Save File"
                                                                                              : "Open File");
  GtkFileChooserNative* native = gtk_file_chooser_native_new(title.c_str(), parent, action, accept, "_Cancel");
  auto* chooser = GTK_FILE_CHOOSER(native);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_file_chooser_set_select_multiple(chooser, options.multiple && action != GTK_FILE_CHOOSER_ACTION_SAVE);
  if (action == GTK_FILE_CHOOSER_ACTION_SAVE) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (action != GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER) {
    for (const auto& filter : options.filters) {
      GtkFileFilter* f = gtk_file_filter_new();
      gtk_file_filter_set_name(f, filter.name.c_str());
      for (const auto& ext : filter.extensions) gtk_file_filter_add_pattern(f, extension_pattern(ext).c_str());
      gtk_file_chooser_add_filter(chooser, f);
    }
  }
  if (options.default_path && !options.default_path->empty()) {
    std::filesystem::path given(*options.default_path);
    std::error_code ec;
    if (std::filesystem::is_directory(given, ec)) {
      gtk_file_chooser_set_current_folder(chooser, given.c_str());
    } else {
      if (given.has_parent_path() && std::filesystem::is_directory(given.parent_path(), ec))
        gtk_file_chooser_set_current_folder(chooser, given.parent_path().c_str());
      if (action == GTK_FILE_CHOOSER_ACTION_SAVE && given.has_filename())
        gtk_file_chooser_set_current_name(chooser, given.filename().c_str());
    }
  }
  auto* job = new ChooserJob{std::move(reply), options.multiple && action != GTK_FILE_CHOOSER_ACTION_SAVE};
  g_signal_connect(native, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, int response, gpointer data) {
                     auto* pending = static_cast<ChooserJob*>(data);
                     pending->reply->ok(response == GTK_RESPONSE_ACCEPT
                                            ? chosen_paths(GTK_FILE_CHOOSER(dialog), pending->multiple)
                                            : Json(nullptr));
                     delete pending;
                     g_object_unref(dialog);
                   }), job);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

/// Runs a chooser in window mode; the answer comes when the user closes it, and no
/// thread waits for it meanwhile.
PluginCommand chooser_command(std::optional<GtkFileChooserAction> fixed) {
  return [fixed](App& app, Call& call) {
    if (!app.window_mode() || !gtk::loop_alive())
      return call.reply->err("there is no native window: the page shows its own dialog");
    auto options = read_options(call);
    if (!options) return call.reply->err(options.error());
    auto action = fixed.value_or(options->directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                    : GTK_FILE_CHOOSER_ACTION_OPEN);
    gtk::post([app, label = call.window_label, reply = call.reply, options = std::move(*options), action]() mutable {
      run_chooser(app, label, std::move(reply), std::move(options), action);
    });
  };
}

void run_message(App app, const std::string& label, std::shared_ptr<Responder> reply, std::string message, std::string title, std::string kind,
                 std::string buttons) {
  GtkMessageType type = kind == "error" ? GTK_MESSAGE_ERROR : kind == "warning" ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO;
  GtkButtonsType set = buttons == "OkCancel" ? GTK_BUTTONS_OK_CANCEL : buttons == "YesNo" ? GTK_BUTTONS_YES_NO
                                                                                           : GTK_BUTTONS_OK;
  GtkWidget* dialog = gtk_message_dialog_new(parent_of(app, label), GTK_DIALOG_MODAL, type, set, "%s", message.c_str());
  if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  auto* holder = new std::shared_ptr<Responder>(std::move(reply));
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, int response, gpointer data) {
                     auto* answer = static_cast<std::shared_ptr<Responder>*>(data);
                     (*answer)->ok(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES);
                     delete answer;
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }), holder);
  gtk_widget_show(dialog);
}

void message_command(App& app, Call& call) {
  if (!app.window_mode() || !gtk::loop_alive())
    return call.reply->err("there is no native window: the page shows its own dialog");
  auto message = text_member(call.args, "message");
  if (!message) return call.reply->err("the message dialog needs a text `message`");
  gtk::post([app, label = call.window_label, reply = call.reply, message = *message, title = text_member(call.args, "title").value_or(""),
             kind = text_member(call.args, "kind").value_or("info"),
             buttons = text_member(call.args, "buttons").value_or("Ok")]() mutable {
    run_message(app, label, std::move(reply), std::move(message), std::move(title), std::move(kind), std::move(buttons));
  });
}

std::string casefolded(const std::string& name) {
  gchar* folded = g_utf8_casefold(name.c_str(), static_cast<gssize>(name.size()));
  std::string out(folded);
  g_free(folded);
  return out;
}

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
  const char* home = std::getenv("HOME");
  call.reply->ok({{"path", listing->path},
                  {"parent", listing->parent ? Json(*listing->parent) : Json(nullptr)},
                  {"home", home && home[0] == '/' ? Json(home) : Json(nullptr)},
                  {"entries", std::move(entries)}});
}

}  // namespace

std::expected<FolderListing, std::string> list_folder(std::string_view path_text) {
  std::string text(path_text);
  if (text.empty()) {
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/') return std::unexpected(std::string("the home folder is not known (HOME is unset)"));
    text = home;
  }
  if (text.find('\0') != std::string::npos) return std::unexpected(std::string("the path holds a NUL character"));
  if (text.front() != '/') return std::unexpected(fmt::format("the folder path must be absolute: {}", text));
  std::filesystem::path folder = std::filesystem::path(text).lexically_normal();
  std::string normal = folder.string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();

  DIR* dir = ::opendir(normal.c_str());
  if (!dir) {
    int error = errno;
    if (error == ENOTDIR) return std::unexpected(fmt::format("not a folder: {}", normal));
    if (error == ENOENT) return std::unexpected(fmt::format("no such folder: {}", normal));
    return std::unexpected(fmt::format("cannot read the folder {}: {}", normal, std::strerror(error)));
  }
  FolderListing listing;
  listing.path = normal;
  if (normal != "/") {
    auto parent = std::filesystem::path(normal).parent_path().string();
    listing.parent = parent.empty() ? "/" : parent;
  }
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (!g_utf8_validate(name.c_str(), static_cast<gssize>(name.size()), nullptr)) continue;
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
  std::vector<std::pair<std::string, FolderEntry>> keyed;
  keyed.reserve(listing.entries.size());
  for (auto& e : listing.entries) keyed.emplace_back(casefolded(e.name), std::move(e));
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
  plugin.commands["open"] = chooser_command(std::nullopt);
  plugin.commands["save"] = chooser_command(GTK_FILE_CHOOSER_ACTION_SAVE);
  plugin.commands["message"] = message_command;
  plugin.commands["list_dir"] = list_dir_command;
  return plugin;
}

}  // namespace lumora::shell

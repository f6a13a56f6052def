// The desktop's file actions: showing a file in the file manager, mail, the default application
// of a type, the page's open-with list in browser mode, the wallpaper and the reverse image search. Everything goes through GIO in-process;
// a program is only ever started by GIO from its desktop entry, with the file or address as one
// argument of its own, never through a shell.
#include <gio/gio.h>
#include <stdlib.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/atomic_file.hpp"
#include "core/command_table.hpp"
#include "core/diagnostics.hpp"
#include "metadata/desktop_internal.hpp"
#include "metadata/metadata.hpp"
#include "shell/system_plugins.hpp"

namespace lumora {

namespace fs = std::filesystem;

namespace {

std::string missing_path_text(std::string_view path) { return fmt::format("パスが存在しません: {}", path); }

// Works on the text alone, so "/a/b/../c" becomes "/a/c" without symbolic links being resolved. If
// the current directory cannot be had, the path comes back as given.
std::string absolute_text(std::string_view path) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(fs::path(std::string(path)), ec);
  return ec ? std::string(path) : absolute.lexically_normal().string();
}

/// A folder with its default handler (the file manager), nothing selected.
std::expected<void, std::string> open_folder(std::string_view folder) {
  return shell::desktop_opener_system().open_uri(file_uri(absolute_text(folder)));
}

// A path that cannot be examined counts as not a folder; the error code overload keeps this from
// throwing.
bool is_folder(std::string_view path) {
  std::error_code ec;
  return fs::is_directory(fs::path(std::string(path)), ec);
}

// fs::status follows symbolic links, so a link whose target is gone counts as missing, as do an
// empty path and one whose status cannot be read.
bool exists_following_links(std::string_view path) {
  std::error_code ec;
  return !path.empty() && fs::exists(fs::status(fs::path(std::string(path)), ec)) && !ec;
}

// A folder is opened itself, while a file is shown through reveal_in_explorer. The existence check
// has to be here because reveal_in_explorer makes none.
std::expected<void, std::string> open_in_explorer(std::string_view path) {
  if (!exists_following_links(path)) return std::unexpected(missing_path_text(path));
  return is_folder(path) ? open_folder(path) : reveal_in_explorer(path);
}

void lens_debug(const std::string& message) {
  if (debug_enabled()) write_diag_line("[lumora] search_google_lens: " + message);
}

}  // namespace

std::string file_uri(const std::string& path) {
  // GLib accepts absolute paths only and returns null for others, which gives an empty string
  // here. The returned text belongs to the caller, hence the g_free after the copy.
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string out = uri ? uri : "";
  g_free(uri);
  return out;
}

// Takes ownership of the error and frees it, so callers must not touch it afterwards. The message
// is copied first because it lives inside the error; a null error gives the fallback.
std::string gio_error_text(GError* error, std::string_view fallback) {
  std::string text = error && error->message ? error->message : std::string(fallback);
  if (error) g_error_free(error);
  return text;
}

std::string share_mail_address(std::string_view path) {
  // Everything outside the unreserved URI characters is escaped byte by byte, so UTF-8 text turns
  // into several escapes per character. Without this, the & in "a&b.jpg" would start a new mailto
  // field; it becomes %26. The unsigned char keeps bytes from 0x80 up from being formatted as
  // negative numbers.
  auto encode = [](std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
          c == '_' || c == '~')
        out.push_back(static_cast<char>(c));
      else
        out += fmt::format("%{:02X}", c);
    }
    return out;
  };
  return "mailto:?subject=" + encode("画像を共有") + "&body=" + encode(fmt::format("画像ファイル: {}", path));
}

std::expected<void, std::string> reveal_in_explorer(std::string_view path) {
  // The file manager is asked even for a path that does not exist, as it would be for any other.
  return shell::desktop_opener_system().reveal({absolute_text(path)});
}

std::expected<void, std::string> open_containing_folder(std::string_view path) { return open_in_explorer(path); }

// The mail holds the path as text in its body; the file itself is not attached.
std::expected<void, std::string> share_via_mail(std::string_view path) {
  return shell::desktop_opener_system().open_uri(share_mail_address(path));
}

// An empty result means the type could not be determined, and callers test for that before asking
// GIO for applications.
std::string file_content_type(std::string_view path) {
  GFile* file = g_file_new_for_path(std::string(path).c_str());
  GFileInfo* info =
      g_file_query_info(file, G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE, G_FILE_QUERY_INFO_NONE, nullptr, nullptr);
  g_object_unref(file);
  if (info == nullptr) return "";
  const char* type = g_file_info_get_content_type(info);
  // The type string belongs to info, so it is copied before info is released.
  std::string out = type ? type : "";
  g_object_unref(info);
  return out;
}

std::expected<void, std::string> open_with_type_default(std::string_view path) {
  if (!exists_following_links(path)) return std::unexpected(missing_path_text(path));
  const std::string type = file_content_type(path);
  // FALSE means the handler need not support URIs, so applications that take only local paths
  // count too.
  GAppInfo* handler = type.empty() ? nullptr : g_app_info_get_default_for_type(type.c_str(), FALSE);
  if (handler == nullptr)
    return std::unexpected(
        fmt::format("no application is set to open {} files", type.empty() ? std::string("these") : type));
  GFile* file = g_file_new_for_path(std::string(path).c_str());
  // The list borrows the file's one reference: g_list_free releases only the list nodes, and the
  // file is released separately once the launch call is over.
  GList* files = g_list_append(nullptr, file);
  GError* error = nullptr;
  const bool launched = g_app_info_launch(handler, files, nullptr, &error);
  g_list_free(files);
  g_object_unref(file);
  g_object_unref(handler);
  if (!launched) return std::unexpected(gio_error_text(error, "the application could not be started"));
  return {};
}

namespace {

/// The applications last offered to the page for one file; a newer offer replaces it.
struct OpenWithOffer {
  // The path is kept as the text sent to the page, and start_chosen compares it exactly, so a
  // different spelling of the same file does not match.
  std::string path;
  std::vector<std::shared_ptr<GAppInfo>> apps;
};

// Guards pending_offer, which is written when an offer is made and read and cleared by
// start_chosen on a worker thread.
std::mutex offer_mutex;
std::optional<OpenWithOffer> pending_offer;
std::once_flag choice_listener;

// Takes over the reference the caller holds without adding one; the caller must not release it as
// well.
std::shared_ptr<GAppInfo> held(GAppInfo* info) {
  return std::shared_ptr<GAppInfo>(info, [](GAppInfo* p) { g_object_unref(p); });
}

/// The type's applications, its default first, each once.
std::vector<std::shared_ptr<GAppInfo>> applications_for_type(const std::string& type) {
  std::vector<std::shared_ptr<GAppInfo>> out;
  // Owns each reference passed in: a new application keeps it through held, a duplicate gives it
  // back at once. The search is linear, which suits a short list.
  auto add = [&](GAppInfo* info) {
    for (const auto& known : out)
      if (g_app_info_equal(known.get(), info)) return g_object_unref(info);
    out.push_back(held(info));
  };
  // Added first so that it leads the list; when the full list names it again, that entry is
  // dropped as a duplicate.
  if (GAppInfo* preferred = g_app_info_get_default_for_type(type.c_str(), FALSE)) add(preferred);
  GList* all = g_app_info_get_all_for_type(type.c_str());
  for (GList* it = all; it != nullptr; it = it->next) add(G_APP_INFO(it->data));
  // The elements' references have already gone to add, so only the list nodes are freed;
  // g_list_free_full with an unref would release them twice.
  g_list_free(all);
  return out;
}

// Borrows the application, which the caller has to keep alive for the length of the call.
std::expected<void, std::string> launch_with_file(GAppInfo* info, const std::string& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  GList* files = g_list_append(nullptr, file);
  GError* error = nullptr;
  const bool launched = g_app_info_launch(info, files, nullptr, &error);
  g_list_free(files);
  g_object_unref(file);
  if (!launched) return std::unexpected(gio_error_text(error, "the application could not be started"));
  return {};
}

/// The page's pick: started only when it names an application of the pending offer for that path.
void start_chosen(shell::App& app, const nlohmann::json& choice) {
  // The event's content is not assumed to be well formed: a value that is not an object, a missing
  // key or a non-string all read as empty text.
  const auto text = [&](const char* key) {
    const auto it = choice.is_object() ? choice.find(key) : choice.end();
    return it != choice.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string path = text("path");
  const std::string id = text("id");
  std::shared_ptr<GAppInfo> chosen;
  {
    // The lock covers only the lookup. Copying the shared pointer keeps the application alive
    // after a newer offer replaces this one, so the slow launch can run unlocked.
    std::lock_guard lock(offer_mutex);
    if (pending_offer && pending_offer->path == path) {
      for (const auto& info : pending_offer->apps) {
        const char* own = g_app_info_get_id(info.get());
        if (own != nullptr && id == own) chosen = info;
      }
      // An offer is good for one start, so a repeated event for it is ignored. A choice that
      // matches nothing leaves the offer standing.
      if (chosen) pending_offer.reset();
    }
  }
  if (!chosen) {
    write_diag_line(fmt::format("[open-with] ignored a choice that was not offered: id={} path={}", id, path));
    return;
  }
  // Nobody waits for a return value here, so a failed start is reported to the page as an event.
  if (auto started = launch_with_file(chosen.get(), path); !started)
    app.emit("open_with_failed", {{"path", path}, {"error", started.error()}});
}

}  // namespace

std::expected<void, std::string> offer_type_applications(shell::App& app, std::string_view path) {
  if (!exists_following_links(path)) return std::unexpected(missing_path_text(path));
  const std::string type = file_content_type(path);
  auto apps = type.empty() ? std::vector<std::shared_ptr<GAppInfo>>{} : applications_for_type(type);
  if (apps.empty())
    return std::unexpected(
        fmt::format("no application is set to open {} files", type.empty() ? std::string("these") : type));
  // One listener serves all offers; registering it on each call would start the chosen application
  // several times. It holds its own copy of app because it outlives this call.
  std::call_once(choice_listener, [&app] {
    app.listen("open_with_chosen", [app](const nlohmann::json& choice) mutable {
      // The page's events arrive on the network thread; starting a program waits on the system.
      app.spawn_blocking([app, choice]() mutable { start_chosen(app, choice); });
    });
  });
  nlohmann::json listed = nlohmann::json::array();
  for (const auto& info : apps) {
    const char* id = g_app_info_get_id(info.get());
    const char* name = g_app_info_get_display_name(info.get());
    // Without an id the page could not name the application in its answer, so it is left off the
    // list. It does stay in the stored offer, where start_chosen skips it.
    if (id == nullptr) continue;
    listed.push_back({{"id", id}, {"name", name ? name : id}});
  }
  const std::string file(path);
  {
    // Stored before the event goes out, so that a quick answer from the page already finds its
    // offer. The lock is released before emitting.
    std::lock_guard lock(offer_mutex);
    pending_offer = OpenWithOffer{file, std::move(apps)};
  }
  app.emit("open_with_choices", {{"path", file}, {"apps", std::move(listed)}});
  return {};
}

std::expected<void, std::string> search_google_lens(shell::App& app, std::string_view path) {
  char resolved[PATH_MAX];
  // Resolves symbolic links and fails for a path that does not exist, so no separate existence
  // check is needed.
  if (::realpath(std::string(path).c_str(), resolved) == nullptr) {
    const std::string message = "パス解決失敗: " + os_error_text(errno);
    lens_debug(message);
    return std::unexpected(message);
  }
  const std::string canonical = resolved;
  lens_debug(fmt::format("canonical={}", canonical));
  // The clipboard is filled first; if that fails, the page is not opened, since there would be
  // nothing to paste.
  if (auto stored = put_file_on_clipboard(app, canonical); !stored) {
    const std::string message = "クリップボード失敗: " + stored.error();
    lens_debug(message);
    return std::unexpected(message);
  }
  // Carries the path as the caller wrote it, not the resolved one. It is sent before the page is
  // opened, so an opening failure can still follow as the returned error.
  app.emit("lens_clipboard_ready", {{"path", std::string(path)}});
  lens_debug("clipboard holds the file; opening the lens page");
  return shell::desktop_opener_system().open_uri(std::string(kLensPageUrl));
}

// The parameter descriptions follow the order of the C++ parameters: search_google_lens takes the
// app and then the path, so its entry lists AppParam before Arg. Changing a signature means
// changing its entry here.
void register_file_action_commands(CommandTable& t) {
  t.sync("print_image", print_image, AppParam{}, Arg<std::string>{"path"});
  t.sync("set_wallpaper", set_wallpaper, Arg<std::string>{"path"});
  t.sync("share_via_mail", share_via_mail, Arg<std::string>{"path"});
  t.sync("open_with_default", open_with_default, AppParam{}, Arg<std::string>{"path"});
  t.sync("reveal_in_explorer", reveal_in_explorer, Arg<std::string>{"path"});
  t.sync("open_containing_folder", open_containing_folder, Arg<std::string>{"path"});
  // Showing a file waits for the file manager over the bus (up to 5 s): on the wait pool, so the
  // shared task runtime's threads stay free for the other asynchronous commands.
  t.async_waiting("open_in_explorer", [](std::string path) { return open_in_explorer(path); }, Arg<std::string>{"path"});
  t.sync("search_google_lens", search_google_lens, AppParam{}, Arg<std::string>{"path"});
}

}  // namespace lumora

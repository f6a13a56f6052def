// The "opener" plugin: addresses go to the desktop's default handlers (GIO), files are shown in the file manager.
#include <gio/gio.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "shell/system_plugins.hpp"

namespace lumora::shell {
namespace {

// Turns two page commands into desktop actions and answers each call once, with null or an error
// text. An address must pass the opener scope in the ACL before GIO launches its default handler.
// Paths to reveal are checked as a whole list, turned into file URIs and offered to the file
// manager over the session bus; if that fails, the first file's folder is opened instead. The
// desktop functions reach the commands through `OpenerSystem`, so the command checks run whichever
// functions are supplied.
std::string take_error(GError* error, const char* fallback) {
  std::string text = error && error->message ? error->message : fallback;
  if (error) g_error_free(error);
  return text;
}

std::expected<void, std::string> launch_default(const std::string& uri) {
  GError* error = nullptr;
  // GIO starts the handler from its desktop entry as an argument vector; no shell sees the address.
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error))
    return std::unexpected(take_error(error, "no handler for this address"));
  return {};
}

std::expected<void, std::string> show_items_over_dbus(const std::vector<std::string>& uris) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) return std::unexpected(take_error(error, "no session bus"));
  // `g_variant_new` consumes the builder, and the call takes over the floating parameters, so
  // neither is freed here. In "(ass)", "as" is the URI list and the last "s" an empty startup id.
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
  for (const auto& uri : uris) g_variant_builder_add(&list, "s", uri.c_str());
  // Blocks the calling thread for up to 5000 ms, which is also the longest delay before the folder
  // fallback starts.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(ass)", &list, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  g_object_unref(bus);
  if (!reply) return std::unexpected(take_error(error, "the file manager did not answer"));
  g_variant_unref(reply);
  return {};
}

// GLib converts absolute paths only; a failed conversion gives an empty string, not an error.
std::string file_uri(const std::string& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string out = uri ? uri : "";
  g_free(uri);
  return out;
}

// `paths` must not be empty, because the fallback reads its first entry. When the bus call fails
// its error is dropped, and the caller sees the fallback's result: for /home/a/x.png that means
// opening /home/a.
std::expected<void, std::string> reveal_on_desktop(const std::vector<std::string>& paths) {
  std::vector<std::string> uris;
  for (const auto& path : paths) uris.push_back(file_uri(path));
  if (show_items_over_dbus(uris)) return {};
  // No file manager on the bus: open the folder of the first file with its default handler.
  auto folder = std::filesystem::path(paths.front()).parent_path().string();
  return launch_default(file_uri(folder.empty() ? "/" : folder));
}

}  // namespace

OpenerSystem desktop_opener_system() { return {launch_default, reveal_on_desktop}; }

// `refusal` is a format string with one place for the address. It arrives at run time, hence
// `fmt::runtime`, and a malformed one would throw when an address is refused.
PluginCommand scoped_open_command(std::string command, std::string key, std::string refusal,
                                  std::function<std::expected<void, std::string>(const std::string&)> open) {
  return [command, key, refusal, open](App& app, Call& call) {
    auto it = call.args.find(key);
    if (it == call.args.end() || !it->is_string())
      return call.reply->err(fmt::format("{} needs a text `{}`", command, key));
    auto url = it->get<std::string>();
    // A null `with` counts as absent; any other value is refused before the scope is even
    // consulted.
    if (auto with = call.args.find("with"); with != call.args.end() && !with->is_null())
      return call.reply->err("opening an address with a chosen program is not supported");
    if (!app.context().acl.opener_allows(url)) return call.reply->err(fmt::format(fmt::runtime(refusal), url));
    auto opened = open(url);
    if (!opened) return call.reply->err(fmt::format("cannot open {}: {}", url, opened.error()));
    call.reply->ok(nullptr);
  };
}

Plugin opener_plugin(OpenerSystem system) {
  Plugin plugin{"opener", {}, {}};
  plugin.commands["open_url"] = scoped_open_command("open_url", "url",
                                                    "Not allowed to open url {}: it is outside the opener scope",
                                                    system.open_uri);
  plugin.commands["reveal_item_in_dir"] = [reveal = system.reveal](App&, Call& call) {
    std::vector<std::string> paths;
    // A text `path` wins over `paths`; a `path` of another type is ignored and the list is tried.
    if (auto one = call.args.find("path"); one != call.args.end() && one->is_string()) {
      paths.push_back(one->get<std::string>());
    } else if (auto many = call.args.find("paths"); many != call.args.end() && many->is_array()) {
      for (const auto& p : *many) {
        if (!p.is_string()) return call.reply->err("reveal_item_in_dir: every path must be a text");
        paths.push_back(p.get<std::string>());
      }
    }
    if (paths.empty()) return call.reply->err("reveal_item_in_dir needs a `path` or a list `paths`");
    // Every path is checked before anything is shown, so ["/tmp", "b"] shows nothing and reports
    // "b". The leading slash is what `file_uri` relies on, and a lookup error in `ec` counts as a
    // missing file.
    for (const auto& path : paths) {
      std::error_code ec;
      if (path.empty() || path.front() != '/') return call.reply->err(fmt::format("not an absolute path: {}", path));
      if (!std::filesystem::exists(path, ec)) return call.reply->err(fmt::format("no such file: {}", path));
    }
    auto shown = reveal(paths);
    if (!shown) return call.reply->err(fmt::format("cannot show {}: {}", paths.front(), shown.error()));
    call.reply->ok(nullptr);
  };
  return plugin;
}

}  // namespace lumora::shell

// The compatibility probe's video part: GStreamer's plug-in registry and the web view's engine and
// settings (read by the window module).
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <future>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <glib.h>

#include "main/linux_desktop_internal.hpp"
#include "shell/shell.hpp"
#include "shell/window_gtk.hpp"

namespace lumora::linux_desktop {
namespace {

/// GStreamer is a library of the web engine, so it is there wherever the program runs; its
/// development files are not, so the few calls below are looked up by name at run time.
constexpr const char* kGstLibrary = "libgstreamer-1.0.so.0";
constexpr std::chrono::seconds kRegistryLimit{30};
constexpr std::chrono::seconds kMainThreadLimit{5};

/// The elements that stand for each plug-in set; a set counts as present when all of its elements are.
struct ElementGroup {
  std::optional<bool> GstStatus::*field;
  std::vector<const char*> elements;
};

const std::vector<ElementGroup>& element_groups() {
  static const std::vector<ElementGroup> groups = {
      {&GstStatus::plugin_base, {"playbin", "appsrc", "videoconvert", "audioconvert"}},
      {&GstStatus::plugin_good, {"qtdemux", "matroskademux", "vp8dec"}},
      {&GstStatus::autoaudiosink, {"autoaudiosink"}},
      {&GstStatus::plugin_bad, {"h264parse"}},
      {&GstStatus::plugin_ugly, {"mpeg2dec"}},
      {&GstStatus::plugin_libav, {"avdec_h264"}},
  };
  return groups;
}

struct RegistryReading {
  std::string source;
  std::vector<std::string> dirs;
  std::vector<GstElementCheck> checked;
  std::string error;
};

template <class F>
F symbol(void* library, const char* name) {
  return reinterpret_cast<F>(::dlsym(library, name));
}

RegistryReading read_registry() {
  RegistryReading reading;
  void* library = ::dlopen(kGstLibrary, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = ::dlerror();
    reading.error = fmt::format("{} could not be loaded: {}", kGstLibrary, why != nullptr ? why : "unknown error");
    return reading;
  }
  using InitCheck = gboolean (*)(int*, char***, GError**);
  using FactoryFind = gpointer (*)(const gchar*);
  using ObjectUnref = void (*)(gpointer);
  using RegistryGet = gpointer (*)();
  using PluginList = GList* (*)(gpointer);
  using PluginFilename = const gchar* (*)(gpointer);
  using PluginListFree = void (*)(GList*);
  using VersionString = gchar* (*)();
  using UpdateRegistry = gboolean (*)();
  auto init_check = symbol<InitCheck>(library, "gst_init_check");
  auto factory_find = symbol<FactoryFind>(library, "gst_element_factory_find");
  auto object_unref = symbol<ObjectUnref>(library, "gst_object_unref");
  auto registry_get = symbol<RegistryGet>(library, "gst_registry_get");
  auto plugin_list = symbol<PluginList>(library, "gst_registry_get_plugin_list");
  auto plugin_filename = symbol<PluginFilename>(library, "gst_plugin_get_filename");
  auto plugin_list_free = symbol<PluginListFree>(library, "gst_plugin_list_free");
  auto version_string = symbol<VersionString>(library, "gst_version_string");
  auto update_registry = symbol<UpdateRegistry>(library, "gst_update_registry");
  if (!init_check || !factory_find || !object_unref || !registry_get || !plugin_list || !plugin_filename ||
      !plugin_list_free || !version_string || !update_registry) {
    reading.error = fmt::format("{} lacks the registry functions", kGstLibrary);
    return reading;  // the library stays loaded: it is one of the engine's anyway
  }
  GError* error = nullptr;
  if (!init_check(nullptr, nullptr, &error)) {
    reading.error = fmt::format("GStreamer could not start: {}", error != nullptr ? error->message : "unknown error");
    g_clear_error(&error);
    return reading;
  }
  // The registry is read once per process at start; later probes rescan so that plug-ins
  // installed since then are seen.
  static std::atomic<bool> started_before{false};
  if (started_before.exchange(true)) update_registry();
  gchar* version = version_string();
  reading.source = fmt::format("{} ({})", version != nullptr ? version : "GStreamer", kGstLibrary);
  g_free(version);

  std::set<std::string> dirs;
  GList* plugins = plugin_list(registry_get());
  for (GList* item = plugins; item != nullptr; item = item->next) {
    const gchar* file = plugin_filename(item->data);
    if (file == nullptr) continue;
    std::string folder = std::filesystem::path(file).parent_path().string();
    if (!folder.empty()) dirs.insert(folder);
  }
  plugin_list_free(plugins);
  reading.dirs.assign(dirs.begin(), dirs.end());

  for (const auto& group : element_groups()) {
    for (const char* element : group.elements) {
      gpointer factory = factory_find(element);
      reading.checked.push_back({element, factory != nullptr});
      if (factory != nullptr) object_unref(factory);
    }
  }
  return reading;
}

std::string env_or_unset(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::string(value) : std::string("(unset)");
}

/// A switch of the engine's environment: set to anything but "" or "0".
bool env_set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' && std::string_view(value) != "0";
}

}  // namespace

void probe_gstreamer(GstStatus& gst) {
  gst.plugin_path = env_or_unset("GST_PLUGIN_PATH");
  gst.plugin_system_path = env_or_unset("GST_PLUGIN_SYSTEM_PATH");

  // A first start of GStreamer scans every plug-in; a scan that never ends must not hold the probe.
  auto done = std::make_shared<std::promise<RegistryReading>>();
  auto future = done->get_future();
  std::thread([done] { done->set_value(read_registry()); }).detach();
  if (future.wait_for(kRegistryLimit) != std::future_status::ready) {
    gst.registry = fmt::format("the GStreamer registry did not answer within {} s", kRegistryLimit.count());
    return;
  }
  RegistryReading reading = future.get();
  if (!reading.error.empty()) {
    gst.registry = reading.error;
    return;
  }
  gst.gst_inspect_available = true;
  gst.registry = reading.source;
  gst.discovered_dirs = reading.dirs;
  gst.checked = reading.checked;
  std::size_t at = 0;
  for (const auto& group : element_groups()) {
    bool all = true;
    for (std::size_t i = 0; i < group.elements.size(); ++i) all = all && reading.checked[at + i].present;
    at += group.elements.size();
    gst.*(group.field) = all;
  }
}

void probe_webkit(shell::App& app, WebkitStatus& webkit) {
  // Browser mode maps no web engine: the version is the one the program was built with.
  auto version = app.window_mode()
                     ? shell::window_function<decltype(lumora_desktop_webkit_version)>("lumora_desktop_webkit_version")
                     : std::unexpected(std::string("browser mode"));
  webkit.webkit2gtk_version = version ? (*version)() : std::string(LUMORA_WEBKIT_BUILD_VERSION);
  if (!app.window_mode()) {
    // The page is in a browser of the user's choice; no web view of this process shows it.
    webkit.video_policy = "browser-mode";
    webkit.gdk_backend = env_or_unset("GDK_BACKEND");
    return;
  }

  auto read_view = shell::window_function<decltype(lumora_desktop_read_web_view)>("lumora_desktop_read_web_view");
  auto done = std::make_shared<std::promise<ViewReading>>();
  auto future = done->get_future();
  if (read_view) app.run_on_main([done, read = *read_view] { done->set_value(read()); });
  std::optional<ViewReading> view;
  if (read_view && future.wait_for(kMainThreadLimit) == std::future_status::ready) view = future.get();

  webkit.gdk_backend = view && !view->backend.empty() ? view->backend : env_or_unset("GDK_BACKEND");
  bool compositing = !env_set("WEBKIT_DISABLE_COMPOSITING_MODE");
  if (view && view->found) {
    webkit.hardware_acceleration_policy = view->policy;
    webkit.media_enabled = view->media;
    webkit.media_source_enabled = view->media_source;
    webkit.media_playback_requires_user_gesture = view->gesture;
    if (view->policy == "never") compositing = false;
  }
  webkit.compositing_enabled = compositing;
  webkit.dmabuf_enabled = !env_set("WEBKIT_DISABLE_DMABUF_RENDERER");
  webkit.video_policy = video_policy(compositing, shell::opengl_is_software());
}

std::string video_policy(bool compositing, bool software_opengl) {
  if (!compositing) return "safe-page";
  // No graphics device, or Mesa told to draw in software: the page and its videos are drawn by
  // the processor.
  if (software_opengl) return "software-gl";
  return "video-accel";
}

}  // namespace lumora::linux_desktop

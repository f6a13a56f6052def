// The Linux desktop commands' window half: the text clipboard and the window's web view (window module).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include "main/linux_desktop_internal.hpp"

namespace lumora::linux_desktop {
namespace {

// Does the GTK and WebKitGTK work that the desktop commands need from the window. To describe the
// web view it walks the widget trees of the top-level windows depth first and copies the settings
// of the first view found into a plain record, so no GTK pointer leaves. The extern "C" functions
// keep unmangled names, and the clipboard command looks its function up by that name.
WebKitWebView* find_web_view(GtkWidget* widget) {
  // A web view is itself a GTK container, so it must be recognised before the container branch
  // walks into its children.
  if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  WebKitWebView* view = nullptr;
  for (GList* child = children; child != nullptr && view == nullptr; child = child->next)
    view = find_web_view(GTK_WIDGET(child->data));
  // Frees only the list; the widgets in it are borrowed, and so is the returned view.
  g_list_free(children);
  return view;
}

const char* policy_name(WebKitHardwareAccelerationPolicy policy) {
  switch (policy) {
    case WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS: return "always";
    case WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER: return "never";
    default: return "on-demand";
  }
}

}  // namespace

extern "C" {

ViewReading lumora_desktop_read_web_view() {
  ViewReading reading;
  if (GdkDisplay* display = gdk_display_get_default()) {
    std::string type = G_OBJECT_TYPE_NAME(display);
    if (type.find("X11") != std::string::npos) reading.backend = "x11";
    else if (type.find("Wayland") != std::string::npos) reading.backend = "wayland";
    else reading.backend = type;
  }
  GList* windows = gtk_window_list_toplevels();
  WebKitWebView* view = nullptr;
  for (GList* item = windows; item != nullptr && view == nullptr; item = item->next)
    view = find_web_view(GTK_WIDGET(item->data));
  g_list_free(windows);
  // Without a view, `policy` keeps its default "always" and the flags stay false, so these fields
  // mean something only when `found` is true.
  if (view != nullptr) {
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    reading.found = true;
    reading.policy = policy_name(webkit_settings_get_hardware_acceleration_policy(settings));
    reading.media = webkit_settings_get_enable_media(settings);
    reading.media_source = webkit_settings_get_enable_mediasource(settings);
    reading.gesture = webkit_settings_get_media_playback_requires_user_gesture(settings);
  }
  return reading;
}

std::string lumora_desktop_webkit_version() {
  return fmt::format("{}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(), webkit_get_micro_version());
}

bool lumora_desktop_clipboard_text(const std::string& text) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (clipboard == nullptr) return false;
  // GTK takes its own copy of the bytes. The cast holds because copy_text_to_clipboard refuses
  // texts longer than INT_MAX.
  gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
  // Hands the text to the desktop's clipboard manager, so it stays after the program ends.
  gtk_clipboard_store(clipboard);
  return true;
}

}  // extern "C"

}  // namespace lumora::linux_desktop

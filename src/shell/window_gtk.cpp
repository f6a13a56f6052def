// The window of window mode: a GTK window with a WebKitGTK web view; every call is carried onto
// the GTK thread (window module).
#include "shell/window_exports.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/gtk_loop.hpp"

namespace lumora::shell {
namespace {

constexpr const char* closed_text = "the window is closed";
/// How long a close waits for the page's before-close hook before it goes ahead anyway.
constexpr guint kPageCloseGraceMs = 5000;

// Tells the bridge that dialogs are the window's own (see web/shell/bridge.js).
constexpr const char* native_window_marker =
    "Object.defineProperty(globalThis, '__LUMORA_NATIVE_WINDOW__', {value: true});";

/// The origin of an address: "scheme://host[:port]" in lower case; an address without an
/// authority (data:, about:) is its own origin.
std::string origin_of(std::string_view uri) {
  const auto colon = uri.find(':');
  if (colon == std::string_view::npos || uri.substr(colon + 1, 2) != "//") return std::string(uri);
  const auto start = colon + 3;
  const auto end = uri.find_first_of("/?#", start);
  std::string origin(uri.substr(0, end == std::string_view::npos ? uri.size() : end));
  for (char& c : origin) c = static_cast<char>(g_ascii_tolower(c));
  return origin;
}

/// What the window does with an address it is asked to show.
enum class Navigation { stay, open_outside, refuse };

/// The window's navigation policy: its own origin (and blobs of its own origin) stays in the
/// window; a web or mail address of any other site goes to the default browser; anything else
/// is refused: "about:" too, which would leave a blank window (the page has no frames that need it).
Navigation navigation_for(std::string_view own_origin, std::string_view uri) {
  if (!own_origin.empty() && origin_of(uri) == own_origin) return Navigation::stay;
  if (uri.starts_with("blob:") && !own_origin.empty() && origin_of(uri.substr(5)) == own_origin) return Navigation::stay;
  std::string scheme(uri.substr(0, std::min(uri.find(':'), uri.size())));
  for (char& c : scheme) c = static_cast<char>(g_ascii_tolower(c));
  if (scheme == "http" || scheme == "https" || scheme == "mailto") return Navigation::open_outside;
  return Navigation::refuse;
}

std::int32_t to_physical(double logical, int scale) { return static_cast<std::int32_t>(std::lround(logical * scale)); }
std::uint32_t to_physical_size(int logical, int scale) {
  return logical <= 0 ? 0u : static_cast<std::uint32_t>(logical) * static_cast<std::uint32_t>(scale);
}

Monitor monitor_record(GdkMonitor* monitor) {
  Monitor m;
  int scale = gdk_monitor_get_scale_factor(monitor);
  if (scale < 1) scale = 1;
  GdkRectangle geometry{}, work{};
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &work);
  if (const char* model = gdk_monitor_get_model(monitor)) m.name = model;
  // GDK reports logical pixels; the window interface speaks physical ones.
  m.position = {to_physical(geometry.x, scale), to_physical(geometry.y, scale)};
  m.size = {to_physical_size(geometry.width, scale), to_physical_size(geometry.height, scale)};
  m.work_position = {to_physical(work.x, scale), to_physical(work.y, scale)};
  m.work_size = {to_physical_size(work.width, scale), to_physical_size(work.height, scale)};
  m.scale_factor = scale;
  return m;
}

class GtkMainWindow final : public Window, public std::enable_shared_from_this<GtkMainWindow> {
 public:
  GtkMainWindow(const WindowConfig& config, NativeWindowOptions options)
      : label_(config.label), options_(std::move(options)) {}

  /// Builds the widgets; on the GTK thread.
  void build(const WindowConfig& config) {
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    g_object_ref(window_);
    gtk_window_set_title(window_, config.title.c_str());
    gtk_window_set_default_size(window_, static_cast<int>(config.width), static_cast<int>(config.height));
    gtk_window_set_resizable(window_, config.resizable);
    gtk_window_set_decorated(window_, config.decorations);
    gtk_window_set_deletable(window_, config.closable);
    gtk_window_set_keep_above(window_, config.always_on_top);
    gtk_window_set_keep_below(window_, config.always_on_bottom);
    gtk_window_set_skip_taskbar_hint(window_, config.skip_taskbar);
    gtk_window_set_accept_focus(window_, config.focusable);
    gtk_window_set_focus_on_map(window_, config.focus);
    if (config.min_width || config.min_height || config.max_width || config.max_height) {
      GdkGeometry hints{};
      int mask = 0;
      if (config.min_width || config.min_height) {
        hints.min_width = static_cast<int>(config.min_width.value_or(0));
        hints.min_height = static_cast<int>(config.min_height.value_or(0));
        mask |= GDK_HINT_MIN_SIZE;
      }
      if (config.max_width || config.max_height) {
        hints.max_width = static_cast<int>(config.max_width.value_or(G_MAXSHORT));
        hints.max_height = static_cast<int>(config.max_height.value_or(G_MAXSHORT));
        mask |= GDK_HINT_MAX_SIZE;
      }
      gtk_window_set_geometry_hints(window_, nullptr, &hints, static_cast<GdkWindowHints>(mask));
    }
    if (config.x && config.y) gtk_window_move(window_, static_cast<int>(*config.x), static_cast<int>(*config.y));
    if (config.center) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
    set_icon();

    web_view_ = make_web_view(config);
    install_navigation_policy();
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(web_view_));

    g_signal_connect(window_, "configure-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       static_cast<GtkMainWindow*>(self)->on_configure();
                       return FALSE;
                     }), this);
    g_signal_connect(window_, "window-state-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* event, gpointer self) -> gboolean {
                       static_cast<GtkMainWindow*>(self)->state_.store(event->new_window_state);
                       return FALSE;
                     }), this);
    g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       // The page finishes its own closing work first (see ask_page_before_close);
                       // then the handlers see the request and the close always goes ahead.
                       auto* me = static_cast<GtkMainWindow*>(self);
                       if (!me->page_closed_) {
                         me->ask_page_before_close();
                         return TRUE;
                       }
                       me->last_position_ = me->outer_position_now();
                       me->last_size_ = me->inner_size_now();
                       me->deliver({WindowEvent::Kind::close_requested, {}, {}, {}});
                       return FALSE;
                     }), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                       static_cast<GtkMainWindow*>(self)->on_destroy();
                     }), this);
    if (config.drag_drop_enabled) connect_file_drops();
    connect_cover();

    if (config.maximized) gtk_window_maximize(window_);
    if (config.fullscreen) gtk_window_fullscreen(window_);
    if (config.visible) gtk_widget_show_all(GTK_WIDGET(window_));
  }

  /// The picture over the page: drawn after the window's own drawing (the page included), so it
  /// covers the page until it is taken away.
  void show_cover(CoverPicture picture) {
    if (picture.width <= 0 || picture.height <= 0 ||
        picture.rgb.size() < static_cast<std::size_t>(picture.width) * static_cast<std::size_t>(picture.height) * 3)
      return;
    // Posted, never waited for: the window is made before the loop runs, and its maker may ask.
    gtk::post([self = shared_from_this(), picture = std::move(picture)] {
      if (self->destroyed_.load()) return;
      self->put_cover(picture);
    });
  }

  void put_cover(const CoverPicture& picture) {
    if (cover_dismissed_) return;
    {
      cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, picture.width, picture.height);
      if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return;
      }
      cairo_surface_flush(surface);
      unsigned char* rows = cairo_image_surface_get_data(surface);
      const int stride = cairo_image_surface_get_stride(surface);
      for (int y = 0; y < picture.height; ++y) {
        const std::uint8_t* in = picture.rgb.data() + static_cast<std::size_t>(y) * picture.width * 3;
        auto* out = reinterpret_cast<std::uint32_t*>(rows + static_cast<std::ptrdiff_t>(y) * stride);
        for (int x = 0; x < picture.width; ++x, in += 3)
          out[x] = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | std::uint32_t{in[2]};
      }
      cairo_surface_mark_dirty(surface);
      drop_cover();
      cover_ = surface;
      cover_width_ = picture.width;
      cover_height_ = picture.height;
      gtk_widget_queue_draw(GTK_WIDGET(window_));
    }
  }

  void hide_cover() {
    gtk::post([self = shared_from_this()] {
      if (self->destroyed_.load() || !self->cover_) return;
      self->drop_cover();
      gtk_widget_queue_draw(GTK_WIDGET(self->window_));
    });
  }

  void load(const std::string& url) {
    gtk::post([self = shared_from_this(), url] {
      if (self->destroyed_.load()) return;
      self->own_origin_ = origin_of(url);
      webkit_web_view_load_uri(self->web_view_, url.c_str());
    });
  }

  /// Every navigation of the page and every new window it asks for passes `navigation_for`:
  /// the window never leaves its own origin, other sites open in the default browser.
  void install_navigation_policy() {
    g_signal_connect(web_view_, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer self) -> gboolean {
                       if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
                           type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
                         return FALSE;
                       auto* me = static_cast<GtkMainWindow*>(self);
                       WebKitNavigationAction* action =
                           webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                       const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                       const std::string uri = raw ? raw : "";
                       const Navigation verdict = navigation_for(me->own_origin_, uri);
                       // A new window is never opened: the page has one window.
                       if (verdict == Navigation::stay && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
                       webkit_policy_decision_ignore(decision);
                       if (verdict == Navigation::open_outside && me->options_.open_external) me->options_.open_external(uri);
                       return TRUE;
                     }), this);
    // window.open asks for a new view without a new-window decision: no view is made, and the
    // address takes the same way as a link's.
    g_signal_connect(web_view_, "create",
                     G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction* action, gpointer self) -> GtkWidget* {
                       auto* me = static_cast<GtkMainWindow*>(self);
                       const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                       const std::string uri = raw ? raw : "";
                       if (navigation_for(me->own_origin_, uri) == Navigation::open_outside && me->options_.open_external)
                         me->options_.open_external(uri);
                       return nullptr;
                     }), this);
  }

  GtkWindow* toplevel() const { return destroyed_.load() ? nullptr : window_; }

  std::string label() const override { return label_; }

  WindowResult<double> scale_factor() const override {
    return on_gtk<double>([this] { return static_cast<double>(scale()); });
  }
  WindowResult<PhysicalPosition> inner_position() const override {
    return on_gtk<PhysicalPosition>([this] {
      GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
      int x = 0, y = 0;
      if (gdk) gdk_window_get_origin(gdk, &x, &y);
      return PhysicalPosition{to_physical(x, scale()), to_physical(y, scale())};
    });
  }
  WindowResult<PhysicalPosition> outer_position() const override {
    return on_gtk<PhysicalPosition>([this] { return outer_position_now(); });
  }
  WindowResult<PhysicalSize> inner_size() const override {
    return on_gtk<PhysicalSize>([this] { return inner_size_now(); });
  }
  WindowResult<PhysicalSize> outer_size() const override {
    return on_gtk<PhysicalSize>([this] {
      GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
      if (!gdk) return inner_size_now();
      GdkRectangle frame{};
      gdk_window_get_frame_extents(gdk, &frame);
      return PhysicalSize{to_physical_size(frame.width, scale()), to_physical_size(frame.height, scale())};
    });
  }
  WindowResult<bool> is_fullscreen() const override { return state_flag(GDK_WINDOW_STATE_FULLSCREEN); }
  WindowResult<bool> is_maximized() const override {
    return on_gtk<bool>([this] { return static_cast<bool>(gtk_window_is_maximized(window_)); });
  }
  WindowResult<bool> is_minimized() const override { return state_flag(GDK_WINDOW_STATE_ICONIFIED); }
  WindowResult<bool> is_visible() const override {
    return on_gtk<bool>([this] { return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(window_))); });
  }
  WindowResult<bool> is_decorated() const override {
    return on_gtk<bool>([this] { return static_cast<bool>(gtk_window_get_decorated(window_)); });
  }
  WindowResult<bool> is_focused() const override {
    return on_gtk<bool>([this] { return static_cast<bool>(gtk_window_is_active(window_)); });
  }
  WindowResult<std::string> title() const override {
    return on_gtk<std::string>([this] {
      const char* text = gtk_window_get_title(window_);
      return std::string(text ? text : "");
    });
  }
  WindowResult<std::optional<Monitor>> current_monitor() const override {
    return on_gtk<std::optional<Monitor>>([this]() -> std::optional<Monitor> {
      GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
      GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
      GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(display, gdk) : nullptr;
      if (!monitor) return std::nullopt;
      return monitor_record(monitor);
    });
  }
  WindowResult<std::optional<Monitor>> primary_monitor() const override {
    return on_gtk<std::optional<Monitor>>([this]() -> std::optional<Monitor> {
      GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
      GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
      // Wayland names no primary monitor; the first one stands in for it.
      if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
      if (!monitor) return std::nullopt;
      return monitor_record(monitor);
    });
  }
  WindowResult<std::vector<Monitor>> available_monitors() const override {
    return on_gtk<std::vector<Monitor>>([this] {
      GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
      std::vector<Monitor> list;
      for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i)
        list.push_back(monitor_record(gdk_display_get_monitor(display, i)));
      return list;
    });
  }

  WindowResult<void> set_fullscreen(bool on) override {
    return act([this, on] { on ? gtk_window_fullscreen(window_) : gtk_window_unfullscreen(window_); });
  }
  WindowResult<void> unmaximize() override { return act([this] { gtk_window_unmaximize(window_); }); }
  WindowResult<void> unminimize() override { return act([this] { gtk_window_deiconify(window_); }); }
  WindowResult<void> show() override { return act([this] { gtk_widget_show_all(GTK_WIDGET(window_)); }); }
  WindowResult<void> set_focus() override { return act([this] { gtk_window_present(window_); }); }
  WindowResult<void> set_decorations(bool on) override {
    return act([this, on] { gtk_window_set_decorated(window_, on); });
  }
  WindowResult<void> set_size(PhysicalSize size) override {
    return act([this, size] {
      int s = scale();
      int width = static_cast<int>(size.width / static_cast<std::uint32_t>(s));
      int height = static_cast<int>(size.height / static_cast<std::uint32_t>(s));
      if (width > 0 && height > 0) gtk_window_resize(window_, width, height);
    });
  }
  WindowResult<void> set_position(PhysicalPosition position) override {
    // On Wayland the compositor places windows; the move is a harmless no-op there.
    return act([this, position] {
      int s = scale();
      gtk_window_move(window_, position.x / s, position.y / s);
    });
  }
  WindowResult<void> center() override {
    return act([this] {
      GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
      GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
      GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(display, gdk) : nullptr;
      if (!monitor) monitor = gdk_display_get_primary_monitor(display);
      if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
      if (!monitor) return;
      GdkRectangle work{}, frame{};
      gdk_monitor_get_workarea(monitor, &work);
      if (gdk) {
        gdk_window_get_frame_extents(gdk, &frame);
      } else {
        gtk_window_get_size(window_, &frame.width, &frame.height);
      }
      gtk_window_move(window_, work.x + (work.width - frame.width) / 2, work.y + (work.height - frame.height) / 2);
    });
  }

  void on_event(std::function<void(const WindowEvent&)> handler) override {
    std::lock_guard lock(handlers_mutex_);
    handlers_.push_back(std::move(handler));
  }

 private:
  int scale() const {
    int s = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
    return s < 1 ? 1 : s;
  }
  // Once the window is being destroyed it is off screen and GTK no longer knows its place:
  // the geometry it last had on screen stands for it (the destroyed handlers save it).
  PhysicalPosition outer_position_now() const {
    if (frozen_ && last_position_) return *last_position_;
    int x = 0, y = 0;
    gtk_window_get_position(window_, &x, &y);
    return {to_physical(x, scale()), to_physical(y, scale())};
  }
  PhysicalSize inner_size_now() const {
    if (frozen_ && last_size_) return *last_size_;
    int width = 0, height = 0;
    gtk_window_get_size(window_, &width, &height);
    return {to_physical_size(width, scale()), to_physical_size(height, scale())};
  }

  template <class T, class F>
  WindowResult<T> on_gtk(F fn) const {
    return gtk::call(
        [this, fn = std::move(fn)]() -> WindowResult<T> {
          if (destroyed_.load()) return std::unexpected(std::string(closed_text));
          return fn();
        },
        WindowResult<T>(std::unexpected(std::string(closed_text))));
  }
  template <class F>
  WindowResult<void> act(F fn) {
    return on_gtk<void>([fn = std::move(fn)]() -> WindowResult<void> {
      fn();
      return {};
    });
  }
  WindowResult<bool> state_flag(GdkWindowState flag) const {
    if (destroyed_.load()) return std::unexpected(std::string(closed_text));
    return (state_.load() & flag) != 0;
  }

  void deliver(const WindowEvent& event) {
    std::vector<std::function<void(const WindowEvent&)>> handlers;
    {
      std::lock_guard lock(handlers_mutex_);
      handlers = handlers_;
    }
    for (auto& handler : handlers) {
      try {
        handler(event);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "[window] event handler failed: %s\n", e.what());
      }
    }
  }

  void on_configure() {
    auto position = outer_position_now();
    auto size = inner_size_now();
    bool moved = !last_position_ || last_position_->x != position.x || last_position_->y != position.y;
    bool resized = !last_size_ || last_size_->width != size.width || last_size_->height != size.height;
    last_position_ = position;
    last_size_ = size;
    if (moved) deliver({WindowEvent::Kind::moved, position, {}, {}});
    if (resized) deliver({WindowEvent::Kind::resized, {}, size, {}});
  }

  /// Runs the page's before-close hook (`window.__lumoraBeforeClose`, which may return a
  /// promise) and closes the window once it has settled, or after kPageCloseGraceMs when the
  /// page does not answer. A page without the hook closes at once. GTK thread only.
  void ask_page_before_close() {
    if (page_closing_) return;
    page_closing_ = true;
    static constexpr const char* kHook =
        "if (typeof window.__lumoraBeforeClose === 'function') await window.__lumoraBeforeClose(); return true;";
    webkit_web_view_call_async_javascript_function(
        web_view_, kHook, -1, nullptr, nullptr, nullptr, nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::shared_ptr<GtkMainWindow>> self(static_cast<std::shared_ptr<GtkMainWindow>*>(data));
          GError* error = nullptr;
          if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error))
            g_object_unref(value);
          if (error) {
            std::fprintf(stderr, "[window] before-close hook failed: %s\n", error->message);
            g_error_free(error);
          }
          (*self)->finish_page_close();
        },
        new std::shared_ptr<GtkMainWindow>(shared_from_this()));
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, kPageCloseGraceMs,
        +[](gpointer data) -> gboolean {
          (*static_cast<std::shared_ptr<GtkMainWindow>*>(data))->finish_page_close();
          return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<GtkMainWindow>(shared_from_this()),
        +[](gpointer data) { delete static_cast<std::shared_ptr<GtkMainWindow>*>(data); });
  }

  void finish_page_close() {
    if (page_closed_ || destroyed_.load()) return;
    page_closed_ = true;
    gtk_window_close(window_);
  }

  void on_destroy() {
    frozen_ = true;
    drop_cover();
    deliver({WindowEvent::Kind::destroyed, {}, {}, {}});
    destroyed_.store(true);
    if (options_.on_destroyed) options_.on_destroyed();
  }

  void set_icon() {
    GBytes* bytes = g_bytes_new(options_.icon.data(), options_.icon.size());
    GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, 16, 16, 16 * 4);
    g_bytes_unref(bytes);
    gtk_window_set_icon(window_, icon);
    g_object_unref(icon);
  }

  WebKitWebView* make_web_view(const WindowConfig& config) {
    auto data = options_.data_dir.string();
    auto cache = options_.cache_dir.string();
    WebKitWebsiteDataManager* manager =
        config.incognito ? webkit_website_data_manager_new_ephemeral()
                         : webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory",
                                                           cache.c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    // The page picks its language from navigator.language, the first of these: the desktop's
    // languages, so a desktop set to Japanese shows the Japanese page. WebKit's own choice
    // follows the C library's locale instead: it passes over LANGUAGE and LC_MESSAGES, gives
    // "en-US" where the locale is not generated, and "C" in the C locale.
    const std::vector<std::string> languages = desktop_language_tags();
    std::vector<const gchar*> language_list;
    for (const auto& tag : languages) language_list.push_back(tag.c_str());
    language_list.push_back(nullptr);
    webkit_web_context_set_preferred_languages(context, language_list.data());
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* marker =
        webkit_user_script_new(native_window_marker, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, marker);
    webkit_user_script_unref(marker);
    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    g_object_unref(context);
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, config.devtools);
    webkit_settings_set_enable_javascript(settings, !config.javascript_disabled);
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    // A crashed page process leaves a blank window: load the page again.
    g_signal_connect(view, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView* v, WebKitWebProcessTerminationReason reason, gpointer) {
                       std::fprintf(stderr, "[window] the page's process ended (reason %d); reloading\n",
                                    static_cast<int>(reason));
                       webkit_web_view_reload(v);
                     }), nullptr);
    return view;
  }

  // Files dragged in from outside the page are the window's file drops; drags inside the
  // page (a source widget exists) stay the page's own.
  void connect_file_drops() {
    GtkWidget* view = GTK_WIDGET(web_view_);
    g_signal_connect(view, "drag-motion",
                     G_CALLBACK(+[](GtkWidget* w, GdkDragContext* ctx, int, int, guint time, gpointer self) -> gboolean {
                       if (!is_outside_file_drag(w, ctx)) return FALSE;
                       gdk_drag_status(ctx, GDK_ACTION_COPY, time);
                       g_signal_stop_emission_by_name(w, "drag-motion");
                       auto* me = static_cast<GtkMainWindow*>(self);
                       // GTK has no enter signal: the first motion of a drag is its entry.
                       const bool entered = !std::exchange(me->dragging_, true);
                       me->deliver({entered ? WindowEvent::Kind::drag_enter : WindowEvent::Kind::drag_over, {}, {}, {}});
                       return TRUE;
                     }), this);
    g_signal_connect(view, "drag-leave",
                     G_CALLBACK(+[](GtkWidget* w, GdkDragContext* ctx, guint, gpointer self) {
                       if (!is_outside_file_drag(w, ctx)) return;
                       auto* me = static_cast<GtkMainWindow*>(self);
                       if (std::exchange(me->dragging_, false)) me->deliver({WindowEvent::Kind::drag_leave, {}, {}, {}});
                     }), this);
    g_signal_connect(view, "drag-drop",
                     G_CALLBACK(+[](GtkWidget* w, GdkDragContext* ctx, int, int, guint time, gpointer) -> gboolean {
                       if (!is_outside_file_drag(w, ctx)) return FALSE;
                       gtk_drag_get_data(w, ctx, gdk_atom_intern_static_string("text/uri-list"), time);
                       g_signal_stop_emission_by_name(w, "drag-drop");
                       return TRUE;
                     }), this);
    g_signal_connect(view, "drag-data-received",
                     G_CALLBACK(+[](GtkWidget* w, GdkDragContext* ctx, int, int, GtkSelectionData* data, guint,
                                    guint time, gpointer self) {
                       if (!is_outside_file_drag(w, ctx)) return;
                       g_signal_stop_emission_by_name(w, "drag-data-received");
                       const guchar* bytes = gtk_selection_data_get_data(data);
                       int length = gtk_selection_data_get_length(data);
                       std::vector<std::string> paths;
                       if (bytes && length > 0)
                         paths = gtk::uri_list_to_paths(
                             std::string_view(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length)));
                       gtk_drag_finish(ctx, !paths.empty(), FALSE, time);
                       if (!paths.empty())
                         static_cast<GtkMainWindow*>(self)->deliver({WindowEvent::Kind::file_drop, {}, {}, paths});
                     }), this);
  }

  void drop_cover() {
    if (cover_) cairo_surface_destroy(cover_);
    if (cover_fitted_) cairo_surface_destroy(cover_fitted_);
    cover_ = cover_fitted_ = nullptr;
  }

  /// The cover scaled once to its size in a window of width x height (fitted, never enlarged),
  /// kept until that size changes, so a redraw of the page under it costs a copy.
  cairo_surface_t* fitted_cover(int width, int height) {
    const double scale = std::min({1.0, static_cast<double>(width) / cover_width_,
                                   static_cast<double>(height) / cover_height_});
    const int w = std::max(1, static_cast<int>(std::lround(cover_width_ * scale)));
    const int h = std::max(1, static_cast<int>(std::lround(cover_height_ * scale)));
    if (cover_fitted_ && cairo_image_surface_get_width(cover_fitted_) == w &&
        cairo_image_surface_get_height(cover_fitted_) == h)
      return cover_fitted_;
    if (cover_fitted_) cairo_surface_destroy(cover_fitted_);
    cover_fitted_ = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
    cairo_t* cr = cairo_create(cover_fitted_);
    cairo_scale(cr, static_cast<double>(w) / cover_width_, static_cast<double>(h) / cover_height_);
    cairo_set_source_surface(cr, cover_, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
    cairo_paint(cr);
    cairo_destroy(cr);
    return cover_fitted_;
  }

  /// Draws the cover, when there is one, over what the window drew: black, the picture fitted
  /// into the window without enlarging it, centred. A key or button pressed takes it away.
  void connect_cover() {
    g_signal_connect_after(window_, "draw", G_CALLBACK(+[](GtkWidget* w, cairo_t* cr, gpointer self) -> gboolean {
                             auto* me = static_cast<GtkMainWindow*>(self);
                             if (!me->cover_) return FALSE;
                             const int width = gtk_widget_get_allocated_width(w);
                             const int height = gtk_widget_get_allocated_height(w);
                             cairo_surface_t* fitted = me->fitted_cover(width, height);
                             cairo_save(cr);
                             cairo_set_source_rgb(cr, 0, 0, 0);
                             cairo_paint(cr);
                             if (fitted) {
                               cairo_set_source_surface(cr, fitted, (width - cairo_image_surface_get_width(fitted)) / 2,
                                                        (height - cairo_image_surface_get_height(fitted)) / 2);
                               cairo_paint(cr);
                             }
                             cairo_restore(cr);
                             return FALSE;
                           }), this);
    auto pressed = +[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
      auto* me = static_cast<GtkMainWindow*>(self);
      // Taken away for good: a picture decoded later is not put up again over the user's page.
      me->cover_dismissed_ = true;
      if (me->cover_) {
        me->drop_cover();
        gtk_widget_queue_draw(GTK_WIDGET(me->window_));
      }
      return FALSE;
    };
    g_signal_connect(window_, "key-press-event", G_CALLBACK(pressed), this);
    g_signal_connect(web_view_, "button-press-event", G_CALLBACK(pressed), this);
  }

  static bool is_outside_file_drag(GtkWidget*, GdkDragContext* ctx) {
    if (gtk_drag_get_source_widget(ctx) != nullptr) return false;
    GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
    for (GList* t = gdk_drag_context_list_targets(ctx); t; t = t->next)
      if (GDK_POINTER_TO_ATOM(t->data) == uri_list) return true;
    return false;
  }

  std::string label_;
  NativeWindowOptions options_;
  std::string own_origin_;  // GTK thread only: the origin of the page the window was given
  GtkWindow* window_ = nullptr;
  WebKitWebView* web_view_ = nullptr;
  cairo_surface_t* cover_ = nullptr;  // GTK thread only: the picture over the page, or none
  cairo_surface_t* cover_fitted_ = nullptr;  // GTK thread only: cover_ at its size in the window
  int cover_width_ = 0, cover_height_ = 0;
  bool cover_dismissed_ = false;  // GTK thread only: a key or a click took the cover away
  std::atomic<bool> destroyed_{false};
  std::atomic<int> state_{0};
  bool frozen_ = false;  // GTK thread only
  bool dragging_ = false;  // GTK thread only: files from outside are being dragged over the view
  bool page_closing_ = false;  // GTK thread only: the before-close hook is running
  bool page_closed_ = false;   // GTK thread only: the hook has settled; the next close goes ahead
  std::optional<PhysicalPosition> last_position_;
  std::optional<PhysicalSize> last_size_;
  std::mutex handlers_mutex_;
  std::vector<std::function<void(const WindowEvent&)>> handlers_;
};

}  // namespace

}  // namespace lumora::shell

extern "C" {

std::shared_ptr<lumora::shell::Window> lumora_gtk_make_window(const lumora::shell::WindowConfig& config,
                                                              lumora::shell::NativeWindowOptions options) {
  auto window = std::make_shared<lumora::shell::GtkMainWindow>(config, std::move(options));
  window->build(config);
  return window;
}

void lumora_gtk_load_page(lumora::shell::Window& window, const std::string& url) {
  if (auto* native = dynamic_cast<lumora::shell::GtkMainWindow*>(&window)) native->load(url);
}

void lumora_gtk_show_cover(lumora::shell::Window& window, lumora::shell::CoverPicture picture) {
  if (auto* native = dynamic_cast<lumora::shell::GtkMainWindow*>(&window)) native->show_cover(std::move(picture));
}

void lumora_gtk_hide_cover(lumora::shell::Window& window) {
  if (auto* native = dynamic_cast<lumora::shell::GtkMainWindow*>(&window)) native->hide_cover();
}

GtkWindow* lumora_gtk_toplevel(lumora::shell::Window* window) {
  auto* native = dynamic_cast<lumora::shell::GtkMainWindow*>(window);
  return native ? native->toplevel() : nullptr;
}

}  // extern "C"

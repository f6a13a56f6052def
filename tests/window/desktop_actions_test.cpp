// The file actions that need the window, run as the program runs them in window mode: in this
// process on a virtual X server, with the window of window mode and the recording stand-ins of a
// private profile. The app chooser of open_with_default, the print dialog of print_image and the
// desktop clipboard of search_google_lens, each checked from outside as far as X lets a test:
// dialogs are found among the toplevels and answered as their user would; the clipboard is read
// by another X client (xclip).
#include <gtk/gtk.h>
#include <vips/vips8>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "imaging/imaging.hpp"
#include "metadata/desktop_recorders.hpp"
#include "metadata/metadata.hpp"
#include "shell/app_impl.hpp"
#include "shell/gtk_loop.hpp"
#include "shell/window_gtk.hpp"
#include "support/scoped_env.hpp"
#include "window/test_window.hpp"
#include "window/x_session.hpp"

extern char** environ;

namespace lumora::test {
namespace {

/// The mapped toplevel of the dialog type, by its type name (the print dialog's header is not on
/// the include path), or null; on the GTK thread.
GtkWidget* mapped_dialog(std::string_view type) {
  GtkWidget* found = nullptr;
  GList* list = gtk_window_list_toplevels();
  for (GList* it = list; it; it = it->next)
    if (G_OBJECT_TYPE_NAME(it->data) == type && gtk_widget_get_mapped(GTK_WIDGET(it->data)))
      found = GTK_WIDGET(it->data);
  g_list_free(list);
  return found;
}

/// The first tree view inside the widget, or null.
GtkTreeView* tree_view_in(GtkWidget* widget) {
  if (GTK_IS_TREE_VIEW(widget)) return GTK_TREE_VIEW(widget);
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  GtkTreeView* found = nullptr;
  for (GList* it = children; it && !found; it = it->next) found = tree_view_in(GTK_WIDGET(it->data));
  g_list_free(children);
  return found;
}

/// Selects the application of that desktop id in an app chooser's list, as a click on its row
/// does; the chooser's own choice afterwards ("" when the list has no such row). GTK thread.
std::string pick_application(GtkWidget* dialog, const std::string& id) {
  GtkTreeView* view = tree_view_in(dialog);
  GtkTreeModel* model = view ? gtk_tree_view_get_model(view) : nullptr;
  if (!model) return "";
  int column = -1;
  for (int c = 0; c < gtk_tree_model_get_n_columns(model); ++c)
    if (gtk_tree_model_get_column_type(model, c) == G_TYPE_APP_INFO) column = c;
  GtkTreeIter iter;
  for (bool more = column >= 0 && gtk_tree_model_get_iter_first(model, &iter); more;
       more = gtk_tree_model_iter_next(model, &iter)) {
    GAppInfo* info = nullptr;
    gtk_tree_model_get(model, &iter, column, &info, -1);
    const bool match = info && id == g_app_info_get_id(info);
    if (info) g_object_unref(info);
    if (match) {
      gtk_tree_selection_select_iter(gtk_tree_view_get_selection(view), &iter);
      break;
    }
  }
  GAppInfo* chosen = gtk_app_chooser_get_app_info(GTK_APP_CHOOSER(dialog));
  std::string out = chosen ? g_app_info_get_id(chosen) : "";
  if (chosen) g_object_unref(chosen);
  return out;
}

constexpr std::string_view kChooser = "GtkAppChooserDialog", kPrintDialog = "GtkPrintUnixDialog";

/// A page's socket that keeps the event frames it is sent; `on_frame` runs as each arrives, on
/// the emitting thread, before the emitter goes on.
struct RecordingPage : shell::Connection {
  std::function<void(const nlohmann::json&)> on_frame;
  std::mutex mutex;
  std::vector<nlohmann::json> frames;
  void send_text(std::shared_ptr<const std::string> frame) override {
    auto parsed = nlohmann::json::parse(*frame);
    if (on_frame) on_frame(parsed);
    std::lock_guard hold(mutex);
    frames.push_back(std::move(parsed));
  }
};

class DesktopActionsInTheWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    auto xvfb_bin = find_program("Xvfb");
    if (!xvfb_bin) GTEST_SKIP() << "Xvfb is not installed: the window test cannot run here";
    if (!find_program("xclip")) GTEST_SKIP() << "xclip is not installed: the clipboard cannot be read from outside";
    if (!take_gtk_for_this_process()) GTEST_SKIP() << "GTK was set up by another test of this process";
    records = home.root / "records";
    fs::create_directories(records);
    install_recording_desktop(home, records);
    // The chooser lists only applications that menus show (the recorders hide from menus) and
    // that are associated with the type (without a mimeinfo.cache, by the profile's list).
    write_bytes(home.data / "applications" / "rec-viewer.desktop",
                "[Desktop Entry]\nType=Application\nName=Recording viewer\nExec=" + (home.root / "recorder.sh").string() +
                    " image %f\nMimeType=image/jpeg;\n");
    write_bytes(home.config / "mimeapps.list", read_file(home.config / "mimeapps.list") +
                                                   "[Added Associations]\nimage/jpeg=rec-viewer.desktop;\n");
    x = std::make_unique<VirtualDisplay>(*xvfb_bin, home.environment(), home.root / "x.log");
    ASSERT_FALSE(x->display.empty());
    // The profile's folders, handlers and types for GIO and GTK in this process.
    for (const auto& entry : home.environment()) {
      const auto eq = entry.find('=');
      env.push_back(std::make_unique<ScopedEnv>(entry.substr(0, eq), entry.substr(eq + 1)));
    }
    const std::pair<const char*, std::optional<std::string>> more[] = {
        {"XDG_DATA_DIRS", recorders_only_data_dirs(home).string()},
        {"DISPLAY", x->display},
        {"WAYLAND_DISPLAY", std::nullopt},
        {"GDK_BACKEND", "x11"},
        {"NO_AT_BRIDGE", "1"},
        {"GSETTINGS_BACKEND", "memory"},
        // No session bus: one started for the display would end with it and take this process along.
        {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}};
    for (const auto& [name, value] : more) env.push_back(std::make_unique<ScopedEnv>(name, value));
    auto failed = shell::gtk::init();
    ASSERT_FALSE(failed) << *failed;
    // No print server here: the print dialog offers printing to a file only.
    g_object_set(gtk_settings_get_default(), "gtk-print-backends", "file", nullptr);
  }

  /// Runs `body` on a thread of its own, as a command runs, while this thread runs the GTK loop
  /// with the window of window mode; the loop ends when `body` does.
  void with_window(const std::function<void(shell::App&, GtkWindow*)>& body) {
    auto window = make_test_window("Lumora", home.data, home.cache);
    auto app = shell::make_detached_app(shell::Context{});
    app.impl().window_mode = true;
    app.impl().windows.push_back(window);
    GtkWindow* toplevel = shell::gtk_toplevel(window.get());
    std::thread caller([&] {
      EXPECT_TRUE(eventually([&] { return shell::gtk::call([&] { return gtk_widget_get_mapped(GTK_WIDGET(toplevel)); }, 0) != 0; }));
      body(app, toplevel);
      shell::gtk::post([&] { gtk_window_close(toplevel); });
    });
    shell::gtk::run();
    caller.join();
    // The display goes before its server does, so GDK never sees the connection drop.
    gdk_display_close(gdk_display_get_default());
  }

  /// The dialog of that type once it is on screen, with whether it sits on the window.
  static std::pair<GtkWidget*, bool> wait_dialog(std::string_view type, GtkWindow* window) {
    GtkWidget* dialog = nullptr;
    eventually([&] { return (dialog = shell::gtk::call([&] { return mapped_dialog(type); }, (GtkWidget*)nullptr)); });
    const bool parented =
        dialog && shell::gtk::call([&] { return gtk_window_get_transient_for(GTK_WINDOW(dialog)) == window; }, false);
    return {dialog, parented};
  }
  static bool dialog_gone(std::string_view type) {
    return eventually([&] { return shell::gtk::call([&] { return mapped_dialog(type) == nullptr; }, true); });
  }
  static void respond(GtkWidget* dialog, int response) {
    shell::gtk::call([&] { return gtk_dialog_response(GTK_DIALOG(dialog), response), 0; }, 0);
  }

  fs::path photo(const std::string& name, int width, int height) const {
    ensure_vips_started();
    const fs::path path = home.home / "Pictures" / name;
    fs::create_directories(path.parent_path());
    vips::VImage::xyz(width, height).extract_band(0).cast(VIPS_FORMAT_UCHAR).bandjoin_const({90, 200}).jpegsave(path.c_str());
    return path;
  }

  /// What another X client pastes from the clipboard as `target`; nothing when it cannot.
  std::optional<std::string> paste(const std::string& target) const {
    std::vector<std::string> process_env;
    for (char** e = environ; *e; ++e) process_env.emplace_back(*e);
    return run_tool({"xclip", "-selection", "clipboard", "-t", target, "-o"}, process_env);
  }

  TempHome home;
  fs::path records;
  std::unique_ptr<VirtualDisplay> x;
  std::vector<std::unique_ptr<ScopedEnv>> env;
};

TEST_F(DesktopActionsInTheWindow, ChooserPrintDialogAndClipboard) {
  const fs::path picture = photo("it's a photo & more.jpg", 320, 200);
  const fs::path broken = home.home / "Pictures" / "broken.jpg";
  write_bytes(broken, "\xFF\xD8 not really");

  with_window([&](shell::App& app, GtkWindow* window) {
    // --- open_with_default: the app chooser, on the window, for the file's type. The command
    // answers while the chooser is open; the choice launches the program with the file.
    {
      SCOPED_TRACE("app chooser");
      auto answer = open_with_default(app, picture.string());
      ASSERT_TRUE(answer) << answer.error();
      auto [dialog, parented] = wait_dialog(kChooser, window);
      ASSERT_TRUE(dialog) << "no app chooser appeared";
      EXPECT_TRUE(parented);
      const auto type = shell::gtk::call(
          [&] {
            gchar* text = gtk_app_chooser_get_content_type(GTK_APP_CHOOSER(dialog));
            std::string out = text ? text : "";
            g_free(text);
            return out;
          },
          std::string());
      EXPECT_EQ(type, "image/jpeg");
      // The user picks an application of the type in the list, then "Select".
      // The list fills in once the chooser has looked the file up.
      EXPECT_TRUE(eventually([&] {
        return shell::gtk::call([&] { return pick_application(dialog, "rec-viewer.desktop"); }, std::string()) ==
               "rec-viewer.desktop";
      }));
      respond(dialog, GTK_RESPONSE_OK);
      EXPECT_EQ(next_record(records, "image"), std::vector<std::string>{picture.string()});
      EXPECT_TRUE(dialog_gone(kChooser));

      // Cancelled: nothing runs.
      ASSERT_TRUE(open_with_default(app, picture.string()));
      std::tie(dialog, parented) = wait_dialog(kChooser, window);
      ASSERT_TRUE(dialog);
      respond(dialog, GTK_RESPONSE_CANCEL);
      EXPECT_TRUE(dialog_gone(kChooser));
      EXPECT_EQ(next_record(records, "image", std::chrono::milliseconds(500)).front(), "<no run of image>");

      // A missing path is named, and no chooser opens for it.
      const std::string missing = (home.home / "Pictures" / "gone.jpg").string();
      answer = open_with_default(app, missing);
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), "パスが存在しません: " + missing);
      EXPECT_FALSE(shell::gtk::call([&] { return mapped_dialog(kChooser); }, (GtkWidget*)nullptr));
    }

    // --- print_image: the print dialog opens on the window and the command answers; cancelled,
    // it leaves no job, and the next print opens a dialog again.
    {
      SCOPED_TRACE("print dialog");
      for (int round = 0; round < 2; ++round) {
        auto answer = print_image(app, picture.string());
        ASSERT_TRUE(answer) << answer.error();
        auto [dialog, parented] = wait_dialog(kPrintDialog, window);
        ASSERT_TRUE(dialog) << "no print dialog appeared";
        EXPECT_TRUE(parented);
        respond(dialog, GTK_RESPONSE_CANCEL);
        EXPECT_TRUE(dialog_gone(kPrintDialog));
      }
      for (const auto& entry : fs::recursive_directory_iterator(home.root)) {
        const auto ext = entry.path().extension();
        EXPECT_FALSE(ext == ".pdf" || ext == ".ps" || ext == ".svg") << "a print job wrote " << entry.path();
      }
      // A file that does not decode answers its error; no dialog opens.
      auto answer = print_image(app, broken.string());
      ASSERT_FALSE(answer);
      EXPECT_FALSE(answer.error().empty());
      EXPECT_FALSE(shell::gtk::call([&] { return mapped_dialog(kPrintDialog); }, (GtkWidget*)nullptr));
    }

    // --- search_google_lens: when the page hears "lens_clipboard_ready", any program can already
    // paste the file (as a URI list, as a copied file and as its pixels), and the lens page has
    // not been opened yet; it opens after, in the default browser.
    {
      SCOPED_TRACE("lens");
      auto page = std::make_shared<RecordingPage>();
      page->subscriptions["lens_clipboard_ready"].insert(1);
      const std::string canonical_uri = file_uri(picture);
      std::atomic<bool> checked{false};
      page->on_frame = [&](const nlohmann::json&) {
        EXPECT_EQ(next_record(records, "web", std::chrono::milliseconds(0)).front(), "<no run of web>");
        const auto targets = paste("TARGETS");
        ASSERT_TRUE(targets) << "nothing owns the clipboard";
        for (const char* target : {"text/uri-list", "x-special/gnome-copied-files", "image/png"})
          EXPECT_NE(targets->find(target), std::string::npos) << target << " missing from " << *targets;
        EXPECT_EQ(paste("text/uri-list"), std::optional<std::string>(canonical_uri + "\r\n"));
        EXPECT_EQ(paste("x-special/gnome-copied-files"), std::optional<std::string>("copy\n" + canonical_uri));
        const auto png = paste("image/png");
        ASSERT_TRUE(png);
        const auto pixels = vips::VImage::new_from_buffer(png->data(), png->size(), "");
        EXPECT_EQ(pixels.width(), 320);
        EXPECT_EQ(pixels.height(), 200);
        checked = true;
      };
      app.impl().events.add_connection(page);
      // The path as the page holds it, with a "." inside: the clipboard holds the real file.
      const std::string as_held = (home.home / "Pictures" / "." / picture.filename()).string();
      auto answer = search_google_lens(app, as_held);
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_TRUE(checked);
      ASSERT_EQ(page->frames.size(), 1u);
      EXPECT_EQ(page->frames[0], (nlohmann::json{{"event", "lens_clipboard_ready"}, {"payload", {{"path", as_held}}}}));
      EXPECT_EQ(next_record(records, "web"), std::vector<std::string>{std::string(kLensPageUrl)});
      // The clipboard keeps the file after the page opened.
      EXPECT_EQ(paste("text/uri-list"), std::optional<std::string>(canonical_uri + "\r\n"));

      // A picture larger than any use of the pasted pixels is shrunk to 4096 on its longer side.
      page->on_frame = nullptr;
      const fs::path wide = photo("wide.jpg", 5000, 40);
      ASSERT_TRUE(search_google_lens(app, wide.string()));
      const auto png = paste("image/png");
      ASSERT_TRUE(png);
      const auto pixels = vips::VImage::new_from_buffer(png->data(), png->size(), "");
      EXPECT_EQ(pixels.width(), 4096);
      EXPECT_NEAR(pixels.height(), 33, 1);
      EXPECT_EQ(next_record(records, "web"), std::vector<std::string>{std::string(kLensPageUrl)});
    }
  });
}

}  // namespace
}  // namespace lumora::test

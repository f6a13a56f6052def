// The file actions that need the window, each run on the GTK thread: the GTK app chooser, the
// print dialog, the clipboard (window module).
#include <gtk/gtk.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>

#include "metadata/desktop_internal.hpp"
#include "shell/shell.hpp"

namespace lumora {

namespace {

// Carries out three user actions on the GTK thread: copying a file to the clipboard, opening it
// with a chosen application, and printing a picture. Each entry point packs its work into a
// closure and hands it to on_window, which queues it on the main loop and blocks the caller for
// the answer or the time limit. The answer tells only that the action was started. Dialogs and
// paste requests are served later by GTK callbacks, so what they need lives on the heap and is
// freed by the callback that ends the action.
constexpr std::chrono::seconds kWindowLimit{15};
/// Runs `fn` on the GTK thread and waits for its answer.
std::expected<void, std::string> on_window(shell::App& app, std::function<std::expected<void, std::string>()> fn) {
  // The promise is shared with the queued closure because that closure may run after this function
  // has timed out and returned; set_value then still has a live promise to write to.
  auto done = std::make_shared<std::promise<std::expected<void, std::string>>>();
  auto answer = done->get_future();
  app.run_on_main([done, fn = std::move(fn)] { done->set_value(fn()); });
  // A timeout doesn't cancel the queued work: `fn` may still run later, with its result read by
  // nobody.
  if (answer.wait_for(kWindowLimit) != std::future_status::ready)
    return std::unexpected(std::string("the window did not answer in time"));
  return answer.get();
}

// Gives the last visible toplevel in GTK's list, used as the parent of the dialogs, or null when
// none is visible.
GtkWindow* main_window() {
  GList* windows = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* it = windows; it != nullptr; it = it->next)
    if (gtk_widget_get_visible(GTK_WIDGET(it->data))) found = GTK_WINDOW(it->data);
  // Only the list cells belong to the caller; the windows in it are borrowed.
  g_list_free(windows);
  return found;
}

void draw_fitted_page(GtkPrintOperation*, GtkPrintContext* context, gint, gpointer data) {
  auto* picture = static_cast<PrintPicture*>(data);
  cairo_t* cr = gtk_print_context_get_cairo_context(context);
  const double page_w = gtk_print_context_get_width(context), page_h = gtk_print_context_get_height(context);
  const double w = cairo_image_surface_get_width(picture->surface), h = cairo_image_surface_get_height(picture->surface);
  // The smaller ratio lets the whole picture fit: 3000x2000 on a 600x800 page gives min(0.2, 0.4)
  // = 0.2, so it is drawn 600x400. A ratio above 1 enlarges a small picture.
  const double scale = std::min(page_w / w, page_h / h);
  // Centres the picture, here by (0, 200). This must come before the scaling, since the offsets
  // are in page units.
  cairo_translate(cr, (page_w - w * scale) / 2, (page_h - h * scale) / 2);
  cairo_scale(cr, scale, scale);
  cairo_set_source_surface(cr, picture->surface, 0, 0);
  cairo_paint(cr);
}

// ---------------------------------------------------------------------------------------------
// The clipboard: the file as a copied file and as its pixels

struct ClipboardFile {
  std::string uri;
  // An owned reference, released in clipboard_clear. Null means that no image targets are offered.
  GdkPixbuf* pixels = nullptr;
};

// These numbers are registered with the targets and come back as `info` in clipboard_get, which
// picks the format by them.
enum ClipTarget : guint { kUriList = 1, kGnomeCopied = 2, kText = 3, kImage = 4 };

// Runs each time a program asks for the content, so it only reads `data`, which must live until
// clipboard_clear.
void clipboard_get(GtkClipboard*, GtkSelectionData* selection, guint info, gpointer data) {
  auto* file = static_cast<ClipboardFile*>(data);
  if (info == kUriList) {
    // Every line of a text/uri-list ends in CRLF, the last one too. The 8 below is the number of
    // bits per unit.
    const std::string body = file->uri + "\r\n";
    gtk_selection_data_set(selection, gtk_selection_data_get_target(selection), 8,
                           reinterpret_cast<const guchar*>(body.data()), static_cast<gint>(body.size()));
  } else if (info == kGnomeCopied) {
    // This format starts with the verb, so a file manager copies the file on paste instead of
    // moving it.
    const std::string body = "copy\n" + file->uri;
    gtk_selection_data_set(selection, gtk_selection_data_get_target(selection), 8,
                           reinterpret_cast<const guchar*>(body.data()), static_cast<gint>(body.size()));
  } else if (info == kText) {
    gtk_selection_data_set_text(selection, file->uri.c_str(), -1);
  } else if (info == kImage && file->pixels != nullptr) {
    gtk_selection_data_set_pixbuf(selection, file->pixels);
  }
}

/// The picture at its own size, or shrunk to kPrintSide on its longer side; never enlarged (the
/// loader's scaled read fits any picture to the box, small ones too). Null when it does not load.
GdkPixbuf* clipboard_pixels(const std::string& path) {
  int width = 0, height = 0;
  // Reads the dimensions without decoding the whole picture, so the choice below is made before
  // the pixels are loaded.
  if (gdk_pixbuf_get_file_info(path.c_str(), &width, &height) == nullptr) return nullptr;
  if (width <= kPrintSide && height <= kPrintSide) return gdk_pixbuf_new_from_file(path.c_str(), nullptr);
  return gdk_pixbuf_new_from_file_at_scale(path.c_str(), kPrintSide, kPrintSide, TRUE, nullptr);
}

// Frees the content exactly once: GTK calls it when the clipboard is given other content, and the
// failure paths below call it themselves.
void clipboard_clear(GtkClipboard*, gpointer data) {
  auto* file = static_cast<ClipboardFile*>(data);
  if (file->pixels) g_object_unref(file->pixels);
  delete file;
}

}  // namespace

extern "C" {

std::expected<void, std::string> lumora_desktop_put_file_on_clipboard(shell::App& app, const std::string& canonical_path) {
  auto* file = new ClipboardFile{file_uri(canonical_path), nullptr};
  // Decoded on the calling thread, before the closure is queued, so a large picture neither stalls
  // the window nor uses up the time limit.
  file->pixels = clipboard_pixels(canonical_path);
  // The closure takes over `file` and either passes it to the clipboard or frees it.
  return on_window(app, [file]() -> std::expected<void, std::string> {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (clipboard == nullptr) {
      clipboard_clear(nullptr, file);
      return std::unexpected(std::string("this desktop has no clipboard"));
    }
    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add(list, gdk_atom_intern_static_string("text/uri-list"), 0, kUriList);
    gtk_target_list_add(list, gdk_atom_intern_static_string("x-special/gnome-copied-files"), 0, kGnomeCopied);
    // TRUE limits the targets to image formats that gdk-pixbuf can write, because the pixels are
    // encoded on request.
    if (file->pixels) gtk_target_list_add_image_targets(list, kImage, TRUE);
    gtk_target_list_add_text_targets(list, kText);
    gint count = 0;
    GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
    const gboolean set = gtk_clipboard_set_with_data(clipboard, targets, static_cast<guint>(count), clipboard_get,
                                                     clipboard_clear, file);
    // Marks which targets may be stored; the gtk_clipboard_store call below depends on it.
    gtk_clipboard_set_can_store(clipboard, targets, count);
    gtk_target_table_free(targets, count);
    gtk_target_list_unref(list);
    if (!set) {
      // When setting fails GTK ignores both callbacks, so the content has to be freed here.
      clipboard_clear(nullptr, file);
      return std::unexpected(std::string("the clipboard refused the file"));
    }
    // Hands the content to the clipboard manager, so it stays after the program ends.
    gtk_clipboard_store(clipboard);
    return {};
  });
}

// Returns as soon as the dialog is shown; success doesn't mean that an application was chosen or
// launched.
std::expected<void, std::string> lumora_desktop_open_with_chooser(shell::App& app, const std::string& file_path) {
  return on_window(app, [file_path]() -> std::expected<void, std::string> {
    // This reference passes to the response handler, which releases it whatever the response is.
    GFile* file = g_file_new_for_path(file_path.c_str());
    GtkWidget* dialog = gtk_app_chooser_dialog_new(main_window(), GTK_DIALOG_MODAL, file);
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                       auto* chosen_file = static_cast<GFile*>(data);
                       if (response == GTK_RESPONSE_OK) {
                         // Returns a new reference, or null when no application is selected.
                         GAppInfo* app_info = gtk_app_chooser_get_app_info(GTK_APP_CHOOSER(d));
                         if (app_info != nullptr) {
                           GList* files = g_list_append(nullptr, chosen_file);
                           g_app_info_launch(app_info, files, nullptr, nullptr);
                           g_list_free(files);
                           g_object_unref(app_info);
                         }
                       }
                       g_object_unref(chosen_file);
                       gtk_widget_destroy(GTK_WIDGET(d));
                     }),
                     file);
    gtk_widget_show(dialog);
    return {};
  });
}

std::expected<void, std::string> lumora_desktop_print(shell::App& app, std::shared_ptr<PrintPicture> picture, const std::string& name) {
  return on_window(app, [picture = std::move(picture), name]() -> std::expected<void, std::string> {
    GtkPrintOperation* op = gtk_print_operation_new();
    gtk_print_operation_set_n_pages(op, 1);
    gtk_print_operation_set_job_name(op, name.c_str());
    // Lets the run call return before printing is complete, so the picture must outlive this
    // closure.
    gtk_print_operation_set_allow_async(op, TRUE);
    // A heap copy of the shared pointer keeps the picture alive until "done" deletes it;
    // "draw-page" gets the bare pointer, valid for that same span.
    auto* held = new std::shared_ptr<PrintPicture>(picture);
    g_signal_connect(op, "draw-page", G_CALLBACK(draw_fitted_page), held->get());
    g_signal_connect(op, "done", G_CALLBACK(+[](GtkPrintOperation* o, GtkPrintOperationResult, gpointer data) {
                       delete static_cast<std::shared_ptr<PrintPicture>*>(data);
                       g_object_unref(o);
                     }),
                     held);
    GError* error = nullptr;
    const GtkPrintOperationResult result =
        gtk_print_operation_run(op, GTK_PRINT_OPERATION_ACTION_PRINT_DIALOG, main_window(), &error);
    // Only an error counts as failure: a cancelled dialog and a job still in progress both return
    // success.
    if (result == GTK_PRINT_OPERATION_RESULT_ERROR) return std::unexpected(gio_error_text(error, "printing failed"));
    return {};
  });
}

}  // extern "C"

}  // namespace lumora

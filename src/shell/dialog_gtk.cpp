// The "dialog" plugin's GTK dialogs: the file chooser and the message dialog (window module).
#include <gtk/gtk.h>

#include <cctype>
#include <filesystem>

#include "shell/window_exports.hpp"

namespace lumora::shell {
namespace {

/// "jpg" as the pattern "*.[jJ][pP][gG]": GTK 3's patterns know no letter-case folding.
std::string extension_pattern(const std::string& extension) {
  // The lone "*" has to match names without a dot too, so it skips the "*." prefix and the
  // escaping below.
  if (extension == "*") return "*";
  std::string pattern = "*.";
  // The bytes are read as unsigned because std::isalpha and its relatives are undefined for
  // negative values, which a plain char can hold for non-ASCII text.
  for (unsigned char c : extension) {
    if (std::isalpha(c)) {
      pattern += '[';
      pattern += static_cast<char>(std::tolower(c));
      pattern += static_cast<char>(std::toupper(c));
      pattern += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']') {
      // A wildcard character inside brackets stands for itself, so the extension "a*" becomes
      // "*.[aA][*]" and matches a literal star only.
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

// Returns null when no usable name is left, an array when `multiple` is set, and otherwise the
// first name as plain text. One picked file gives ["/tmp/a.png"] or "/tmp/a.png" accordingly, so
// the shape depends on the flag and not on how many files were picked.
Json chosen_paths(GtkFileChooser* chooser, bool multiple) {
  GSList* files = gtk_file_chooser_get_filenames(chooser);
  Json list = Json::array();
  for (GSList* f = files; f; f = f->next) {
    auto* path = static_cast<char*>(f->data);
    // A name that is not UTF-8 cannot travel to the page as the file it names.
    if (g_utf8_validate(path, -1, nullptr)) list.push_back(path);
    // The caller owns both the list and its strings. The Json value holds its own copy by now, so
    // each string is freed here, also when it was skipped, and the list cells after the loop.
    g_free(path);
  }
  g_slist_free(files);
  if (list.empty()) return nullptr;
  return multiple ? list : list.front();
}

// What the response handler needs after lumora_gtk_run_chooser has returned. It lives on the heap
// and the handler deletes it.
struct ChooserJob {
  std::shared_ptr<Responder> reply;
  bool multiple = false;
};

GtkFileChooserAction gtk_action(ChooserAction action) {
  switch (action) {
    case ChooserAction::select_folder: return GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    case ChooserAction::save: return GTK_FILE_CHOOSER_ACTION_SAVE;
    default: return GTK_FILE_CHOOSER_ACTION_OPEN;
  }
}

}  // namespace
}  // namespace lumora::shell

using namespace lumora::shell;

extern "C" {

// Builds the chooser, shows it and returns without waiting; the reply is answered from the
// "response" handler at the end.
void lumora_gtk_run_chooser(App app, const std::string& label, std::shared_ptr<Responder> reply, ChooserOptions options,
                            ChooserAction chosen) {
  const GtkFileChooserAction action = gtk_action(chosen);
  GtkWindow* parent = parent_of(app, label);
  const char* accept = action == GTK_FILE_CHOOSER_ACTION_SAVE ? "_Save" : "_Open";
  std::string title = options.title.value_or(action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER ? "Select Folder"
                                             : action == GTK_FILE_CHOOSER_ACTION_SAVE         ? "Save File"
                                                                                              : "Open File");
  GtkFileChooserNative* native = gtk_file_chooser_native_new(title.c_str(), parent, action, accept, "_Cancel");
  auto* chooser = GTK_FILE_CHOOSER(native);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  // The answer is made of file system paths, so only files that have a local path may be chosen.
  gtk_file_chooser_set_local_only(chooser, TRUE);
  // GTK does not allow multiple selection in save mode, so the flag is dropped there. The job
  // below uses the same condition, which keeps the answer's shape in step with the chooser.
  gtk_file_chooser_set_select_multiple(chooser, options.multiple && action != GTK_FILE_CHOOSER_ACTION_SAVE);
  if (action == GTK_FILE_CHOOSER_ACTION_SAVE) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  // Name filters apply to files, so a folder chooser gets none.
  if (action != GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER) {
    for (const auto& filter : options.filters) {
      GtkFileFilter* f = gtk_file_filter_new();
      gtk_file_filter_set_name(f, filter.name.c_str());
      for (const auto& ext : filter.extensions) gtk_file_filter_add_pattern(f, extension_pattern(ext).c_str());
      // The new filter starts with a floating reference that the chooser takes over, so it is not
      // released here.
      gtk_file_chooser_add_filter(chooser, f);
    }
  }
  // An existing folder is opened as it is. Otherwise the parent is opened if it exists, and a save
  // dialog also proposes the last part as the name: "/home/u/new.txt" opens "/home/u" with
  // "new.txt" filled in.
  if (options.default_path && !options.default_path->empty()) {
    std::filesystem::path given(*options.default_path);
    // With an error code, an unreadable path counts as "not a folder" instead of throwing.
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
  // The unary plus turns the lambda into a plain function pointer, which G_CALLBACK can cast. That
  // works only without captures, so the state travels through the data pointer.
  g_signal_connect(native, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, int response, gpointer data) {
                     auto* pending = static_cast<ChooserJob*>(data);
                     // Cancelling or closing the dialog is answered with null rather than an
                     // error, so the page's call still completes.
                     pending->reply->ok(response == GTK_RESPONSE_ACCEPT
                                            ? chosen_paths(GTK_FILE_CHOOSER(dialog), pending->multiple)
                                            : Json(nullptr));
                     delete pending;
                     // A native chooser is a plain object whose reference belongs to its creator,
                     // not a widget owned by GTK. This reference keeps it alive while it is shown
                     // and is given up after the answer.
                     g_object_unref(dialog);
                   }), job);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

void lumora_gtk_run_message(App app, const std::string& label, std::shared_ptr<Responder> reply, MessageOptions options) {
  const std::string& message = options.message;
  const std::string& title = options.title;
  const std::string& kind = options.kind;
  const std::string& buttons = options.buttons;
  // An unknown kind is shown as information, and an unknown button set below gets a single OK
  // button.
  GtkMessageType type = kind == "error" ? GTK_MESSAGE_ERROR : kind == "warning" ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO;
  GtkButtonsType set = buttons == "OkCancel" ? GTK_BUTTONS_OK_CANCEL : buttons == "YesNo" ? GTK_BUTTONS_YES_NO
                                                                                           : GTK_BUTTONS_OK;
  // The text goes through "%s" so that a percent sign in the message is not taken for a format
  // directive.
  GtkWidget* dialog = gtk_message_dialog_new(parent_of(app, label), GTK_DIALOG_MODAL, type, set, "%s", message.c_str());
  if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  // The handler's own share of the responder, on the heap because this function returns while the
  // dialog is still open.
  auto* holder = new std::shared_ptr<Responder>(std::move(reply));
  // The answer is true for OK and Yes, and false for Cancel, No or closing the dialog.
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, int response, gpointer data) {
                     auto* answer = static_cast<std::shared_ptr<Responder>*>(data);
                     (*answer)->ok(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES);
                     delete answer;
                     // GTK itself holds a reference to a toplevel window, so it is destroyed
                     // rather than unreferenced.
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }), holder);
  gtk_widget_show(dialog);
}

}  // extern "C"

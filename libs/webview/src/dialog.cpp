// File choosers through GtkFileChooserNative (a portal where one runs, GTK's own dialog otherwise).
#include "internal.h"
#include "talvenor/webview/ask.h"

namespace talvenor::webview::detail {
namespace {

// Shows native file choosers and yes/no questions without blocking, and reports each result
// through a callback. The caller's callback is moved to the heap and passed as signal data; the
// response handler takes it back into a unique_ptr, releases the dialog and only then calls it.
// Until the response arrives, the file chooser is kept alive by the reference stored here. A
// parent label that matches no window gives a dialog without a parent.
struct Pending {
  GtkFileChooserNative* native = nullptr;
  FileDialogDone done;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  std::vector<std::string> paths;
  // Any other response, such as Cancel, leaves `paths` empty, so the callback still runs and an
  // empty list means nothing was chosen.
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    // The list and its strings belong to the caller: each name is copied, then freed, and the list
    // cells go last.
    for (GSList* it = files; it; it = it->next) {
      paths.emplace_back(static_cast<char*>(it->data));
      g_free(it->data);
    }
    g_slist_free(files);
  }
  // Moved out first, so the chooser is already released when the callback runs and may open
  // another dialog.
  FileDialogDone done = std::move(pending->done);
  g_object_unref(pending->native);
  if (done) done(std::move(paths));
}

}  // namespace

void show_file_dialog(App::Impl& app, const FileDialogOptions& options, FileDialogDone done) {
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
  const char* accept = "_Open";
  switch (options.mode) {
    case FileDialogMode::OpenFile:
    case FileDialogMode::OpenFiles: break;
    case FileDialogMode::OpenFolder:
      action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
      accept = "_Select";
      break;
    case FileDialogMode::Save:
      action = GTK_FILE_CHOOSER_ACTION_SAVE;
      accept = "_Save";
      break;
  }
  GtkWindow* parent = nullptr;
  if (!options.parent_label.empty()) {
    if (Window* w = app.self->window(options.parent_label)) parent = w->impl().window;
  }
  GtkFileChooserNative* native =
      gtk_file_chooser_native_new(options.title.empty() ? nullptr : options.title.c_str(), parent, action, accept, "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  // Only OpenFiles can return more than one path; the other modes give at most one.
  gtk_file_chooser_set_select_multiple(chooser, options.mode == FileDialogMode::OpenFiles);
  if (options.mode == FileDialogMode::Save) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!options.file_name.empty()) gtk_file_chooser_set_current_name(chooser, options.file_name.c_str());
  }
  if (!options.folder.empty()) gtk_file_chooser_set_current_folder(chooser, options.folder.c_str());
  for (const auto& f : options.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& pattern : f.patterns) gtk_file_filter_add_pattern(filter, pattern.c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
  // Modal only when there is a parent window to block.
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), parent != nullptr);
  // Ownership passes to on_response, which frees this; show returns at once, long before the user
  // has chosen.
  auto* pending = new Pending{native, std::move(done)};
  g_signal_connect(native, "response", G_CALLBACK(on_response), pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

namespace {

// Closing the dialog by other means than the yes button, Escape included, counts as no.
void on_answer(GtkDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<std::function<void(bool)>> done(static_cast<std::function<void(bool)>*>(data));
  gtk_widget_destroy(GTK_WIDGET(dialog));
  if (*done) (*done)(response == GTK_RESPONSE_YES);
}

}  // namespace

}  // namespace talvenor::webview::detail

namespace talvenor::webview {

namespace {

void ask_with(App& app, const std::string& parent_label, const std::string& message, const AskButtons* buttons,
              std::function<void(bool)> done) {
  using detail::on_answer;
  GtkWindow* parent = nullptr;
  if (!parent_label.empty()) {
    if (Window* w = app.window(parent_label)) parent = w->impl().window;
  }
  // The text goes in as plain text: never as markup.
  GtkWidget* dialog = gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             GTK_MESSAGE_QUESTION, buttons ? GTK_BUTTONS_NONE : GTK_BUTTONS_YES_NO,
                                             "%s", message.c_str());
  // Custom labels reuse the stock response ids, so on_answer needs a single test for both kinds of
  // dialog.
  if (buttons) {
    gtk_dialog_add_button(GTK_DIALOG(dialog), buttons->no.c_str(), GTK_RESPONSE_NO);
    gtk_dialog_add_button(GTK_DIALOG(dialog), buttons->yes.c_str(), GTK_RESPONSE_YES);
  }
  // Enter picks no unless the user moves to the other button, so a stray key press does not
  // confirm.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_NO);
  g_signal_connect(dialog, "response", G_CALLBACK(on_answer), new std::function<void(bool)>(std::move(done)));
  gtk_widget_show(dialog);
}

}  // namespace

void ask(App& app, const std::string& parent_label, const std::string& message, std::function<void(bool)> done) {
  ask_with(app, parent_label, message, nullptr, std::move(done));
}

void ask(App& app, const std::string& parent_label, const std::string& message, const AskButtons& buttons,
         std::function<void(bool)> done) {
  // The pointer is needed only during this call: the labels are read before ask_with returns, so
  // `buttons` need not outlive the open dialog.
  ask_with(app, parent_label, message, &buttons, std::move(done));
}

}  // namespace talvenor::webview

// Pickers, clipboard and browser through GTK and GIO.
#include <gtk/gtk.h>

#include "client/text/language.h"
#include "clientwindow/native.h"

namespace kestil::clientwindow {
namespace {

// Carries the caller's callback and the picker mode from choosePath to onPickerResponse through
// the signal's user data; it is allocated in choosePath and freed when the response arrives.
struct PickerCall {
  PathsDone done;
  bool folder = false;
};

void onPickerResponse(GtkDialog* dialog, gint response, gpointer data) {
  // Takes back ownership of the PickerCall, so it is freed on every return path of this handler.
  std::unique_ptr<PickerCall> call(static_cast<PickerCall*>(data));
  std::vector<std::string> paths;
  if (response == GTK_RESPONSE_ACCEPT) {
    // The list and each string in it belong to the caller: every name is copied into `paths` and
    // freed, then the list nodes are freed.
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* it = files; it; it = it->next) {
      paths.emplace_back(static_cast<char*>(it->data));
      g_free(it->data);
    }
    g_slist_free(files);
  }
  // The dialog is destroyed on every response, accepted or not, before any callback runs.
  gtk_widget_destroy(GTK_WIDGET(dialog));
  // Cancel, closing the dialog or any other non-accept response becomes an empty list with no
  // error, which is how a cancel is reported.
  if (response != GTK_RESPONSE_ACCEPT) return call->done(std::vector<std::string>{});
  // A choice without a local path, or one that cannot be read, is a failure
  // to tell the user about, never a silent cancel.
  if (call->folder) return call->done(chosenFolder(paths));
  // An accepted file choice that yields no filenames is an error, because an empty list would read
  // as a cancel.
  if (paths.empty()) return call->done(base::fail("无法读取所选文件路径"));
  call->done(selectedFilePaths(std::move(paths)));
}

// Owns the clipboard callback while GTK's requests are in flight; the handler that ends the chain
// takes ownership and calls `done` once.
struct ClipboardCall {
  std::function<void(base::Result<ClipboardContent>)> done;
};

void onClipboardText(GtkClipboard*, const gchar* text, gpointer data) {
  std::unique_ptr<ClipboardCall> call(static_cast<ClipboardCall*>(data));
  // A null text, which GTK passes when no text could be had, is checked as an empty string.
  auto checked = clipboardText(text ? std::string_view(text) : std::string_view());
  if (!checked) return call->done(std::unexpected(checked.error()));
  ClipboardContent content;
  content.text = std::move(*checked);
  call->done(std::move(content));
}

void onClipboardUris(GtkClipboard* clipboard, GtkSelectionData* data, gpointer user) {
  std::unique_ptr<ClipboardCall> call(static_cast<ClipboardCall*>(user));
  const guchar* bytes = data ? gtk_selection_data_get_data(data) : nullptr;
  gint length = data ? gtk_selection_data_get_length(data) : -1;
  // GTK reports a failed request with null data or a negative length; both become an error rather
  // than an empty paste.
  if (!bytes || length < 0) return call->done(base::fail("无法读取剪贴板中的文件路径"));
  const std::string_view list(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
  // A browser offers a copied link as an address list too; it is text.
  if (uriListHasWebAddress(list)) return gtk_clipboard_request_text(clipboard, onClipboardText, call.release());
  auto paths = clipboardPaths(list);
  if (!paths) return call->done(std::unexpected(paths.error()));
  ClipboardContent content;
  content.paths = std::move(*paths);
  call->done(std::move(content));
}

void onClipboardTargets(GtkClipboard* clipboard, GdkAtom* atoms, gint count, gpointer data) {
  // A raw pointer on purpose: the first two branches pass ownership on to the next request's
  // handler, and only the fall-through below takes it.
  auto* call = static_cast<ClipboardCall*>(data);
  // File addresses are preferred over text when the clipboard offers both.
  if (atoms && count > 0 && gtk_targets_include_uri(atoms, count)) {
    return gtk_clipboard_request_contents(clipboard, gdk_atom_intern_static_string("text/uri-list"), onClipboardUris,
                                          call);
  }
  if (atoms && count > 0 && gtk_targets_include_text(atoms, count)) {
    return gtk_clipboard_request_text(clipboard, onClipboardText, call);
  }
  // An image or nothing at all: nothing to insert.
  std::unique_ptr<ClipboardCall> owned(call);
  owned->done(ClipboardContent{});
}

}  // namespace

// Returns at once; the result arrives later through onPickerResponse on the GTK main loop.
void choosePath(void* owner, bool folder, const std::string& language, PathsDone done) {
  std::string title = client::Translate(folder ? "选择要发布的目录" : "选择要上传的文件", language);
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      title.c_str(), owner ? GTK_WINDOW(owner) : nullptr,
      folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
      client::Translate("取消", language).c_str(), GTK_RESPONSE_CANCEL,
      client::Translate("选择", language).c_str(), GTK_RESPONSE_ACCEPT, nullptr);
  // Several files may be picked, but only one folder.
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), !folder);
  // Local-only keeps every chosen item backed by a filename, which onPickerResponse reads.
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  auto* call = new PickerCall{std::move(done), folder};
  g_signal_connect(dialog, "response", G_CALLBACK(onPickerResponse), call);
  gtk_widget_show(dialog);
}

void clipboardContent(std::function<void(base::Result<ClipboardContent>)> done) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  // Starts the chain targets, then uri-list or text; the ClipboardCall is freed by whichever
  // handler finishes it.
  gtk_clipboard_request_targets(clipboard, onClipboardTargets, new ClipboardCall{std::move(done)});
}

base::Status openURL(const std::string& address) {
  if (auto st = checkOpenURL(address); !st) return st;
  GError* error = nullptr;
  // GIO's error text is dropped and the caller gets a fixed message instead.
  if (!g_app_info_launch_default_for_uri(address.c_str(), nullptr, &error)) {
    if (error) g_error_free(error);
    return base::fail("无法打开系统浏览器");
  }
  return {};
}

}  // namespace kestil::clientwindow

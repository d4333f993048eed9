// Showing a path in the file manager: the desktop's FileManager1 service over
// D-Bus selects a file in its folder; without that service the folder opens
// with its default application.
#include <gio/gio.h>

#include "base/files.h"
#include "clientwindow/native.h"

namespace kestil::clientwindow {
namespace {

// Empty when GLib cannot convert the path, for example a relative one; callers treat empty as
// failure.
std::string fileURI(const std::string& path) {
  char* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string out = uri ? uri : "";
  g_free(uri);
  return out;
}

base::Status openFolder(const std::string& folder) {
  std::string uri = fileURI(folder);
  GError* error = nullptr;
  // An empty URI and a failed launch give the same error; the GError's detail is dropped.
  if (uri.empty() || !g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    if (error) g_error_free(error);
    return base::fail("无法打开文件管理器");
  }
  return {};
}

// Carries the fallback folder and the callback across the asynchronous D-Bus call; allocated in
// revealPath and owned by onShown.
struct RevealCall {
  std::string folder;
  std::function<void(base::Status)> done;
};

void onShown(GObject* source, GAsyncResult* result, gpointer data) {
  // Taking ownership frees the call on both the success and the fallback path.
  std::unique_ptr<RevealCall> call(static_cast<RevealCall*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply) {
    g_variant_unref(reply);
    return call->done({});
  }
  if (error) g_error_free(error);
  // Any failed call, such as no FileManager1 service or the timeout, falls back to opening the
  // folder.
  call->done(openFolder(call->folder));
}

}  // namespace

void revealPath(const std::string& path, std::function<void(base::Status)> done) {
  auto checked = checkedRevealPath(path);
  if (!checked) return done(std::unexpected(checked.error()));
  const auto& [cleaned, isFolder] = *checked;
  // For a file the fallback opens its parent folder, while ShowItems gets the file itself.
  std::string folder = isFolder ? cleaned : base::dirName(cleaned);
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  // Without a session bus, done runs before revealPath returns.
  if (!bus) return done(openFolder(folder));
  // The ^as format needs a null-terminated array; g_variant_new copies the strings.
  const char* uris[] = {nullptr, nullptr};
  std::string uri = fileURI(cleaned);
  uris[0] = uri.c_str();
  g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", isFolder ? "ShowFolders" : "ShowItems",
                         g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, onShown,
                         new RevealCall{folder, std::move(done)});
  // Gives back the reference g_bus_get_sync returned.
  g_object_unref(bus);
}

}  // namespace kestil::clientwindow

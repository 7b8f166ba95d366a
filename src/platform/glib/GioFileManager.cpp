/*
 * Asks the desktop's file manager to show one file, and falls back to opening its folder when
 * there is no session bus or the call fails. The request is asynchronous, so FolderRequest carries
 * the folder's URI until showItemsDone() frees it.
 */
#include "platform/glib/GioFileManager.h"

#include <gio/gio.h>

#include <memory>
#include <string>

#include "platform/glib/GObjectPtr.h"

namespace kt {

namespace {

struct FolderRequest {
  std::string folderUri;
};

void openFolder(const std::string& uri) {
  g_app_info_launch_default_for_uri(uri.c_str(), nullptr, nullptr);
}

void showItemsDone(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<FolderRequest> request(static_cast<FolderRequest*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply) {
    g_variant_unref(reply);
    return;
  }
  // A missing service, an error reply and the 5000 ms timeout all end here with a null reply.
  g_clear_error(&error);
  openFolder(request->folderUri);
}

std::string fileUri(const std::filesystem::path& p) {
  GObjectPtr<GFile> f(g_file_new_for_path(p.c_str()));
  char* uri = g_file_get_uri(f.get());
  std::string out = uri ? uri : "";
  g_free(uri);
  return out;
}

}  // namespace

void GioFileManager::showItem(const std::filesystem::path& file) {
  std::string folderUri = fileUri(file.parent_path());
  GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  if (!bus) {
    openFolder(folderUri);
    return;
  }
  std::string uri = fileUri(file);
  // The ^as format reads a null-terminated array and copies the strings, so `uri` need not outlive
  // the call.
  const char* uris[] = {uri.c_str(), nullptr};
  g_dbus_connection_call(bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""),
                         nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, showItemsDone,
                         new FolderRequest{folderUri});
}

}  // namespace kt

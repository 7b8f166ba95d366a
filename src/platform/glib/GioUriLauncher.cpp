/*
 * Hands a URI to GIO asynchronously, with neither callback nor error report.
 */
#include "platform/glib/GioUriLauncher.h"

#include <gio/gio.h>

namespace kt {

void GioUriLauncher::open(const std::string& uri) {
  g_app_info_launch_default_for_uri_async(uri.c_str(), nullptr, nullptr, nullptr, nullptr);
}

}  // namespace kt

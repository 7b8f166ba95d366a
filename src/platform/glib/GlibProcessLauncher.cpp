/*
 * Starts a program without waiting for it; an empty argument list or a failed spawn is silently
 * ignored.
 */
#include "platform/glib/GlibProcessLauncher.h"

#include <glib.h>

namespace kt {

void GlibProcessLauncher::spawn(const std::vector<std::string>& argv) {
  if (argv.empty()) return;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  GPid pid = 0;
  auto flags = GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL |
                           G_SPAWN_STDERR_TO_DEV_NULL);
  if (!g_spawn_async(nullptr, args.data(), nullptr, flags, nullptr, nullptr, &pid, nullptr)) return;
  // The watch needs G_SPAWN_DO_NOT_REAP_CHILD above, and collects the child's exit status once the
  // main context runs.
  g_child_watch_add(
      pid, [](GPid child, gint, gpointer) { g_spawn_close_pid(child); }, nullptr);
}

}  // namespace kt

#pragma once
// ProcessLauncher on GLib: g_spawn_async with an argument vector, output to /dev/null, the child reaped
// by a child watch on the main loop.
#include "platform/ProcessLauncher.h"

namespace kt {

class GlibProcessLauncher final : public ProcessLauncher {
 public:
  void spawn(const std::vector<std::string>& argv) override;
};

}  // namespace kt

#include "support/PrivateSessionBus.h"

#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace kt::test {

PrivateSessionBus::PrivateSessionBus() {
  const gchar* argv[] = {"dbus-daemon", "--session", "--nofork", "--print-address", nullptr};
  gint out = -1;
  GPid pid = 0;
  auto dieWithParent = [](gpointer) { prctl(PR_SET_PDEATHSIG, SIGTERM); };
  if (!g_spawn_async_with_pipes(
          nullptr, const_cast<gchar**>(argv), nullptr,
          GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDERR_TO_DEV_NULL),
          dieWithParent, nullptr, &pid, nullptr, &out, nullptr, nullptr)) {
    throw std::runtime_error("cannot start dbus-daemon");
  }
  pid_ = pid;
  std::string text;
  pollfd p{out, POLLIN, 0};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    ssize_t n = read(out, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(out);
  if (text.find('\n') == std::string::npos) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    throw std::runtime_error("dbus-daemon gave no address");
  }
  address_ = text.substr(0, text.find('\n'));
}

PrivateSessionBus::~PrivateSessionBus() {
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
}

void PrivateSessionBus::useForThisProcess() const {
  setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

}  // namespace kt::test

#include "support/PrivateDisplay.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace kt::test {

namespace {

using namespace std::chrono_literals;

std::vector<std::string> environmentWith(const std::string& display) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "DISPLAY=", 8) != 0) env.emplace_back(*e);
  }
  env.push_back("DISPLAY=" + display);
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Starts argv[0] from $PATH; stdout to `outFd` (or /dev/null when -1), stderr to /dev/null, `passFd` (when
// not -1) as descriptor 3.
pid_t spawn(std::vector<std::string> argv, std::vector<std::string> env, int outFd = -1, int passFd = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (outFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, outFd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (passFd >= 0) posix_spawn_file_actions_adddup2(&actions, passFd, 3);
  auto args = pointers(argv);
  auto envp = pointers(env);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
}

}  // namespace

std::string runOn(const std::string& display, const std::vector<std::string>& argv, int* status) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = spawn(argv, environmentWith(display), fds[1]);
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  if (status) *status = st;
  return out;
}

PrivateDisplay::PrivateDisplay(WindowManager wm) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // Xvfb picks a free display number and writes it to descriptor 3 once it accepts connections.
  // Both servers end with the test process even when nothing destroys this object (a fixture that keeps
  // its display for the whole process).
  xvfb_ = spawn({"setpriv", "--pdeathsig", "TERM", "--", "Xvfb", "-displayfd", "3", "-screen", "0",
                 "1280x1024x24", "-nolisten", "tcp"},
                environmentWith(""), -1, fds[1]);
  close(fds[1]);
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    if (poll(&p, 1, 100) > 0) {
      char buf[32];
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, static_cast<size_t>(n));
    }
  }
  close(fds[0]);
  if (number.find('\n') == std::string::npos) {
    stop(xvfb_);
    throw std::runtime_error("Xvfb did not start");
  }
  name_ = ":" + number.substr(0, number.find('\n'));
  if (wm == WindowManager::Absent) return;

  wm_ = spawn({"setpriv", "--pdeathsig", "TERM", "--", "openbox"}, environmentWith(name_));
  // openbox announces itself on the root window before it is ready, and a window mapped during its start
  // may stay unmanaged. Ready means: a probe window gets managed.
  auto clients = [&] { return runOn(name_, {"xprop", "-root", "_NET_CLIENT_LIST"}); };
  for (int attempt = 0; attempt < 10; ++attempt) {
    pid_t probe = spawn({"xlogo"}, environmentWith(name_));
    bool managed = waitFor([&] { return clients().find("0x") != std::string::npos; }, 2s);
    stop(probe);
    if (managed) {
      waitFor([&] { return clients().find("0x") == std::string::npos; }, 2s);
      return;
    }
  }
  stop(wm_);
  stop(xvfb_);
  throw std::runtime_error("openbox did not start on " + name_);
}

PrivateDisplay::~PrivateDisplay() {
  stop(wm_);
  stop(xvfb_);
}

}  // namespace kt::test

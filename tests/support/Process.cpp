/*
 * Starts programs with posix_spawnp and keeps each one behind a handle that reaps it. The
 * constructor of Child turns a Spawn into arguments, environment and descriptor actions; wait()
 * and stop() collect the process and set pid_ to -1, so that a process id the system may have
 * given to another process is not signalled. runToEnd() and runProgram() are built on Child, and
 * environmentWith() makes lists fit for Spawn::env.
 */
#include "support/Process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace kt::test {

namespace {

// The pointers lead into the strings' own buffers, so `strings` must outlive the result and stay
// unchanged. The null at the end is how posix_spawnp finds the end of the list.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const Spawn& how) {
  std::vector<std::string> args;
  // setpriv sets the death signal and then becomes the program within the same process, so pid_ is
  // the program's own id. A spawn error below then concerns setpriv.
  if (how.dieWithParent) args = {"setpriv", "--pdeathsig", "TERM", "--"};
  args.insert(args.end(), argv.begin(), argv.end());
  std::vector<std::string> env = how.env;
  if (env.empty()) {
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
  }
  // The child carries these actions out in the order they are added. Closing the spare descriptors
  // has to come last, or how.out, how.err and how.fd3 would be gone before they were duplicated.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (how.out >= 0) {
    posix_spawn_file_actions_adddup2(&actions, how.out, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (!how.errFile.empty()) {
    posix_spawn_file_actions_addopen(&actions, 2, how.errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  } else if (how.err >= 0) {
    posix_spawn_file_actions_adddup2(&actions, how.err, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  if (how.fd3 >= 0) posix_spawn_file_actions_adddup2(&actions, how.fd3, 3);
  // Nothing else of this process reaches the child: a listening socket of a server in this process,
  // inherited by the child and its own children (which outlive it by a moment), would keep the port
  // taken after the server here is gone.
  posix_spawn_file_actions_addclosefrom_np(&actions, how.fd3 >= 0 ? 4 : 3);
  auto argp = pointers(args);
  auto envp = pointers(env);
  int rc = posix_spawnp(&pid_, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + argv.at(0) + ": " + std::strerror(rc));
  }
}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // The child held so far is ended and reaped first; overwriting pid_ would leave it running
    // without an owner.
    stop();
    pid_ = other.pid_;
    status_ = other.status_;
    // One handle owns a process: the destructor of `other` now finds nothing to stop.
    other.pid_ = -1;
  }
  return *this;
}

int Child::stop(int signal) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, signal);
  // This wait has no time limit, so a child that ignores the signal holds up the caller.
  int status = -1;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return status;
}

std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    // WNOHANG returns 0 while the child runs. The deadline is checked after this look, so a
    // timeout of 0 still makes one check, which running() relies on.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      status_ = status;
      return status;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void Child::signal(int signal) {
  if (pid_ > 0) ::kill(pid_, signal);
}

int exitCode(int waitStatus) {
  // An exit with code 3 gives 3; an end by SIGTERM (15) gives 128 + 15 = 143.
  return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
}

Output runToEnd(const std::vector<std::string>& argv, Spawn how) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  how.out = fds[1];
  std::optional<Child> child;
  try {
    child.emplace(argv, how);
  } catch (...) {
    ::close(fds[0]);
    ::close(fds[1]);
    throw;
  }
  ::close(fds[1]);
  Output result;
  char buf[4096];
  // The pipe is drained before the wait: a child with more output than the pipe holds would block
  // in its write and never end.
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) result.out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  // Its output has ended: the child has ended or is about to.
  result.status = child->wait(std::chrono::hours(1)).value_or(-1);
  return result;
}

bool runProgram(const std::vector<std::string>& argv) {
  try {
    // A wait that times out gives an empty optional, which is not equal to 0 and so counts as
    // failure.
    return Child(argv).wait(std::chrono::hours(1)) == 0;
  } catch (const std::runtime_error&) {
    return false;
  }
}

std::vector<std::string> environmentWith(const std::string& name, const std::string& value) {
  std::vector<std::string> env;
  // The "=" belongs to the comparison: replacing PATH must not drop a variable such as PATH_EXTRA.
  const std::string prefix = name + "=";
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, prefix.c_str(), prefix.size()) != 0) env.emplace_back(*e);
  }
  env.push_back(prefix + value);
  return env;
}

std::vector<std::string> environmentWith(const Environment& vars) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    // An entry without "=" is compared as a whole.
    const std::string name = eq ? std::string(*e, size_t(eq - *e)) : std::string(*e);
    bool replaced = false;
    for (const auto& [k, v] : vars) replaced = replaced || k == name;
    if (!replaced) env.emplace_back(*e);
  }
  for (const auto& [k, v] : vars) env.push_back(k + "=" + v);
  return env;
}

}  // namespace kt::test

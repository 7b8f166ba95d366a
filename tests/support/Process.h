#pragma once
// Child processes of the tests, one helper for all: programs run to their end (their output read back) and
// servers kept running beside a test (ended and reaped when their handle goes). No shell: an argument
// vector, the program looked up in $PATH.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kt::test {

struct Spawn {
  std::vector<std::string> env;   // the whole environment; empty: this process's
  int out = -1;                   // descriptor for standard output; -1: /dev/null (stdin: /dev/null)
  int err = -1;                   // descriptor for standard error; -1: /dev/null
  std::filesystem::path errFile;  // when set, standard error goes to this file (created 0600) instead
  int fd3 = -1;                   // passed on as descriptor 3 when not -1
  bool dieWithParent = false;     // SIGTERM once this process ends, even when no handle ends it
};

// A running child. Throws std::runtime_error when the program cannot be started.
class Child {
 public:
  Child() = default;
  explicit Child(const std::vector<std::string>& argv, const Spawn& how = {});
  ~Child() { stop(); }
  Child(Child&& other) noexcept : pid_(other.pid_), status_(other.status_) { other.pid_ = -1; }
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Whether the child still runs; one that has ended is reaped (wait() then gives its status).
  bool running() { return pid_ > 0 && !wait(std::chrono::milliseconds(0)); }
  // Sends `signal` and reaps the child: its wait status (-1 when none ran).
  int stop(int signal = 15 /* SIGTERM */);
  // Sends `signal` to a child not yet reaped, without waiting for it.
  void signal(int signal);
  // Waits up to `timeout` for the child to end by itself: its wait status (again on later calls), or
  // nothing (it keeps running).
  std::optional<int> wait(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;  // once reaped
};

// The exit code of a wait status, or 128 + the signal that ended the process (as a shell reports it).
int exitCode(int waitStatus);

struct Output {
  int status = -1;  // wait status
  std::string out;  // standard output
};

// Runs a program to its end (`how.out` is replaced by a pipe read back here).
Output runToEnd(const std::vector<std::string>& argv, Spawn how = {});

// Runs a program to its end, its output dropped; true when it exits with status 0.
bool runProgram(const std::vector<std::string>& argv);

// This process's environment with `name` set to `value`.
std::vector<std::string> environmentWith(const std::string& name, const std::string& value);
// This process's environment with each of `vars` set (replacing a variable of the same name).
using Environment = std::vector<std::pair<std::string, std::string>>;
std::vector<std::string> environmentWith(const Environment& vars);

}  // namespace kt::test

#pragma once
// Child processes of the tests, one helper for all: programs run to their end (their output read back) and
// servers kept running beside a test (ended and reaped when their handle goes). No shell: an argument
// vector, the program looked up in $PATH.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kt::test {

struct Spawn {
  std::vector<std::string> env;  // the whole environment; empty: this process's
  int out = -1;                  // descriptor for standard output; -1: /dev/null (stdin, stderr: /dev/null)
  int fd3 = -1;                  // passed on as descriptor 3 when not -1
  bool dieWithParent = false;    // SIGTERM once this process ends, even when no handle ends it
};

// A running child. Throws std::runtime_error when the program cannot be started.
class Child {
 public:
  Child() = default;
  explicit Child(const std::vector<std::string>& argv, const Spawn& how = {});
  ~Child() { stop(); }
  Child(Child&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }
  // Sends `signal` and reaps the child: its wait status (-1 when none ran).
  int stop(int signal = 15 /* SIGTERM */);
  // Waits up to `timeout` for the child to end by itself: its wait status, or nothing (it keeps running).
  std::optional<int> wait(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
};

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

}  // namespace kt::test

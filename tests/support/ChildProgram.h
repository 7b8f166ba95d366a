#pragma once
// A program started by a test, with extra environment variables, its standard output dropped and its
// standard error kept in a file when asked (for sanitizer reports). Killed (SIGKILL) and reaped if the
// test leaves it running.
//
// Threads: use from one thread.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kt::test {

class ChildProgram {
 public:
  using Environment = std::vector<std::pair<std::string, std::string>>;

  // `stderrFile` empty: standard error is the test's own.
  ChildProgram(const std::vector<std::string>& argv, const Environment& env,
               const std::filesystem::path& stderrFile = {});
  ~ChildProgram();
  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // The exit status once the program ended within `timeout`: its exit code, or 128 + the signal that
  // ended it.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  bool running() { return started() && !wait(std::chrono::milliseconds(0)); }
  // Sends `signal` while the program has not been reaped.
  void signal(int signal);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace kt::test

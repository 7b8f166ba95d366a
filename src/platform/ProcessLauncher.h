#pragma once
// Starts a program with an argument vector (never through a shell) and does not wait for it. Its output
// is discarded and its exit status is never read; the child is reaped when it ends, so none is left
// behind as a zombie. A program that cannot be started is dropped without a word.
//
// Threads: main thread; reaping happens on the main loop.
#include <string>
#include <vector>

namespace kt {

class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  // argv[0] is looked up in PATH.
  virtual void spawn(const std::vector<std::string>& argv) = 0;
};

}  // namespace kt

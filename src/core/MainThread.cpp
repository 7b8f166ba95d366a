/*
 * Compares Linux's thread id with the process id, equal only on the first thread, and aborts on a
 * mismatch when asked.
 */
#include "core/MainThread.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace kt {

bool onMainThread() {
  return gettid() == getpid();
}

void detail::requireMainThread(const char* function) {
  if (onMainThread()) return;
  std::fprintf(stderr, "%s: called off the main thread (its header says main thread only)\n", function);
  std::abort();
}

}  // namespace kt

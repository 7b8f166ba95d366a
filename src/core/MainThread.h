#pragma once
// The main thread is the process's first thread: GTK, the main loop and every entry point whose header
// says "main thread only" run there.
//
// KT_MAIN_THREAD_ONLY() at the top of such an entry point stops a debug build at once, naming the
// function, when it is called from another thread; release builds (NDEBUG) compile it away.

namespace kt {

// True on the process's first thread. Any thread.
bool onMainThread();

namespace detail {
void requireMainThread(const char* function);
}  // namespace detail

}  // namespace kt

#ifdef NDEBUG
#define KT_MAIN_THREAD_ONLY() ((void)0)
#else
#define KT_MAIN_THREAD_ONLY() ::kt::detail::requireMainThread(__PRETTY_FUNCTION__)
#endif

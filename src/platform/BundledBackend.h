#pragma once
// The bundled local backend (tallywick-server) as the desktop program's own: when the build's web app and
// backend addresses are the loopback default and no backend of this user listens there yet, the program
// starts the one installed beside it and waits until it listens, before the page's first load.
//
// One backend per user: a backend of this user that already listens (another session's, or one started
// by hand) is used as it is and left alone. A backend is one when the process that holds the listening
// socket runs the server program or has the Library of the data folder (`Settings::dataDir`) open; any other
// program on the bundled port (this user's or another's) is sent nothing: the server is started on a free
// loopback port instead, and address() gives the page, the backend base and the speech service on that port
// for the rest of the run. The one started here runs only as long as the program: it is stopped (SIGTERM,
// then waited for) when this object goes, and the kernel stops it if the program dies (parent-death signal).
// It inherits no descriptor of the program but the standard three.
//
// Supervision (supervise()): the server started here is watched; when it ends (crash, kill, out of
// memory) the program hears it at once and it is started again after a back-off (1 s, 2 s, 5 s, 10 s,
// then every 30 s; from the first step again once a server ran for a minute). A start that finds the
// port taken, or a server that does not come up, is tried again the same way; startNow() skips the wait.
// admit() says whether a request to an address may go to whoever listens there now: on the bundled
// address that is only the server started here (its own listening socket), or the backend of this user
// that was found listening at launch.
//
// Threads: construct and destroy on the main thread, before the event loop starts and after it ends;
// construction blocks for at most `Settings::wait`. supervise() runs a thread of its own that reaps and
// restarts the server; the events reach the scheduler given to it. admit(), startNow(), outcome() and
// serverPid() may be called from any thread.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/Result.h"
#include "platform/Scheduler.h"

namespace kt {

class BundledBackend {
 public:
  // Where the bundled backend listens: the build's default web app and backend base.
  static constexpr const char* DEFAULT_BASE = "http://127.0.0.1:8787";
  static constexpr const char* SERVER_PROGRAM = "tallywick-server";
  static constexpr const char* LIBRARY_FILE = "library.sqlite3";  // the server's database in its data folder

  struct Settings {
    std::string webAppUrl;             // the page the window loads
    std::string osBase;                // the backend base address
    std::filesystem::path executable;  // empty: this program; the server is looked for beside it
    std::filesystem::path dataDir;     // the server's data folder (--data)
    // Where the port taken when another program held the default one is remembered, so that the next
    // launch that finds the default held tries it first (the page's storage, its sign-in included,
    // belongs to its origin, port and all); empty: nowhere.
    std::filesystem::path portFile;
    std::chrono::milliseconds wait{15000};  // longest wait for the server to listen
    // Waits before each new start after the server ended; the last one repeats.
    std::vector<std::chrono::milliseconds> backoff{std::chrono::seconds(1), std::chrono::seconds(2),
                                                   std::chrono::seconds(5), std::chrono::seconds(10),
                                                   std::chrono::seconds(30)};
    std::chrono::milliseconds steady{60000};  // a server that ran this long starts the back-off afresh
  };

  enum class Outcome {
    NotBundled,      // the build points at another backend: nothing to start
    AlreadyRunning,  // a backend of this user listens there already
    PortTaken,       // another user's program listens there: nothing started, the page check refuses it
    Started,         // started here and listening
    Missing,         // no server program beside this one (looked for again at every start)
    DidNotListen,    // started, but it ended or did not listen in time (it is stopped again)
    Exited,          // the server started here ended; a new start is waiting for its back-off
  };

  // What supervision reports, as tasks on the scheduler given to supervise().
  struct Events {
    std::function<void()> exited;     // the server started here ended
    std::function<void()> listening;  // a new start made the bundled address answer again
    // A new start found the bundled port held by another user's program: offlineText().
    std::function<void(const std::string& text)> refused;
  };

  inline static const std::string MISSING =
      "Kestrio Tallywick's local service is missing from this installation. It is looked for again on "
      "\"Try again\" and every few seconds.";
  inline static const std::string STARTING =
      "Kestrio Tallywick's local service is starting again. Your recordings are safe on this computer.";

  explicit BundledBackend(const Settings& settings);
  ~BundledBackend();
  BundledBackend(const BundledBackend&) = delete;
  BundledBackend& operator=(const BundledBackend&) = delete;

  Outcome outcome() const;
  // What the offline page says while no server of ours answers: that the port is held by another user's
  // program when one listens there, that the server is missing when it was not found, else STARTING.
  std::string offlineText() const;
  // The server started here while it runs.
  std::optional<pid_t> serverPid() const;
  // The port the bundled backend is on for this run: the default one, or, because another program held
  // the default, the one remembered in Settings::portFile when it is free, else a free one (then
  // remembered).
  uint16_t port() const { return port_; }
  // `url` on the port in effect when it is on the bundled origin (any scheme); other URLs as they are.
  std::string address(const std::string& url) const;

  // Starts watching (once). Events stop when endSupervision() is called or this object goes.
  void supervise(Scheduler& main, Events events);
  void endSupervision();
  // No server of ours runs: start one now rather than after the back-off.
  void startNow();
  // Ok when a request to `url` may go to whoever listens there. On the bundled address: the listening
  // socket must be the server's started here (or, when none was started, this user's backend found at
  // launch); otherwise the error says why and, when nothing of ours runs, a new start is made at once.
  // After a move, the default port is refused. Any other loopback address: LoopbackListener::check.
  Result<void> admit(const std::string& url);

  // True when both addresses are on the bundled backend's origin.
  static bool isBundledAddress(const std::string& webAppUrl, const std::string& osBase);
  // The server program of an installed tree (same folder) or of a build tree (server/ at the top of it).
  static std::optional<std::filesystem::path> serverBeside(const std::filesystem::path& executable);

 private:
  struct Started {
    Outcome outcome;
    pid_t pid = -1;
  };
  // Who holds the listening sockets behind the bundled address now.
  enum class Holder { Nobody, OurServer, AnotherProgram, AnotherUser };
  Holder holder() const;
  bool onBundledPort(const std::string& url) const;
  static std::string heldByAnotherProgram(uint16_t port);
  Started startOnce();
  void run();
  void post(const std::function<void()>& event);
  void stop();

  Settings settings_;
  std::filesystem::path executable_;
  bool bundled_ = false;
  uint16_t port_ = 0;  // set in the constructor only
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  Outcome outcome_ = Outcome::NotBundled;
  pid_t pid_ = -1;  // the server started here, not yet reaped
  Clock::time_point startedAt_{};
  bool startRequested_ = false;
  std::atomic<bool> stopping_{false};
  Scheduler* main_ = nullptr;
  Events events_;
  std::shared_ptr<std::atomic<bool>> eventsOn_;
  std::thread thread_;
};

}  // namespace kt

#pragma once
// The bundled local backend (tallywick-server) as the desktop program's own: when the build's web app and
// backend addresses are the loopback default and no backend of this user listens there yet, the program
// starts the one installed beside it and waits until it listens, before the page's first load.
//
// One backend per user: a backend of this user that already listens (another session's, or one started
// by hand) is used as it is and left alone. The one started here runs only as long as the program: it is
// stopped (SIGTERM, then waited for) when this object goes, and the kernel stops it if the program dies
// (parent-death signal). A listener of another user on the port is not this class's business: the page
// and request checks (LoopbackListener) refuse it.
//
// Threads: construct and destroy on the main thread, before the event loop starts and after it ends;
// construction blocks for at most `Settings::wait`.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace kt {

class BundledBackend {
 public:
  // Where the bundled backend listens: the build's default web app and backend base.
  static constexpr const char* DEFAULT_BASE = "http://127.0.0.1:8787";
  static constexpr const char* SERVER_PROGRAM = "tallywick-server";

  struct Settings {
    std::string webAppUrl;                  // the page the window loads
    std::string osBase;                     // the backend base address
    std::filesystem::path executable;       // empty: this program; the server is looked for beside it
    std::filesystem::path dataDir;          // the server's data folder (--data)
    std::chrono::milliseconds wait{15000};  // longest wait for the server to listen
  };

  enum class Outcome {
    NotBundled,      // the build points at another backend: nothing to start
    AlreadyRunning,  // a backend of this user listens there already
    PortTaken,       // another user's program listens there: nothing started, the page check refuses it
    Started,         // started here and listening
    Missing,         // no server program beside this one
    DidNotListen,    // started, but it ended or did not listen in time (it is stopped again)
  };

  explicit BundledBackend(const Settings& settings);
  ~BundledBackend();
  BundledBackend(const BundledBackend&) = delete;
  BundledBackend& operator=(const BundledBackend&) = delete;

  Outcome outcome() const { return outcome_; }

  // True when both addresses are on the bundled backend's origin.
  static bool isBundledAddress(const std::string& webAppUrl, const std::string& osBase);
  // The server program of an installed tree (same folder) or of a build tree (server/ at the top of it).
  static std::optional<std::filesystem::path> serverBeside(const std::filesystem::path& executable);

 private:
  void stop();

  Outcome outcome_ = Outcome::NotBundled;
  pid_t pid_ = -1;
};

}  // namespace kt

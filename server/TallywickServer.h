#pragma once
// The local backend as one object: the data folder, the database and its stores, the speech decoders, the
// listening socket and the threads that serve it. The program's main() and in-process tests both use it.
//
// Data folder: "library.sqlite3" (unless --database names another), "audio/" (filed and waiting recordings;
// --audio-dir may put them elsewhere) and "partial/" (uploads
// while they arrive; emptied at start). All created owner-only.
//
// Threads: start() and the destructor run on the owner's thread. `ioThreads` threads serve the sockets,
// `databaseThreads` threads answer the API's requests (never an I/O thread: they wait for the database),
// `workThreads` threads hash passwords and check finished uploads, and `recognitionThreads` threads run
// speech recognition.
#include <cstdint>
#include <memory>
#include <string>

#include "core/Result.h"
#include "server/WallClock.h"
#include "server/http/ServerConfig.h"

namespace kt::server {

class Router;
class Library;

class TallywickServer {
 public:
  static Result<std::unique_ptr<TallywickServer>> start(ServerConfig config,
                                                        WallClock clock = systemWallClock());
  ~TallywickServer();
  TallywickServer(const TallywickServer&) = delete;
  TallywickServer& operator=(const TallywickServer&) = delete;

  uint16_t port() const;
  // http://host:port of the bound socket.
  std::string base() const;
  Router& router();
  // The signed-in users' notes; the summarizer works through it.
  Library& library();
  const ServerConfig& config() const;

 private:
  struct Impl;
  explicit TallywickServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kt::server

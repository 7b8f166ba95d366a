#pragma once
// Whose program listens behind a loopback address. Any local user may bind a free loopback port first; the
// program must then send nothing there (not the page's storage, not the bearer token, not the audio). The
// owner of a listening socket is the uid column of its row in the kernel's TCP tables (/proc/net/tcp and
// /proc/net/tcp6, as seen from the caller's network namespace).
//
// The parsing and the verdict are pure (fixture text in, verdict out); only check() reads /proc.
// Threads: every member may be called from any thread; check() reads two small files and never blocks on
// the network.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/Result.h"

namespace kt {

class LoopbackListener {
 public:
  enum class Verdict {
    NotLoopback,  // the URL's host is not a loopback address: nothing to check
    NoListener,   // nobody listens there: a connection is refused before anything is sent
    Ours,         // every listener that could take the connection belongs to `self`
    Foreign,      // at least one such listener belongs to another user
  };

  // The verdict for a connection to `url` (http, https, ws, wss), given the text of /proc/net/tcp and
  // /proc/net/tcp6 and the caller's uid. Listeners bound to the exact address and to the wildcard address
  // (of either family, since an IPv6 wildcard socket also takes IPv4 connections) all count.
  static Verdict judge(std::string_view url, std::string_view tcpTable, std::string_view tcp6Table,
                       uint32_t self);

  // judge() on the caller's own tables (under `procNet`) and effective uid.
  static Verdict current(std::string_view url, const std::filesystem::path& procNet = "/proc/net");

  // current(), as a Result. Ok unless the verdict is Foreign; then the error
  // names the port and says that nothing was sent. A table that cannot be read counts as empty.
  static Result<void> check(std::string_view url, const std::filesystem::path& procNet = "/proc/net");

  // check() for a connection already made to `ip` (a numeric IPv4 or IPv6 address, no brackets) and
  // `port`, before anything is sent on it: the listener that took it is judged, not a resolver's answer.
  static Result<void> checkConnected(const std::string& ip, uint16_t port,
                                     const std::filesystem::path& procNet = "/proc/net");

  // The user-visible text of the refusal for `port`.
  static std::string refusal(uint16_t port);
};

}  // namespace kt

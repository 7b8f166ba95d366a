#pragma once
// Whose program listens behind a loopback address. Any local user may bind a free loopback port first; the
// program must then send nothing there (not the page's storage, not the bearer token, not the audio). The
// owner of a listening socket is the uid column of its row in the kernel's TCP tables (/proc/net/tcp and
// /proc/net/tcp6, as seen from the caller's network namespace).
//
// The parsing and the verdict are pure (fixture text in, verdict out). The current*() and check*()
// members judge the caller's own sockets: with the default `procNet` they ask the kernel through
// sock_diag for just the sockets a verdict needs (one connection by its ends, or the listening sockets),
// the rows the tables would show, and read the tables only where sock_diag cannot answer; with another
// `procNet` they read the tables there (fixtures).
// Threads: every member may be called from any thread; none blocks on the network.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

  // One listening socket: its owner and its inode (the number in a descriptor's "socket:[N]" link).
  struct Socket {
    uint32_t uid = 0;
    uint64_t inode = 0;
  };
  // Every listening socket in the tables that could take a connection to `url`; none when the URL is not
  // a loopback address.
  static std::vector<Socket> listenersFor(std::string_view url, std::string_view tcpTable,
                                          std::string_view tcp6Table);
  static std::vector<Socket> currentListeners(std::string_view url,
                                              const std::filesystem::path& procNet = "/proc/net");

  // judge() on the caller's own tables (under `procNet`) and effective uid.
  static Verdict current(std::string_view url, const std::filesystem::path& procNet = "/proc/net");

  // current(), as a Result. Ok unless the verdict is Foreign; then the error
  // names the port and says that nothing was sent. A table that cannot be read counts as empty.
  static Result<void> check(std::string_view url, const std::filesystem::path& procNet = "/proc/net");

  // A connection already made: both ends as numeric IPv4 or IPv6 addresses (no brackets) and ports.
  struct Connection {
    std::string localIp;
    uint16_t localPort = 0;
    std::string remoteIp;
    uint16_t remotePort = 0;
  };
  // The verdict for `connection` to a loopback address: the accepting side's row of this very
  // connection (local and remote ends swapped) must be established and belong to `self` (Ours); a row
  // of another user or in another state is Foreign; no row at all is NoListener. A connection not yet
  // accepted shows no owner (inode 0): the listener whose queue holds it is judged instead.
  static Verdict judgeConnection(const Connection& connection, std::string_view tcpTable,
                                 std::string_view tcp6Table, uint32_t self);
  // Before anything is sent on a connection: Ok when it does not go to a loopback address or when its
  // accepting side is ours (judgeConnection on the caller's tables); else the refusal. The connection
  // itself is judged, not a resolver's answer or whichever listener there is now: a listener that
  // accepted and then went away leaves the accepted connection carrying its owner.
  static Result<void> checkConnected(const Connection& connection,
                                     const std::filesystem::path& procNet = "/proc/net");

  // The uid of the socket whose own end is the connection's local end and whose other end is its remote
  // end, given the text of /proc/net/tcp and /proc/net/tcp6; nullopt when no open socket has those ends
  // (an IPv4 end also matches its IPv4-mapped IPv6 form). For a loopback connection both ends are in the
  // tables: the server learns its client's user by asking with the client's end as `localIp`/`localPort`.
  static std::optional<uint32_t> socketOwner(std::string_view tcpTable, std::string_view tcp6Table,
                                             const Connection& connection);
  // socketOwner() on the caller's own tables.
  static std::optional<uint32_t> currentSocketOwner(const Connection& connection,
                                                    const std::filesystem::path& procNet = "/proc/net");

  // The user-visible text of the refusal for `port`.
  static std::string refusal(uint16_t port);
};

}  // namespace kt

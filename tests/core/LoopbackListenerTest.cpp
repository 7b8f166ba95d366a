/*
 * Feeds hand-written kernel socket tables to LoopbackListener and checks who it says owns a
 * loopback port or connection, then asks the same about live sockets. Row builders turn addresses,
 * states and uids into table text, which judge, socketOwner and judgeConnection take directly
 * along with any uid to compare. The tests of check, current and checkConnected expect a result
 * relative to the effective uid of the test process instead. The live test walks one connection
 * from queued to accepted to closed, so its steps must stay in order, and its last part is skipped
 * when no listener of another user can be set up.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "core/LoopbackListener.h"
#include "support/ForeignListener.h"
#include "support/Loopback.h"
#include "support/TempDir.h"

namespace kt {
namespace {

using V = LoopbackListener::Verdict;

// Stands for the program's own uid in the tests that pass tables as text. It need not match the
// user running the tests, because judge and judgeConnection get it as an argument.
constexpr uint32_t ME = 1000;

// Rows as the kernel writes them on a little-endian machine; 0x2253 is port 8787.
const std::string TCP_HEADER =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
const std::string TCP6_HEADER =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue "
    "tr "
    "tm->when retrnsmt   uid  timeout inode\n";

// A listening socket has no peer, so the remote end is all zeros. The uid is the eighth field when
// the row is split at spaces; the header's words do not line up with that, since tx_queue and
// rx_queue are two words there but one field joined by a colon here. The closing newline lets rows
// be concatenated into a table.
std::string v4Row(const std::string& local, const std::string& state, uint32_t uid) {
  return "   0: " + local + " 00000000:0000 " + state + " 00000000:00000000 00:00000000 00000000  " +
         std::to_string(uid) + "        0 40215 1 0000000000000000 100 0 0 10 0\n";
}

// Same field order as v4Row, with 32 hex digits for an address instead of 8, so the uid is still
// the eighth field.
std::string v6Row(const std::string& local, const std::string& state, uint32_t uid) {
  return "   0: " + local + " 00000000000000000000000000000000:0000 " + state +
         " 00000000:00000000 00:00000000 00000000  " + std::to_string(uid) +
         "        0 40216 1 0000000000000000 100 0 0 "
         "10 0\n";
}

const std::string V4_LOOPBACK_8787 = "0100007F:2253";
const std::string V4_ANY_8787 = "00000000:2253";
const std::string V4_OTHER_LOOPBACK_8787 = "0200007F:2253";  // 127.0.0.2
const std::string V4_LOOPBACK_8788 = "0100007F:2254";
// An IPv6 address prints as four 32-bit words, each swapped on its own. The last word of ::1 is 00
// 00 00 01 in memory and comes out as 01000000, while the first three stay zero.
const std::string V6_LOOPBACK_8787 = "00000000000000000000000001000000:2253";
const std::string V6_ANY_8787 = "00000000000000000000000000000000:2253";
const std::string V6_MAPPED_LOOPBACK_8787 = "0000000000000000FFFF00000100007F:2253";

// The URL decides the address, port and families to look for, and listening rows (state 0A) that
// would receive such a connection decide the verdict. One foreign row outweighs our own, as the
// case with two listeners shows.
TEST(LoopbackListener, VerdictsOverKernelTableRows) {
  struct Case {
    const char* what;
    std::string url;
    std::string tcpRows;
    std::string tcp6Rows;
    V expected;
  };
  const Case cases[] = {
      {"own listener on 127.0.0.1", "http://127.0.0.1:8787/", v4Row(V4_LOOPBACK_8787, "0A", ME), "", V::Ours},
      {"another user's listener on 127.0.0.1", "http://127.0.0.1:8787/", v4Row(V4_LOOPBACK_8787, "0A", 65534),
       "", V::Foreign},
      {"another user's wildcard listener takes loopback", "http://127.0.0.1:8787",
       v4Row(V4_ANY_8787, "0A", 0), "", V::Foreign},
      {"another user's IPv6 wildcard takes IPv4 too", "ws://127.0.0.1:8787/listen", "",
       v6Row(V6_ANY_8787, "0A", 0), V::Foreign},
      {"one of two listeners is foreign", "http://127.0.0.1:8787/", v4Row(V4_ANY_8787, "0A", ME),
       v6Row(V6_MAPPED_LOOPBACK_8787, "0A", 7), V::Foreign},
      {"foreign established connection is not a listener", "http://127.0.0.1:8787/",
       v4Row(V4_LOOPBACK_8787, "01", 7) + v4Row(V4_LOOPBACK_8787, "0A", ME), "", V::Ours},
      {"other port", "http://127.0.0.1:8787/", v4Row(V4_LOOPBACK_8788, "0A", 7), "", V::NoListener},
      {"other loopback address", "http://127.0.0.1:8787/", v4Row(V4_OTHER_LOOPBACK_8787, "0A", 7), "",
       V::NoListener},
      {"127.0.0.2 is loopback too", "http://127.0.0.2:8787/", v4Row(V4_OTHER_LOOPBACK_8787, "0A", 7), "",
       V::Foreign},
      {"IPv6-only listener does not take IPv4", "http://127.0.0.1:8787/", "",
       v6Row(V6_LOOPBACK_8787, "0A", 7), V::NoListener},
      {"[::1] target", "http://[::1]:8787/", "", v6Row(V6_LOOPBACK_8787, "0A", 7), V::Foreign},
      {"[::1] target is not taken by an IPv4 wildcard", "http://[::1]:8787/", v4Row(V4_ANY_8787, "0A", 7), "",
       V::NoListener},
      {"localhost reaches both families", "http://localhost:8787/", v4Row(V4_LOOPBACK_8787, "0A", ME),
       v6Row(V6_LOOPBACK_8787, "0A", 7), V::Foreign},
      {"short numeric form of 127.0.0.1", "http://127.1:8787/", v4Row(V4_LOOPBACK_8787, "0A", 7), "",
       V::Foreign},
      {"default port of http is 80", "http://127.0.0.1/", v4Row("0100007F:0050", "0A", 7), "", V::Foreign},
      {"nobody listening", "http://127.0.0.1:8787/", "", "", V::NoListener},
      {"remote host is not checked", "https://api.example.com/", v4Row(V4_ANY_8787, "0A", 7), "",
       V::NotLoopback},
      {"LAN address is not loopback", "http://192.168.1.4:8787/", v4Row(V4_ANY_8787, "0A", 7), "",
       V::NotLoopback},
      {"malformed rows are skipped", "http://127.0.0.1:8787/",
       "   0: 0100007F 00000000:0000 0A x\n   1: ZZZZZZZZ:2253 00000000:0000 0A 0:0 0:0 0 7\n" +
           v4Row(V4_LOOPBACK_8787, "0A", ME),
       "", V::Ours},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LoopbackListener::judge(c.url, TCP_HEADER + c.tcpRows, TCP6_HEADER + c.tcp6Rows, ME),
              c.expected)
        << c.what;
  }
}

// Unlike v4Row this takes the remote end too, because an established connection is found by both
// of its ends. It serves both tables, as the caller supplies addresses of the right width.
std::string row(const std::string& local, const std::string& remote, const std::string& state, uint32_t uid) {
  return "   0: " + local + " " + remote + " " + state + " 00000000:00000000 00:00000000 00000000  " +
         std::to_string(uid) + "        0 40217 1 0000000000000000 20 4 30 10 -1\n";
}

// Both ends of a local connection have a row of their own, with the addresses swapped. socketOwner
// must pick the row whose local end is the one asked for, and give no owner when none matches.
TEST(LoopbackListener, TheOwnerOfOneEndOfAConnection) {
  struct E {
    std::string ip;
    uint16_t port;
  };
  // A client on 127.0.0.1:40000 (0x9C40) of a server on 127.0.0.1:8787, both ends' rows present.
  const std::string client = "0100007F:9C40";
  // The two ends carry different uids so that a mix-up shows: asking for local port 40000 and
  // remote 8787 must find the third row and 65534, while the reverse must find the second row and
  // ME. The first row is the listener, which matches neither question.
  const std::string v4 = row(V4_LOOPBACK_8787, "00000000:0000", "0A", ME) +
                         row(V4_LOOPBACK_8787, client, "01", ME) + row(client, V4_LOOPBACK_8787, "01", 65534);
  const std::string v6Client = "0000000000000000FFFF00000100007F:9C41";
  const std::string v6 = row(v6Client, V6_MAPPED_LOOPBACK_8787, "01", 1001) +
                         row("00000000000000000000000001000000:9C42", V6_LOOPBACK_8787, "01", 1002);
  struct Case {
    const char* what;
    E local, remote;
    std::string tcp;
    std::optional<uint32_t> expected;
  };
  // For TIME_WAIT (state 06) the ends match exactly and the uid column reads 0, yet the answer
  // must be no owner; returning 0 would blame root for a socket that nobody holds any more.
  const Case cases[] = {
      {"the client's end", {"127.0.0.1", 40000}, {"127.0.0.1", 8787}, v4, 65534u},
      {"the server's end", {"127.0.0.1", 8787}, {"127.0.0.1", 40000}, v4, ME},
      {"an IPv4 client of an IPv6 socket", {"127.0.0.1", 40001}, {"127.0.0.1", 8787}, v4, 1001u},
      {"an IPv6 client", {"::1", 40002}, {"::1", 8787}, v4, 1002u},
      {"no such connection", {"127.0.0.1", 40003}, {"127.0.0.1", 8787}, v4, std::nullopt},
      {"the ends swapped wrongly", {"127.0.0.1", 40000}, {"127.0.0.1", 8788}, v4, std::nullopt},
      // A closed socket's row reads uid 0 whoever owned it.
      {"a socket in TIME_WAIT",
       {"127.0.0.1", 40000},
       {"127.0.0.1", 8787},
       row(client, V4_LOOPBACK_8787, "06", 0),
       std::nullopt},
      {"not an address", {"localhost", 40000}, {"127.0.0.1", 8787}, v4, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LoopbackListener::socketOwner(TCP_HEADER + c.tcp, TCP6_HEADER + v6,
                                            {c.local.ip, c.local.port, c.remote.ip, c.remote.port}),
              c.expected)
        << c.what;
  }
}

TEST(LoopbackListener, CheckRefusesAForeignListenerWithThePortInTheMessage) {
  test::TempDir procNet;
  // Must differ from the uid the test runs under, or the row would count as our own listener: root
  // gets 65534, everyone else gets 0.
  const uint32_t other = geteuid() == 0 ? 65534 : 0;
  // The temporary folder stands in for /proc/net, so the files need the kernel's names, tcp and
  // tcp6.
  test::writeFile(procNet / "tcp", TCP_HEADER + v4Row(V4_LOOPBACK_8787, "0A", other));
  test::writeFile(procNet / "tcp6", TCP6_HEADER);
  auto refused = LoopbackListener::check("http://127.0.0.1:8787/", procNet.path());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().description, LoopbackListener::refusal(8787));
  EXPECT_NE(refused.error().description.find("Port 8787"), std::string::npos);

  // Our own listener, a remote base and unreadable tables pass.
  test::writeFile(procNet / "tcp", TCP_HEADER + v4Row(V4_LOOPBACK_8787, "0A", geteuid()));
  EXPECT_TRUE(LoopbackListener::check("http://127.0.0.1:8787/", procNet.path()));
  EXPECT_TRUE(LoopbackListener::check("https://api.example.com/", procNet.path()));
  EXPECT_TRUE(LoopbackListener::check("http://127.0.0.1:8787/", procNet / "missing"));
}

// A row of one end of a connection: `local` and `remote` as the kernel writes them, and its inode (0: not
// accepted yet, so no socket and no owner).
std::string connectionRow(const std::string& local, const std::string& remote, const std::string& state,
                          uint32_t uid, uint64_t inode) {
  // The inode is the tenth field. The other builders fix it, but here it matters, since 0 marks a
  // connection still waiting in a listener's queue.
  return "   1: " + local + " " + remote + " " + state + " 00000000:00000000 00:00000000 00000000  " +
         std::to_string(uid) + "        0 " + std::to_string(inode) + " 1 0000000000000000 20 4 30 10 -1\n";
}

// The program's end of a connection from 127.0.0.1:40000 (0x9C40) to 127.0.0.1:8787, and the accepting
// side of it: the same addresses and ports the other way round.
TEST(LoopbackListener, AConnectionIsJudgedByItsAcceptingSide) {
  const LoopbackListener::Connection mine{"127.0.0.1", 40000, "127.0.0.1", 8787};
  const std::string client = "0100007F:9C40";
  const std::string ours = connectionRow(client, V4_LOOPBACK_8787, "01", ME, 70001);
  // Builds the accepting side's row by putting the server's address first. The defaults describe
  // an established connection (01) that a process has already accepted (nonzero inode).
  auto accepted = [&](uint32_t uid, const std::string& state = "01", uint64_t inode = 70002) {
    return connectionRow(V4_LOOPBACK_8787, client, state, uid, inode);
  };
  struct Case {
    const char* what;
    std::string tcpRows;
    V expected;
  };
  // Once the accepting side has an inode, its own uid decides and listeners beside it do not
  // matter. With inode 0 the row's uid 0 says nothing about an owner, so the listener on that port
  // decides: ME gives Ours, 65534 gives Foreign. State 08 is Foreign even with our uid. The last
  // case differs in the client port alone, 0x9C41 = 40001 instead of 40000, and must not be
  // matched.
  const Case cases[] = {
      {"accepted by us", ours + accepted(ME), V::Ours},
      {"accepted by us, another user's listener beside",
       v4Row(V4_ANY_8787, "0A", 65534) + ours + accepted(ME), V::Ours},
      {"accepted by another user whose listener has gone", ours + accepted(65534), V::Foreign},
      {"accepted by another user, our listener beside",
       v4Row(V4_LOOPBACK_8787, "0A", ME) + ours + accepted(65534), V::Foreign},
      {"closed by the accepting side", ours + accepted(ME, "08"), V::Foreign},
      {"not accepted yet, in our listener's queue",
       v4Row(V4_LOOPBACK_8787, "0A", ME) + ours + accepted(0, "01", 0), V::Ours},
      {"not accepted yet, in another user's queue",
       v4Row(V4_ANY_8787, "0A", 65534) + ours + accepted(0, "01", 0), V::Foreign},
      {"the accepting side is gone", ours, V::NoListener},
      {"a row of another connection",
       ours + connectionRow(V4_LOOPBACK_8787, "0100007F:9C41", "01", ME, 70003), V::NoListener},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LoopbackListener::judgeConnection(mine, TCP_HEADER + c.tcpRows, TCP6_HEADER, ME), c.expected)
        << c.what;
  }
  // Over IPv6, in the other table.
  const LoopbackListener::Connection mine6{"::1", 40000, "::1", 8787};
  const std::string client6 = "00000000000000000000000001000000:9C40";
  // The table holds just the accepting side's row, without the program's own end, so the verdict
  // here and in the next check comes from that row's uid.
  EXPECT_EQ(
      LoopbackListener::judgeConnection(
          mine6, TCP_HEADER, TCP6_HEADER + connectionRow(V6_LOOPBACK_8787, client6, "01", 65534, 70004), ME),
      V::Foreign);
  EXPECT_EQ(
      LoopbackListener::judgeConnection(
          mine6, TCP_HEADER, TCP6_HEADER + connectionRow(V6_LOOPBACK_8787, client6, "01", ME, 70004), ME),
      V::Ours);
  // Not loopback: nothing to judge.
  EXPECT_EQ(
      LoopbackListener::judgeConnection({"10.0.0.2", 40000, "10.0.0.1", 443}, TCP_HEADER, TCP6_HEADER, ME),
      V::NotLoopback);
}

// Real sockets of this process, judged from the kernel's own answer (the default) and from its tables
// under another name of the same folder: both give the expected verdict.
TEST(LoopbackListener, TheKernelsAnswerAndItsTablesAgreeOnRealSockets) {
  // On Linux /proc/net is itself a link to self/net, so both names lead to the same tables.
  const std::filesystem::path tables = "/proc/self/net";
  // Reads the real ports from the socket, converted from network order. The addresses are fixed
  // because connectTo goes to 127.0.0.1.
  auto endsOf = [](int fd) {
    sockaddr_in local{}, remote{};
    socklen_t n = sizeof(local), m = sizeof(remote);
    EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&local), &n), 0);
    EXPECT_EQ(getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &m), 0);
    return LoopbackListener::Connection{"127.0.0.1", ntohs(local.sin_port), "127.0.0.1",
                                        ntohs(remote.sin_port)};
  };
  // The kernel completes the handshake for a listening socket by itself, so connect returns before
  // anyone calls accept. That is what makes the queued stage testable in a single thread. The
  // caller closes the descriptor.
  auto connectTo = [](uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
    return fd;
  };
  // First the answer by the default way, then the one from the tables; a pair of equal values
  // means that the two agree.
  auto both = [&](const LoopbackListener::Connection& c) {
    return std::pair{bool(LoopbackListener::checkConnected(c)),
                     bool(LoopbackListener::checkConnected(c, tables))};
  };

  const test::LoopbackSocket listener = test::listenOnLoopback();
  ASSERT_GE(listener.fd, 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(listener.port) + "/";
  // For a socket, fstat gives the same inode number that the kernel prints in its table row, which
  // ties the row found below to this very descriptor.
  struct stat st {};
  ASSERT_EQ(fstat(listener.fd, &st), 0);
  for (const auto& path : {std::filesystem::path("/proc/net"), tables}) {
    auto sockets = LoopbackListener::currentListeners(url, path);
    ASSERT_EQ(sockets.size(), 1u) << path;
    EXPECT_EQ(sockets[0].uid, geteuid());
    EXPECT_EQ(sockets[0].inode, uint64_t(st.st_ino));
    EXPECT_EQ(LoopbackListener::current(url, path), V::Ours);
  }

  // Connected, not accepted yet: judged by our listener.
  const int client = connectTo(listener.port);
  // Taken once while the connection is up and reused for the later stages, so each check asks
  // about the same pair of ends.
  const auto mine = endsOf(client);
  EXPECT_EQ(both(mine), std::pair(true, true)) << "in our listener's queue";
  // Accepted by us.
  const int accepted = accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0);
  EXPECT_EQ(both(mine), std::pair(true, true)) << "accepted by us";
  for (const auto& path : {std::filesystem::path("/proc/net"), tables}) {
    // Both ends belong to this process, so the owner is our uid. Changing the remote port to 1
    // keeps the local end valid, which shows that a match on the local end alone is not enough.
    EXPECT_EQ(LoopbackListener::currentSocketOwner(mine, path), geteuid()) << path;
    EXPECT_EQ(LoopbackListener::currentSocketOwner({mine.localIp, mine.localPort, mine.remoteIp, 1}, path),
              std::nullopt)
        << "no socket has these ends";
  }
  // Closed by the accepting side, whose listener has gone too: the kernel keeps the closing end without
  // an owner, and no listener of ours stands for it.
  close(accepted);
  close(listener.fd);
  // The client end is still open here and is closed only afterwards, so the refusal comes from the
  // state of the accepting side.
  EXPECT_EQ(both(mine), std::pair(false, false)) << "closed by the accepting side";
  close(client);

  test::ForeignListener foreign;
  // Skipping ends the test at this point, so the checks on our own sockets above have already run
  // for any user.
  if (!foreign.ok()) GTEST_SKIP() << "another user's listener needs root";
  const std::string foreignUrl = "http://127.0.0.1:" + std::to_string(foreign.port()) + "/";
  const int toForeign = connectTo(foreign.port());
  EXPECT_EQ(both(endsOf(toForeign)), std::pair(false, false)) << "in another user's queue";
  EXPECT_EQ(LoopbackListener::current(foreignUrl), V::Foreign);
  EXPECT_EQ(LoopbackListener::current(foreignUrl, tables), V::Foreign);
  close(toForeign);
}

}  // namespace
}  // namespace kt

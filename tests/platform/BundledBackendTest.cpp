// The bundled backend as the program starts and watches it: the real server of the build tree on the
// default address, ended by hand to see it come back.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>

#include "core/LoopbackListener.h"
#include "platform/BundledBackend.h"
#include "platform/ManualScheduler.h"
#include "support/ForeignListener.h"
#include "support/TempDir.h"

namespace kt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string URL = std::string(BundledBackend::DEFAULT_BASE) + "/";

BundledBackend::Settings settings(const fs::path& dataDir, std::chrono::milliseconds backoff) {
  return {.webAppUrl = URL,
          .osBase = BundledBackend::DEFAULT_BASE,
          .executable = fs::path(KT_BUILD_DIR) / "src" / "app" / "gui" / "kestrio-tallywick",
          .dataDir = dataDir,
          .wait = 30s,
          .backoff = {backoff}};
}

std::set<std::string> descriptorLinks(pid_t pid) {
  std::set<std::string> links;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code linkError;
    links.insert(fs::read_symlink(entry.path(), linkError).string());
  }
  return links;
}

TEST(BundledBackend, TheServerInheritsNoDescriptorOfTheProgram) {
  test::TempDir tmp;
  // What a program holds without close-on-exec: a pipe and a recording's file.
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  int file = open((tmp / "system.caf").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(file, 0);
  const std::string pipeLink = fs::read_symlink("/proc/self/fd/" + std::to_string(pipeEnds[0])).string();

  {
    BundledBackend backend(settings(tmp / "server", 1s));
    ASSERT_EQ(backend.outcome(), BundledBackend::Outcome::Started);
    auto links = descriptorLinks(*backend.serverPid());
    EXPECT_FALSE(links.empty());
    EXPECT_EQ(links.count(pipeLink), 0u) << "the server holds the program's pipe";
    EXPECT_EQ(links.count((tmp / "system.caf").string()), 0u) << "the server holds the program's file";
  }
  close(pipeEnds[0]);
  close(pipeEnds[1]);
  close(file);
}

// Kills the server started here; the listening socket goes with it.
void killServer(BundledBackend& backend) {
  auto pid = backend.serverPid();
  ASSERT_TRUE(pid);
  kill(*pid, SIGKILL);
}

TEST(BundledBackend, AServerThatEndsIsReportedAndStartedAgainAndOnlyItIsAdmitted) {
  test::TempDir tmp;
  ManualScheduler main;
  // A back-off longer than the test waits below: a start within it is one asked for.
  BundledBackend backend(settings(tmp / "server", 20s));
  ASSERT_EQ(backend.outcome(), BundledBackend::Outcome::Started);
  EXPECT_TRUE(backend.admit(URL));
  int exits = 0, listens = 0;
  backend.supervise(main, {.exited = [&] { ++exits; }, .listening = [&] { ++listens; }});

  // Killed: reported at once; nothing is admitted, and asking starts a new one without the back-off.
  const pid_t first = *backend.serverPid();
  killServer(backend);
  ASSERT_TRUE(main.waitUntil([&] { return exits == 1; }, 5s));
  auto refused = backend.admit(URL);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().description, BundledBackend::STARTING);
  ASSERT_TRUE(main.waitUntil([&] { return listens == 1; }, 15s));
  ASSERT_TRUE(backend.serverPid());
  EXPECT_NE(*backend.serverPid(), first);
  EXPECT_TRUE(backend.admit(URL));

  // Killed again, and another user takes the port at once: refused, with the refusal naming the port.
  test::ForeignListener probe;
  if (!probe.ok()) GTEST_SKIP() << "needs root to make a listener of another user";
  killServer(backend);
  std::optional<test::ForeignListener> squatter;
  ASSERT_TRUE(main.waitUntil(
      [&] {
        if (!squatter || !squatter->ok()) squatter.emplace(8787);
        return squatter->ok();
      },
      5s));
  ASSERT_TRUE(main.waitUntil([&] { return exits == 2; }, 5s));
  EXPECT_EQ(backend.offlineText(), LoopbackListener::refusal(8787)) << "said at once, not at Try again";
  refused = backend.admit(URL);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().description, LoopbackListener::refusal(8787));
  // Once it has gone, the next start (asked for here) brings ours back.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(squatter->received(), "") << "something was sent to the other user's program";
  squatter.reset();
  EXPECT_FALSE(backend.admit(URL));
  ASSERT_TRUE(main.waitUntil([&] { return listens == 2; }, 15s));
  EXPECT_TRUE(backend.admit(URL));
}

// The server program disappears and comes back (a package upgrade does this): it is looked for again
// on "Try again" (admit) and by the retry loop, and started once it is there.
TEST(BundledBackend, AMissingServerIsLookedForAgain) {
  test::TempDir tmp;
  ManualScheduler main;
  fs::create_directories(tmp / "bin");
  test::writeFile(tmp / "bin" / "kestrio-tallywick", "");
  auto s = settings(tmp / "server", 300ms);
  s.executable = tmp / "bin" / "kestrio-tallywick";
  BundledBackend backend(s);
  ASSERT_EQ(backend.outcome(), BundledBackend::Outcome::Missing);
  int listens = 0;
  backend.supervise(main, {.exited = [] {}, .listening = [&] { ++listens; }});
  auto refused = backend.admit(URL);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().description, BundledBackend::MISSING);
  EXPECT_EQ(backend.offlineText(), BundledBackend::MISSING);
  std::this_thread::sleep_for(700ms);  // a few rounds of the retry loop find nothing
  EXPECT_EQ(listens, 0);
  fs::create_symlink(fs::path(KT_BUILD_DIR) / "server" / "tallywick-server",
                     tmp / "bin" / "tallywick-server");
  ASSERT_TRUE(main.waitUntil([&] { return listens == 1; }, 20s)) << "found by the retry loop";
  EXPECT_EQ(backend.outcome(), BundledBackend::Outcome::Started);
  EXPECT_TRUE(backend.admit(URL));
}

// What the server on `port` answers first to a GET of `path`: its status line.
std::string statusLine(uint16_t port, const std::string& path) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nConnection: close\r\n\r\n";
    if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      char buf[256];
      ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) reply.assign(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  return reply.substr(0, reply.find("\r\n"));
}

// Another program on the bundled port, of this user or of another: it is sent nothing, and the server
// starts on a free port, which every bundled address then names.
TEST(BundledBackend, AnotherProgramOnTheBundledPortIsLeftAloneAndTheServerTakesAFreePort) {
  using Owner = test::ForeignListener::Owner;
  for (Owner owner : {Owner::ThisUser, Owner::AnotherUser}) {
    SCOPED_TRACE(owner == Owner::ThisUser ? "this user's program" : "another user's program");
    test::ForeignListener squatter(8787, owner);
    if (!squatter.ok() && owner == Owner::AnotherUser) continue;  // needs root
    ASSERT_TRUE(squatter.ok());
    test::TempDir tmp;
    BundledBackend backend(settings(tmp / "server", 20s));
    ASSERT_EQ(backend.outcome(), BundledBackend::Outcome::Started);
    const uint16_t port = backend.port();
    EXPECT_NE(port, 8787);
    const std::string moved = "127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(backend.address(URL), "http://" + moved + "/");
    EXPECT_EQ(backend.address("ws://127.0.0.1:8787"), "ws://" + moved);
    EXPECT_EQ(backend.address("http://127.0.0.1:8787/api/x?y=1"), "http://" + moved + "/api/x?y=1");
    for (std::string other : {"http://127.0.0.1:8788/", "https://example.com:8787/", "http://localhost/"})
      EXPECT_EQ(backend.address(other), other);

    EXPECT_TRUE(backend.admit(backend.address(URL)));
    EXPECT_FALSE(backend.admit(URL)) << "the other program's port is not the backend's";
    EXPECT_EQ(statusLine(port, "/"), "HTTP/1.1 200 OK");
    EXPECT_EQ(squatter.received(), "") << "something was sent to the other program";
  }
}

// The moved port is remembered in the program's data: the next launch that finds the default port held
// takes it again (the page's sign-in belongs to its origin), unless something else holds it by then.
TEST(BundledBackend, AMovedPortIsTakenAgainAtTheNextLaunch) {
  test::ForeignListener squatter(8787, test::ForeignListener::Owner::ThisUser);
  ASSERT_TRUE(squatter.ok());
  test::TempDir tmp;
  auto s = settings(tmp / "server", 20s);
  s.portFile = tmp / "moved-port";
  uint16_t first = 0;
  {
    BundledBackend backend(s);
    ASSERT_EQ(backend.outcome(), BundledBackend::Outcome::Started);
    first = backend.port();
    EXPECT_NE(first, 8787);
  }
  {
    BundledBackend again(s);
    ASSERT_EQ(again.outcome(), BundledBackend::Outcome::Started);
    EXPECT_EQ(again.port(), first) << "a new port means signing in again";
  }
  test::ForeignListener taken(first, test::ForeignListener::Owner::ThisUser);
  ASSERT_TRUE(taken.ok());
  BundledBackend elsewhere(s);
  ASSERT_EQ(elsewhere.outcome(), BundledBackend::Outcome::Started);
  EXPECT_NE(elsewhere.port(), first);
  EXPECT_NE(elsewhere.port(), 8787);
  EXPECT_EQ(taken.received(), "");
}

// A backend already listening is used only when the program holding the port runs the server.
TEST(BundledBackend, ABackendOfThisUserAlreadyListeningIsUsedAsItIs) {
  test::TempDir tmp;
  BundledBackend first(settings(tmp / "server", 20s));
  ASSERT_EQ(first.outcome(), BundledBackend::Outcome::Started);
  ASSERT_EQ(first.port(), 8787);
  BundledBackend second(settings(tmp / "server", 20s));
  EXPECT_EQ(second.outcome(), BundledBackend::Outcome::AlreadyRunning);
  EXPECT_EQ(second.port(), 8787);
  EXPECT_EQ(second.address(URL), URL);
  EXPECT_TRUE(second.admit(URL));
}

// A listener of this user that has the program's own Library open (a backend run by other means, the test
// process here) is taken for the backend too.
TEST(BundledBackend, AListenerServingTheProgramsOwnLibraryIsUsedAsItIs) {
  test::TempDir tmp;
  fs::create_directories(tmp / "server");
  test::ForeignListener listener(8787, test::ForeignListener::Owner::ThisUser);
  ASSERT_TRUE(listener.ok());
  {
    BundledBackend backend(settings(tmp / "server", 20s));
    EXPECT_EQ(backend.outcome(), BundledBackend::Outcome::Started) << "the Library is not open yet";
    EXPECT_NE(backend.port(), 8787);
  }
  int library =
      open((tmp / "server" / BundledBackend::LIBRARY_FILE).c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  ASSERT_GE(library, 0);
  BundledBackend backend(settings(tmp / "server", 20s));
  EXPECT_EQ(backend.outcome(), BundledBackend::Outcome::AlreadyRunning);
  EXPECT_EQ(backend.port(), 8787);
  EXPECT_TRUE(backend.admit(URL));
  close(library);
}

TEST(BundledBackend, RestartsByItselfAfterTheBackOff) {
  test::TempDir tmp;
  ManualScheduler main;
  BundledBackend backend(settings(tmp / "server", 300ms));
  ASSERT_EQ(backend.outcome(), BundledBackend::Outcome::Started);
  int exits = 0, listens = 0;
  backend.supervise(main, {.exited = [&] { ++exits; }, .listening = [&] { ++listens; }});
  for (int round = 1; round <= 2; ++round) {
    killServer(backend);
    ASSERT_TRUE(main.waitUntil([&] { return exits == round && listens == round; }, 20s)) << round;
    EXPECT_TRUE(backend.admit(URL));
  }
}

}  // namespace
}  // namespace kt

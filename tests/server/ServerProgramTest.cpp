/*
 * Tests the server as a real program, through its arguments, port file, signals and exit status.
 * spawn() forks and executes the binary, and Child::wait() polls for its end and keeps the status
 * the tests decode. The serving tests wait for the port file before they look at anything, then
 * stop the program with SIGTERM.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "platform/curl/CurlHttpClient.h"
#include "support/TempDir.h"

namespace kt {
namespace {

namespace fs = std::filesystem;

// `status` means something only after wait() has answered true. That call also reaps the process,
// so its pid must not be waited for or signalled afterwards.
struct Child {
  pid_t pid = -1;
  int status = 0;
  // Waits up to `timeout` for the child to end; true when it did.
  bool wait(std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      // With WNOHANG, waitpid answers 0 while the child still runs, so the loop can keep to its
      // deadline instead of blocking.
      if (waitpid(pid, &status, WNOHANG) == pid) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
};

// `dataHome`, when set, is the child's XDG_DATA_HOME; `output`, when set, receives its standard output.
Child spawn(const std::vector<std::string>& args, const fs::path& dataHome = {},
            const fs::path& output = {}) {
  // argv points into these strings, so the program's name has to be inserted before the pointers
  // are taken: an insertion later could move the strings and leave the pointers dangling.
  std::vector<std::string> copy = args;
  copy.insert(copy.begin(), SERVER_BIN);
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  // execv finds the end of the list by this null pointer.
  argv.push_back(nullptr);
  Child c;
  c.pid = fork();
  // Only the child gets in here, so the environment and standard output of the test program stay
  // as they are. It leaves by _exit, which skips the exit handlers and stdio buffers copied from
  // the parent. 126 and 127 differ from the statuses 0, 1 and 2 the tests expect, so a failed
  // launch cannot pass for a server's answer.
  if (c.pid == 0) {
    if (!dataHome.empty()) setenv("XDG_DATA_HOME", dataHome.c_str(), 1);
    if (!output.empty()) {
      int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0 || dup2(fd, 1) < 0) _exit(126);
    }
    execv(SERVER_BIN, argv.data());
    _exit(127);
  }
  return c;
}

TEST(ServerProgram, ServesOnTheBoundPortAndStopsCleanlyOnSigterm) {
  test::TempDir tmp;
  fs::path data = tmp / "nested" / "data";
  fs::path portFile = tmp / "port";
  Child server = spawn({"--data", data.string(), "--listen", "127.0.0.1:0", "--port-file", portFile.string(),
                        "--public-base", "http://127.0.0.1:9/"});
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(portFile) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(fs::exists(portFile)) << "the server did not write its port";
  std::string base = "http://127.0.0.1:" + std::to_string(std::stoi(test::readFile(portFile)));

  // Neither "nested" nor "data" existed before, so the server made the folder itself, open to its
  // owner alone.
  EXPECT_EQ(test::permissions(data), 0700u);
  auto page = CurlHttpClient::perform(HttpRequest{"GET", base + "/", {}, "", {}, std::chrono::seconds(10)});
  ASSERT_TRUE(page.ok()) << page.error().description;
  EXPECT_EQ(page->status, 200);
  for (const char* id : {"id=\"micBtn\"", "id=\"recHint\"", "id=\"liveWords\""}) {
    EXPECT_NE(page->body.find(id), std::string::npos) << id;
  }
  // Upload links are made from the public base.
  auto signIn = CurlHttpClient::perform(HttpRequest{"POST",
                                                    base + "/api/auth/signin",
                                                    {{"content-type", "application/json"}},
                                                    R"({"email":"a@b.c","password":"long enough"})",
                                                    {},
                                                    std::chrono::seconds(10)});
  // The data folder is new, so this first sign-in also creates the account.
  ASSERT_TRUE(signIn.ok());
  std::string token = nlohmann::json::parse(signIn->body)["token"];
  auto link = CurlHttpClient::perform(
      HttpRequest{"POST",
                  base + "/api/notes/audio-url",
                  {{"authorization", "Bearer " + token}, {"content-type", "application/json"}},
                  "{}",
                  {},
                  std::chrono::seconds(10)});
  ASSERT_TRUE(link.ok());
  EXPECT_EQ(nlohmann::json::parse(link->body)["upload_url"].get<std::string>().rfind(
                "http://127.0.0.1:9/upload/", 0),
            0u)
      << link->body;

  kill(server.pid, SIGTERM);
  ASSERT_TRUE(server.wait(std::chrono::seconds(30)));
  // WIFEXITED is false for a process that the signal itself killed, so this passes only if the
  // server handled SIGTERM and exited with 0.
  EXPECT_TRUE(WIFEXITED(server.status) && WEXITSTATUS(server.status) == 0);
}

TEST(ServerProgram, WithoutDataKeepsItsDataWhereTheDesktopProgramsBackendDoes) {
  test::TempDir tmp;
  fs::path portFile = tmp / "port";
  // XDG_DATA_HOME points into the temporary folder, so the default location is tested without
  // touching the data of whoever runs the test.
  Child server = spawn({"--listen", "127.0.0.1:0", "--port-file", portFile.string()}, tmp / "xdg");
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(portFile) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(fs::exists(portFile)) << "the server did not write its port";
  fs::path data = tmp / "xdg" / "Kestrio Tallywick Server";
  EXPECT_EQ(test::permissions(data), 0700u);
  EXPECT_TRUE(fs::exists(data / "library.sqlite3"));
  kill(server.pid, SIGTERM);
  ASSERT_TRUE(server.wait(std::chrono::seconds(30)));
}

TEST(ServerProgram, RefusesBadArgumentsWithUsageAndPrintsItWhenAsked) {
  test::TempDir tmp;
  // Each list has one fault that parsing alone can find: a missing value, an address without a
  // port, a negative number, a wrong scheme or an unknown option. Those end with status 2.
  for (std::vector<std::string> args :
       std::vector<std::vector<std::string>>{{"--data"},
                                             {"--data", (tmp / "d").string(), "--listen", "nowhere"},
                                             {"--data", (tmp / "d").string(), "--min-seconds", "-3"},
                                             {"--data", (tmp / "d").string(), "--public-base", "ftp://x"},
                                             {"--data", (tmp / "d").string(), "--frobnicate", "1"}}) {
    Child c = spawn(args);
    ASSERT_TRUE(c.wait(std::chrono::seconds(30)));
    EXPECT_TRUE(WIFEXITED(c.status) && WEXITSTATUS(c.status) == 2) << testing::PrintToString(args);
  }
  // Asked for, the usage goes to standard output and the program ends well.
  for (const char* help : {"--help", "-h"}) {
    // Both rounds write to the same file, which spawn() truncates, so the second does not see the
    // first one's text.
    Child c = spawn({help}, {}, tmp / "usage");
    ASSERT_TRUE(c.wait(std::chrono::seconds(30)));
    EXPECT_TRUE(WIFEXITED(c.status) && WEXITSTATUS(c.status) == 0) << help;
    EXPECT_EQ(test::readFile(tmp / "usage").rfind("usage: tallywick-server [--data DIR]", 0), 0u) << help;
  }
  // A listen address that is taken or not an address fails at start.
  Child bad = spawn({"--data", (tmp / "d").string(), "--listen", "256.1.1.1:80"});
  ASSERT_TRUE(bad.wait(std::chrono::seconds(30)));
  EXPECT_TRUE(WIFEXITED(bad.status) && WEXITSTATUS(bad.status) == 1);
}

}  // namespace
}  // namespace kt

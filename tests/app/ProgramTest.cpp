// The installed program as a user runs it: the self-test mode from a script, and one running instance
// that a second start brings back to the front, that a self-test run leaves alone and that the tray's
// Quit ends.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "support/FakeNotifications.h"
#include "support/FakeStatusWatcher.h"
#include "support/ForeignListener.h"
#include "support/PrivateDisplay.h"
#include "support/PrivateSessionBus.h"
#include "support/Process.h"
#include "support/StatusItemClient.h"
#include "support/TempDir.h"
#include "support/TestSoundServer.h"
#include "support/WaitUntil.h"

namespace kt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;

// The program with `env` added to this process's environment; its standard error is the test's.
test::Child launch(const test::Environment& env) {
  return test::Child({KT_PROGRAM}, {.env = test::environmentWith(env), .err = STDERR_FILENO});
}

// Whether the program's window is mapped on `display`.
bool windowShown(const test::PrivateDisplay& display) {
  return !test::runOn(display.name(), {"xdotool", "search", "--onlyvisible", "--name", "^Kestrio Tallywick$"})
              .empty();
}

// --help and --version answer and end without a display, a session bus or a backend; anything else is a
// usage error. None of them starts the backend or makes the program's folders.
TEST(Program, HelpAndVersionAnswerWithoutADisplayOrABackend) {
  test::TempDir tmp;
  const test::Environment bare{{"DISPLAY", ""},
                               {"WAYLAND_DISPLAY", ""},
                               {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"},
                               {"XDG_DATA_HOME", (tmp / "data").string()}};
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // the start of standard output
  };
  const Case cases[] = {{{"--help"}, 0, "Usage: kestrio-tallywick [--help | --version]\n"},
                        {{"--version"}, 0, "kestrio-tallywick "},
                        {{"--frobnicate"}, 2, ""},
                        {{"--help", "extra"}, 2, ""}};
  for (const auto& c : cases) {
    std::vector<std::string> argv{KT_PROGRAM};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto ran = test::runToEnd(argv, {.env = test::environmentWith(bare)});
    EXPECT_EQ(test::exitCode(ran.status), c.status) << c.args[0];
    EXPECT_EQ(ran.out.substr(0, c.out.size()), c.out) << c.args[0];
  }
  EXPECT_FALSE(fs::exists(tmp / "data")) << "nothing was started";
}

TEST(Program, SelfTestModeWritesItsFindingsAndQuits) {
  test::PrivateSessionBus bus;  // another instance on a shared bus would take the start and quit this one
  bus.useForThisProcess();
  test::TempDir tmp;
  fs::create_directories(tmp / "out");
  auto program = launch({{"XDG_DATA_HOME", (tmp / "data").string()},
                         {"NT_SELFTEST", (tmp / "out").string()},
                         {"NT_TOKEN", "t"}});
  EXPECT_EQ(program.wait(90s), std::optional<int>(0));
  // Whatever answers at the build's web app address, the findings are a JSON text or "null".
  std::string findings = test::readFile(tmp / "out" / "selftest.json");
  auto parsed = nlohmann::json::parse(findings, nullptr, false);
  EXPECT_TRUE(findings == "null" || (parsed.is_object() && parsed.contains("bridge"))) << findings;
  std::string png = test::readFile(tmp / "out" / "selftest.png");
  ASSERT_GT(png.size(), 100u);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_TRUE(fs::is_directory(tmp / "data" / "Kestrio Tallywick" / "recordings"));
  EXPECT_EQ(test::permissions(tmp / "data" / "Kestrio Tallywick" / "recordings"), 0700u);
}

TEST(Program, ASecondStartShowsTheWindowAgainASelfTestRunsApartAndTrayQuitEndsIt) {
  test::PrivateSessionBus bus;  // the program is one instance per session bus
  bus.useForThisProcess();
  test::FakeStatusWatcher watcher;
  ASSERT_TRUE(watcher.ok());
  test::FakeNotifications notices;
  ASSERT_TRUE(notices.ok());
  test::PrivateDisplay display;
  test::TempDir tmp;
  std::vector<std::pair<std::string, std::string>> env{{"DISPLAY", display.name()},
                                                       {"XDG_DATA_HOME", (tmp / "data").string()}};
  auto shown = [&] { return windowShown(display); };
  auto key = [&](const char* keys) { test::runOn(display.name(), {"xdotool", "key", keys}); };
  auto first = launch(env);
  ASSERT_TRUE(eventually(shown, 30s));
  ASSERT_TRUE(eventually([&] { return !watcher.items().empty(); }, 30s));

  // Closing the window leaves the program running in the tray, and says so once.
  auto focused = [&] {
    return test::runOn(display.name(), {"xdotool", "getactivewindow", "getwindowname"}) ==
           "Kestrio Tallywick\n";
  };
  ASSERT_TRUE(eventually(focused, 10s));
  key("alt+F4");
  ASSERT_TRUE(eventually([&] { return !shown(); }, 10s));
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(first.running());
  auto stillRunningNotices = [&] {
    size_t n = 0;
    for (const auto& notice : notices.notices())
      n += notice.body.find("keeps running in the tray") != std::string::npos;
    return n;
  };
  EXPECT_TRUE(eventually([&] { return stillRunningNotices() == 1; }, 10s));

  auto second = launch(env);
  EXPECT_EQ(second.wait(30s), std::optional<int>(0)) << "the second start hands over and ends";
  EXPECT_TRUE(eventually(shown, 10s));
  EXPECT_TRUE(first.running());

  // A start of the same user from another session (another session bus, which the running instance is
  // not on): one instance per user, so it says so and ends, starting no second backend on the same data.
  {
    test::PrivateSessionBus elsewhere;
    auto otherEnv = env;
    otherEnv.push_back({"DBUS_SESSION_BUS_ADDRESS", elsewhere.address()});
    auto other = launch(otherEnv);
    const auto ended = other.wait(30s);
    ASSERT_TRUE(ended) << "a second instance of the same user";
    EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 1) << *ended;
    EXPECT_TRUE(first.running());
  }

  key("alt+F4");
  ASSERT_TRUE(eventually([&] { return !shown(); }, 10s));
  EXPECT_EQ(stillRunningNotices(), 1u) << "said at the first close only";
  test::StatusItemClient item(watcher.items().front());
  auto menu = item.menu();
  ASSERT_FALSE(menu.empty());
  EXPECT_EQ(menu.back().label, "Quit");

  // A self-test run while the program runs is a run of its own: it writes its findings and ends, and
  // leaves the running instance alone.
  fs::create_directories(tmp / "out");
  auto selfTestEnv = env;
  selfTestEnv.insert(selfTestEnv.end(), {{"NT_SELFTEST", (tmp / "out").string()}, {"NT_TOKEN", "t"}});
  auto selfTest = launch(selfTestEnv);
  EXPECT_EQ(selfTest.wait(90s), std::optional<int>(0));
  EXPECT_TRUE(fs::exists(tmp / "out" / "selftest.json"));
  EXPECT_TRUE(fs::exists(tmp / "out" / "selftest.png"));
  EXPECT_TRUE(first.running());

  ASSERT_TRUE(item.click(menu.back().id));
  EXPECT_EQ(first.wait(15s), std::optional<int>(0));
}

// The processes that `pid` started, from each of its threads.
std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> children;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::istringstream in(test::readFile(task.path() / "children"));
    for (pid_t child; in >> child;) children.push_back(child);
  }
  return children;
}

// The local backend the program started, while it runs.
std::optional<pid_t> backendOf(pid_t program) {
  for (pid_t child : childrenOf(program)) {
    std::string comm = test::readFile("/proc/" + std::to_string(child) + "/comm");
    if (comm.rfind("tallywick-serv", 0) == 0) return child;
  }
  return std::nullopt;
}

// A picture of the whole screen, kept as test-output/<name>.png, and its pixels counted by colour.
struct Screen {
  std::string rgb;  // 3 bytes a pixel
  size_t count(uint32_t colour) const {
    size_t n = 0;
    for (size_t i = 0; i + 2 < rgb.size(); i += 3) {
      auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(rgb[i + k])); };
      n += ((at(0) << 16) | (at(1) << 8) | at(2)) == colour;
    }
    return n;
  }
};

Screen screenshot(const test::PrivateDisplay& display, const std::string& name) {
  fs::create_directories(KT_TEST_OUTPUT_DIR);
  test::runOn(display.name(),
              {"import", "-window", "root", (fs::path(KT_TEST_OUTPUT_DIR) / (name + ".png")).string()});
  return {test::runOn(display.name(), {"import", "-window", "root", "-depth", "8", "rgb:-"})};
}

// The web app draws its cards in this colour; the offline page has none, only its one button.
constexpr uint32_t CARD = 0x121826;
constexpr uint32_t BUTTON = 0x6366f1;
bool showsWebApp(const Screen& s) {
  return s.count(CARD) > 5000;
}
bool showsOfflinePage(const Screen& s) {
  return s.count(CARD) == 0 && s.count(BUTTON) > 500;
}

// With no tray to come back from (no StatusNotifier host), closing the window ends the program.
TEST(Program, ClosingTheWindowWithoutATrayEndsTheProgram) {
  test::PrivateSessionBus bus;
  bus.useForThisProcess();
  test::PrivateDisplay display;
  test::TempDir tmp;
  auto program = launch({{"DISPLAY", display.name()}, {"XDG_DATA_HOME", (tmp / "data").string()}});
  ASSERT_TRUE(eventually([&] { return windowShown(display); }, 60s));
  screenshot(display, "launch-1-first");  // the window while its page loads
  ASSERT_TRUE(eventually(
      [&] {
        return test::runOn(display.name(), {"xdotool", "getactivewindow", "getwindowname"}) ==
               "Kestrio Tallywick\n";
      },
      10s));
  ASSERT_TRUE(eventually([&] { return showsWebApp(screenshot(display, "launch-2-page")); }, 60s));
  // A right-click on the page: editing entries only, nothing of a browser's.
  test::runOn(display.name(), {"xdotool", "search", "--onlyvisible", "--name", "^Kestrio Tallywick$",
                               "mousemove", "--window", "%1", "200", "300", "click", "3"});
  std::this_thread::sleep_for(1s);  // for the picture
  screenshot(display, "launch-3-context-menu");
  test::runOn(display.name(), {"xdotool", "key", "Escape"});
  test::runOn(display.name(), {"xdotool", "key", "alt+F4"});
  EXPECT_EQ(program.wait(30s), std::optional<int>(0));
}

// The local backend the program started is killed: the page goes at once (the offline page), so that
// another user who takes the port meanwhile gets nothing from it; the backend comes back by itself once
// the port is free again, and so does the page.
TEST(Program, ItsBackendComesBackAndThePageWaitsOfflineMeanwhile) {
  test::PrivateSessionBus bus;
  bus.useForThisProcess();
  test::PrivateDisplay display;
  test::TempDir tmp;
  auto program = launch({{"DISPLAY", display.name()}, {"XDG_DATA_HOME", (tmp / "data").string()}});
  std::optional<pid_t> first;
  ASSERT_TRUE(eventually([&] { return (first = backendOf(program.pid())).has_value(); }, 60s));
  Screen screen;
  ASSERT_TRUE(eventually([&] { return showsWebApp(screen = screenshot(display, "backend-1-page")); }, 60s));

  ::kill(*first, SIGKILL);
  std::optional<test::ForeignListener> squatter;
  test::ForeignListener probe;
  if (probe.ok()) {
    // Another user takes the port the moment it is free.
    ASSERT_TRUE(test::waitUntil(
        [&] {
          squatter.emplace(8787);
          return squatter->ok();
        },
        5s));
  }
  ASSERT_TRUE(
      eventually([&] { return showsOfflinePage(screen = screenshot(display, "backend-2-offline")); }, 10s));
  if (squatter) {
    // The program tries to start its backend again meanwhile (after 1 s and 2 s): no answer to see.
    std::this_thread::sleep_for(4s);
    EXPECT_EQ(squatter->received(), "") << "the page or the program sent something to another user's program";
    EXPECT_TRUE(showsOfflinePage(screenshot(display, "backend-3-port-taken")));
    squatter.reset();
  }
  std::optional<pid_t> next;
  ASSERT_TRUE(
      eventually([&] { return (next = backendOf(program.pid())).has_value() && *next != *first; }, 60s));
  EXPECT_TRUE(eventually([&] { return showsWebApp(screen = screenshot(display, "backend-4-back")); }, 60s));
  EXPECT_TRUE(program.running());
}

// Another program of this user holds the bundled port at launch: it is sent nothing, and the window shows
// the web app from the backend the program started on a free port.
TEST(Program, AnotherProgramOnTheBundledPortGetsNothingAndThePageComesFromOurBackend) {
  test::PrivateSessionBus bus;
  bus.useForThisProcess();
  test::ForeignListener squatter(8787, test::ForeignListener::Owner::ThisUser);
  ASSERT_TRUE(squatter.ok());
  test::PrivateDisplay display;
  test::TempDir tmp;
  auto program = launch({{"DISPLAY", display.name()}, {"XDG_DATA_HOME", (tmp / "data").string()}});
  std::optional<pid_t> backend;
  ASSERT_TRUE(eventually([&] { return (backend = backendOf(program.pid())).has_value(); }, 60s));
  std::string cmdline = test::readFile("/proc/" + std::to_string(*backend) + "/cmdline");
  std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
  EXPECT_EQ(cmdline.find("127.0.0.1:8787"), std::string::npos) << cmdline;
  EXPECT_NE(cmdline.find("--listen 127.0.0.1:"), std::string::npos) << cmdline;
  EXPECT_TRUE(eventually([&] { return showsWebApp(screenshot(display, "port-taken-page")); }, 60s));
  EXPECT_EQ(squatter.received(), "") << "the page or the program sent something to the other program";
  EXPECT_TRUE(program.running());
}

// The recording banner's size (platform/gtk/GtkBannerView.h), by which the test tells it from the other
// windows.
constexpr int BANNER_WIDTH = 648;  // with the Pause button beside Stop
constexpr int BANNER_HEIGHT = 40;

// One top-level window as the compositor shows it (weston-debug scene-graph), topmost first.
struct SceneWindow {
  std::string title;
  bool native = false;  // an xdg_toplevel of its own; false for an Xwayland window
  int x = 0, y = 0, width = 0, height = 0;
};

std::vector<SceneWindow> sceneWindows() {
  const char* display = std::getenv("DISPLAY");
  std::string dump = test::runOn(display ? display : "", {"timeout", "5", "weston-debug", "scene-graph"});
  std::vector<SceneWindow> windows;
  std::istringstream lines(dump);
  std::string line;
  bool inWindow = false;
  while (std::getline(lines, line)) {
    if (auto at = line.find("top-level window '"); at != std::string::npos) {
      SceneWindow w;
      auto from = at + std::strlen("top-level window '");
      w.title = line.substr(from, line.find('\'', from) - from);
      w.native = line.find("(role xdg_toplevel,") != std::string::npos;
      windows.push_back(w);
      inWindow = true;
    } else if (inWindow && line.find("position: (") != std::string::npos) {
      int x2 = 0, y2 = 0;
      SceneWindow& w = windows.back();
      if (std::sscanf(line.c_str(), " position: (%d, %d) -> (%d, %d)", &w.x, &w.y, &x2, &y2) == 4) {
        w.width = x2 - w.x;
        w.height = y2 - w.y;
      }
      inWindow = false;
    } else if (line.find("View ") != std::string::npos) {
      inWindow = false;
    }
  }
  return windows;
}

std::string describe(const std::vector<SceneWindow>& windows) {
  std::string text;
  for (const auto& w : windows) {
    text += "'" + w.title + "' " + (w.native ? "wayland" : "xwayland") + " at " + std::to_string(w.x) + "," +
            std::to_string(w.y) + " " + std::to_string(w.width) + "x" + std::to_string(w.height) + "; ";
  }
  return text;
}

std::optional<SceneWindow> sceneWindow(const std::function<bool(const SceneWindow&)>& which) {
  for (const auto& w : sceneWindows())
    if (which(w)) return w;
  return std::nullopt;
}

// Inside a Wayland session (tests/e2e/with-weston), as the desktop starts the program and with
// GDK_BACKEND=wayland: the window comes up, on Xwayland or as a Wayland window of its own; the tray item
// (over the session bus) answers; a conferencing program recording the microphone brings up the meeting
// question; a recording shows the banner; its end sends a notice; Quit ends the program.
TEST(ProgramOnWayland, WindowTrayMeetingBannerAndNoticeOnEitherBackend) {
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const char* xwayland = std::getenv("DISPLAY");
  if (!wayland || !xwayland) GTEST_SKIP() << "runs inside tests/e2e/with-weston";
  struct Mode {
    const char* gdkBackend;  // empty: the program's own choice
    bool native;
  };
  for (Mode mode : {Mode{"", false}, Mode{"wayland", true}}) {
    SCOPED_TRACE(*mode.gdkBackend ? mode.gdkBackend : "program's choice");
    test::PrivateSessionBus bus;
    bus.useForThisProcess();
    test::FakeStatusWatcher watcher;
    ASSERT_TRUE(watcher.ok());
    test::FakeNotifications notices;
    ASSERT_TRUE(notices.ok());
    test::TestSoundServer sound;
    ASSERT_TRUE(sound.ready());
    test::TempDir tmp;
    // Signed in: the meeting question and the tray's record entry are for a signed-in user only.
    const fs::path appDir = tmp / "data" / "Kestrio Tallywick";
    fs::create_directories(appDir);
    test::writeFile(appDir / "session.json", R"({"email":"w@example.com","token":"t"})");
    fs::permissions(appDir / "session.json", fs::perms::owner_read | fs::perms::owner_write);
    test::writeFile(appDir / "consent.txt", "2025-03-04T09-15-00Z");  // agreed to recording before
    std::vector<std::pair<std::string, std::string>> env{{"XDG_DATA_HOME", (tmp / "data").string()},
                                                         {"PULSE_SERVER", sound.address()}};
    if (*mode.gdkBackend) env.emplace_back("GDK_BACKEND", mode.gdkBackend);
    auto program = launch(env);
    ASSERT_TRUE(eventually([&] { return !watcher.items().empty(); }, 60s));

    // The main window; the meeting question carries the program's name as its title too, but is a short
    // dialog.
    auto isMain = [](const SceneWindow& w) { return w.title == "Kestrio Tallywick" && w.height >= 500; };
    // The banner: the 560 x 40 bar, with as much frame or shadow on each side as the compositor draws
    // around it (weston draws one around Xwayland windows, also undecorated ones).
    auto isBanner = [](const SceneWindow& w) {
      const int frame = w.width - BANNER_WIDTH;
      return frame >= 0 && frame <= 100 && w.height - BANNER_HEIGHT == frame;
    };
    // The meeting question: the dialog that is neither of those.
    auto isPrompt = [&](const SceneWindow& w) { return !isMain(w) && !isBanner(w); };
    ASSERT_TRUE(eventually([&] { return sceneWindow(isMain).has_value(); }, 30s)) << describe(sceneWindows());
    EXPECT_EQ(sceneWindow(isMain)->native, mode.native) << describe(sceneWindows());
    auto onX11 = [&] {
      return !test::runOn(xwayland, {"xdotool", "search", "--onlyvisible", "--name", "^Kestrio Tallywick$"})
                  .empty();
    };
    EXPECT_EQ(onX11(), !mode.native);

    test::StatusItemClient item(watcher.items().front());
    auto menu = item.menu();
    ASSERT_FALSE(menu.empty());
    EXPECT_EQ(menu.front().label, "Record a meeting");
    EXPECT_EQ(menu.back().label, "Quit");

    // A conferencing program takes the microphone: the meeting question comes up (an untitled dialog).
    pid_t zoom = sound.spawn({"parec", "-d", "virtual_mic", "--property=application.process.binary=zoom",
                              "--property=application.name=ZOOM VoiceEngine"});
    EXPECT_TRUE(eventually([&] { return sceneWindow(isPrompt).has_value(); }, 40s))
        << describe(sceneWindows());
    std::cout << "with the meeting question: " << describe(sceneWindows()) << "\n";
    ::kill(zoom, SIGTERM);
    test::waitFor(zoom);

    // Recording from the tray: the banner shows.
    ASSERT_TRUE(item.click(menu.front().id));
    ASSERT_TRUE(eventually([&] { return sceneWindow(isBanner).has_value(); }, 30s))
        << describe(sceneWindows());
    std::cout << "while recording: " << describe(sceneWindows()) << "\n";
    EXPECT_EQ(sceneWindow(isBanner)->native, mode.native);
    // It opened over the others.
    EXPECT_TRUE(isBanner(sceneWindows().front())) << describe(sceneWindows());
    ASSERT_TRUE(eventually([&] { return item.menu().front().label == "Stop recording"; }, 10s));
    std::this_thread::sleep_for(2s);  // a picture of it for the record

    // Stopping ends the banner; the recording's filing ends with a notice (the token "t" is nobody's).
    ASSERT_TRUE(item.click(item.menu().front().id));
    EXPECT_TRUE(eventually([&] { return !sceneWindow(isBanner); }, 15s)) << describe(sceneWindows());
    EXPECT_TRUE(eventually([&] { return !notices.notices().empty(); }, 60s));
    for (const auto& n : notices.notices()) std::cout << "notice: " << n.summary << ": " << n.body << "\n";

    ASSERT_TRUE(item.click(item.menu().back().id));
    EXPECT_EQ(program.wait(15s), std::optional<int>(0));
  }
}

}  // namespace
}  // namespace kt

// The installed program as a user runs it: the self-test mode from a script, and one running instance
// that a second start brings back to the front, that a self-test run leaves alone and that the tray's
// Quit ends.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "support/ChildProgram.h"
#include "support/Eventually.h"
#include "support/FakeStatusWatcher.h"
#include "support/PrivateDisplay.h"
#include "support/PrivateSessionBus.h"
#include "support/StatusItemClient.h"
#include "support/TempDir.h"

namespace kt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;

using Child = test::ChildProgram;

// Whether the program's window is mapped on `display`.
bool windowShown(const test::PrivateDisplay& display) {
  return !test::runOn(display.name(), {"xdotool", "search", "--onlyvisible", "--name", "^Kestrio Tallywick$"})
              .empty();
}

TEST(Program, SelfTestModeWritesItsFindingsAndQuits) {
  test::PrivateSessionBus bus;  // another instance on a shared bus would take the start and quit this one
  bus.useForThisProcess();
  test::TempDir tmp;
  fs::create_directories(tmp / "out");
  Child program({KT_PROGRAM}, {{"XDG_DATA_HOME", (tmp / "data").string()},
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
  test::PrivateDisplay display;
  test::TempDir tmp;
  std::vector<std::pair<std::string, std::string>> env{{"DISPLAY", display.name()},
                                                       {"XDG_DATA_HOME", (tmp / "data").string()}};
  auto shown = [&] { return windowShown(display); };
  auto key = [&](const char* keys) { test::runOn(display.name(), {"xdotool", "key", keys}); };
  Child first({KT_PROGRAM}, env);
  ASSERT_TRUE(eventually(shown, 30s));
  ASSERT_TRUE(eventually([&] { return !watcher.items().empty(); }, 30s));

  // Closing the window leaves the program running.
  auto focused = [&] {
    return test::runOn(display.name(), {"xdotool", "getactivewindow", "getwindowname"}) ==
           "Kestrio Tallywick\n";
  };
  ASSERT_TRUE(eventually(focused, 10s));
  key("alt+F4");
  ASSERT_TRUE(eventually([&] { return !shown(); }, 10s));
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(first.running());

  Child second({KT_PROGRAM}, env);
  EXPECT_EQ(second.wait(30s), std::optional<int>(0)) << "the second start hands over and ends";
  EXPECT_TRUE(eventually(shown, 10s));
  EXPECT_TRUE(first.running());

  key("alt+F4");
  ASSERT_TRUE(eventually([&] { return !shown(); }, 10s));
  test::StatusItemClient item(watcher.items().front());
  auto menu = item.menu();
  ASSERT_FALSE(menu.empty());
  EXPECT_EQ(menu.back().label, "Quit");

  // A self-test run while the program runs is a run of its own: it writes its findings and ends, and
  // leaves the running instance alone.
  fs::create_directories(tmp / "out");
  auto selfTestEnv = env;
  selfTestEnv.insert(selfTestEnv.end(), {{"NT_SELFTEST", (tmp / "out").string()}, {"NT_TOKEN", "t"}});
  Child selfTest({KT_PROGRAM}, selfTestEnv);
  EXPECT_EQ(selfTest.wait(90s), std::optional<int>(0));
  EXPECT_TRUE(fs::exists(tmp / "out" / "selftest.json"));
  EXPECT_TRUE(fs::exists(tmp / "out" / "selftest.png"));
  EXPECT_TRUE(first.running());

  ASSERT_TRUE(item.click(menu.back().id));
  EXPECT_EQ(first.wait(15s), std::optional<int>(0));
}

// Inside a Wayland session (tests/e2e/with-weston): the program as the desktop starts it takes Xwayland's
// X11, and with GDK_BACKEND=wayland it runs natively; either way its window comes up and its tray item
// (over the session bus) offers a menu whose Quit ends it.
TEST(ProgramOnWayland, WindowAndTrayOnEitherBackend) {
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const char* xwayland = std::getenv("DISPLAY");
  if (!wayland || !xwayland) GTEST_SKIP() << "runs inside tests/e2e/with-weston";
  struct Mode {
    const char* gdkBackend;  // empty: the program's own choice
    bool onX11;
  };
  for (Mode mode : {Mode{"", true}, Mode{"wayland", false}}) {
    SCOPED_TRACE(*mode.gdkBackend ? mode.gdkBackend : "program's choice");
    test::PrivateSessionBus bus;
    bus.useForThisProcess();
    test::FakeStatusWatcher watcher;
    ASSERT_TRUE(watcher.ok());
    test::TempDir tmp;
    std::vector<std::pair<std::string, std::string>> env{{"XDG_DATA_HOME", (tmp / "data").string()}};
    if (*mode.gdkBackend) env.emplace_back("GDK_BACKEND", mode.gdkBackend);
    Child program({KT_PROGRAM}, env);
    ASSERT_TRUE(eventually([&] { return !watcher.items().empty(); }, 60s));
    auto onX11 = [&] {
      return !test::runOn(xwayland, {"xdotool", "search", "--onlyvisible", "--name", "^Kestrio Tallywick$"})
                  .empty();
    };
    if (mode.onX11) {
      EXPECT_TRUE(eventually(onX11, 30s));
    } else {
      std::this_thread::sleep_for(2s);  // time for a window to show, were it an X11 one
      EXPECT_FALSE(onX11());
    }
    EXPECT_TRUE(program.running());
    test::StatusItemClient item(watcher.items().front());
    auto menu = item.menu();
    ASSERT_FALSE(menu.empty());
    EXPECT_EQ(menu.front().label, "Open Kestrio Tallywick");  // nobody signed in
    EXPECT_EQ(menu.back().label, "Quit");
    ASSERT_TRUE(item.click(menu.back().id));
    EXPECT_EQ(program.wait(15s), std::optional<int>(0));
  }
}

}  // namespace
}  // namespace kt

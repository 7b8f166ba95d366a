// The shell's desktop pieces for real: the window under a window manager, keyboard shortcuts, the tray
// icon as a panel sees it over the session bus, notices as the notification server receives them.
#include <dirent.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>

#include "platform/ShellHarness.h"
#include "platform/glib/GioActionNotice.h"
#include "platform/gtk/GtkAppWindow.h"
#include "support/FakeNotifications.h"
#include "support/FakeStatusWatcher.h"
#include "support/GlibWait.h"
#include "support/PrivateGtkTest.h"
#include "support/PrivateSessionBus.h"
#include "support/Process.h"
#include "support/StatusItemClient.h"

namespace kt {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using test::ShellHarness;

// The script keeps the payload of each resume event as JSON text in window.resumes, so a test can
// count the events and compare what they carried. The check for TallywickNative lets the page load
// without an error where the bridge is absent. The input with "abc" is there for the edit keys.
constexpr const char* PAGE = R"(<!doctype html><html><body><input id="t" value="abc"><script>
window.resumes = [];
if (window.TallywickNative) window.TallywickNative.onResume((p) => window.resumes.push(JSON.stringify(p)));
</script></body></html>)";

// Runs a blocking call on another thread while this thread keeps the main loop going.
template <class Fn>
auto offMain(Fn fn) {
  // The panel's calls are answered by the tray item in this same process, so a blocking call made
  // on this thread would wait for a loop that it is itself holding up. get() also rethrows here
  // whatever fn threw on the other thread.
  auto f = std::async(std::launch::async, std::move(fn));
  test::pumpUntil([&] { return f.wait_for(0ms) == std::future_status::ready; }, 30s);
  return f.get();
}

// Children of this process started from `program`, running or ended but not reaped.
int children(const std::string& program) {
  int n = 0;
  DIR* proc = opendir("/proc");
  while (dirent* e = readdir(proc)) {
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // A line reads like "123 (notify-send) Z 45 ...". The name may itself hold spaces or
    // parentheses, so it is taken from the first "(" to the last ")", and the state and parent are
    // read only after that.
    auto close = line.rfind(')');
    // The directory's own "." entry leads to /proc/./stat, the system-wide file, whose first line
    // has no parenthesis and is dropped here.
    if (close == std::string::npos) continue;
    auto open = line.find('(');
    char state = 0;
    int ppid = 0;
    // The kernel keeps only the first 15 characters of a program's name, so a longer one has to be
    // cut the same way to match. "notify-send" has 11 and is compared whole.
    if (open != std::string::npos && line.substr(open + 1, close - open - 1) == program.substr(0, 15) &&
        sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == getpid()) {
      ++n;
    }
  }
  closedir(proc);
  return n;
}

bool runs(const std::vector<std::string>& argv) {
  return test::runToEnd(argv).status == 0;
}

// Gives each test its own shell on a freshly served page. The shell is built but not launched, so
// a test can first put up the fake watcher or server it needs. The recorder is just the fields
// below: a test sets recording itself and reads back toggles and paused.
struct DesktopServices : test::PrivateGtkTest {
  static void SetUpTestSuite() {
    // The fake tray watcher and notification server own well-known names: on a bus of this process only.
    static test::PrivateSessionBus* bus = nullptr;
    // Made once and kept until the process ends, even if the suite is set up again. It has to come
    // before the GTK setup: GLib shares one session bus connection per process and looks up the
    // address when that is first opened.
    if (!bus) {
      bus = new test::PrivateSessionBus();
      bus->useForThisProcess();
    }
    test::GuiEnvironment::get();
    PrivateGtkTest::SetUpTestSuite();
  }

  test::PageServer pages;
  std::unique_ptr<ShellHarness> shell;
  std::string appUrl;
  bool recording = false;
  bool paused = false;
  int toggles = 0;

  // The page is in place before any launch can ask for it. The callbacks capture the fixture, so
  // the shell that holds them must not outlive it.
  void SetUp() override {
    appUrl = pages.url("/");
    pages.set("/", PAGE);
    shell = std::make_unique<ShellHarness>(appUrl);
    AppDelegate::Recording r;
    r.isRecording = [this] { return recording; };
    r.toggleRecording = [this] { ++toggles; };
    r.isPaused = [this] { return paused; };
    r.setPaused = [this](bool p) {
      paused = p;
      return true;
    };
    shell->app->setRecording(std::move(r));
  }
  // Ends the shell while the fields its callbacks refer to still exist. Left to the destructor,
  // recording, paused and toggles would go first, as they are declared after it.
  void TearDown() override { shell.reset(); }

  // The cast is unchecked and holds only while the shell's window really is a GtkAppWindow.
  GtkWindow* window() { return static_cast<GtkAppWindow*>(shell->app->window.get())->gtkWindow(); }
  // Waits for the page and then for the focus, because xdotool's key presses go to whichever
  // window has it, and scripts run by a test need the page loaded.
  void launchAndFocus() {
    shell->launch();
    ASSERT_TRUE(shell->waitForPage(appUrl));
    ASSERT_TRUE(test::pumpUntil([&] { return gtk_window_is_active(window()); }, 10s))
        << "window never got the focus";
  }
};

// With a tray to come back from (a panel's StatusNotifier host), closing only hides the window.
TEST_F(DesktopServices, WindowIsSizedCentredFocusedAndHidesOnClose) {
  test::FakeStatusWatcher watcher;
  ASSERT_TRUE(watcher.ok());
  launchAndFocus();
  EXPECT_STREQ(gtk_window_get_title(window()), "Kestrio Tallywick");
  int w = 0, h = 0, x = 0, y = 0;
  gtk_window_get_size(window(), &w, &h);
  EXPECT_EQ(w, 470);
  EXPECT_EQ(h, 860);
  gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(window())), &x, &y);
  GdkRectangle area;
  gdk_monitor_get_workarea(gdk_display_get_primary_monitor(gdk_display_get_default()), &area);
  // Compares centres, not corners. In a work area 1920 wide starting at 0, the centre is 960, so a
  // window 470 wide should start near 725. The origin is that of the content without the window
  // manager's title bar, and the wider vertical tolerance leaves room for that shift.
  EXPECT_NEAR(x + w / 2, area.x + area.width / 2, 20);
  EXPECT_NEAR(y + h / 2, area.y + area.height / 2, 40);

  // Asks for far less than the window allows; it must stop at its minimum of 380 by 600. The
  // resize takes effect only later, so the loop below rereads w and h until the width has left
  // 470.
  gtk_window_resize(window(), 100, 100);
  test::pumpUntil(
      [&] {
        gtk_window_get_size(window(), &w, &h);
        return w < 470;
      },
      5s);
  EXPECT_EQ(w, 380);
  EXPECT_EQ(h, 600);

  // A value that lives only in the loaded page. Finding it again after hiding and showing proves
  // that the page was kept and not loaded anew.
  shell->js("window.marker = 42; return 'ok';");
  gtk_window_close(window());
  ASSERT_TRUE(test::pumpUntil([&] { return !gtk_widget_get_visible(GTK_WIDGET(window())); }, 5s));
  shell->app->trayActivated(TrayAction::ShowWindow);
  ASSERT_TRUE(test::pumpUntil([&] { return gtk_window_is_active(window()); }, 10s));
  EXPECT_EQ(shell->js("return String(window.marker);"), std::optional<std::string>("42"));
  EXPECT_EQ(shell->quits, 0);
}

TEST_F(DesktopServices, EveryActivationEmitsResume) {
  launchAndFocus();
  // A second window to take the focus away, so that each round has a real change from inactive to
  // active.
  GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(other), "other");
  for (int round = 1; round <= 2; ++round) {
    test::presentNow(GTK_WINDOW(other));
    ASSERT_TRUE(test::pumpUntil([&] { return !gtk_window_is_active(window()); }, 10s));
    int before = std::stoi(shell->js("return String(window.resumes.length);").value_or("-1"));
    shell->app->showWindow();
    ASSERT_TRUE(test::pumpUntil([&] { return gtk_window_is_active(window()); }, 10s));
    // Waits for exactly one more event than before: with 1 recorded earlier, the length must
    // become 2.
    ASSERT_TRUE(
        shell->waitForTrue("return String(window.resumes.length === " + std::to_string(before + 1) + ");"));
  }
  EXPECT_EQ(shell->js("return window.resumes[window.resumes.length - 1];"), std::optional<std::string>("{}"));
  gtk_widget_destroy(other);
}

TEST_F(DesktopServices, EditKeysWorkInThePageAndControlQQuits) {
  launchAndFocus();
  // Puts the caret behind "abc" with nothing selected.
  shell->js("const t = document.getElementById('t'); t.focus(); t.setSelectionRange(3, 3); return 'ok';");
  // Select all and copy take "abc"; End then drops the selection and moves the caret behind the
  // text, so the paste gives "abcabc". Without End the paste would replace the selection and leave
  // "abc", which looks like no paste at all.
  ASSERT_TRUE(runs({"xdotool", "key", "--delay", "50", "ctrl+a", "ctrl+c", "End", "ctrl+v"}));
  EXPECT_TRUE(shell->waitForTrue("return String(document.getElementById('t').value === 'abcabc');", 10s));
  ASSERT_TRUE(runs({"xdotool", "key", "--delay", "50", "ctrl+a", "ctrl+x"}));
  EXPECT_TRUE(shell->waitForTrue("return String(document.getElementById('t').value === '');", 10s));
  EXPECT_EQ(shell->quits, 0);
  ASSERT_TRUE(runs({"xdotool", "key", "ctrl+q"}));
  EXPECT_TRUE(test::pumpUntil([&] { return shell->quits == 1; }, 10s));
}

TEST_F(DesktopServices, TrayMenuAsThePanelSeesIt) {
  test::FakeStatusWatcher watcher;
  ASSERT_TRUE(watcher.ok());
  shell->launch();
  ASSERT_TRUE(test::pumpUntil([&] { return !watcher.items().empty(); }, 15s))
      << "the tray icon never registered";
  test::StatusItemClient item(watcher.items().front());
  // Reads the menu afresh on each call and flattens it to text: a separator becomes "-", and a
  // shortcut follows its label, as in "Quit [Control+q]".
  auto labels = [&] {
    return offMain([&] {
      std::vector<std::string> out;
      for (const auto& e : item.menu())
        out.push_back(e.separator ? "-" : e.label + (e.shortcut.empty() ? "" : " [" + e.shortcut + "]"));
      return out;
    });
  };
  auto text = [&](const char* property) {
    return offMain([&] { return item.text(property).value_or("?"); });
  };
  // Menu changes arrive over the bus some time after refresh(), so the whole list is compared
  // again and again until it matches or 10 seconds pass.
  auto waitForLabels = [&](const std::vector<std::string>& expected) {
    return test::pumpUntil([&] { return labels() == expected; }, 10s);
  };

  EXPECT_EQ(text("Title"), "Kestrio Tallywick");
  EXPECT_EQ(text("IconAccessibleDesc"), "Kestrio Tallywick");
  EXPECT_EQ(text("IconName"), "audio-input-microphone-symbolic");
  EXPECT_TRUE(waitForLabels({"Open Kestrio Tallywick", "-", "Quit [Control+q]"}))
      << ::testing::PrintToString(labels());

  // The entry for recording appears only once a session is saved; before that the menu offers just
  // opening and quitting.
  shell->api->save(Session{"", "token"});
  shell->app->refresh();
  EXPECT_TRUE(waitForLabels({"Record a meeting", "Open Kestrio Tallywick", "-", "Quit [Control+q]"}))
      << ::testing::PrintToString(labels());
  recording = true;
  shell->app->refresh();
  EXPECT_TRUE(
      waitForLabels({"Stop recording", "Pause recording", "Open Kestrio Tallywick", "-", "Quit [Control+q]"}))
      << ::testing::PrintToString(labels());
  EXPECT_TRUE(test::pumpUntil([&] { return text("IconName") == "media-record-symbolic"; }, 5s));

  // Choosing the entries, as the panel does.
  auto entries = offMain([&] { return item.menu(); });
  // The separator counts as an entry: 0 is stop, 1 pause, 2 open, 3 the separator and 4 quit.
  ASSERT_EQ(entries.size(), 5u);
  // The window is hidden first, so that choosing the open entry has an effect to see.
  gtk_window_close(window());
  ASSERT_TRUE(test::pumpUntil([&] { return !gtk_widget_get_visible(GTK_WIDGET(window())); }, 5s));
  ASSERT_TRUE(offMain([&] { return item.click(entries[2].id); }));
  EXPECT_TRUE(test::pumpUntil([&] { return gtk_widget_get_visible(GTK_WIDGET(window())); }, 5s));
  // The callback only counts and leaves recording true, so the menu does not fall back to its idle
  // form before the pause entry is chosen.
  ASSERT_TRUE(offMain([&] { return item.click(entries[0].id); }));
  EXPECT_TRUE(test::pumpUntil([&] { return toggles == 1; }, 5s));
  ASSERT_TRUE(offMain([&] { return item.click(entries[1].id); }));
  EXPECT_TRUE(test::pumpUntil([&] { return paused; }, 5s)) << "Pause recording";
  ASSERT_TRUE(offMain([&] { return item.click(entries[4].id); }));
  EXPECT_TRUE(test::pumpUntil([&] { return shell->quits == 1; }, 5s));
}

TEST_F(DesktopServices, NoticesReachTheNotificationServerAndLeaveNoZombies) {
  test::FakeNotifications server;
  ASSERT_TRUE(server.ok());
  // Double quotes are expected to arrive as single ones, and the backslash unchanged.
  shell->app->notify(R"(Saved "Weekly sync" to C:\notes)");
  // A text that looks like command line options must arrive as the body and not be taken as
  // options.
  shell->app->notify("-u critical --icon=x");
  ASSERT_TRUE(test::pumpUntil([&] { return server.notices().size() == 2; }, 15s));
  auto notices = server.notices();
  // The two notices may arrive in either order. Sorting by body settles it: "-" comes before "S",
  // so the text that looks like options is first.
  std::sort(notices.begin(), notices.end(), [](const auto& a, const auto& b) { return a.body < b.body; });
  EXPECT_EQ(notices[0].appName, "Kestrio Tallywick");
  EXPECT_EQ(notices[0].summary, "Kestrio Tallywick");
  EXPECT_EQ(notices[0].body, "-u critical --icon=x");
  EXPECT_EQ(notices[1].body, R"(Saved 'Weekly sync' to C:\notes)");
  // Without reaping they would stay behind as zombies.
  EXPECT_TRUE(test::pumpUntil([] { return children("notify-send") == 0; }, 5s));
}

// A notice with a choice: its actions reach the notification server and the user's answer comes back,
// once; a withdrawn notice is closed there and its answer never comes; one closed by the user answers "".
TEST_F(DesktopServices, ANoticeWithActionsBringsTheChoiceBackOnce) {
  test::FakeNotifications server;
  ASSERT_TRUE(server.ok());
  GioActionNotice notice;
  std::vector<std::string> answers;
  const std::vector<NoticeAction> actions{{"keep", "Keep recording"}, {"stop", "Stop now"}};
  // Shows the same notice each time, but puts the tag before its answer, so a late answer from an
  // earlier notice can be told from a new one. Returns the notice as the server recorded it.
  auto show = [&](const std::string& tag) {
    const size_t before = server.notices().size();
    notice.show("Meeting ended? Recording stops in 2 minutes", actions,
                [&answers, tag](const std::string& key) { answers.push_back(tag + key); });
    EXPECT_TRUE(test::pumpUntil([&] { return server.notices().size() == before + 1; }, 10s));
    test::pumpFor(std::chrono::milliseconds(300));  // the server's answer with the notice's number
    return server.notices().back();
  };

  auto first = show("1:");
  EXPECT_EQ(first.appName, "Kestrio Tallywick");
  EXPECT_EQ(first.summary, "Kestrio Tallywick");
  EXPECT_EQ(first.body, "Meeting ended? Recording stops in 2 minutes");
  // Keys and labels travel as one flat list, each key followed by its label.
  EXPECT_EQ(first.actions, (std::vector<std::string>{"keep", "Keep recording", "stop", "Stop now"}));
  server.invokeAction(first.id, "keep");
  ASSERT_TRUE(test::pumpUntil([&] { return !answers.empty(); }, 5s));
  // Leaves time for a wrong second answer to arrive; comparing at once could pass before it came.
  test::pumpFor(std::chrono::milliseconds(300));
  EXPECT_EQ(answers, std::vector<std::string>{"1:keep"}) << "the close that follows an action is no answer";

  auto second = show("2:");
  notice.withdraw();
  // Relies on the fake server numbering notices from 1 in order of arrival: the second has id 2
  // and stands at index 1.
  EXPECT_TRUE(test::pumpUntil([&] { return server.notices()[second.id - 1].closed; }, 5s));
  // The action comes after the withdrawal, so "2:stop" must never show up in the final list.
  server.invokeAction(second.id, "stop");
  auto third = show("3:");
  // Closing without a choice gives an empty key, so the recorded answer is the bare tag "3:".
  server.closedByUser(third.id);
  ASSERT_TRUE(test::pumpUntil([&] { return answers.size() == 2; }, 5s));
  test::pumpFor(std::chrono::milliseconds(300));
  EXPECT_EQ(answers, (std::vector<std::string>{"1:keep", "3:"}));
}

}  // namespace
}  // namespace kt

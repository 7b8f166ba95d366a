// The controller in virtual time, against a desktop that records what it is asked to do.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/AppDelegate.h"
#include "app/NoticeCommand.h"
#include "platform/ManualScheduler.h"
#include "platform/curl/CurlHttpClient.h"
#include "support/ForeignListener.h"
#include "support/TempDir.h"

namespace kt {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// One ordered list shared by the desktop and by the web view and window it creates, so a test can
// check the order of calls across all of them.
struct Log {
  std::vector<std::string> events;
  void add(std::string e) { events.push_back(std::move(e)); }
};

// Keeps the completion callbacks and does not run them, so the test decides when the page answers
// and with what. Loads and stops go to the shared log; scripts and HTML pages go to lists of their
// own and do not show up among the logged events.
struct RecordingWebView : WebView {
  Log& log;
  std::vector<std::string> evaluated;
  std::vector<std::string> html;
  std::function<void(std::optional<std::string>)> pendingCall;
  std::function<void(std::optional<std::string>)> pendingSnapshot;
  bool muted = false;
  explicit RecordingWebView(Log& l) : log(l) {}
  void load(const std::string& url) override { log.add("load " + url); }
  void loadHtml(const std::string& h) override { html.push_back(h); }
  void stopLoading() override { log.add("stop"); }
  void evaluate(const std::string& s) override { evaluated.push_back(s); }
  void callAsyncFunction(const std::string&, std::function<void(std::optional<std::string>)> done) override {
    log.add("probe");
    pendingCall = std::move(done);
  }
  void snapshotPng(std::function<void(std::optional<std::string>)> done) override {
    log.add("snapshot");
    pendingSnapshot = std::move(done);
  }
  void setMuted(bool m) override { muted = m; }
};

struct RecordingWindow : AppWindow {
  Log& log;
  std::map<std::string, std::function<void()>> shortcuts;
  // Tests flip this directly. The controller is not told of it unless the test also calls
  // windowVisibilityChanged.
  bool shown = true;
  explicit RecordingWindow(Log& l) : log(l) {}
  void present() override { log.add("present"); }
  void center() override { log.add("center"); }
  bool visible() const override { return shown; }
  void addShortcut(const std::string& a, std::function<void()> f) override { shortcuts[a] = std::move(f); }
};

struct RecordingTray : Tray {
  std::vector<TrayMenu> shown;
  // False plays a session in which the tray object exists but nothing displays it.
  bool host = true;
  void show(const TrayMenu& m) override { shown.push_back(m); }
  bool hostPresent() const override { return host; }
};

// Plays every desktop service in one object. The web, window and tray pointers are only borrowed:
// the objects belong to whoever asked for them, so the pointers are null before launch() and must
// not be used once the controller is gone.
struct RecordingDesktop : Desktop, ProcessLauncher, Alerts, UriLauncher {
  Log log;
  RecordingWebView* web = nullptr;
  RecordingWindow* window = nullptr;
  RecordingTray* tray = nullptr;
  int quits = 0;
  // The index of the button that each dialog reports as pressed: 0 is the first one, and -1
  // matches no button.
  int answer = 0;
  std::vector<std::vector<std::string>> spawned;
  std::vector<std::vector<std::string>> dialogs;  // title, message, buttons...
  std::vector<std::string> opened;

  int run(ApplicationDelegate& d) override {
    // Returns straight after launching, with no event loop; from then on time moves only when a
    // test advances the scheduler.
    d.applicationDidFinishLaunching();
    return 0;
  }
  void quit() override { ++quits; }
  std::unique_ptr<WebView> createWebView(const WebViewSettings& s, WebViewDelegate&) override {
    // Only the last part of each directory is logged, because the temporary path above it differs
    // from run to run.
    log.add("web " + s.dataDir.filename().string() + " " + s.cacheDir.filename().string() +
            (s.userScript.find("TallywickNative") != std::string::npos ? " with bridge" : ""));
    auto w = std::make_unique<RecordingWebView>(log);
    web = w.get();
    return w;
  }
  std::unique_ptr<AppWindow> createWindow(const WindowSettings& s, WebView&, AppWindowDelegate&) override {
    log.add("window " + s.title + " " + std::to_string(s.width) + "x" + std::to_string(s.height) + " min " +
            std::to_string(s.minWidth) + "x" + std::to_string(s.minHeight));
    auto w = std::make_unique<RecordingWindow>(log);
    window = w.get();
    return w;
  }
  std::unique_ptr<Tray> createTray(TrayDelegate&) override {
    log.add("tray");
    auto t = std::make_unique<RecordingTray>();
    tray = t.get();
    return t;
  }
  ProcessLauncher& processLauncher() override { return *this; }
  Alerts& alerts() override { return *this; }
  UriLauncher& uriLauncher() override { return *this; }
  void spawn(const std::vector<std::string>& argv) override { spawned.push_back(argv); }
  int choose(const std::string& t, const std::string& m, const std::vector<std::string>& b) override {
    std::vector<std::string> d{t, m};
    d.insert(d.end(), b.begin(), b.end());
    dialogs.push_back(d);
    return answer;
  }
  void open(const std::string& uri) override { opened.push_back(uri); }
};

constexpr const char* URL = "http://127.0.0.1:8787/";

struct ControllerFixture : ::testing::Test {
  test::TempDir tmp;
  ManualScheduler main;
  CurlHttpClient http;
  TallywickAPI api{TallywickAPI::Config{.osBase = "http://127.0.0.1:1",
                                        .sessionFile = tmp / "session.json",
                                        .version = "1",
                                        .computerName = "Box"},
                   http, main};
  RecordingDesktop desktop;
  // Declared after the scheduler, the API and the desktop, so it is destroyed before them and they
  // are still there while it shuts down.
  std::unique_ptr<AppDelegate> app =
      std::make_unique<AppDelegate>(main, api, desktop,
                                    AppDelegate::Config{.webAppUrl = URL,
                                                        .osBase = "http://127.0.0.1:8787",
                                                        .reviewAddress = "review@kestrio.local",
                                                        .recordingsDir = tmp / "app" / "recordings",
                                                        .webDataDir = tmp / "app" / "web-data",
                                                        .webCacheDir = tmp / "app" / "web-cache"});
  int meetingChecks = 0;
  bool recording = false;
  bool paused = false;

  void SetUp() override {
    // The environment belongs to the whole process, so a leftover from a self-test case would
    // change how other cases launch. The app member is already built at this point, and those
    // cases set the variables just before launch().
    unsetenv("NT_SELFTEST");
    unsetenv("NT_TOKEN");
    // Only these callbacks are filled in and the others stay empty. A test that needs another one
    // passes a whole new struct, which also drops the three set here.
    AppDelegate::Recording r;
    r.isRecording = [this] { return recording; };
    r.isPaused = [this] { return paused; };
    r.checkForMeeting = [this] { ++meetingChecks; };
    app->setRecording(std::move(r));
  }
  void TearDown() override {
    unsetenv("NT_SELFTEST");
    unsetenv("NT_TOKEN");
  }
  void launch() { desktop.run(*app); }
  // Reads the latest menu, with "-" for a separator. Needs launch() first, since there is no tray
  // before it.
  std::vector<std::string> menuTitles() const {
    std::vector<std::string> t;
    for (const auto& e : desktop.tray->shown.back().entries) t.push_back(e.separator ? "-" : e.title);
    return t;
  }
};

TEST_F(ControllerFixture, ConstructionTouchesNothingAndLaunchRunsInOrder) {
  // The fixture has already built the controller, so an empty log and a missing directory show
  // that the constructor leaves desktop and disk alone.
  EXPECT_TRUE(desktop.log.events.empty());
  EXPECT_FALSE(fs::exists(tmp / "app"));
  launch();
  // Comparing the whole log pins the order as well: the page starts loading before the tray is
  // made, and the window is centred before it is presented.
  EXPECT_EQ(desktop.log.events,
            (std::vector<std::string>{"web web-data web-cache with bridge",
                                      "window Kestrio Tallywick 470x860 min 380x600",
                                      std::string("load ") + URL, "tray", "center", "present"}));
  // Recordings are private, so the directory is open to its owner alone.
  EXPECT_EQ(test::permissions(tmp / "app" / "recordings"), 0700u);
  ASSERT_EQ(desktop.tray->shown.size(), 1u);
  EXPECT_TRUE(desktop.window->shortcuts.count("<Control>q"));
  desktop.window->shortcuts["<Control>q"]();
  EXPECT_EQ(desktop.quits, 1);
}

TEST_F(ControllerFixture, MeetingCheckEveryFifteenSecondsFromLaunchAndNeverAfterTheControllerIsGone) {
  launch();
  // A check that ran at launch and not after the first interval would show up here.
  main.runPending();
  EXPECT_EQ(meetingChecks, 0);
  main.advance(14999ms);
  EXPECT_EQ(meetingChecks, 0);
  main.advance(1ms);
  EXPECT_EQ(meetingChecks, 1);
  // Now at 45 s, so the checks due at 30 s and 45 s have been added to the one at 15 s.
  main.advance(30s);
  EXPECT_EQ(meetingChecks, 3);
  app.reset();
  // A timer that outlived the controller would come due four more times in this minute.
  main.advance(60s);
  EXPECT_EQ(meetingChecks, 3);
}

TEST_F(ControllerFixture, StatusMenuFollowsSignInAndRecording) {
  launch();
  EXPECT_EQ(menuTitles(), (std::vector<std::string>{"Open Kestrio Tallywick", "-", "Quit"}));
  EXPECT_EQ(desktop.tray->shown.back().icon, TrayIcon::Idle);
  EXPECT_EQ(desktop.tray->shown.back().entries.back().accelerator, "<Control>q");

  // The stored session is what brings "Record a meeting" into the menu; refresh() then shows the
  // new menu in the tray.
  api.save(Session{"", "tok"});
  app->refresh();
  EXPECT_EQ(menuTitles(),
            (std::vector<std::string>{"Record a meeting", "Open Kestrio Tallywick", "-", "Quit"}));
  recording = true;
  app->refresh();
  EXPECT_EQ(menuTitles(), (std::vector<std::string>{"Stop recording", "Pause recording",
                                                    "Open Kestrio Tallywick", "-", "Quit"}));
  EXPECT_EQ(desktop.tray->shown.back().icon, TrayIcon::Recording);
  paused = true;
  app->refresh();
  EXPECT_EQ(menuTitles(), (std::vector<std::string>{"Stop recording", "Resume recording",
                                                    "Open Kestrio Tallywick", "-", "Quit"}));
  // Signed out while it runs: the recording keeps its Stop.
  api.save(std::nullopt);
  app->refresh();
  EXPECT_EQ(menuTitles(), (std::vector<std::string>{"Stop recording", "Resume recording",
                                                    "Open Kestrio Tallywick", "-", "Quit"}));

  int toggles = 0;
  std::vector<bool> pauses;
  AppDelegate::Recording r;
  r.toggleRecording = [&] { ++toggles; };
  r.isRecording = [] { return true; };
  r.isPaused = [&] { return paused; };
  r.setPaused = [&](bool p) {
    pauses.push_back(p);
    return true;
  };
  app->setRecording(std::move(r));
  desktop.log.events.clear();
  app->trayActivated(TrayAction::ToggleRecording);
  app->trayActivated(TrayAction::TogglePause);  // paused: resumes
  paused = false;
  app->trayActivated(TrayAction::TogglePause);
  app->trayActivated(TrayAction::ShowWindow);
  app->trayActivated(TrayAction::Quit);
  EXPECT_EQ(toggles, 1);
  // The first toggle came while paused and asked for false, the second while running and asked for
  // true.
  EXPECT_EQ(pauses, (std::vector<bool>{false, true}));
  // Of the five tray actions only ShowWindow brings the window to the front.
  EXPECT_EQ(desktop.log.events, (std::vector<std::string>{"present"}));
  EXPECT_EQ(desktop.quits, 1);
}

TEST_F(ControllerFixture, ActivationAndReopen) {
  launch();
  desktop.web->evaluated.clear();
  app->windowActivated();
  app->windowActivated();
  // Each activation sends its own event, with no merging as for the live view. The test for
  // __ntEmit inside the script makes it do nothing on a page that has not defined the function.
  EXPECT_EQ(desktop.web->evaluated,
            std::vector<std::string>(2, R"(window.__ntEmit && window.__ntEmit("resume", {}))"));
  desktop.log.events.clear();
  app->applicationShouldHandleReopen();
  EXPECT_EQ(desktop.log.events, (std::vector<std::string>{"present"}));
}

TEST_F(ControllerFixture, LiveViewIsThrottledToOneEventPerBurst) {
  int built = 0;
  AppDelegate::Recording r;
  r.livePayload = [&] { return json{{"liveId", "L"}, {"lines", json::array()}, {"n", ++built}}; };
  app->setRecording(std::move(r));
  launch();
  desktop.web->evaluated.clear();
  app->pushLive();
  main.advance(50ms);
  app->pushLive();
  main.advance(50ms);
  app->pushLive();
  // This reaches 299 ms after the first push. The one event is due at 300 ms, counted from the
  // first change of the burst; were the wait restarted by each push, it would come only at 400 ms.
  main.advance(199ms);
  EXPECT_TRUE(desktop.web->evaluated.empty());
  main.advance(1ms);
  ASSERT_EQ(desktop.web->evaluated.size(), 1u);
  // n is 1 after three pushes, so the payload is built once, when it is sent. nlohmann::json keeps
  // object keys sorted, which puts "lines" before "liveId".
  EXPECT_EQ(desktop.web->evaluated[0],
            R"(window.__ntEmit && window.__ntEmit("live", {"lines":[],"liveId":"L","n":1}))");
  // The next change schedules a new event, built from the state of its own moment.
  app->pushLive();
  main.advance(300ms);
  ASSERT_EQ(desktop.web->evaluated.size(), 2u);
  EXPECT_NE(desktop.web->evaluated[1].find(R"("n":2)"), std::string::npos);
}

TEST_F(ControllerFixture, LiveViewSendsAnUnchangedTranscriptOncePerPage) {
  json payload{{"liveId", "L"}, {"lines", json::array({{{"who", "you"}, {"text", "hello"}}})}};
  AppDelegate::Recording r;
  r.livePayload = [&] { return payload; };
  app->setRecording(std::move(r));
  launch();
  desktop.web->evaluated.clear();
  // Each round waits far longer than the 300 ms window, so the pushes are not merged: the second
  // and third are held back only because the payload has not changed.
  for (int drain = 0; drain < 3; ++drain) {
    app->pushLive();
    main.advance(1500ms);
  }
  EXPECT_EQ(desktop.web->evaluated.size(), 1u) << "drains without news";
  payload["lines"].push_back({{"who", "them"}, {"text", "hi"}});
  app->pushLive();
  main.advance(300ms);
  ASSERT_EQ(desktop.web->evaluated.size(), 2u);
  EXPECT_NE(desktop.web->evaluated[1].find("hi"), std::string::npos);
  // A committed load makes the controller forget what it sent last, so the same payload counts as
  // news again.
  app->loadCommitted();  // a reloaded page starts empty and is sent the transcript again
  app->pushLive();
  main.advance(300ms);
  EXPECT_EQ(desktop.web->evaluated.size(), 3u);
  // The page may have been sent that while it was still loading, before it listened: once loaded it
  // gets the transcript again, without waiting for news.
  app->loadFinished();
  main.advance(300ms);
  EXPECT_EQ(desktop.web->evaluated.size(), 4u);
  // A new recording's transcriber failing the way the last one did: the page has cleared its box.
  payload = {{"liveId", ""}, {"lines", json::array()}, {"failed", "no live key"}};
  app->pushLive();
  main.advance(300ms);
  // Without this call the second, identical failure would be held back as unchanged. The fifth and
  // sixth events are therefore expected to be equal.
  app->forgetLive();
  app->pushLive();
  main.advance(300ms);
  ASSERT_EQ(desktop.web->evaluated.size(), 6u);
  EXPECT_EQ(desktop.web->evaluated[5], desktop.web->evaluated[4]);
}

TEST_F(ControllerFixture, LiveViewWaitsWhileTheWindowCannotBeSeen) {
  int built = 0;
  AppDelegate::Recording r;
  r.livePayload = [&] { return json{{"liveId", "L"}, {"lines", json::array()}, {"n", ++built}}; };
  app->setRecording(std::move(r));
  launch();
  desktop.web->evaluated.clear();

  // Hidden or minimised: changes build nothing and send nothing.
  desktop.window->shown = false;
  app->pushLive();
  main.advance(1s);
  app->pushLive();
  main.advance(1s);
  // Not even the payload is built while hidden, so a long recording in a minimised window costs no
  // work for a view nobody sees.
  EXPECT_EQ(built, 0);
  EXPECT_TRUE(desktop.web->evaluated.empty());
  // Shown again: one event with the state of that moment.
  desktop.window->shown = true;
  // The two changes held back while hidden come out as a single event, and n is 1 because this is
  // the first payload built.
  app->windowVisibilityChanged(true);
  main.advance(300ms);
  ASSERT_EQ(desktop.web->evaluated.size(), 1u);
  EXPECT_NE(desktop.web->evaluated[0].find(R"("n":1)"), std::string::npos);
  // Shown without news held: nothing.
  app->windowVisibilityChanged(false);
  app->windowVisibilityChanged(true);
  main.advance(1s);
  EXPECT_EQ(desktop.web->evaluated.size(), 1u);

  // Hidden while an update was already scheduled: it waits too.
  app->pushLive();
  // Only the window's own state changes, with no call to windowVisibilityChanged. The update
  // scheduled a moment ago must therefore ask the window when it comes due.
  desktop.window->shown = false;
  main.advance(1s);
  // Still 1 after the scheduled moment has passed: the update was kept back before its payload was
  // built.
  EXPECT_EQ(built, 1);
  desktop.window->shown = true;
  app->windowVisibilityChanged(true);
  main.advance(300ms);
  EXPECT_EQ(desktop.web->evaluated.size(), 2u);
}

TEST_F(ControllerFixture, LiveViewWithoutTranscriberSendsNothing) {
  AppDelegate::Recording r;
  // A null payload means that there is no transcriber. It must not reach the page as an event with
  // null in it.
  r.livePayload = [] { return json(nullptr); };
  app->setRecording(std::move(r));
  launch();
  desktop.web->evaluated.clear();
  app->pushLive();
  main.advance(1s);
  EXPECT_TRUE(desktop.web->evaluated.empty());
  app->pushLive();
  app.reset();  // a pending update dies with the controller
  // Nothing is checked after this, since desktop.web died with the controller; an update still
  // pending would run into a destroyed object here.
  main.advance(1s);
}

TEST_F(ControllerFixture, FailedOrStalledFirstLoadShowsTheOfflinePage) {
  launch();
  main.advance(59s);
  EXPECT_TRUE(desktop.web->html.empty());
  // Completes the 60 s that the first load is given.
  main.advance(1s);
  ASSERT_EQ(desktop.web->html.size(), 1u);
  EXPECT_NE(desktop.web->html[0].find("<p>The request timed out.</p>"), std::string::npos);
  // The stalled load is stopped as well, so that it cannot finish later and replace the offline
  // page.
  EXPECT_NE(std::find(desktop.log.events.begin(), desktop.log.events.end(), "stop"),
            desktop.log.events.end());

  // The reason is put into HTML, so its angle brackets must come out as &lt; and &gt; or the
  // browser would read them as a tag.
  app->loadFailed("Could not connect: <Connection refused>");
  ASSERT_EQ(desktop.web->html.size(), 2u);
  EXPECT_NE(desktop.web->html[1].find("Could not connect: &lt;Connection refused&gt;"), std::string::npos);
}

// The local backend ends: the page goes at once for the offline page; it is loaded again once the
// backend listens and lets it (and not while it refuses), and "Try again" asks the backend each time.
TEST_F(ControllerFixture, TheBackendsEndShowsTheOfflinePageUntilItListensAgain) {
  std::optional<std::string> refusal;
  std::vector<std::string> asked;
  // Stands in for the check that is made before the page is loaded. It notes every address it is
  // asked about and refuses for as long as refusal holds a text.
  app->setLocalBackend({.admit = [&](const std::string& url) -> Result<void> {
    asked.push_back(url);
    if (refusal) return recorderError(*refusal);
    return {};
  }});
  launch();
  // Counts real page loads only: the offline page goes through loadHtml, which is not logged.
  auto loads = [&] {
    return std::count(desktop.log.events.begin(), desktop.log.events.end(), "load " + std::string(URL));
  };
  EXPECT_EQ(loads(), 1);
  app->loadFinished();

  // The recordings waiting to be saved are on the offline page: the failure notice sends the user there.
  AppDelegate::Recording r;
  r.waiting = [] {
    // The first entry failed after 754000 ms, which is 754 s or 12:34, and its error holds
    // characters that need escaping. The second has no upload at all and must read as waiting to
    // be sent.
    return json::array({{{"id", "2025-03-04T09-15-00Z"},
                         {"startedAt", 1741079700000},
                         {"durationMs", 754000},
                         {"upload", {{"stage", "failed"}, {"error", "Couldn't reach <Kestrio OS>."}}}},
                        {{"id", "2025-03-04T10-00-00Z"}, {"startedAt", 1741082400000}, {"durationMs", 0}}});
  };
  app->setRecording(std::move(r));
  app->backendExited("The local service is starting again.");
  ASSERT_EQ(desktop.web->html.size(), 1u);
  EXPECT_NE(desktop.web->html[0].find("The local service is starting again."), std::string::npos);
  EXPECT_NE(desktop.web->html[0].find("kept on this computer"), std::string::npos);
  EXPECT_NE(desktop.web->html[0].find("Waiting to be saved"), std::string::npos);
  EXPECT_NE(desktop.web->html[0].find(" \u00B7 12:34 \u2014 Couldn&#39;t reach &lt;Kestrio OS&gt;.</li>"),
            std::string::npos)
      << desktop.web->html[0];
  EXPECT_NE(desktop.web->html[0].find(" \u2014 Waiting to be sent</li>"), std::string::npos);

  // "Try again" while nothing listens: not loaded, the reason shown.
  refusal = "Still starting.";
  EXPECT_EQ(app->decideNavigation(URL, NavigationStage::Action), NavigationDecision::Cancel);
  // The offline page is looked for only after the pending work has run, so the navigation decision
  // itself need not replace the page while it is being asked.
  main.runPending();
  ASSERT_EQ(desktop.web->html.size(), 2u);
  EXPECT_NE(desktop.web->html[1].find("Still starting."), std::string::npos);
  app->backendListening();  // another program's listener would answer the same: not ours, not loaded
  EXPECT_EQ(loads(), 1);

  refusal.reset();
  app->backendListening();
  EXPECT_EQ(loads(), 2);
  app->backendListening();  // the page is there: nothing to do
  EXPECT_EQ(loads(), 2);
  // A lower bound, so the controller may ask more often. What matters is that launch, the retry
  // and the backend's return do not rely on an earlier answer.
  EXPECT_GE(asked.size(), 3u);
}

TEST_F(ControllerFixture, AnotherUsersListenerGetsTheOfflinePageAndNoLoad) {
  test::ForeignListener squatter;
  if (!squatter.ok()) GTEST_SKIP() << "needs root to make a listener of another user";
  const std::string port = std::to_string(squatter.port());
  const std::string url = "http://127.0.0.1:" + port + "/";
  // Replaces the fixture's controller with one aimed at the foreign port. The callbacks installed
  // in SetUp went to the old one, so this one has no recording side.
  app = std::make_unique<AppDelegate>(
      main, api, desktop,
      AppDelegate::Config{url, url, "review@kestrio.local", tmp / "app" / "recordings",
                          tmp / "app" / "web-data", tmp / "app" / "web-cache"});
  launch();
  ASSERT_EQ(desktop.web->html.size(), 1u);
  EXPECT_NE(desktop.web->html[0].find("Port " + port + " on this computer is held by another user"),
            std::string::npos);
  for (const auto& e : desktop.log.events) EXPECT_EQ(e.rfind("load ", 0), std::string::npos) << e;
  // One second past the 60 s load timeout, which must not be running when nothing was loaded.
  main.advance(61s);
  EXPECT_EQ(desktop.web->html.size(), 1u) << "no time-out text replaces the refusal";

  // "Try again" (or any other page load to that port) is cancelled and shows the refusal again.
  EXPECT_EQ(app->decideNavigation(url + "?again", NavigationStage::Action), NavigationDecision::Cancel);
  main.advance(0s);
  ASSERT_EQ(desktop.web->html.size(), 2u);
  EXPECT_NE(desktop.web->html[1].find("Port " + port), std::string::npos);
  // Not a single byte went to the other user's program, so it could not have learned anything from
  // a request.
  EXPECT_EQ(squatter.received(), "");
}

TEST_F(ControllerFixture, ACommittedFirstLoadCancelsTheTimeout) {
  launch();
  main.advance(5s);
  // A committed load is enough to end the timeout; loadFinished is never called here. The two
  // minutes that follow go well beyond the 60 s limit.
  app->loadCommitted();
  main.advance(120s);
  EXPECT_TRUE(desktop.web->html.empty());
}

TEST_F(ControllerFixture, NavigationsLeavingTheAppGoToTheDefaultApplication) {
  launch();
  EXPECT_EQ(app->decideNavigation("https://example.com/x", NavigationStage::Action),
            NavigationDecision::OpenExternally);
  // The same host on another port is outside the app, so the port counts when the address is
  // compared.
  EXPECT_EQ(app->decideNavigation("http://127.0.0.1:9/x", NavigationStage::MainFrameResponse),
            NavigationDecision::OpenExternally);
  // Unprompted means without an action by the user. Such a navigation must not start another
  // program, so it is cancelled and does not appear in opened.
  EXPECT_EQ(app->decideNavigation("mailto:a@example.com", NavigationStage::UnpromptedAction),
            NavigationDecision::Cancel);
  // A file address is refused even as a user's action, and it is not handed to another program
  // either.
  EXPECT_EQ(app->decideNavigation("file:///etc/hosts", NavigationStage::Action), NavigationDecision::Cancel);
  // A request for a new window goes outside even for the app's own address, as there is only the
  // one window. The ftp address after it is dropped.
  app->newWindowRequested("http://127.0.0.1:8787/help");
  app->newWindowRequested("ftp://example.com/");
  EXPECT_EQ(desktop.opened, (std::vector<std::string>{"https://example.com/x", "http://127.0.0.1:9/x",
                                                      "http://127.0.0.1:8787/help"}));
}

TEST_F(ControllerFixture, DialogsAndConsent) {
  launch();
  desktop.answer = 0;
  EXPECT_TRUE(app->scriptConfirm("Delete?"));
  desktop.answer = 1;
  EXPECT_FALSE(app->scriptConfirm("Delete?"));
  // Only the first button confirms; an answer that matches no button counts as a refusal just as
  // Cancel does.
  desktop.answer = -1;
  EXPECT_FALSE(app->scriptConfirm("Delete?"));
  app->scriptAlert("Saved");
  EXPECT_EQ(desktop.dialogs[0], (std::vector<std::string>{"Delete?", "", "OK", "Cancel"}));
  // The three confirmations took places 0 to 2, so the alert is the fourth dialog.
  EXPECT_EQ(desktop.dialogs[3], (std::vector<std::string>{"Saved", "", "OK"}));

  desktop.log.events.clear();
  std::optional<bool> consent;
  desktop.answer = -1;
  // A refusal is not remembered: the next request shows its dialog again.
  app->askConsent("t", "x", [&](bool ok) { consent = ok; });
  EXPECT_EQ(consent, std::optional<bool>(false));
  desktop.answer = 0;
  app->askConsent(CommandHandler::CONSENT_TITLE, CommandHandler::CONSENT_TEXT,
                  [&](bool ok) { consent = ok; });
  EXPECT_EQ(consent, std::optional<bool>(true));
  EXPECT_EQ(desktop.log.events, (std::vector<std::string>{"present", "present"}));
  EXPECT_EQ(desktop.dialogs.back(),
            (std::vector<std::string>{CommandHandler::CONSENT_TITLE, CommandHandler::CONSENT_TEXT,
                                      "I understand", "Not now"}));
  // Agreed once, never asked again: the page's Record button, the tray and the meeting prompt alike.
  const size_t asked = desktop.dialogs.size();
  // If a dialog did appear it would now be refused, so the true below can come only from the
  // remembered consent.
  desktop.answer = -1;
  app->askConsent(CommandHandler::CONSENT_TITLE, CommandHandler::CONSENT_TEXT,
                  [&](bool ok) { consent = ok; });
  EXPECT_EQ(consent, std::optional<bool>(true));
  int starts = 0;
  app->withConsent([&] { ++starts; });
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(desktop.dialogs.size(), asked);

  app->alert("Can't record", "Sign in first.");
  EXPECT_EQ(desktop.dialogs.back(), (std::vector<std::string>{"Can't record", "Sign in first.", "OK"}));
}

TEST_F(ControllerFixture, WithoutTheRecordingSideStartFailsAndNothingRuns) {
  // Built without setRecording, so every recording callback is empty. Calling an empty
  // std::function throws, which means each path below has to test for it first.
  AppDelegate bare(main, api, desktop, {URL});
  // The outer optional tells whether the callback ran at all, the inner one carries its message. A
  // plain optional could not tell a successful start from no answer.
  std::optional<std::optional<std::string>> started;
  bare.startRecording([&](std::optional<std::string> m) { started = m; });
  EXPECT_EQ(started, std::optional<std::optional<std::string>>(AppDelegate::RECORDING_UNAVAILABLE));
  EXPECT_FALSE(bare.isRecording());
  EXPECT_FALSE(bare.recorderFolder());
  // Nothing is checked after these two calls: it is enough that they return without throwing.
  bare.stopRecording();
  bare.toggleRecording();
}

// Closing the window: with a tray the program stays there, and the first close says so; with none it
// ends, a recording stopped first.
TEST_F(ControllerFixture, ClosingTheWindowQuitsOnlyWithoutATray) {
  int stops = 0;
  AppDelegate::Recording r;
  r.isRecording = [this] { return recording; };
  // Only counts the request and leaves recording true, like a real stop that is still at work.
  r.stopRecording = [&] { ++stops; };
  app->setRecording(std::move(r));
  launch();
  app->windowClosed();
  app->windowClosed();
  main.runPending();
  EXPECT_EQ(desktop.quits, 0);
  ASSERT_EQ(desktop.spawned.size(), 1u) << "said once";
  EXPECT_EQ(desktop.spawned[0].back(), AppDelegate::STILL_RUNNING_NOTICE);

  // With no host for the tray a closed window would leave the program running with no way to reach
  // it, so closing now has to quit.
  desktop.tray->host = false;
  recording = true;
  app->windowClosed();
  main.runPending();
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(desktop.quits, 0) << "not before the stop has finished";
  recording = false;
  // The quit held back by the running recording is taken up at this refresh, once isRecording
  // answers false.
  app->refresh();  // what the end of a stop does
  main.runPending();
  EXPECT_EQ(desktop.quits, 1);

  // With no recording running the quit comes at once, without a turn of the scheduler, and no
  // further stop is asked for.
  app->windowClosed();
  EXPECT_EQ(desktop.quits, 2);
  EXPECT_EQ(stops, 1);
}

// The tray's and the meeting prompt's starts ask for consent when it was never given; declined, nothing
// starts.
TEST_F(ControllerFixture, StartingWithoutTheRecordButtonAsksForConsentToo) {
  launch();
  int starts = 0;
  desktop.answer = 1;  // "Not now"
  // Declining drops the start and does not keep it for later: after the second call agrees, starts
  // is 1 and not 2.
  app->withConsent([&] { ++starts; });
  EXPECT_EQ(starts, 0);
  ASSERT_EQ(desktop.dialogs.size(), 1u);
  EXPECT_EQ(desktop.dialogs[0][0], CommandHandler::CONSENT_TITLE);
  desktop.answer = 0;
  app->withConsent([&] { ++starts; });
  EXPECT_EQ(starts, 1);
  // The agreement is kept as a file in the app's directory, beside the recordings and the web
  // data.
  EXPECT_TRUE(fs::exists(tmp / "app" / "consent.txt"));
}

TEST_F(ControllerFixture, NoticesStartNotifySendWithAnArgumentVector) {
  app->notify(R"(Saved "Weekly sync" to C:\notes)");
  // A text that looks like an option. The "--" in front of the title and text ends option parsing,
  // so notify-send takes it as the message.
  app->notify("--help");
  ASSERT_EQ(desktop.spawned.size(), 2u);
  // Each argument is an element of its own, so no shell has to be considered. In the text, double
  // quotes turn into single ones and the backslash is doubled.
  EXPECT_EQ(desktop.spawned[0],
            (std::vector<std::string>{"notify-send", "--app-name=Kestrio Tallywick", "--",
                                      "Kestrio Tallywick", R"(Saved 'Weekly sync' to C:\\notes)"}));
  EXPECT_EQ(desktop.spawned[1].back(), "--help");
}

TEST_F(ControllerFixture, SelfTestSignsInThenProbesWritesAndQuits) {
  setenv("NT_SELFTEST", tmp.path().c_str(), 1);
  // The quote in the token shows that it is written into the script as an escaped string;
  // unescaped, it would end the literal early.
  setenv("NT_TOKEN", "t\"k", 1);
  launch();
  desktop.web->evaluated.clear();
  // The first finished load only stores the token and reloads the page. The probe belongs to the
  // second one, when the page comes up signed in.
  app->loadFinished();
  ASSERT_EQ(desktop.web->evaluated.size(), 1u);
  EXPECT_NE(desktop.web->evaluated[0].find(R"(setItem('kestrioToken', "t\"k"))"), std::string::npos);
  EXPECT_NE(desktop.web->evaluated[0].find("location.reload()"), std::string::npos);

  desktop.log.events.clear();
  app->loadFinished();
  main.advance(2999ms);
  EXPECT_TRUE(desktop.log.events.empty());
  main.advance(1ms);
  EXPECT_EQ(desktop.log.events, (std::vector<std::string>{"probe"}));
  // No result from the page is written as the word null, so the file still holds valid JSON.
  desktop.web->pendingCall(std::nullopt);
  EXPECT_EQ(test::readFile(tmp / "selftest.json"), "null");
  main.advance(499ms);
  EXPECT_EQ(desktop.log.events.size(), 1u);
  main.advance(1ms);
  EXPECT_EQ(desktop.log.events.back(), "snapshot");
  // The quit has to wait for the picture: quitting after the probe would end the program before
  // the snapshot is written.
  EXPECT_EQ(desktop.quits, 0);
  desktop.web->pendingSnapshot(std::string("\x89PNG"));
  EXPECT_EQ(test::readFile(tmp / "selftest.png"), "\x89PNG");
  EXPECT_EQ(desktop.quits, 1);
  EXPECT_EQ(app->selftestStep, 2);
}

TEST_F(ControllerFixture, SelfTestQuitsEvenWhenNothingCanBeWritten) {
  // A directory that does not exist, so both the result and the picture have nowhere to go.
  setenv("NT_SELFTEST", (tmp / "missing").c_str(), 1);
  setenv("NT_TOKEN", "", 1);
  launch();
  app->loadFinished();
  app->loadFinished();
  main.advance(3s);
  desktop.web->pendingCall(std::string(R"({"bridge":"object"})"));
  main.advance(500ms);
  // The snapshot fails too, yet the run still has to end, or an automated caller would wait for
  // ever. The missing directory is not created on the way.
  desktop.web->pendingSnapshot(std::nullopt);
  EXPECT_EQ(desktop.quits, 1);
  EXPECT_FALSE(fs::exists(tmp / "missing"));
}

TEST_F(ControllerFixture, SelfTestNeedsBothVariables) {
  setenv("NT_SELFTEST", tmp.path().c_str(), 1);
  launch();
  desktop.web->evaluated.clear();
  // More loads than the sign-in and the probe would need, so a self-test that had started would
  // have left its mark by now.
  for (int i = 0; i < 3; ++i) app->loadFinished();
  main.advance(10s);
  EXPECT_TRUE(desktop.web->evaluated.empty());
  EXPECT_EQ(app->selftestStep, 0);
  EXPECT_EQ(desktop.quits, 0);
}

}  // namespace
}  // namespace kt

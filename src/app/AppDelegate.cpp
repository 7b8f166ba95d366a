/*
 * Turns window, tray, page and bridge events into calls on the recording hooks, the web view and
 * the desktop. Launch builds the window before the menus, since the menus hang a shortcut on it.
 * Page loads pass through admit() in both loadApp() and decideNavigation(), and a refused, failed
 * or timed-out load ends in offline(). Live updates go through pushLive(), which waits, drops
 * repeats and holds back while the window is hidden. Unset recording hooks are tested before each
 * call, so the shell also runs with no recorder connected.
 */
#include "app/AppDelegate.h"

#include "app/NoticeCommand.h"
#include "bridge/BridgeScript.h"
#include "bridge/OfflinePage.h"
#include "core/BuildSettings.h"
#include "core/Constants.h"
#include "core/Files.h"
#include "core/LoopbackListener.h"
#include "core/RecordingFolders.h"
#include "core/WebOrigin.h"

namespace kt {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs while the constructor initialises config_, so the bridge channel and the navigation policy,
// built from config_.webAppUrl afterwards, see the filled-in address and not an empty one.
static AppDelegate::Config withDefaults(AppDelegate::Config c) {
  if (c.webAppUrl.empty()) c.webAppUrl = TALLYWICK_URL();
  if (c.osBase.empty()) c.osBase = OS_BASE();
  if (c.reviewAddress.empty()) c.reviewAddress = build::REVIEW_ADDRESS;
  return c;
}

// Members are initialised in the order the class declares them, not the order listed here: config_
// has to stay declared above channel_ and navigation_, which read it.
AppDelegate::AppDelegate(Scheduler& main, TallywickAPI& api, Desktop& desktop, Config config)
    : main_(main),
      api_(api),
      desktop_(desktop),
      config_(withDefaults(std::move(config))),
      channel_(config_.webAppUrl, main),
      navigation_(config_.webAppUrl) {}

// Members go in reverse order of declaration, so guard_, declared last, is destroyed before the
// timers, the web view and the window whose callbacks it wraps.
AppDelegate::~AppDelegate() = default;

// Launch

void AppDelegate::applicationDidFinishLaunching() {
  (void)files::makeDirs(config_.recordingsDir.empty() ? RECORDINGS_DIR() : config_.recordingsDir, 0700);
  buildWindow();
  buildMenus();
  refresh();
  window->center();
  window->present();
  // The hook is looked up at each tick, so a recorder connected after launch is still picked up.
  meetingTimer = main_.every(MEETING_CHECK_INTERVAL, guard_.wrap([this] {
    if (recording_.checkForMeeting) recording_.checkForMeeting();
  }));
}

void AppDelegate::showWindow() {
  if (window) window->present();
}

void AppDelegate::toggleRecording() {
  if (recording_.toggleRecording) recording_.toggleRecording();
}

void AppDelegate::togglePause() {
  // Does nothing when idle; otherwise it asks for the opposite of the state the recorder reports
  // now, as no copy of the paused state is kept here.
  if (isRecording()) setRecordingPaused(!isRecordingPaused());
}

void AppDelegate::windowActivated() {
  emit("resume", json::object());
}

void AppDelegate::windowVisibilityChanged(bool visible) {
  // Any number of updates held while hidden become one push here. The flag is cleared first
  // because pushLive() sets it again if the window still reports itself as not visible.
  if (visible && liveHeld_) {
    liveHeld_ = false;
    pushLive();
  }
}

void AppDelegate::windowClosed() {
  // A tray object alone is not enough: without a host that shows it, the user would have no icon
  // to come back by, so closing then means quitting.
  if (!status || !status->hostPresent()) {
    if (isRecording()) {
      // Set before the stop is requested, so that a refresh() made from within stopRecording()
      // already sees it.
      quitAfterStop_ = true;  // refresh() quits once the stop has finished
      stopRecording();
      return;
    }
    desktop_.quit();
    return;
  }
  if (closeExplained_) return;
  closeExplained_ = true;
  notify(STILL_RUNNING_NOTICE);
}

// Tray menu and notices

void AppDelegate::buildMenus() {
  window->addShortcut("<Control>q", guard_.wrap([this] { desktop_.quit(); }));
  status = desktop_.createTray(*this);
}

// Works from its arguments alone. Signed out and idle gives three entries (open, the blank one,
// quit); signed out with a paused recording gives five, starting with "Stop recording" and "Resume
// recording".
TrayMenu AppDelegate::statusMenu(bool signedIn, bool recording, bool paused) {
  TrayMenu menu;
  // A recording that runs keeps its Stop, signed in or not (a sign-out, an expired session).
  if (signedIn || recording) {
    menu.entries.push_back(
        {false, recording ? "Stop recording" : "Record a meeting", TrayAction::ToggleRecording, ""});
  }
  if (recording) {
    menu.entries.push_back(
        {false, paused ? "Resume recording" : "Pause recording", TrayAction::TogglePause, ""});
  }
  menu.entries.push_back({false, std::string("Open ") + RECORDER_APP_NAME, TrayAction::ShowWindow, ""});
  menu.entries.push_back({true, "", TrayAction::ShowWindow, ""});
  menu.entries.push_back({false, "Quit", TrayAction::Quit, "<Control>q"});
  menu.icon = recording ? TrayIcon::Recording : TrayIcon::Idle;
  return menu;
}

void AppDelegate::refresh() {
  if (status) status->show(statusMenu(api_.session().has_value(), isRecording(), isRecordingPaused()));
  // Completes a close that had to wait for a recording. The flag is cleared first so that a
  // further refresh() does not post a second quit, and the quit is posted so that the caller of
  // refresh() returns before the program ends.
  if (quitAfterStop_ && !isRecording()) {
    quitAfterStop_ = false;
    main_.post(guard_.wrap([this] { desktop_.quit(); }));
  }
}

void AppDelegate::trayActivated(TrayAction action) {
  switch (action) {
    case TrayAction::ToggleRecording:
      toggleRecording();
      break;
    case TrayAction::TogglePause:
      togglePause();
      break;
    case TrayAction::ShowWindow:
      showWindow();
      break;
    case TrayAction::Quit:
      desktop_.quit();
      break;
  }
}

void AppDelegate::notify(const std::string& text) {
  desktop_.processLauncher().spawn(NoticeCommand::argv(text));
}

void AppDelegate::alert(const std::string& title, const std::string& message) {
  showWindow();
  desktop_.alerts().choose(title, message, {"OK"});
}

// The window and the page

void AppDelegate::buildWindow() {
  // APP_DIR() is asked for only when at least one folder is not configured; with both set, appDir
  // stays empty and is not used below.
  fs::path appDir = config_.webDataDir.empty() || config_.webCacheDir.empty() ? APP_DIR() : fs::path();
  WebViewSettings settings{config_.webDataDir.empty() ? appDir / "web-data" : config_.webDataDir,
                           config_.webCacheDir.empty() ? appDir / "web-cache" : config_.webCacheDir,
                           BRIDGE_JS()};
  // The web view comes first because the window is created around it, and loadApp() needs it to
  // exist.
  web = desktop_.createWebView(settings, *this);
  WindowSettings look{RECORDER_APP_NAME, 470, 860, 380, 600, 0.04, 0.06, 0.09};
  window = desktop_.createWindow(look, *web, *this);
  loadApp();
}

// A connected backend's own check replaces the loopback check altogether; the two are not
// combined.
Result<void> AppDelegate::admit(const std::string& url) {
  return backend_.admit ? backend_.admit(url) : LoopbackListener::check(url);
}

// On refusal nothing is requested from the address: the offline page appears with the reason and
// no timeout is started.
void AppDelegate::loadApp() {
  if (auto trusted = admit(config_.webAppUrl); !trusted) {
    offline(trusted.error().description);
    return;
  }
  offlineShown_ = false;
  web->load(config_.webAppUrl);
  // Covers a server that accepts the request but does not answer. The timer is dropped as soon as
  // the load commits, finishes or fails, or the backend exits, so a slow page that has begun to
  // arrive is not cut off after 60 s.
  firstLoadTimeout_ = main_.after(FIRST_LOAD_TIMEOUT, guard_.wrap([this] {
    firstLoadTimeout_ = Timer();
    web->stopLoading();
    offline("The request timed out.");
  }));
}

void AppDelegate::offline(const std::string& description) {
  if (!web) return;
  offlineShown_ = true;
  web->loadHtml(OfflinePage::html(description, config_.webAppUrl,
                                  recording_.waiting ? recording_.waiting() : json::array()));
}

void AppDelegate::backendExited(const std::string& description) {
  // Without this the pending timeout would later replace the given description with "The request
  // timed out."
  firstLoadTimeout_ = Timer();
  offline(description);
}

void AppDelegate::backendListening() {
  // Reloads only in place of the offline page; a web app page that is still showing keeps its
  // state.
  if (web && offlineShown_) loadApp();
}

void AppDelegate::emit(const std::string& name, const json& payload) {
  if (!web) return;
  if (auto statement = BridgeChannel::emitStatement(name, payload)) web->evaluate(*statement);
}

// Sends at most one event per delay. Updates at 0, 100 and 250 ms lead to one event at 300 ms,
// whose payload is built then and so includes all three.
void AppDelegate::pushLive() {
  if (window && !window->visible()) {
    liveHeld_ = true;
    return;
  }
  if (liveTick.active()) return;
  liveTick = main_.after(LIVE_VIEW_DELAY, guard_.wrap([this] {
    // Cleared before the early returns below; otherwise active() could keep later updates from
    // being scheduled.
    liveTick = Timer();
    // Checked again because the window may have been hidden during the 300 ms wait.
    if (window && !window->visible()) {
      liveHeld_ = true;
      return;
    }
    if (!recording_.livePayload) return;
    json payload = recording_.livePayload();
    // The page shows this very state already (the transcript is drained every 1.5 s, news or not):
    // sending it again would only make the page lay out and paint the same lines.
    if (payload.is_null() || payload == lastLive_) return;
    lastLive_ = payload;
    emit("live", payload);
  }));
}

void AppDelegate::forgetLive() {
  // Null payloads are not sent, so null here stands for "nothing sent yet" and cannot match a real
  // payload.
  lastLive_ = nullptr;
}

void AppDelegate::setWebMuted(bool muted) {
  if (web) web->setMuted(muted);
}

// Bridge commands' view of the controller

void AppDelegate::startRecording(std::function<void(std::optional<std::string>)> done) {
  if (!recording_.startRecording) return done(RECORDING_UNAVAILABLE);
  recording_.startRecording(std::move(done));
}

void AppDelegate::stopRecording() {
  if (recording_.stopRecording) recording_.stopRecording();
}

bool AppDelegate::isRecording() const {
  return recording_.isRecording && recording_.isRecording();
}

bool AppDelegate::setRecordingPaused(bool paused) {
  return recording_.setPaused && recording_.setPaused(paused);
}

bool AppDelegate::isRecordingPaused() const {
  return recording_.isPaused && recording_.isPaused();
}

std::optional<std::chrono::milliseconds> AppDelegate::recordedTime() const {
  if (!recording_.recorded) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(recording_.recorded());
}

std::optional<fs::path> AppDelegate::recorderFolder() const {
  return recording_.folder ? recording_.folder() : std::nullopt;
}

std::optional<std::chrono::system_clock::time_point> AppDelegate::recorderStartedAt() const {
  return recording_.startedAt ? recording_.startedAt() : std::nullopt;
}

void AppDelegate::forgetLastTranscript(const std::optional<std::string>& liveId) {
  if (recording_.forgetLastTranscript) recording_.forgetLastTranscript(liveId);
}

bool AppDelegate::removeWhenStopped(const fs::path& folder) {
  return recording_.removeWhenStopped && recording_.removeWhenStopped(folder);
}

// Sits beside the recordings folder, not in it: recordings in /data/rec give /data/consent.txt.
static fs::path consentFile(const AppDelegate::Config& config) {
  return (config.recordingsDir.empty() ? APP_DIR() : config.recordingsDir.parent_path()) / "consent.txt";
}

void AppDelegate::askConsent(const std::string& title, const std::string& text,
                             std::function<void(bool)> done) {
  // Only the file's existence counts; the time written into it is not read back here.
  if (files::exists(consentFile(config_))) return done(true);
  showWindow();
  const bool agreed = desktop_.alerts().choose(title, text, {"I understand", "Not now"}) == 0;
  if (agreed)
    (void)files::writeAtomic(consentFile(config_), recfolders::identifier(std::chrono::system_clock::now()));
  done(agreed);
}

void AppDelegate::withConsent(std::function<void()> start) {
  askConsent(CommandHandler::CONSENT_TITLE, CommandHandler::CONSENT_TEXT,
             [start = std::move(start)](bool agreed) {
               if (agreed) start();
             });
}

void AppDelegate::reveal(const fs::path& file) {
  if (recording_.reveal) recording_.reveal(file);
}

// Web view callbacks

void AppDelegate::bridgeMessage(const FrameFacts& frame, const std::string& body,
                                std::function<void(const BridgeReply&)> reply) {
  channel_.receive(frame, body, std::move(reply));
}

NavigationDecision AppDelegate::decideNavigation(const std::string& url, NavigationStage stage) {
  NavigationDecision d = navigation_.decide(url, stage);
  if (d == NavigationDecision::OpenExternally) desktop_.uriLauncher().open(url);
  // A page load ("Try again", a reload, a link) to a loopback port that another user's program holds is
  // not made; the offline page says why. The page is replaced after this decision has been answered.
  if (d == NavigationDecision::Allow && stage != NavigationStage::MainFrameResponse) {
    // Checked here as well as in loadApp() because the page can start loads itself. The pending
    // timeout is dropped so that it does not overwrite the reason shown.
    if (auto trusted = admit(url); !trusted) {
      firstLoadTimeout_ = Timer();
      main_.post(guard_.wrap([this, text = trusted.error().description] { offline(text); }));
      return NavigationDecision::Cancel;
    }
    auto target = WebOrigin::parse(url);
    auto app = WebOrigin::parse(config_.webAppUrl);
    // The app itself is loading again, so backendListening() must not start a second load over it.
    if (target && app && target->sameOrigin(*app)) offlineShown_ = false;
  }
  return d;
}

void AppDelegate::newWindowRequested(const std::string& url) {
  if (navigation_.newWindow(url) == NavigationDecision::OpenExternally) desktop_.uriLauncher().open(url);
}

void AppDelegate::scriptAlert(const std::string& message) {
  desktop_.alerts().choose(message, "", {"OK"});
}

bool AppDelegate::scriptConfirm(const std::string& message) {
  return desktop_.alerts().choose(message, "", {"OK", "Cancel"}) == 0;
}

void AppDelegate::loadCommitted() {
  firstLoadTimeout_ = Timer();
  lastLive_ = nullptr;  // a new page has not seen any transcript
}

void AppDelegate::loadFailed(const std::string& description) {
  firstLoadTimeout_ = Timer();
  offline(description);
}

void AppDelegate::loadFinished() {
  firstLoadTimeout_ = Timer();
  // An event sent while the page was still loading may have come before it listened: the loaded page
  // gets the transcript again.
  forgetLive();
  pushLive();
  auto config = SelfTest::fromEnvironment();
  if (!config) return;
  // The first finished load signs in; a later one, with the step now above 0, runs the probe.
  if (selftestStep++ == 0) {
    web->evaluate(SelfTest::signInStatement(config->token, config_.reviewAddress));
    return;
  }
  runProbe(*config);
}

// Waits 3 s, runs the probe and writes its result, waits 0.5 s, writes a snapshot, quits.
void AppDelegate::runProbe(const SelfTest::Config& config) {
  // Each wait is stored in the member list because a Timer local to the callback would be gone
  // when the callback returns. The steps are nested so that the snapshot follows the written
  // result. A missing result is written as "null", and a missing snapshot still leads to the quit.
  selftestWaits_.push_back(main_.after(std::chrono::seconds(3), guard_.wrap([this, config] {
    web->callAsyncFunction(
        SelfTest::probeScript(config_.osBase), guard_.wrap([this, config](std::optional<std::string> r) {
          (void)files::writeAtomic(SelfTest::jsonPath(config), r.value_or("null"));
          selftestWaits_.push_back(main_.after(std::chrono::milliseconds(500), guard_.wrap([this, config] {
            web->snapshotPng(guard_.wrap([this, config](std::optional<std::string> png) {
              if (png) (void)files::writeAtomic(SelfTest::pngPath(config), *png);
              desktop_.quit();
            }));
          })));
        }));
  })));
}

}  // namespace kt

#pragma once
// The application controller: the one long-lived object of the program. It builds the window with the
// web app and the tray icon at launch, answers the application's events (launch, reopen, activation),
// is the web view's navigation and dialog delegate and the native end of the bridge, and owns the
// timers of the shell (meeting check, live view throttle, self-test waits).
//
// Threads: everything, construction and destruction included, runs on the main thread (`main`).
// Timer and completion callbacks hold the controller weakly (core/WeakGuard) and do nothing once it is gone.
//
// Recording seam: the recorder, the live transcriber, the banner and the meeting check are connected
// through `Recording` (setRecording). Until they are, nothing is recording, the menu's recording entry
// does nothing and a start from the page fails with RECORDING_UNAVAILABLE.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "backend/TallywickAPI.h"
#include "bridge/BridgeChannel.h"
#include "bridge/CommandHandler.h"
#include "bridge/NavigationPolicy.h"
#include "bridge/SelfTest.h"
#include "core/EventSink.h"
#include "core/WeakGuard.h"
#include "platform/Desktop.h"
#include "platform/Scheduler.h"

namespace kt {

class AppDelegate final : public ApplicationDelegate,
                          public WebViewDelegate,
                          public AppWindowDelegate,
                          public TrayDelegate,
                          public EventSink,
                          public CommandHandler::Controller {
 public:
  inline static const std::string RECORDING_UNAVAILABLE = "Recording is not available in this build.";
  static constexpr std::chrono::seconds MEETING_CHECK_INTERVAL{15};
  static constexpr std::chrono::milliseconds LIVE_VIEW_DELAY{300};
  static constexpr std::chrono::seconds FIRST_LOAD_TIMEOUT{60};

  struct Config {
    std::string webAppUrl;      // empty: TALLYWICK_URL()
    std::string osBase;         // empty: OS_BASE()
    std::string reviewAddress;  // empty: the build's review account address
    // Empty: RECORDINGS_DIR() and folders under APP_DIR(). Only read at launch.
    std::filesystem::path recordingsDir;
    std::filesystem::path webDataDir;
    std::filesystem::path webCacheDir;
  };

  // What the controller needs from the recording side; every member may be left empty.
  struct Recording {
    std::function<bool()> isRecording;
    std::function<void()> toggleRecording;
    std::function<void(std::function<void(std::optional<std::string>)>)> startRecording;
    std::function<void()> stopRecording;
    // Pauses (true) or resumes (false) the running recording; false when none runs.
    std::function<bool(bool)> setPaused;
    std::function<bool()> isPaused;
    std::function<Duration()> recorded;  // the recording's length so far, pauses left out
    std::function<std::optional<std::filesystem::path>()> folder;
    std::function<std::optional<std::chrono::system_clock::time_point>()> startedAt;
    std::function<void()> checkForMeeting;
    // The "live" event's payload from the current transcriber; null when there is none.
    std::function<nlohmann::json()> livePayload;
    std::function<void(const std::filesystem::path&)> reveal;
    // Deletes the folder once its stop has ended instead of filing it; false when no stop of it runs.
    std::function<bool(const std::filesystem::path&)> removeWhenStopped;
    // The recordings waiting to be saved, as the bridge's "list" gives them ("sessions"), for the
    // offline page.
    std::function<nlohmann::json()> waiting;
    // RecordingControl::forgetLastTranscript.
    std::function<void(const std::optional<std::string>&)> forgetLastTranscript;
  };

  // Fills the fields with their initial values; no window, timer or file access before launch.
  AppDelegate(Scheduler& main, TallywickAPI& api, Desktop& desktop, Config config = {});
  ~AppDelegate() override;
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  // The local backend the program started (platform/BundledBackend); may be left empty.
  struct LocalBackend {
    // Ok when the page may be loaded from `url`; else the reason, which the offline page shows.
    std::function<Result<void>(const std::string& url)> admit;
  };

  void setRecording(Recording recording) { recording_ = std::move(recording); }
  void setLocalBackend(LocalBackend backend) { backend_ = std::move(backend); }
  // The local backend ended: the page goes at once, before another program can take its port, and the
  // offline page shows `description`.
  void backendExited(const std::string& description);
  // The local backend listens again: the web app comes back if the offline page stands in for it.
  void backendListening();
  // The commands behind the bridge; must outlive the controller.
  void setHandler(BridgeHandler& handler) { channel_.setHandler(&handler); }

  // ApplicationDelegate
  void applicationDidFinishLaunching() override;
  void applicationShouldHandleReopen() override { showWindow(); }

  // Menu actions.
  void showWindow();
  void toggleRecording();
  void togglePause();

  // Tray menu and notices.
  void buildMenus();
  void refresh() override;
  void notify(const std::string& text);
  void alert(const std::string& title, const std::string& message);

  // The window and the page.
  void buildWindow();
  void offline(const std::string& description);
  void emit(const std::string& name, const nlohmann::json& payload) override;
  // Schedules one "live" event 0.3 s from now unless one is already scheduled. While the window cannot be
  // seen (hidden or minimised) nothing is built or sent: the update waits until the window is shown.
  void pushLive();
  // A new transcriber starts: its first state goes to the page even when it equals the last one sent
  // (two recordings whose live transcription fails the same way).
  void forgetLive();
  void setWebMuted(bool muted);

  // CommandHandler::Controller
  void startRecording(std::function<void(std::optional<std::string>)> done) override;
  void stopRecording() override;
  bool isRecording() const override;
  bool setRecordingPaused(bool paused) override;
  bool isRecordingPaused() const override;
  std::optional<std::chrono::milliseconds> recordedTime() const override;
  std::optional<std::filesystem::path> recorderFolder() const override;
  std::optional<std::chrono::system_clock::time_point> recorderStartedAt() const override;
  bool removeWhenStopped(const std::filesystem::path& folder) override;
  void forgetLastTranscript(const std::optional<std::string>& liveId) override;
  // Asks once: an agreement is kept in the program's folder (consent.txt) and answers every later ask.
  void askConsent(const std::string& title, const std::string& text, std::function<void(bool)> done) override;
  // Runs `start` once the user has agreed to recording (asked now when never asked before): the tray's
  // and the meeting prompt's starts, like the page's Record button.
  void withConsent(std::function<void()> start);
  void reveal(const std::filesystem::path& file) override;

  // WebViewDelegate
  void bridgeMessage(const FrameFacts& frame, const std::string& body,
                     std::function<void(const BridgeReply&)> reply) override;
  NavigationDecision decideNavigation(const std::string& url, NavigationStage stage) override;
  void newWindowRequested(const std::string& url) override;
  void scriptAlert(const std::string& message) override;
  bool scriptConfirm(const std::string& message) override;
  void loadCommitted() override;
  void loadFinished() override;
  void loadFailed(const std::string& description) override;

  // AppWindowDelegate: the application came to the front; the window was shown, hidden or minimised; the
  // window was closed. Without a tray to come back from, closing the window ends the program (a recording
  // is stopped first); with one, the first close says where the program went.
  void windowActivated() override;
  void windowVisibilityChanged(bool visible) override;
  void windowClosed() override;
  inline static const std::string STILL_RUNNING_NOTICE =
      "Kestrio Tallywick keeps running in the tray. Open it again, or quit, from the tray icon's menu.";

  // TrayDelegate
  void trayActivated(TrayAction action) override;

  // The status menu for a sign-in and recording state.
  static TrayMenu statusMenu(bool signedIn, bool recording, bool paused = false);

  // Fields (the recording ones are connected through Recording).
  std::unique_ptr<Tray> status;
  std::unique_ptr<AppWindow> window;
  std::unique_ptr<WebView> web;
  Timer meetingTimer;
  Timer liveTick;
  int selftestStep = 0;

 private:
  void runProbe(const SelfTest::Config& config);
  Result<void> admit(const std::string& url);
  void loadApp();

  Scheduler& main_;
  TallywickAPI& api_;
  Desktop& desktop_;
  Config config_;
  Recording recording_;
  LocalBackend backend_;
  bool offlineShown_ = false;    // the offline page stands in for the web app
  bool quitAfterStop_ = false;   // the window was closed with no tray while recording
  bool closeExplained_ = false;  // the first close's notice was shown
  BridgeChannel channel_;
  NavigationPolicy navigation_;
  Timer firstLoadTimeout_;
  nlohmann::json lastLive_;  // the last "live" payload the current page was sent
  bool liveHeld_ = false;    // an update came while the window could not be seen
  std::vector<Timer> selftestWaits_;
  // Timer and completion callbacks are wrapped by it: they run only while the controller exists.
  WeakGuard<AppDelegate> guard_{*this};
};

}  // namespace kt

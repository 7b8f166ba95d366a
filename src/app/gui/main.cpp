// The program entry: sets up the process-wide values, wires the controller to the desktop, the sound
// server, the backend client, the live transcript and the bridge commands, and runs the event loop until
// the program quits. Objects are declared in dependency order, so they go in the reverse one.
#include <cstdio>
#include <optional>
#include <string_view>

#include "app/AppDelegate.h"
#include "backend/FilingPipeline.h"
#include "backend/RecordingStore.h"
#include "backend/TallywickAPI.h"
#include "bridge/BridgeScript.h"
#include "bridge/CommandHandler.h"
#include "bridge/SelfTest.h"
#include "capture/MeetingRecorder.h"
#include "core/Constants.h"
#include "core/RecordingFolders.h"
#include "live/LiveTranscriber.h"
#include "platform/BundledBackend.h"
#include "platform/beast/BeastWebSocketConnector.h"
#include "platform/curl/CurlHttpClient.h"
#include "platform/glib/GioActionNotice.h"
#include "platform/glib/GioFileManager.h"
#include "platform/glib/GlibScheduler.h"
#include "platform/gtk/GtkBannerView.h"
#include "platform/gtk/GtkDesktop.h"
#include "platform/gtk/GtkMeetingPrompt.h"
#include "platform/pulse/PulseAudioCapture.h"
#include "platform/pulse/PulseRecordStreamList.h"
#include "platform/webrtc/WebRtcEchoCanceller.h"
#include "platform/x11/X11WindowList.h"
#include "recording/MeetingDetector.h"
#include "recording/MeetingEnd.h"
#include "recording/RecordingControl.h"

namespace {

constexpr const char* USAGE =
    "Usage: kestrio-tallywick [--help | --version]\n"
    "Records this computer's meetings (call audio and microphone) with a live transcript, and files them\n"
    "into your Library. Started without options, it opens its window and starts its local backend.\n"
    "\n"
    "  --help     show this text and exit\n"
    "  --version  show the version and exit\n";

// The options that answer and end before anything starts (no backend, no display): the exit status,
// or nothing when the program is to run.
std::optional<int> answerOptions(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  const std::string_view option = argv[1];
  if (argc == 2 && option == "--help") {
    std::fputs(USAGE, stdout);
    return 0;
  }
  if (argc == 2 && option == "--version") {
    std::printf("kestrio-tallywick %s\n", kt::APP_VERSION().c_str());
    return 0;
  }
  std::fprintf(stderr, "kestrio-tallywick: unknown option \"%s\"\n%s", argv[argc == 2 ? 1 : 2], USAGE);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto status = answerOptions(argc, argv)) return *status;
  (void)kt::TALLYWICK_URL();
  (void)kt::BRIDGE_JS();
  const bool selfTest = kt::SelfTest::fromEnvironment().has_value();
  // One instance per user, taken before anything starts: a second one would start a second backend on
  // the same data, whose start-up sweep takes the first one's uploads for broken off. A second start
  // brings the running instance's window back (through the session bus) and ends; from another
  // session, where that cannot reach it, it says so and ends. A self-test run is a program of its own.
  kt::FolderLock instance;
  if (!selfTest) {
    instance = kt::FolderLock(kt::APP_DIR());
    if (!instance.valid() && kt::FolderLock::isLocked(kt::APP_DIR())) {
      if (kt::GtkDesktop::handOverToRunning(kt::GtkDesktop::Options{}.applicationId)) return 0;
      std::fprintf(stderr,
                   "kestrio-tallywick: Kestrio Tallywick is already running for this user in another "
                   "session; quit it there first.\n");
      return 1;
    }
  }
  kt::GlibScheduler main;
  // Declared before everything that talks to it, so that the backend this program started outlives it;
  // after the main scheduler, which carries its events.
  kt::BundledBackend backend({.webAppUrl = kt::TALLYWICK_URL(),
                              .osBase = kt::OS_BASE(),
                              .executable = {},
                              .dataDir = kt::SERVER_DATA_DIR(),
                              .portFile = kt::APP_DIR() / "moved-port"});
  // The build's addresses, on the port the bundled backend took when another program held its own.
  const std::string webAppUrl = backend.address(kt::TALLYWICK_URL());
  const std::string osBase = backend.address(kt::OS_BASE());
  const std::string speechBase = backend.address(kt::SPEECH_BASE());
  kt::CurlHttpClient http;
  kt::BeastWebSocketConnector connector;
  kt::TallywickAPI api({.osBase = osBase,
                        .sessionFile = kt::SESSION_FILE(),
                        .version = kt::APP_VERSION(),
                        .computerName = kt::COMPUTER_NAME()},
                       http, main);
  // A self-test run is a program of its own: handed over to an instance already running, it would end
  // at once without its findings.
  kt::GtkDesktop desktop(kt::GtkDesktop::Options{.unique = !selfTest});
  kt::PulseAudioCapture capture;
  kt::MeetingRecorder recorder(main, capture, kt::RECORDINGS_DIR());
  kt::GioFileManager fileManager;
  kt::AppDelegate app(main, api, desktop, {.webAppUrl = webAppUrl, .osBase = osBase});
  kt::RecordingStore store(kt::RECORDINGS_DIR(), &app);
  kt::FilingPipeline filing(
      main, store, api,
      {.mix =
           [&main, &recorder](const std::filesystem::path& folder, kt::Callback<void> done) {
             // No start times are known here: the mixdown uses the ones kept in the folder.
             recorder.prepareForFilingAsync(folder, main, std::move(done));
           },
       .notify = [&app](const std::string& text) { app.notify(text); },
       .refresh = [&app] { app.refresh(); }});
  // Set once the meeting detection below exists: the recording control tells it of starts and stops.
  std::function<void()> recordingStarted, recordingStopped;
  kt::RecordingControl control(
      main, api, recorder,
      {.emit = [&app](const std::string& name, const nlohmann::json& payload) { app.emit(name, payload); },
       .refresh = [&app] { app.refresh(); },
       .notify = [&app](const std::string& text) { app.notify(text); },
       .alert = [&app](const std::string& title, const std::string& message) { app.alert(title, message); },
       .showWindow = [&app] { app.showWindow(); },
       .pushLive = [&app] { app.pushLive(); },
       .setWebMuted = [&app](bool muted) { app.setWebMuted(muted); },
       .send = [&filing](const std::filesystem::path& folder) { filing.send(folder); },
       .makeTranscriber =
           [&] {
             return kt::LiveTranscriber::create(api, connector, main,
                                                {.speechBase = speechBase,
                                                 .queue = nullptr,
                                                 .echoCanceller = &kt::WebRtcEchoCanceller::create});
           },
       .makeBannerView = [] { return std::make_unique<kt::GtkBannerView>(); },
       .recordingStarted =
           [&recordingStarted] {
             if (recordingStarted) recordingStarted();
           },
       .recordingStopped =
           [&recordingStopped] {
             if (recordingStopped) recordingStopped();
           },
       .liveStarted = [&app] { app.forgetLive(); }},
      std::chrono::seconds(static_cast<long>(kt::RECORDING_MAX_SECONDS)));
  kt::X11WindowList windows;
  kt::PulseRecordStreamList streams;
  kt::GtkMeetingPrompt prompt;
  kt::MeetingDetector detector(windows, streams, prompt, main,
                               {.isSignedIn = [&api] { return api.session().has_value(); },
                                .isRecording = [&recorder] { return recorder.isRecording(); },
                                .startRecording =
                                    [&control, &app] {
                                      app.withConsent([&control, &app] {
                                        control.startRecording([&app](std::optional<std::string> message) {
                                          if (message)
                                            app.alert(kt::RecordingControl::START_FAILED_TITLE, *message);
                                        });
                                      });
                                    },
                                .showWindow = [&app] { app.showWindow(); }});
  kt::GioActionNotice endNotice;
  kt::MeetingEnd meetingEnd(
      main, {.meetingsNow = [&detector] { return detector.meetingsNow(); },
             .soundsHeard = [&recorder] { return recorder.soundsHeard(); },
             .isPaused = [&recorder] { return recorder.isPaused(); },
             .showNotice =
                 [&endNotice](std::function<void(kt::MeetingEndChoice)> answer) {
                   endNotice.show(
                       kt::MeetingEnd::NOTICE,
                       {{"keep", kt::MeetingEnd::KEEP_RECORDING}, {"stop", kt::MeetingEnd::STOP_NOW}},
                       [answer](const std::string& key) {
                         answer(key == "keep"   ? kt::MeetingEndChoice::KeepRecording
                                : key == "stop" ? kt::MeetingEndChoice::StopNow
                                                : kt::MeetingEndChoice::Dismissed);
                       });
                 },
             .withdrawNotice = [&endNotice] { endNotice.withdraw(); },
             .stop = [&control] { control.stopRecording(); }});
  recordingStarted = [&] {
    // The meeting app it records (the one the prompt offered, else one on screen now) names the note.
    auto offered = detector.takeRecordedMeeting();
    std::optional<std::string> app = offered;
    if (!app) {
      auto now = detector.meetingsNow();
      if (!now.empty()) app = now.front();
    }
    if (auto folder = recorder.folder(); folder && app) kt::RecordingStore::writeMeetingApp(*folder, *app);
    meetingEnd.begin(offered);
  };
  recordingStopped = [&] { meetingEnd.end(); };
  kt::CommandHandler commands(app, store, api, filing);

  app.setRecording({
      .isRecording = [&recorder] { return recorder.isRecording(); },
      // Starting from the tray asks for consent first, as the page's Record button does.
      .toggleRecording =
          [&control, &app, &recorder] {
            if (recorder.isRecording()) return control.toggleRecording();
            app.withConsent([&control] { control.toggleRecording(); });
          },
      .startRecording =
          [&control](std::function<void(std::optional<std::string>)> done) {
            control.startRecording(std::move(done));
          },
      .stopRecording = [&control] { control.stopRecording(); },
      .setPaused =
          [&control](bool paused) { return paused ? control.pauseRecording() : control.resumeRecording(); },
      .isPaused = [&control] { return control.isPaused(); },
      .recorded = [&recorder] { return recorder.recorded(); },
      .folder = [&recorder] { return recorder.folder(); },
      .startedAt = [&recorder] { return recorder.startedAt(); },
      .checkForMeeting = [&detector] { detector.checkForMeeting(); },
      .livePayload = [&control] { return control.livePayload(); },
      .reveal = [&fileManager](const std::filesystem::path& file) { fileManager.showItem(file); },
      .removeWhenStopped =
          [&control](const std::filesystem::path& folder) { return control.removeWhenStopped(folder); },
      .waiting =
          [&store] {
            nlohmann::json sessions = nlohmann::json::array();
            for (const auto& folder : store.pending()) sessions.push_back(store.sessionInfo(folder));
            return sessions;
          },
      .forgetLastTranscript =
          [&control](const std::optional<std::string>& liveId) { control.forgetLastTranscript(liveId); },
  });
  app.setHandler(commands);
  app.setLocalBackend({.admit = [&backend](const std::string& url) { return backend.admit(url); }});
  backend.supervise(main, {.exited = [&app, &backend] { app.backendExited(backend.offlineText()); },
                           .listening = [&app] { app.backendListening(); },
                           .refused = [&app](const std::string& text) { app.backendExited(text); }});
  int status = desktop.run(app);
  backend.endSupervision();
  // A quit right after a stop: the live transcript's stop sequence (STOP_GRACE long) still uses the API,
  // the connector and the main scheduler, which go below. Let it end first.
  if (control.live) control.live->waitForStop(kt::LiveTranscriber::STOP_GRACE + std::chrono::seconds(2));
  // Quitting mid-filing: the transfers in flight end now, and no late answer reaches the objects that go
  // below. The recording keeps its stage on disk and is filed at the next start.
  http.close();
  return status;
}

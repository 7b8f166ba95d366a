/*
 * Runs RecordingControl from a start to the filed note, with a fake capture, a stub backend and a
 * local speech service around the program's own recorder, store and filing. The fixture's hooks
 * turn what the control tells the page, the menu and the user into plain lists and counters that
 * the tests compare. Timers run on the virtual time of main, moved by advance(), while the mixing,
 * HTTP and web socket work runs outside it and is awaited with waitUntil(). stopRecording()
 * returns before the mix and the filing are done, so a test calls settled() before it reads their
 * results.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <time.h>

#include <csignal>
#include <thread>

#include "../live/ListenMessages.h"
#include "AudioFiles.h"
#include "backend/FilingPipeline.h"
#include "backend/MediaInfo.h"
#include "bridge/CommandHandler.h"
#include "core/RecordingFolders.h"
#include "platform/ManualScheduler.h"
#include "platform/beast/BeastWebSocketConnector.h"
#include "platform/curl/CurlHttpClient.h"
#include "recording/RecordingControl.h"
#include "support/BackendStub.h"
#include "support/EventLog.h"
#include "support/FakeAudioCapture.h"
#include "support/SilentListener.h"
#include "support/TempDir.h"
#include "support/TestWebSocketServer.h"

namespace kt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::Reply;

// The on-screen banner is the platform seam here; it records what it was told.
struct BannerLog {
  // Held by shared pointer in the fixture and in each view, so it can still be read when the
  // control has dropped its banner. The counts add up over the recordings of one test.
  int shown = 0, closed = 0;
  std::string label, pauseTitle;
};
struct LoggingBannerView : BannerView {
  explicit LoggingBannerView(std::shared_ptr<BannerLog> log) : log(std::move(log)) {}
  void show() override { ++log->shown; }
  void close() override { ++log->closed; }
  void setLabel(const std::string& text) override { log->label = text; }
  // The meter values are dropped; no test here asserts on them.
  void setMeters(double, double, double) override {}
  void setStopAction(std::function<void()> a) override { stop = std::move(a); }
  void setPauseTitle(const std::string& title) override { log->pauseTitle = title; }
  void setPauseAction(std::function<void()> a) override { pause = std::move(a); }
  std::shared_ptr<BannerLog> log;
  std::function<void()> stop, pause;
};

// The order of the members matters: api, recorder and filing are built from main, http, capture
// and store, so those must be declared above them. What a test wants to vary for a start
// (withTranscriber, speechBase, the backend's replies) has to be set before start() is called.
struct ControlFixture : ::testing::Test {
  test::TempDir tmp;
  ManualScheduler main;
  CurlHttpClient http;
  test::BackendStub backend;
  test::TestWebSocketServer speech;
  BeastWebSocketConnector connector;
  test::FakeAudioCapture capture;
  test::EventLog events;
  // The store writes to the same log as the control's first hook, so a test can check the order of
  // filing stages and recording events in one list.
  RecordingStore store{tmp / "recordings", &events};
  TallywickAPI api{TallywickAPI::Config{backend.base(), tmp / "session.json", "1", "Box"}, http, main};
  MeetingRecorder recorder{main, capture, tmp / "recordings"};
  std::vector<std::string> notices, alerts;
  int windowShown = 0, refreshes = 0, liveViews = 0;
  std::vector<bool> muted;
  std::shared_ptr<BannerLog> banners = std::make_shared<BannerLog>();
  // Read by the transcriber hook when the control asks for one. When false the hook gives null,
  // and the recording runs with no live transcript and no speech connection.
  bool withTranscriber = true;
  std::string speechBase;  // empty: the test speech service
  // The control's send hook hands a stopped recording's folder to this pipeline, which has the
  // recorder prepare the folder asynchronously before it is filed. Its notices go into the same
  // list as the control's, so notices.back() may come from either.
  FilingPipeline filing{
      main, store, api,
      FilingPipeline::Hooks{[this](const fs::path& f, Callback<void> done) {
                              recorder.prepareForFilingAsync(f, main, std::move(done));
                            },
                            [this](const std::string& t) { notices.push_back(t); }, [this] { ++refreshes; }}};
  // A pointer so that SetUp() can build it after the session is saved, and TearDown() can destroy
  // it while the members its hooks write to still exist.
  std::unique_ptr<RecordingControl> control;

  // The session comes first, since a start without one is refused. The stub's two replies let the
  // transcriber get its key and the live id L-7, which later turns up in live.json and in the
  // finish request. The 4h at the end is the automatic stop's limit that the tests count against.
  void SetUp() override {
    api.save(Session{"", "tok"});
    backend.setActionReply("live_token", Reply{200, R"({"key":"k-123"})"});
    backend.setActionReply("live_start", Reply{200, R"({"live_id":"L-7"})"});
    control = std::make_unique<RecordingControl>(
        main, api, recorder,
        RecordingControl::Hooks{
            [this](const std::string& n, const json& p) { events.emit(n, p); }, [this] { ++refreshes; },
            [this](const std::string& t) { notices.push_back(t); },
            [this](const std::string& title, const std::string& m) { alerts.push_back(title + ": " + m); },
            [this] { ++windowShown; }, [this] { ++liveViews; }, [this](bool m) { muted.push_back(m); },
            [this](const fs::path& f) { filing.send(f); },
            [this]() -> std::shared_ptr<LiveTranscriber> {
              // Null is a valid answer here: the recording is then made and filed without a
              // transcript.
              if (!withTranscriber) return nullptr;
              return LiveTranscriber::create(api, connector, main,
                                             {speechBase.empty() ? speech.base() : speechBase, nullptr});
            },
            [this] { return std::make_unique<LoggingBannerView>(banners); }},
        4h);
  }
  void TearDown() override {
    // The transcriber finishes its stop sequence on its own queue; let it end before the fixture goes.
    if (control && control->live) {
      // Also covers a test that left early on a failed ASSERT with its recording still running.
      // When the use count is down to one, control->live holds the last reference and the
      // transcriber's pending work has let go of it.
      control->live->stop();
      EXPECT_TRUE(main.waitUntil([&] { return control->live.use_count() == 1; }, 10s));
    }
    control.reset();
  }

  // The outer optional says whether an answer came, the inner one holds the error message, with
  // nullopt for a recording that runs. A start that is not answered in time returns "no answer",
  // so that a test expecting nullopt fails instead of taking the silence for success.
  std::optional<std::string> start() {
    std::optional<std::optional<std::string>> out;
    control->startRecording([&](std::optional<std::string> m) { out = m; });
    EXPECT_TRUE(main.waitUntil([&] { return out.has_value(); }));
    return out ? *out : std::optional<std::string>("no answer");
  }
  // True once a stop and the filing after it have ended. The recorder can be idle and the filing
  // still empty in the moment before the stop's end is handled on the main thread; in that moment
  // the last event is still "stopped", so that is refused too. With no events at all it waits
  // until the 20 s are over and returns false.
  bool settled() {
    return main.waitUntil(
        [&] {
          return !recorder.isRecording() && filing.filing().empty() && !events.all.empty() &&
                 events.all.back().first != "stopped";
        },
        20s);
  }
};

// The disk fills up mid-recording (here the process may write no file beyond 1 MB: the call audio's
// file reaches that after about 2.7 s): the user is told at once, the recording stops, and what was
// written is mixed and filed.
TEST_F(ControlFixture, AFileThatCannotBeWrittenStopsTheRecordingAndKeepsWhatWasWritten) {
  ASSERT_EQ(start(), std::nullopt);
  const fs::path folder = *recorder.folder();
  ::signal(SIGXFSZ, SIG_IGN);
  // With SIGXFSZ ignored, a write beyond the limit fails with an error the recorder can handle;
  // the signal's default action would end the test process.
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  // The limit holds for the whole process, so it is put back by a destructor: that also runs when
  // a failed ASSERT leaves the test early, and later tests can write their files.
  struct Restore {
    rlimit limit;
    ~Restore() { ::setrlimit(RLIMIT_FSIZE, &limit); }
  } restore{before};
  // Just the soft limit is lowered. An unprivileged process may raise that again up to the hard
  // limit, but could not raise a hard limit it had lowered.
  rlimit small = before;
  small.rlim_cur = 1 << 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // Ten rounds of half a second make 5 s for each source, well past the 2.7 s or so at which the
  // file hits the limit. A mix of less than 3000 ms therefore shows that it ends at the failure
  // and not at the end of what was delivered.
  for (int i = 0; i < 10; ++i) {
    capture.deliver(AudioSource::System, 0.5);
    capture.deliver(AudioSource::Microphone, 0.5);
  }
  const std::string told = "Recording stopped: it could not be written to the disk";
  ASSERT_TRUE(main.waitUntil([&] { return !notices.empty(); }, 10s)) << "nobody was told";
  // rfind() with position 0 can match at the very start alone, which makes this a prefix check;
  // what follows the prefix is left open apart from the sentence looked for next.
  EXPECT_EQ(notices[0].rfind(told, 0), 0u) << notices[0];
  EXPECT_NE(notices[0].find("What was recorded until now is kept."), std::string::npos) << notices[0];
  EXPECT_EQ(banners->label, notices[0]) << "the banner says it too";
  // The banner stays up to show the reason. After a stop by the user it is closed by the time
  // stopRecording() returns.
  EXPECT_EQ(banners->closed, 0);
  ASSERT_TRUE(settled());
  EXPECT_FALSE(recorder.isRecording());
  EXPECT_EQ(store.stage(folder), "saved");
  EXPECT_EQ(notices.back(), "Saved to your Library: Meeting notes");
  // The mix holds both sources up to the failure (the call audio's file filled at about 2.7 s); they
  // went once filed.
  auto mixed = mediaDurationMs(folder / "meeting.m4a");
  ASSERT_TRUE(mixed);
  EXPECT_GT(*mixed, 2000);
  EXPECT_LT(*mixed, 3000);
  EXPECT_EQ(recfolders::keptMixed(folder), (std::vector<std::string>{"system.caf", "mic.caf"}));
  EXPECT_EQ(backend.bodies("finish").size(), 1u);
  // The banner goes after a while.
  main.advance(RecordingControl::REASON_SHOWN_FOR);
  EXPECT_EQ(banners->closed, 1);
}

// The refusal comes before anything is opened: no capture, transcriber, banner or event, so there
// is nothing to undo. The window is shown as well as the message returned.
TEST_F(ControlFixture, StartWhileSignedOutShowsTheWindowAndStartsNothing) {
  api.save(std::nullopt);
  EXPECT_EQ(start(), "Sign in first.");
  EXPECT_EQ(windowShown, 1);
  EXPECT_EQ(capture.startCount(), 0);
  EXPECT_EQ(control->live, nullptr);
  EXPECT_EQ(control->banner, nullptr);
  EXPECT_TRUE(events.all.empty());
}

TEST_F(ControlFixture, RecordingRunsFromStartToFiling) {
  ASSERT_EQ(start(), std::nullopt);
  EXPECT_TRUE(recorder.isRecording());
  EXPECT_EQ(events.names(), (std::vector<std::string>{"resume"}));
  EXPECT_EQ(banners->shown, 1);
  EXPECT_EQ(muted, std::vector<bool>{true});
  ASSERT_NE(control->live, nullptr);
  fs::path folder = *recorder.folder();
  // The transcriber's start writes live.json once the backend has given a live id.
  ASSERT_TRUE(main.waitUntil([&] { return fs::exists(folder / "live.json"); }));
  // Waiting for the id before the stop matters for the end of this test, where the finish request
  // has to carry it.
  EXPECT_EQ(RecordingStore::readLiveId(folder), "L-7");
  EXPECT_GE(liveViews, 1);

  // The second start gets the same nullopt as the first, and the capture's start count stays at
  // one.
  EXPECT_EQ(start(), std::nullopt) << "a start while recording describes the running one";
  EXPECT_EQ(capture.startCount(), 1);

  // Loudness series need ten seconds of audio.
  capture.deliver(AudioSource::System, 10.5);
  capture.deliver(AudioSource::Microphone, 10.5);
  control->stopRecording();
  EXPECT_EQ(events.names().back(), "stopped") << "stopped is told before the recorder has stopped";
  EXPECT_EQ(banners->closed, 1);
  EXPECT_EQ(control->banner, nullptr);
  control->stopRecording();  // a second stop while the first runs is ignored
  ASSERT_TRUE(settled());
  // The first "resume" is the start, "stopped" the call to stopRecording(), the second "resume"
  // the end of that stop, and the three uploads the filing. The ignored second stop would show
  // here as another "stopped".
  EXPECT_EQ(events.names(), (std::vector<std::string>{"resume", "stopped", "resume", "upload:uploading",
                                                      "upload:transcribing", "upload:saved"}));
  EXPECT_EQ(notices, (std::vector<std::string>{"Saved to your Library: Meeting notes"}));
  EXPECT_EQ(muted, (std::vector<bool>{true, false}));
  EXPECT_TRUE(fs::exists(folder / "meeting.m4a"));
  EXPECT_TRUE(fs::exists(folder / "levels.json")) << "not microphone-only";
  EXPECT_EQ(backend.bodies("finish")[0]["live_id"], "L-7");
  EXPECT_NE(control->live, nullptr) << "the last transcriber stays for the view";
  // The live session is ended by the transcriber's own stop sequence, which settled() does not
  // wait for, so the request may come after the note is saved.
  ASSERT_TRUE(main.waitUntil([&] { return backend.count("live_end") == 1; }));
}

TEST_F(ControlFixture, StopWhileTheCaptureThreadDeliversHandsTheFeedOffSafely) {
  // The capture's own thread feeds the transcriber while the main thread runs the stop sequence. The
  // filing fails, so that the source file stays to be read (a saved recording's sources are removed).
  backend.setFinishReply({500, R"({"error":"Disk full"})"});
  ASSERT_EQ(start(), std::nullopt);
  const fs::path folder = *recorder.folder();
  std::thread delivering([&] { capture.deliver(AudioSource::System, 3.0); });
  while (recorder.systemLevel() == 0) std::this_thread::yield();
  // A level above zero proves that audio has gone through the recorder, so the stop meets a
  // capture thread that has begun to deliver. Stopping right after creating the thread could come
  // before its first buffer.
  control->stopRecording();
  // The feed is detached by the time stopRecording() returns, even if the other thread is still
  // inside deliver().
  EXPECT_FALSE(recorder.hasOnAudio());
  delivering.join();
  ASSERT_TRUE(settled());
  EXPECT_EQ(events.names("stopped").size(), 1u);
  auto sys = test::readSound(folder / "system.caf");
  ASSERT_TRUE(sys);
  // How much gets in before the stop depends on thread timing, so the length is checked as a
  // range: something, but no more than the 3 s delivered.
  EXPECT_GT(sys->seconds(), 0.0);
  EXPECT_LE(sys->seconds(), 3.0);
}

// A minute of audio on both sources keeps the mix busy while the second recording starts. The test
// waits for the recorder alone, as settled() would wait for the first filing too and there would
// be no overlap left.
TEST_F(ControlFixture, ANewRecordingStartsWhileThePreviousOneIsMixed) {
  withTranscriber = false;
  ASSERT_EQ(start(), std::nullopt);
  const fs::path first = *recorder.folder();
  capture.deliver(AudioSource::System, 60.0);
  capture.deliver(AudioSource::Microphone, 60.0);
  control->stopRecording();
  ASSERT_TRUE(main.waitUntil([&] { return !recorder.isRecording(); }));
  ASSERT_EQ(start(), std::nullopt) << "the page's start is answered at once";
  EXPECT_TRUE(recorder.isRecording());
  EXPECT_NE(*recorder.folder(), first);
  // The first recording is filed once mixed; the second runs on, muted, and can be stopped.
  ASSERT_TRUE(main.waitUntil([&] { return backend.count("finish") == 1; }, 120s));
  EXPECT_TRUE(recorder.isRecording());
  // The end of the first recording's stop must not unmute while the second one runs. The last
  // value has to stay true until the second stop.
  EXPECT_EQ(muted.back(), true);
  // The first filing's last stage event is in before the second stop, so that settling below waits for
  // the second stop's own end.
  ASSERT_TRUE(main.waitUntil([&] { return filing.filing().empty(); }));
  capture.deliver(AudioSource::System, 1.0);
  control->stopRecording();
  ASSERT_TRUE(settled());
  EXPECT_EQ(events.names("stopped").size(), 2u);
  EXPECT_EQ(muted.back(), false);
}

// The page's commands reach the recording through the controller, as in the program.
struct ControlCommands final : CommandHandler::Controller {
  // Keeps references, so the control and the recorder must outlive it. Starts and stops go through
  // the control, while state such as the folder and the start time is read from the recorder.
  ControlCommands(RecordingControl& control, MeetingRecorder& recorder)
      : control(control), recorder(recorder) {}
  void startRecording(std::function<void(std::optional<std::string>)> done) override {
    control.startRecording(std::move(done));
  }
  void stopRecording() override { control.stopRecording(); }
  bool isRecording() const override { return recorder.isRecording(); }
  std::optional<fs::path> recorderFolder() const override { return recorder.folder(); }
  std::optional<std::chrono::system_clock::time_point> recorderStartedAt() const override {
    return recorder.startedAt();
  }
  bool removeWhenStopped(const fs::path& folder) override { return control.removeWhenStopped(folder); }
  void forgetLastTranscript(const std::optional<std::string>& liveId) override {
    control.forgetLastTranscript(liveId);
  }
  void refresh() override {}
  // Answers no at once, so a command that asks for consent here is refused without a dialog.
  void askConsent(const std::string&, const std::string&, std::function<void(bool)> done) override {
    done(false);
  }
  void reveal(const fs::path&) override {}
  RecordingControl& control;
  MeetingRecorder& recorder;
};

// "remove" answers {"removed": true}: a recording whose stop is still mixing is deleted when the stop
// ends and never filed; one still capturing stays, as before.
TEST_F(ControlFixture, ARecordingRemovedWhileItsStopRunsIsDeletedInsteadOfFiled) {
  withTranscriber = false;
  ControlCommands controller(*control, recorder);
  CommandHandler commands(controller, store, api, filing);
  auto remove = [&](const fs::path& folder) {
    // The reply is a local captured by reference and is checked right after handle() with no
    // waiting: "remove" has to answer before handle() returns, even when the deletion itself comes
    // later.
    std::optional<Result<json>> reply;
    commands.handle("remove", json{{"id", folder.filename().string()}}, [&](Result<json> r) { reply = r; });
    EXPECT_TRUE(reply && reply->ok() && (reply->value() == json{{"removed", true}}));
  };

  ASSERT_EQ(start(), std::nullopt);
  const fs::path folder = *recorder.folder();
  capture.deliver(AudioSource::System, 12.0);
  capture.deliver(AudioSource::Microphone, 12.0);
  remove(folder);
  EXPECT_TRUE(recorder.isRecording());
  EXPECT_TRUE(fs::exists(folder / "system.caf")) << "a recording still capturing is left alone";

  control->stopRecording();
  remove(folder);  // the stop's mixdown runs off the main thread; its end has not been handled yet
  EXPECT_TRUE(fs::exists(folder / "removed")) << "a quit before the stop ends would forget the removal";
  ASSERT_TRUE(main.waitUntil([&] { return !fs::exists(folder); }, 60s)) << "removed, then filed after all";
  // The folder may be gone before the stop's closing "resume" is sent. Waiting for it makes the
  // checks below look at a stop that has fully ended, where a wrongly started filing would show.
  ASSERT_TRUE(main.waitUntil([&] { return events.names().back() == "resume"; }));
  // Gives a filing put on a timer within the next second its chance to run before the test claims
  // that there was none.
  main.advance(1s);
  EXPECT_TRUE(events.names("upload").empty());
  EXPECT_EQ(backend.count("audio-url"), 0u);
  EXPECT_TRUE(filing.filing().empty());
  EXPECT_TRUE(notices.empty());
  EXPECT_EQ(muted.back(), false);

  // The next recording's stop knows nothing of that removal: it is filed.
  ASSERT_EQ(start(), std::nullopt);
  const fs::path next = *recorder.folder();
  capture.deliver(AudioSource::Microphone, 1.0);
  control->stopRecording();
  ASSERT_TRUE(settled());
  EXPECT_EQ(store.stage(next), "saved");
}

// The Record card shows the last recording's transcript after it ended; it goes at sign-out, when another
// account signs in, and when that recording's note (or the recording) is deleted, and not before.
TEST_F(ControlFixture, TheLastTranscriptGoesAtSignOutAnotherAccountAndItsDeletion) {
  ControlCommands controller(*control, recorder);
  CommandHandler commands(controller, store, api, filing);
  // A failed ASSERT in here leaves just the lambda, not the test, so the steps after it still run.
  auto command = [&](const std::string& method, const json& args) {
    std::optional<Result<json>> reply;
    commands.handle(method, args, [&](Result<json> r) { reply = r; });
    ASSERT_TRUE(reply && reply->ok()) << method;
  };
  int recordings = 0;
  auto record = [&]() -> fs::path {
    // Connections are numbered from zero in the order they open, so the count before the start is
    // the index of the one this recording will open: 0 for the first recording, 1 for the second.
    const size_t connection = speech.connectionCount();
    EXPECT_EQ(start(), std::nullopt);
    const fs::path folder = *recorder.folder();
    EXPECT_TRUE(speech.waitFor([&] { return speech.connectionCount() == connection + 1; }));
    capture.deliver(AudioSource::Microphone, 1.0);
    const json said =
        test::resultMessage(json::array({1, 2}), true, "Budget " + std::to_string(++recordings) + ".",
                            test::words({{"Budget", 0.2, 0}, {"one.", 0.5, 0}}));
    speech.send(connection, {WebSocketMessage::Kind::Text, said.dump()});
    // The transcript of the recording before has been cleared each time record() is called, so a
    // single line here can come from this recording alone. It must have arrived before the stop,
    // since the checks are about what stays afterwards.
    EXPECT_TRUE(main.waitUntil([&] { return control->livePayload()["lines"].size() == 1; }, 10s));
    control->stopRecording();
    EXPECT_TRUE(settled());
    return folder;
  };
  auto shown = [&] { return control->livePayload()["lines"].size(); };

  command("configure", {{"token", "tok"}, {"email", "ada@example.com"}});
  record();
  // The same token and email again are no change of account, so the transcript has to survive
  // this.
  command("configure", {{"token", "tok"}, {"email", "ada@example.com"}});  // the page loading again
  EXPECT_EQ(shown(), 1u);
  // An empty token signs out.
  command("configure", {{"token", ""}});
  EXPECT_EQ(shown(), 0u) << "signed out";
  EXPECT_EQ(control->livePayload()["lines"], json::array()) << "the page is sent an empty transcript";

  command("configure", {{"token", "tok"}, {"email", "ada@example.com"}});
  record();
  command("configure", {{"token", "tok-2"}, {"email", "bob@example.com"}});
  EXPECT_EQ(shown(), 0u) << "another account";

  const fs::path folder = record();
  ASSERT_TRUE(RecordingStore::readLiveId(folder));
  // An older recording with a live id of its own. Its filed.txt ties it to note 99, so removing
  // that note concerns L-other and must leave the shown transcript, which belongs to L-7.
  fs::path other = tmp / "recordings" / "2020-01-01T00-00-00Z";
  fs::create_directories(other);
  RecordingStore::writeLiveId(other, "L-other");
  test::writeFile(other / "filed.txt", "99");
  command("remove", {{"note", "99"}});
  EXPECT_EQ(shown(), 1u) << "another recording's note";
  // Replaces the note id with a known one, so that removing note n1 leads to this recording's
  // folder.
  test::writeFile(folder / "filed.txt", "n1");
  command("remove", {{"note", "n1"}});
  EXPECT_EQ(shown(), 0u) << "its note deleted";
  EXPECT_FALSE(fs::exists(folder));
}

// A stop cut short once meeting.m4a had its name but before levels.json was written (the program killed
// there): the filing writes the series, unless the stop chose the microphone alone.
TEST_F(ControlFixture, FilingWritesTheLevelsAStopDidNotGetTo) {
  withTranscriber = false;
  ASSERT_EQ(start(), std::nullopt);
  const fs::path folder = *recorder.folder();
  capture.deliver(AudioSource::System, 12.0);
  capture.deliver(AudioSource::Microphone, 12.0);
  // The first filing fails, so that the sources stay (a saved recording's sources are removed).
  backend.setFinishReply({500, R"({"error":"Disk full"})"});
  control->stopRecording();
  ASSERT_TRUE(settled());
  ASSERT_EQ(backend.bodies("finish").size(), 1u);
  // The series the stop itself produced, kept to compare with the one the filing writes later.
  // Twelve seconds give 24 values, two for each second.
  const json stopLevels = backend.bodies("finish")[0]["levels"];
  ASSERT_EQ(stopLevels["sys"].size(), 24u);
  backend.setFinishReply({200, R"({"note_id":1,"title":"Meeting notes"})"});

  // The order counts: the microphone-only mark is set in the second round and not taken back, so
  // the case with both sources has to run first.
  const struct {
    const char* name;
    bool micOnly;
  } cases[] = {{"both sources", false}, {"microphone only", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.micOnly) recfolders::keepMicOnly(folder, true);
    // Puts the folder back to a stop cut short: mixed, but without its series and not filed.
    // fs::remove() returns false for a file that is not there, so a round does not depend on what
    // the one before left.
    fs::remove(folder / "levels.json");
    fs::remove(folder / "filed.txt");
    // An unchanged write time shows that the filing used the mix as it was; making it again would
    // give the file a new one.
    const auto mixedAt = fs::last_write_time(folder / "meeting.m4a");
    filing.send(folder);
    ASSERT_TRUE(main.waitUntil([&] { return filing.filing().empty(); }, 60s));
    EXPECT_EQ(store.stage(folder), "saved");
    EXPECT_EQ(fs::exists(folder / "levels.json"), !c.micOnly);
    const json sent = backend.bodies("finish").back();
    if (c.micOnly) {
      EXPECT_FALSE(sent.contains("levels"));
    } else {
      EXPECT_EQ(sent["levels"], stopLevels);
    }
    EXPECT_EQ(fs::last_write_time(folder / "meeting.m4a"), mixedAt) << "a whole mix is not made again";
  }
}

// The second call is made before the test has run the main scheduler, so the first has not been
// answered yet. Both callers must get their answer, yet there is one capture and one "resume".
TEST_F(ControlFixture, StartsArrivingTogetherOpenOneCapture) {
  std::vector<std::optional<std::string>> answers;
  control->startRecording([&](auto m) { answers.push_back(m); });
  control->startRecording([&](auto m) { answers.push_back(m); });
  ASSERT_TRUE(main.waitUntil([&] { return answers.size() == 2; }));
  EXPECT_EQ(answers, (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));
  EXPECT_EQ(capture.startCount(), 1);
  EXPECT_EQ(events.names(), (std::vector<std::string>{"resume"}));
}

// Needs a recorder and a control of its own, since the fixture's are tied to the working capture.
// The capture's error text must reach the caller unchanged, and the audio feed, banner and timer
// must be gone by then.
TEST_F(ControlFixture, FailedRecorderStartLeavesNothingWired) {
  test::FakeAudioCapture broken({true, 1, recorderError("No sound server is running (PulseAudio).")});
  MeetingRecorder r{main, broken, tmp / "recordings"};
  RecordingControl c{main, api, r, RecordingControl::Hooks{}, 4h};
  std::optional<std::optional<std::string>> out;
  c.startRecording([&](auto m) { out = m; });
  ASSERT_TRUE(main.waitUntil([&] { return out.has_value(); }));
  EXPECT_EQ(*out, "No sound server is running (PulseAudio).");
  EXPECT_EQ(c.live, nullptr);
  EXPECT_FALSE(r.hasOnAudio());
  EXPECT_EQ(c.banner, nullptr);
  EXPECT_FALSE(c.autoStop.active());
}

TEST_F(ControlFixture, AutomaticStopAfterTheLimitOnlyForARecordingStillRunning) {
  withTranscriber = false;
  ASSERT_EQ(start(), std::nullopt);
  capture.deliver(AudioSource::Microphone, 1.0);
  // One second short of the limit the recording still runs; the next second reaches it exactly,
  // and "stopped" is sent within that advance().
  main.advance(4h - 1s);
  EXPECT_TRUE(recorder.isRecording());
  main.advance(1s);
  EXPECT_EQ(events.names().back(), "stopped");
  ASSERT_TRUE(settled());
  EXPECT_EQ(events.names("stopped").size(), 1u);

  ASSERT_EQ(start(), std::nullopt);
  capture.deliver(AudioSource::Microphone, 1.0);
  control->stopRecording();
  ASSERT_TRUE(settled());
  // Five hours go past the 4h limit of the second recording, which was stopped by hand. The count
  // stays at two, one stop for each recording, so the timer went with the stop.
  main.advance(5h);
  EXPECT_EQ(events.names("stopped").size(), 2u) << "a stopped recording never sees its automatic stop";
}

// Seconds on the real monotonic clock, which main.advance() does not move. The pause test stamps
// its audio with it to place buffers before or after the moment of the pause.
double monotonicNow() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// A pause reaches the recorder, the banner, the menu and the page; the automatic stop waits it out; a
// stop while paused files what was recorded before, its length without the pause.
TEST_F(ControlFixture, APauseStopsTheClocksAndAStopWhilePausedFilesWhatWasRecorded) {
  withTranscriber = false;
  EXPECT_FALSE(control->pauseRecording()) << "nothing to pause";
  EXPECT_FALSE(control->resumeRecording());
  ASSERT_EQ(start(), std::nullopt);
  const fs::path folder = *recorder.folder();
  const double before = monotonicNow() - 30;  // captured before the pause, whenever it comes in
  // Stamped from 30 s ago and 12 s long, this audio ends 18 s before now and so lies wholly before
  // the pause.
  capture.deliver(AudioSource::System, 12.0, 0.25f, 440, before);
  capture.deliver(AudioSource::Microphone, 12.0, 0.25f, 440, before);
  main.advance(3h);
  // The count is taken here because the start has refreshed too. Two pause calls may add just one
  // refresh, as the second changes nothing.
  const int refreshed = refreshes;
  ASSERT_TRUE(control->pauseRecording());
  EXPECT_TRUE(control->pauseRecording()) << "paused already: nothing changes";
  EXPECT_TRUE(control->isPaused());
  EXPECT_EQ(refreshes, refreshed + 1);
  EXPECT_EQ(events.names(), (std::vector<std::string>{"resume", "resume"}));
  EXPECT_EQ(banners->pauseTitle, "Resume");
  EXPECT_EQ(banners->label, "Paused \u00B7 3:00:00");
  // Captured during the pause: left out.
  capture.deliver(AudioSource::System, 5.0, 0.25f, 660, monotonicNow() + 1);
  capture.deliver(AudioSource::Microphone, 5.0, 0.25f, 660, monotonicNow() + 1);
  // Three hours recorded and two paused make five on the clock, past the 4h limit, but the three
  // recorded hours are what counts. The banner's time stands still as well.
  main.advance(2h);
  EXPECT_TRUE(recorder.isRecording()) << "the automatic stop counts recorded time";
  EXPECT_EQ(banners->label, "Paused \u00B7 3:00:00");
  control->stopRecording();
  ASSERT_TRUE(settled());
  EXPECT_FALSE(control->isPaused());
  EXPECT_EQ(events.names("upload").back(), "upload:saved");
  auto ms = mediaDurationMs(folder / "meeting.m4a");
  ASSERT_TRUE(ms);
  // The 12 s from before the pause remain; the 5 s delivered during it would make 17000 ms. The
  // length comes from the audio, not from the hours of virtual time.
  EXPECT_NEAR(*ms, 12000, 50);
  EXPECT_EQ(backend.bodies("finish").back()["duration_sec"], 12);

  // Resumed after a long pause, the recording has what was left of the limit.
  ASSERT_EQ(start(), std::nullopt);
  capture.deliver(AudioSource::System, 1.0);
  main.advance(1h);
  ASSERT_TRUE(control->pauseRecording());
  main.advance(10h);
  ASSERT_TRUE(control->resumeRecording());
  EXPECT_FALSE(control->isPaused());
  EXPECT_EQ(banners->pauseTitle, "Pause");
  // One hour was recorded before the pause, so three of the four are left. The stop is due 14h
  // after the start, with the 10h pause in between.
  main.advance(3h - 1s);
  EXPECT_TRUE(recorder.isRecording());
  main.advance(1s);
  EXPECT_EQ(events.names().back(), "stopped");
  ASSERT_TRUE(settled());
}

// The capture's own end runs the same stop sequence as the user's stop. With no audio there is
// nothing to file, so no upload stage appears and the failure is told as a notice.
TEST_F(ControlFixture, CaptureEndingByItselfRunsTheStopSequenceAndAFailedSaveIsNoticed) {
  withTranscriber = false;
  ASSERT_EQ(start(), std::nullopt);
  capture.end(recorderError("the sound server went away"));  // nothing was captured
  ASSERT_TRUE(settled());
  EXPECT_EQ(events.names(), (std::vector<std::string>{"resume", "stopped", "resume"}));
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], "The meeting couldn't be saved: Nothing was recorded (no audio came in).");
  // No request at all: the filing was not begun, and without a transcriber no live session was
  // opened either.
  EXPECT_EQ(backend.server().requestCount(), 0u);
}

// Whatever the speech service does, the recording must be mixed, get its levels and be filed with
// its live id, which comes from the backend and not from the speech service.
TEST_F(ControlFixture, SpeechServiceFaultsLeaveTheRecordingAndItsFilingAlone) {
  using Kind = WebSocketMessage::Kind;
  using Service = test::TestWebSocketServer;
  test::SilentListener silent;
  // True once the service has received something on its one connection, so the fault strikes a
  // running stream and not the opening.
  auto streaming = [](Service& s) {
    return s.waitFor([&] { return s.connectionCount() == 1 && !s.received(0).empty(); });
  };
  struct Case {
    const char* name;
    bool silent;                           // the service address is one that never answers
    std::function<void(Service&)> before;  // before the recording starts
    std::function<void(Service&)> during;  // once audio is streaming (or the connection has ended)
  };
  const Case cases[] = {
      {"the service refuses the key", false,
       [](Service& s) { s.setUpgradeHandler([](const auto&) { return 401; }); },
       [](Service& s) { EXPECT_TRUE(s.waitFor([&] { return s.connectionCount() == 1 && s.ended(0); })); }},
      {"the service closes mid-stream", false, nullptr,
       [&](Service& s) {
         ASSERT_TRUE(streaming(s));
         s.close(0, 1011);
         EXPECT_TRUE(s.waitFor([&] { return s.ended(0); }));
       }},
      {"the service never answers the opening request", true, nullptr, nullptr},
      {"the service stops taking audio in", false, [](Service& s) { s.setReading(false); }, nullptr},
      {"the service sends garbage", false, nullptr,
       [&](Service& s) {
         ASSERT_TRUE(streaming(s));
         for (std::string junk : {std::string("not json"), std::string(R"({"type":"Results","channel":7})"),
                                  std::string(70000, '\x01')}) {
           s.send(0, {Kind::Text, junk});
         }
         // The length is given because the text has a zero byte in third place; without it the
         // string would end after two bytes. Ten counts that byte and the seven letters after it.
         s.send(0, {Kind::Binary, std::string("\xff\xfe\x00garbage", 10)});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new service for each case, so its connection is number 0 again. The address has to be set
    // before start(), as the transcriber hook reads it then.
    Service service;
    speechBase = c.silent ? silent.wsBase() : service.base();
    events.all.clear();
    notices.clear();
    // The backend is shared by the cases and its counts go on growing, so each case compares with
    // the counts from before its own start.
    const size_t finishes = backend.count("finish"), ends = backend.count("live_end");
    if (c.before) c.before(service);

    ASSERT_EQ(start(), std::nullopt);
    fs::path folder = *recorder.folder();
    // Both sources stamped from the same instant: the mix is as long as the audio delivered.
    capture.deliver(AudioSource::System, 5.0, 0.25f, 440, 500.0);
    capture.deliver(AudioSource::Microphone, 5.0, 0.25f, 440, 500.0);
    // The fault comes between the two deliveries, so more audio reaches the recorder after the
    // service has failed.
    if (c.during) c.during(service);
    capture.deliver(AudioSource::System, 5.5);
    capture.deliver(AudioSource::Microphone, 5.5);
    EXPECT_TRUE(recorder.isRecording());
    control->stopRecording();
    ASSERT_TRUE(settled());

    EXPECT_EQ(events.names("upload"),
              (std::vector<std::string>{"upload:uploading", "upload:transcribing", "upload:saved"}));
    EXPECT_EQ(notices, (std::vector<std::string>{"Saved to your Library: Meeting notes"}));
    auto ms = mediaDurationMs(folder / "meeting.m4a");
    ASSERT_TRUE(ms.has_value());
    // 5 s before the fault and 5.5 s after it make 10500 ms; a recording that lost audio to the
    // fault would be shorter.
    EXPECT_NEAR(*ms, 10500, 150);
    EXPECT_TRUE(fs::exists(folder / "levels.json"));
    ASSERT_EQ(backend.count("finish"), finishes + 1);
    EXPECT_EQ(backend.bodies("finish").back()["live_id"], "L-7");
    // The live session is still ended at the backend.
    EXPECT_TRUE(main.waitUntil([&] { return backend.count("live_end") == ends + 1; }, 10s));
    // The transcriber's stop sequence is over before its service goes.
    EXPECT_TRUE(main.waitUntil([&] { return control->live.use_count() == 1; }, 10s));
  }
}

// A toggle takes no callback, so a failed start has to come out through the alert hook, which the
// fixture joins as title, colon and message.
TEST_F(ControlFixture, ToggleStartsOrStopsAndAlertsWhenItCannotStart) {
  withTranscriber = false;
  control->toggleRecording();
  ASSERT_TRUE(main.waitUntil([&] { return recorder.isRecording(); }));
  capture.deliver(AudioSource::System, 1.0);
  control->toggleRecording();
  ASSERT_TRUE(settled());
  api.save(std::nullopt);
  control->toggleRecording();
  // A refused start needs no work from another thread, so running what is already queued is enough
  // to see the alert.
  main.runPending();
  EXPECT_EQ(alerts, std::vector<std::string>{"Couldn't start recording: Sign in first."});
}

}  // namespace
}  // namespace kt

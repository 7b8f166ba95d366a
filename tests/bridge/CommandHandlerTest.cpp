/*
 * Sends page commands by name to a real command handler and checks the reply, the files on disk
 * and what the recorder side was asked to do. Store, API client and filing pipeline are the real
 * ones, working in a temporary folder against a stub backend, while a fake controller stands in
 * for the recorder. A test lays out recording folders and sets the fake's fields first, then sends
 * its commands. Replies come within the call unless the fake holds a start; filing ends later, so
 * tests wait for it through the manual scheduler.
 */
#include <gtest/gtest.h>

#include "bridge/CommandHandler.h"
#include "platform/ManualScheduler.h"
#include "platform/curl/CurlHttpClient.h"
#include "support/BackendStub.h"
#include "support/Media.h"
#include "support/TempDir.h"

namespace kt {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The controller side of the commands, recording what they asked for.
struct FakeController : CommandHandler::Controller {
  // Set by a successful start, but not cleared by stopRecording, which just counts. Tests that
  // need a stopped recorder clear it themselves.
  bool recording = false;
  bool paused = false;
  // While this is empty, status leaves recordedMs out of its reply.
  std::optional<std::chrono::milliseconds> recorded;
  // Independent of the recording flag: a test can name a folder while recording is false, as
  // during a mix after a stop.
  std::optional<fs::path> folder;
  std::optional<std::chrono::system_clock::time_point> startedAt;
  // Empty means the start succeeds; a text makes it fail with that message.
  std::optional<std::string> startMessage;
  std::function<void(std::optional<std::string>)> pendingStart;  // when set, start waits
  bool holdStart = false;
  int starts = 0, stops = 0, refreshes = 0;
  bool consentAnswer = true;
  std::string consentTitle, consentText;
  std::vector<fs::path> revealed;

  // A successful start sets the flag before calling done, so a callback that asks for the state
  // already sees a running recording. A failed one leaves the flag as it was. A held start changes
  // nothing but the count and keeps the callback for the test to call.
  void startRecording(std::function<void(std::optional<std::string>)> done) override {
    ++starts;
    if (holdStart) {
      pendingStart = std::move(done);
      return;
    }
    if (!startMessage) recording = true;
    done(startMessage);
  }
  void stopRecording() override { ++stops; }
  bool isRecording() const override { return recording; }
  // Refuses without touching the paused flag when nothing is recording; the handler turns that
  // into "Not recording."
  bool setRecordingPaused(bool p) override {
    if (!recording) return false;
    paused = p;
    return true;
  }
  bool isRecordingPaused() const override { return paused; }
  std::optional<std::chrono::milliseconds> recordedTime() const override { return recorded; }
  std::optional<fs::path> recorderFolder() const override { return folder; }
  std::optional<std::chrono::system_clock::time_point> recorderStartedAt() const override {
    return startedAt;
  }
  void refresh() override { ++refreshes; }
  // Answers inside the call, which lets the consent command go through the fixture's call helper.
  void askConsent(const std::string& title, const std::string& text,
                  std::function<void(bool)> done) override {
    consentTitle = title;
    consentText = text;
    done(consentAnswer);
  }
  void reveal(const fs::path& file) override { revealed.push_back(file); }
};

// Members are built in the order written and destroyed in reverse, and later ones take earlier
// ones: the API client needs the backend's address, the pipeline needs store and client, and the
// handler is given the controller and all three. Keep that order when adding a member.
struct HandlerFixture : ::testing::Test {
  test::TempDir tmp;
  ManualScheduler main;
  CurlHttpClient http;
  test::BackendStub backend;
  RecordingStore store{tmp / "recordings"};
  // Requests go to the stub, and the session file lives in the temporary folder, so a sign-in does
  // not reach the next test.
  TallywickAPI api{TallywickAPI::Config{.osBase = backend.base(),
                                        .sessionFile = tmp / "session.json",
                                        .version = "1",
                                        .computerName = "Box"},
                   http, main};
  FilingPipeline filing{main, store, api, {}};
  FakeController controller;
  CommandHandler handler{controller, store, api, filing};

  // For commands that reply before handle returns. The callback refers to a local variable, so a
  // start that is held must not go through here: its reply would come after that variable is gone.
  // If no reply came, the test is marked failed and an error is returned instead of reading an
  // empty optional.
  Result<json> call(const std::string& method, const json& args = json::object()) {
    std::optional<Result<json>> out;
    handler.handle(method, args, [&](Result<json> r) { out.emplace(std::move(r)); });
    EXPECT_TRUE(out.has_value()) << method << " did not reply at once";
    return out ? *out : Result<json>(recorderError("no reply"));
  }
  // Makes a recording folder that is already mixed: a microphone file and one second of real audio
  // in meeting.m4a. Extra names become empty files, except stage.json, which says "saved". An
  // empty filed.txt thus marks a folder as filed without naming a note.
  fs::path recording(const std::string& id, std::initializer_list<const char*> extra = {}) {
    fs::path f = tmp / "recordings" / id;
    fs::create_directories(f);
    test::writeFile(f / "mic.caf", "x");
    EXPECT_TRUE(test::makeM4a(f / "meeting.m4a", 1.0));
    for (auto* name : extra)
      test::writeFile(f / name, name == std::string("stage.json") ? R"({"stage":"saved"})" : "");
    return f;
  }
};

TEST_F(HandlerFixture, SimpleRepliesAndUnknownNames) {
  EXPECT_EQ(*call("status"), (json{{"recording", false}}));
  EXPECT_EQ(*call("stop"), (json{{"ok", true}}));
  EXPECT_EQ(controller.stops, 1);
  EXPECT_EQ(*call("list"), (json{{"sessions", json::array()}}));
  // Retry and reveal answer ok even when the id matches nothing or is not text. The controller's
  // empty list shows that no file was opened.
  EXPECT_EQ(*call("retry", {{"id", "nope"}}), (json{{"ok", true}}));
  EXPECT_EQ(*call("reveal", {{"id", 5}}), (json{{"ok", true}}));
  EXPECT_TRUE(controller.revealed.empty());
  // Names must match exactly: another case or a trailing space makes a command unknown. The count
  // of starts after the loop proves that "Start" and "START" did not slip through.
  for (std::string name : {"Start", "START", "", "unknown", "list "}) {
    auto r = call(name);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error().description, "Unknown request.");
  }
  EXPECT_EQ(controller.starts, 0);
}

TEST_F(HandlerFixture, StatusAndStartDescribeTheRunningRecording) {
  // The time has a part below one second (123 ms), so a reply cut to whole seconds would not pass.
  auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1741079700123));
  controller.folder = tmp / "recordings" / "2025-03-04T09-15-00Z";
  controller.startedAt = t;
  // The id is the last part of the folder's path, and the time is sent as milliseconds since the
  // epoch.
  EXPECT_EQ(*call("start"), (json{{"id", "2025-03-04T09-15-00Z"}, {"startedAt", 1741079700123LL}}));
  EXPECT_EQ(*call("status"), (json{{"recording", true}, {"startedAt", 1741079700123LL}, {"paused", false}}));

  // The fake's earlier start set this flag and a failing start does not clear it, so it is reset
  // by hand.
  controller.recording = false;
  controller.startMessage = "Sign in first.";
  auto r = call("start");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().description, "Sign in first.");
}

TEST_F(HandlerFixture, PauseAndResumeTheRunningRecordingAndStatusSaysSo) {
  for (const char* method : {"pause", "resume"}) {
    auto refused = call(method);
    ASSERT_FALSE(refused.ok()) << method;
    EXPECT_EQ(refused.error().description, "Not recording.");
  }
  controller.recording = true;
  controller.startedAt = std::chrono::system_clock::time_point(std::chrono::milliseconds(1000));
  controller.recorded = std::chrono::milliseconds(61500);
  EXPECT_EQ(*call("pause"), (json{{"paused", true}}));
  // Pausing twice is no error: the reply gives the resulting state, not whether anything changed.
  EXPECT_EQ(*call("pause"), (json{{"paused", true}})) << "paused already";
  EXPECT_EQ(*call("status"),
            (json{{"recording", true}, {"startedAt", 1000}, {"paused", true}, {"recordedMs", 61500}}));
  EXPECT_EQ(*call("resume"), (json{{"paused", false}}));
  EXPECT_FALSE(controller.paused);
  // The start time and recorded time stay set in the fake, yet status must drop them and the
  // paused flag once nothing is recording.
  controller.recording = false;
  EXPECT_EQ(*call("status"), (json{{"recording", false}}));
}

TEST_F(HandlerFixture, StartRepliesWhenTheRecordingHasStarted) {
  controller.holdStart = true;
  std::optional<Result<json>> out;
  // Calls the handler directly, because the reply comes later and its variable has to live until
  // then.
  handler.handle("start", json::object(), [&](Result<json> r) { out.emplace(std::move(r)); });
  EXPECT_FALSE(out.has_value());
  EXPECT_EQ(*call("status"), (json{{"recording", false}})) << "other commands are served meanwhile";
  controller.recording = true;
  // An empty message means success, and this call is what releases the reply. The flag is set just
  // before it, the same order the fake uses for a start that is not held.
  controller.pendingStart(std::nullopt);
  ASSERT_TRUE(out.has_value() && out->ok());
  // No folder or start time was set in the fake. The id is then empty, but startedAt must still be
  // a number; its value is not fixed, so just the type is checked.
  EXPECT_EQ((**out)["id"], "");
  EXPECT_TRUE((**out)["startedAt"].is_number_integer());
}

TEST_F(HandlerFixture, ConsentAsksWithTheDialogTexts) {
  // The reply is a bare true or false and not an object. Saying no is an ordinary answer, not an
  // error.
  EXPECT_EQ(*call("consent"), json(true));
  controller.consentAnswer = false;
  EXPECT_EQ(*call("consent"), json(false));
  EXPECT_EQ(controller.consentTitle, "Before you record");
  EXPECT_EQ(controller.consentText,
            std::string(
                "Kestrio Tallywick records this computer's call audio and your microphone while a red bar is "
                "showing, with a Stop button.") +
                "\n\n" + "Tell the people you're recording; some states require everyone's permission." +
                "\n\n" +
                "The audio is kept on this computer first, then uploaded for the transcript and recap.");
}

TEST_F(HandlerFixture, RemoveDeletesOnlyAnIdleRecordingNamedByAPlainId) {
  fs::path a = recording("2025-03-04T09-15-00Z");
  fs::path running = recording("2025-03-04T10-00-00Z");
  // This is the place "../etc" leads to when it is joined to the recordings folder.
  test::writeFile(tmp / "etc", "keep");
  // A link named like a recording, to a folder of someone else's: the link and its target stay.
  fs::create_directories(tmp / "theirs");
  test::writeFile(tmp / "theirs" / "system.caf", "keep");
  fs::create_directory_symlink(tmp / "theirs", tmp / "recordings" / "2025-03-04T11-00-00Z");
  controller.recording = true;
  controller.folder = running;
  // The reply is the same whether or not anything was deleted, so the file checks after the loop
  // carry the proof. Taken as paths, "." would be the recordings folder itself and ".." the folder
  // above it. The last two ids are well formed and must be spared because one is running and the
  // other is a link.
  for (json id : {json("../etc"), json("."), json(".."), json(""), json("a/b"), json(nullptr), json(3),
                  json("2025-03-04T10-00-00Z"), json("2025-03-04T11-00-00Z")}) {
    EXPECT_EQ(*call("remove", {{"id", id}}), (json{{"removed", true}})) << id;
  }
  EXPECT_EQ(*call("remove", json("not an object")), (json{{"removed", true}}));
  EXPECT_TRUE(fs::exists(tmp / "etc"));
  EXPECT_TRUE(fs::exists(tmp / "theirs" / "system.caf"));
  EXPECT_TRUE(fs::is_symlink(tmp / "recordings" / "2025-03-04T11-00-00Z"));
  EXPECT_TRUE(fs::exists(tmp / "recordings"));
  EXPECT_TRUE(fs::exists(running)) << "the running recording stays";
  EXPECT_TRUE(fs::exists(a));
  // The same command with the id of an idle, real folder does delete, so the refusals above are
  // not just a remove that does nothing.
  EXPECT_EQ(*call("remove", {{"id", "2025-03-04T09-15-00Z"}}), (json{{"removed", true}}));
  EXPECT_FALSE(fs::exists(a));
}

TEST_F(HandlerFixture, ConfigureSignsInAndFilesWaitingRecordingsButNotSavedOrRunningOnes) {
  recording("2025-03-04T09-00-00Z");
  recording("2025-03-04T09-10-00Z");
  recording("2025-03-04T09-20-00Z", {"stage.json"});  // stage "saved" but filed.txt was lost
  fs::path running = recording("2025-03-04T09-30-00Z");
  controller.recording = true;
  controller.folder = running;
  EXPECT_EQ(*call("configure", {{"token", "tok-1"}, {"apiBase", "ignored"}}), (json{{"ok", true}}));
  EXPECT_EQ(api.session(), (Session{"", "tok-1"}));
  EXPECT_EQ(controller.refreshes, 1);
  // The two waiting recordings are in the pipeline as soon as configure returns. The saved one is
  // left out by its stage even without filed.txt, the fourth because it is the controller's
  // folder.
  EXPECT_EQ(filing.filing(), (std::set<std::string>{"2025-03-04T09-00-00Z", "2025-03-04T09-10-00Z"}));
  EXPECT_EQ(*call("retry", {{"id", "2025-03-04T09-30-00Z"}}), (json{{"ok", true}}));
  EXPECT_EQ(filing.filing().size(), 2u) << "retry of the running recording does nothing";
  // Filing talks to the stub, so the test keeps the scheduler going until the set is empty; then
  // each of the two must have sent one finish.
  ASSERT_TRUE(main.waitUntil([&] { return filing.filing().empty(); }));
  EXPECT_EQ(backend.count("finish"), 2u);
  EXPECT_EQ(store.stage(running), "");

  // The page's custom words, cleaned: blanks trimmed, empty, repeated, too long and non-text ones dropped.
  EXPECT_EQ(
      *call("configure", {{"token", "tok-1"},
                          {"customWords", {" Kestrio ", "", "Kestrio", 7, std::string(61, 'x'), "Dana"}}}),
      (json{{"ok", true}}));
  EXPECT_EQ(api.customWords(), (std::vector<std::string>{"Kestrio", "Dana"}));
  EXPECT_EQ(*call("configure", {{"token", "tok-1"}}), (json{{"ok", true}}));
  EXPECT_EQ(api.customWords().size(), 2u) << "a configure without the list keeps it";

  for (json args : {json{{"token", ""}}, json::object(), json{{"token", 5}}}) {
    // Signs in again for each row; otherwise the first row would leave the session empty and the
    // others would pass without testing anything. An empty, missing or non-text token signs out
    // and removes the session file.
    api.save(Session{"", "x"});
    EXPECT_EQ(*call("configure", args), (json{{"ok", true}}));
    EXPECT_FALSE(api.session().has_value()) << args;
    EXPECT_FALSE(fs::exists(tmp / "session.json"));
  }
}

// The page sends configure (and may send retry or remove) while a stop is still mixing the recording:
// the recorder no longer says it records, but it holds the folder's lock until the mix and the levels
// are written. Nothing may mix, file or delete that folder meanwhile; the stop files it once, after.
TEST_F(HandlerFixture, ARecordingWhoseStopIsStillMixingIsLeftToTheStop) {
  fs::path folder = tmp / "recordings" / "2025-03-04T11-00-00Z";
  fs::create_directories(folder);
  test::writeFile(folder / "mic.caf", "x");  // not mixed yet
  int mixes = 0;
  // The mix step is replaced by one that counts its calls, writes the mixed file and reports
  // success at once, so the test can tell how often the folder was mixed.
  FilingPipeline pipeline{main, store, api, {.mix = [&](const fs::path& f, Callback<void> done) {
                            ++mixes;
                            EXPECT_TRUE(test::makeM4a(f / "meeting.m4a", 1.0));
                            done(Result<void>{});
                          }}};
  // The fixture's handler is tied to the fixture's pipeline, so the commands here need one of
  // their own.
  CommandHandler commands{controller, store, api, pipeline};
  // A fatal check inside a lambda leaves just the lambda, not the test, and it compiles because
  // the lambda returns nothing.
  auto send = [&](const std::string& method, const json& args) {
    std::optional<Result<json>> out;
    commands.handle(method, args, [&](Result<json> r) { out.emplace(std::move(r)); });
    ASSERT_TRUE(out && out->ok()) << method;
  };
  {
    // Held until the end of this block. The send after the block depends on its release, so the
    // braces matter.
    FolderLock stopping(folder);  // the recorder's, held through its mixdown
    ASSERT_TRUE(stopping.valid());
    controller.recording = false;
    controller.folder = folder;
    send("configure", {{"token", "tok"}});
    send("retry", {{"id", "2025-03-04T11-00-00Z"}});
    send("remove", {{"id", "2025-03-04T11-00-00Z"}});
    // Gives work that was wrongly queued or delayed a chance to run before the checks that nothing
    // happened.
    main.advance(std::chrono::seconds(1));
    EXPECT_TRUE(pipeline.filing().empty());
    EXPECT_EQ(mixes, 0);
    EXPECT_TRUE(fs::exists(folder / "mic.caf")) << "the folder stays whole";
  }
  pipeline.send(folder);                  // what the stop does once it is done
  // The folder is already in the pipeline, so this configure must not add it again: one mix and
  // one finish are expected in the end.
  send("configure", {{"token", "tok"}});  // the page again, while it is being filed
  ASSERT_TRUE(main.waitUntil([&] { return pipeline.filing().empty(); }));
  EXPECT_EQ(mixes, 1);
  EXPECT_EQ(backend.count("finish"), 1u);
  EXPECT_EQ(store.stage(folder), "saved");
}

TEST_F(HandlerFixture, ListAndRevealUseThePendingStore) {
  fs::path a = recording("2025-03-04T09-15-00Z");
  recording("2025-03-04T09-16-00Z", {"filed.txt"});
  // The folder with filed.txt is no longer pending, so one of the two is listed.
  json sessions = (*call("list"))["sessions"];
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0]["id"], "2025-03-04T09-15-00Z");
  // The length is read from encoded audio, which need not be exactly one second, hence the margin
  // of 30 ms.
  EXPECT_NEAR(sessions[0]["durationMs"].get<double>(), 1000, 30);
  EXPECT_EQ(*call("reveal", {{"id", "2025-03-04T09-15-00Z"}}), (json{{"ok", true}}));
  EXPECT_EQ(controller.revealed, std::vector<fs::path>{a / "meeting.m4a"});
}

// A Library note shows the recording on this computer it was filed from (filed.txt holds the note's id).
TEST_F(HandlerFixture, RevealFindsTheRecordingOfALibraryNote) {
  fs::path filed = recording("2025-03-04T09-16-00Z", {"filed.txt"});
  // The helper leaves filed.txt empty, so the note's id is written afterwards.
  test::writeFile(filed / "filed.txt", "42");
  recording("2025-03-04T09-17-00Z", {"filed.txt"});  // filed as another note (empty id)
  EXPECT_EQ(*call("reveal", {{"note", 42}}), (json{{"ok", true}}));
  EXPECT_EQ(*call("reveal", {{"note", "42"}}), (json{{"ok", true}}));
  EXPECT_EQ(controller.revealed, (std::vector<fs::path>{filed / "meeting.m4a", filed / "meeting.m4a"}));
  // The empty note matters here: the second folder's filed.txt is empty as well, and a plain
  // comparison of the two would show that recording.
  for (json note : {json(7), json(""), json("../42"), json(nullptr)}) {
    EXPECT_EQ(*call("reveal", {{"note", note}}), (json{{"ok", true}}));
  }
  EXPECT_EQ(controller.revealed.size(), 2u) << "only a note filed from here is shown";
}

// A note deleted in the page: the recording folder it was filed from goes too (audio, transcript and
// all); nothing else does.
TEST_F(HandlerFixture, RemovingANoteRemovesTheRecordingItWasFiledFrom) {
  // The extra live.json stands for the other files of a recording: the whole folder must go, not
  // just the audio.
  fs::path filed = recording("2025-03-04T09-16-00Z", {"filed.txt", "live.json"});
  test::writeFile(filed / "filed.txt", "42");
  fs::path other = recording("2025-03-04T09-17-00Z", {"filed.txt"});
  test::writeFile(other / "filed.txt", "43");
  fs::path waiting = recording("2025-03-04T09-18-00Z");
  for (json note : {json(7), json(""), json("../42"), json(nullptr)}) {
    EXPECT_EQ(*call("remove", {{"note", note}}), (json{{"removed", true}}));
  }
  EXPECT_TRUE(fs::exists(filed));
  // The id may come as a number or, as with 43 below, as text; both find their folder. The
  // recording without filed.txt belongs to no note and must outlast both removals.
  EXPECT_EQ(*call("remove", {{"note", 42}}), (json{{"removed", true}}));
  EXPECT_FALSE(fs::exists(filed));
  EXPECT_EQ(*call("remove", {{"note", "43"}}), (json{{"removed", true}}));
  EXPECT_FALSE(fs::exists(other));
  EXPECT_TRUE(fs::exists(waiting / "meeting.m4a"));
}

}  // namespace
}  // namespace kt

/*
 * Runs FilingPipeline with the real store, API and curl client against a stub backend and checks
 * what each outcome leaves behind. send() starts a filing: a missing or damaged mix is made
 * through the first hook, then the recording is uploaded and finished, and the outcome shows as a
 * stage in the store, "upload" events and a notice. The work advances while main is driven, so a
 * test calls settle() before it looks at results. The later tests cover which sources are deleted
 * after a filing and how a removal waits for one that is under way.
 */
#include <gtest/gtest.h>

#include <set>

#include "backend/FilingPipeline.h"
#include "core/RecordingFolders.h"
#include "platform/ManualScheduler.h"
#include "platform/curl/CurlHttpClient.h"
#include "support/BackendStub.h"
#include "support/EventLog.h"
#include "support/Media.h"
#include "support/TempDir.h"

namespace kt {
namespace {

// The notice expected when the backend refuses a recording that can be sent again. It is compared
// in full, so a change to the pipeline's wording has to be made here as well.
constexpr const char* FAILED =
    "The meeting is saved on this computer but not sent yet. Retry it under \"Waiting to be saved\" in "
    "Kestrio "
    "Tallywick.";

namespace fs = std::filesystem;
using nlohmann::json;
using test::Reply;

// The members build on each other in this order: the API needs the stub's address, and the
// pipeline needs main, the store and the API. Being last, the pipeline is also destroyed first,
// before the things its hooks and arguments refer to.
struct PipelineFixture : ::testing::Test {
  test::TempDir tmp;
  ManualScheduler main;
  CurlHttpClient http;
  test::BackendStub backend;
  test::EventLog events;
  // Of the objects here only the store is given the event log, so the "upload" events the tests
  // read come from its stage changes.
  RecordingStore store{tmp / "recordings", &events};
  TallywickAPI api{TallywickAPI::Config{.osBase = backend.base(),
                                        .sessionFile = tmp / "session.json",
                                        .version = "1",
                                        .computerName = "Box"},
                   http, main};
  std::vector<std::string> notices;
  int refreshes = 0;
  int mixes = 0;
  // Stands in for the mixer; a test may replace it. Its mix lasts 2.6 s and the one recording()
  // makes 3.4 s. Lengths are cut to whole seconds, so a duration_sec of 2 or 3 tells which of the
  // two was filed.
  std::function<Result<void>(const fs::path&)> mixResult = [](const fs::path& f) -> Result<void> {
    if (!test::makeM4a(f / "meeting.m4a", 2.6)) return recorderError("mix failed");
    return {};
  };
  FilingPipeline pipeline{
      main, store, api,
      FilingPipeline::Hooks{[this](const fs::path& f, Callback<void> done) {
                              // Answers before the hook returns, so the pipeline has to cope with
                              // done being called inside its own call.
                              ++mixes;
                              done(mixResult(f));
                            },
                            [this](const std::string& t) { notices.push_back(t); }, [this] { ++refreshes; }}};

  void SetUp() override { api.save(Session{"", "tok"}); }
  // Makes a folder as a stopped recording leaves it. mic.caf is only a placeholder, as the hook
  // above never reads it. With mixed false there is no meeting.m4a and the pipeline has to ask for
  // one.
  fs::path recording(const std::string& id, bool mixed = true) {
    fs::path f = tmp / "recordings" / id;
    fs::create_directories(f);
    test::writeFile(f / "mic.caf", "x");
    if (mixed) {
      EXPECT_TRUE(test::makeM4a(f / "meeting.m4a", 3.4));
    }
    return f;
  }
  // Drives main until no filing is left. False means that one was still under way when the wait
  // gave up, so callers assert on it.
  bool settle() {
    return main.waitUntil([&] { return pipeline.filing().empty(); });
  }
};

TEST_F(PipelineFixture, SuccessfulFilingEmitsThreeStagesNotifiesAndRefreshes) {
  fs::path f = recording("2025-03-04T09-15-00Z");
  pipeline.send(f);
  pipeline.send(f);  // a second call while filing does nothing
  // True straight after send(), before main has run; this is what lets the second call be turned
  // away.
  EXPECT_TRUE(pipeline.isFiling("2025-03-04T09-15-00Z"));
  ASSERT_TRUE(settle());
  // Exactly three events although send() was called twice.
  EXPECT_EQ(events.names("upload"),
            (std::vector<std::string>{"upload:uploading", "upload:transcribing", "upload:saved"}));
  EXPECT_EQ(events.payloads("upload")[2]["id"], "2025-03-04T09-15-00Z");
  EXPECT_EQ(events.payloads("upload")[2]["upload"], (json{{"stage", "saved"}}));
  EXPECT_EQ(notices, (std::vector<std::string>{"Saved to your Library: Meeting notes"}));
  EXPECT_EQ(refreshes, 1);
  EXPECT_EQ(backend.count("upload"), 1u);
  // 3.4 s are sent as 3: the length is cut, not rounded up.
  EXPECT_EQ(backend.bodies("finish")[0]["duration_sec"], 3);
  EXPECT_TRUE(fs::exists(f / "filed.txt"));
  EXPECT_TRUE(store.pending().empty());
  EXPECT_EQ(mixes, 0);

  pipeline.send(f);  // after the end a new call files again
  ASSERT_TRUE(settle());
  EXPECT_EQ(backend.count("upload"), 2u);
}

TEST_F(PipelineFixture, OutcomesDecideStageErrorAndNotice) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string stage, error, notice;
  };
  std::vector<Case> cases = {
      {"too short",
       [&] {
         backend.setFinishReply(Reply{200, R"({"note_id":"n","skipped":"too_short"})"});
       },
       "no_speech", "Only a few seconds; not kept",
       "That recording was only a few seconds, so it wasn't kept."},
      {"backend error",
       [&] {
         backend.setFinishReply(Reply{500, R"({"error":"Quota exceeded"})"});
       },
       "failed", "Quota exceeded", FAILED},
      {"signed out by 401",
       [&] {
         // This 401 comes at the last step, when the upload has already gone through. The session
         // is dropped, and the folder still keeps all it needs for another try.
         backend.setFinishReply(Reply{401, "{}"});
       },
       "needs_login", "You were signed out. Sign in again.", "Sign in again to finish saving the meeting."},
      {"no session", [&] { api.save(std::nullopt); }, "needs_login", "Sign in to Kestrio Tallywick first.",
       "Sign in again to finish saving the meeting."},
      {"upload refused",
       [&] {
         backend.setUploadReply(Reply{403, ""});
       },
       "failed", "Upload failed.", FAILED},
      {"upload link expired",
       [&] {
         // The text in a refused upload's answer is not shown: 403 and 410 both end as "Upload
         // failed.", while an error from "finish" is passed on word for word.
         backend.setUploadReply(Reply{410, R"({"error":"This upload link has expired."})"});
       },
       "failed", "Upload failed.", FAILED},
  };
  // Gives each case its own folder, 09-15-00Z, 09-15-01Z and so on. The "0" in front suits single
  // digits, so an eleventh case would make a malformed name.
  int n = 0;
  for (auto& c : cases) {
    // Back to a signed-in user and a backend that accepts everything, so that a case changes one
    // thing only. The 401 and the missing session would otherwise carry over into the next cases.
    api.save(Session{"", "tok"});
    backend.setFinishReply(Reply{200, R"({"note_id":1,"title":"T"})"});
    backend.setUploadReply(Reply{200, ""});
    c.arrange();
    fs::path f = recording("2025-03-04T09-15-0" + std::to_string(n++) + "Z");
    events.all.clear();
    notices.clear();
    pipeline.send(f);
    ASSERT_TRUE(settle()) << c.name;
    ASSERT_FALSE(events.payloads("upload").empty()) << c.name;
    // Only the last event is compared, since the cases pass through different stages before it.
    EXPECT_EQ(events.payloads("upload").back()["upload"], (json{{"stage", c.stage}, {"error", c.error}}))
        << c.name;
    EXPECT_EQ(store.stage(f), c.stage) << c.name;
    EXPECT_EQ(notices, std::vector<std::string>{c.notice}) << c.name;
    EXPECT_TRUE(fs::exists(f / "meeting.m4a") && fs::exists(f / "mic.caf")) << "nothing deleted: " << c.name;
    // A recording that is too short counts as dealt with and gets filed.txt although no note is
    // kept. The other outcomes must not write it, as the recording still has to be sent.
    EXPECT_EQ(fs::exists(f / "filed.txt"), c.stage == "no_speech") << c.name;
  }
}

TEST_F(PipelineFixture, NetworkFailureThenRetrySucceedsWithANewLink) {
  fs::path f = recording("2025-03-04T09-15-00Z");
  backend.setUploadReply(Reply{200, "", "text/plain", std::chrono::milliseconds(0), true});
  pipeline.send(f);
  ASSERT_TRUE(settle());
  EXPECT_EQ(store.stage(f), "failed");
  // Not the transport's text: one plain sentence that says the recording is safe.
  EXPECT_EQ(events.payloads("upload").back()["upload"]["error"],
            "Couldn't reach Kestrio OS, so it wasn't sent. The recording is safe on this computer.");
  backend.setUploadReply(Reply{200, ""});
  pipeline.send(f);
  ASSERT_TRUE(settle());
  EXPECT_EQ(store.stage(f), "saved");
  // The retry asks for a link of its own and does not use the one from the failed attempt again.
  EXPECT_EQ(backend.count("audio-url"), 2u);
}

TEST_F(PipelineFixture, MissingMixIsMadeFirstAndAMixFailureSkipsTheNetwork) {
  fs::path f = recording("2025-03-04T09-15-00Z", false);
  pipeline.send(f);
  ASSERT_TRUE(settle());
  EXPECT_EQ(mixes, 1);
  EXPECT_EQ(store.stage(f), "saved");
  // 2 is the length of the hook's 2.6 s mix, so the file was measured after it was made.
  EXPECT_EQ(backend.bodies("finish")[0]["duration_sec"], 2);

  fs::path g = recording("2025-03-04T09-16-00Z", false);
  mixResult = [](const fs::path&) -> Result<void> {
    return recorderError("Nothing was recorded (no audio came in).");
  };
  events.all.clear();
  size_t before = backend.server().requestCount();
  pipeline.send(g);
  ASSERT_TRUE(settle());
  // The only event is the failure: "uploading" is not announced until there is a mix to send.
  ASSERT_EQ(events.payloads("upload").size(), 1u);
  EXPECT_EQ(events.payloads("upload")[0]["upload"],
            (json{{"stage", "failed"}, {"error", "Nothing was recorded (no audio came in)."}}));
  EXPECT_EQ(backend.server().requestCount(), before);
}

// A meeting.m4a that is there but not all there (a power cut before its data reached the disk) is mixed
// again from the sources; one that is whole but whose length cannot be read is filed with length 0.
TEST_F(PipelineFixture, AMixThatIsNotWholeIsMadeAgainAndAnUnmeasurableOneFiledWithLengthZero) {
  fs::path whole = tmp / "whole.m4a";
  ASSERT_TRUE(test::makeM4a(whole, 3.4));
  const std::string full = test::readFile(whole);
  // Boxes that all lie within the file, but an index that says nothing.
  const std::string box = std::string("\0\0\0\x10", 4) + "ftypM4A " + std::string(4, '\0') +
                          std::string("\0\0\0\x0c", 4) + "moovjunk" + std::string("\0\0\0\x0c", 4) +
                          "mdatdata";
  // seconds shows which file was sent: 2 is the hook's new mix, 3 the whole file left in place, 0
  // the one that passes as whole but cannot be measured.
  const struct {
    const char* name;
    std::string content;
    bool mixed;
    int seconds;
  } cases[] = {
      {"empty", "", true, 2},
      {"cut short", full.substr(0, full.size() / 2), true, 2},
      {"cut inside a box header", full.substr(0, 20), true, 2},
      {"zeros", std::string(4096, '\0'), true, 2},
      {"not audio", "not audio", true, 2},
      {"whole", full, false, 3},
      {"whole, index unreadable", box, false, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made without a mix, as the content of the case is written in its place. Counting from 10
    // keeps the seconds in the name at two digits.
    fs::path f = recording("2025-03-04T09-15-" + std::to_string(10 + n++) + "Z", false);
    test::writeFile(f / "meeting.m4a", c.content);
    // Both counts run on through all the cases, so each case is judged by the difference.
    const int before = mixes;
    const size_t finished = backend.bodies("finish").size();
    pipeline.send(f);
    ASSERT_TRUE(settle());
    EXPECT_EQ(mixes - before, c.mixed ? 1 : 0);
    ASSERT_EQ(backend.bodies("finish").size(), finished + 1);
    EXPECT_EQ(backend.bodies("finish").back()["duration_sec"], c.seconds);
  }
}

// The raw sources go once the backend has the recording, but only those the mix in place holds, as the
// folder's record of its mixdown (mix.json) names them. Without that record both stay.
TEST_F(PipelineFixture, ASavedRecordingKeepsOnlyTheSourcesItsMixLeftOut) {
  struct Case {
    std::string name;
    std::optional<std::vector<std::string>> mixed;  // the mixdown's record, when there is one
    Reply finish;
    std::string stage;
    std::set<std::string> left;
  };
  // What a filing that reached its end leaves in any case; a failed one has no filed.txt, which is
  // why that case spells out its own set.
  const std::set<std::string> smallFiles{"meeting.m4a", "stage.json", "filed.txt"};
  auto with = [](std::set<std::string> a, std::set<std::string> b) {
    a.insert(b.begin(), b.end());
    return a;
  };
  const std::vector<std::string> both{"system.caf", "mic.caf"};
  const Reply saved{200, R"({"note_id":"n1","title":"Meeting notes"})"};
  // Two things decide what goes: the stage must be "saved", and mix.json must name the source. A
  // mix of mic.caf alone therefore deletes mic.caf and keeps system.caf, the only copy of the call
  // audio. "Too short" gets filed.txt but is not "saved", so both sources stay even though both
  // were mixed.
  std::vector<Case> cases{
      {"both sources mixed", both, saved, "saved", with(smallFiles, {"mix.json"})},
      {"microphone-only mix", std::vector<std::string>{"mic.caf"}, saved, "saved",
       with(smallFiles, {"mix.json", "system.caf"})},
      {"the call audio alone (mic.caf unreadable)", std::vector<std::string>{"system.caf"}, saved, "saved",
       with(smallFiles, {"mix.json", "mic.caf"})},
      {"no record of the mix", std::nullopt, saved, "saved", with(smallFiles, {"system.caf", "mic.caf"})},
      {"backend failed",
       both,
       Reply{500, R"({"error":"Disk full"})"},
       "failed",
       {"meeting.m4a", "stage.json", "mix.json", "system.caf", "mic.caf"}},
      {"too short to keep", both, Reply{200, R"({"skipped":"too_short"})"}, "no_speech",
       with(smallFiles, {"mix.json", "system.caf", "mic.caf"})},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path f = recording("2025-03-04T09-1" + std::to_string(n++) + "-00Z");
    // recording() has already written mic.caf; with this one both sources are there, so that a
    // missing one was deleted by the pipeline.
    test::writeFile(f / "system.caf", "x");
    // The flag is true just when mic.caf is the only name: {"mic.caf"} gives true, {"system.caf"}
    // and both together give false. Without a record mix.json is not written at all.
    if (c.mixed) recfolders::keepMixed(f, c.mixed->size() == 1 && c.mixed->front() == "mic.caf", *c.mixed);
    backend.setFinishReply(c.finish);
    pipeline.send(f);
    ASSERT_TRUE(settle());
    EXPECT_EQ(store.stage(f), c.stage);
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(f)) left.insert(e.path().filename().string());
    // The whole folder is compared, so a file left over by mistake fails the case just as a
    // wrongly deleted one does.
    EXPECT_EQ(left, c.left);
  }
}

TEST_F(PipelineFixture, ARecordingRemovedWhileItIsFiledGoesWhenTheFilingEnds) {
  // Before its upload: nothing is sent.
  fs::path early = recording("2025-03-04T09-15-00Z");
  pipeline.send(early);
  // Called before main has run, so the filing is registered but has sent nothing yet; it must
  // notice the removal before it asks for a link.
  EXPECT_TRUE(pipeline.removeWhenDone(early));
  ASSERT_TRUE(settle());
  EXPECT_FALSE(fs::exists(early));
  EXPECT_EQ(backend.count("audio-url"), 0u);
  // During its upload, which then fails: the folder goes, and nobody is told it is safe on this computer.
  fs::path late = recording("2025-03-04T09-16-00Z");
  // The delay of 300 ms keeps the upload open long enough to mark the folder during it; the
  // connection is then reset.
  backend.setUploadReply(Reply{200, "", "text/plain", std::chrono::milliseconds(300), true});
  pipeline.send(late);
  ASSERT_TRUE(main.waitUntil([&] { return backend.count("upload") == 1; }));
  EXPECT_TRUE(pipeline.removeWhenDone(late));
  EXPECT_TRUE(fs::exists(late)) << "the upload is still reading it";
  EXPECT_TRUE(fs::exists(late / "removed")) << "marked at once, for a quit or a crash meanwhile";
  ASSERT_TRUE(settle());
  EXPECT_FALSE(fs::exists(late));
  EXPECT_TRUE(notices.empty());
  // The result tells the caller whether a filing will take the folder away when it ends.
  EXPECT_FALSE(pipeline.removeWhenDone(late)) << "no longer being filed";
  // During an upload that goes through: no note is made of it, and nobody is told it was saved.
  fs::path uploaded = recording("2025-03-04T09-17-00Z");
  backend.setUploadReply(Reply{200, "", "text/plain", std::chrono::milliseconds(300)});
  pipeline.send(uploaded);
  // 2 because the count includes the failed upload of the recording before; the first one never
  // got that far.
  ASSERT_TRUE(main.waitUntil([&] { return backend.count("upload") == 2; }));
  EXPECT_TRUE(pipeline.removeWhenDone(uploaded));
  ASSERT_TRUE(settle());
  EXPECT_FALSE(fs::exists(uploaded));
  // The removal is looked at again between the upload and "finish", the step that would make the
  // note.
  EXPECT_EQ(backend.count("finish"), 0u);
  EXPECT_TRUE(notices.empty());
}

// A removal that waited for a filing or a stop and was cut short by a quit or a crash: at the next
// launch the marked folder is neither listed nor filed, and it goes.
TEST_F(PipelineFixture, AFolderMarkedRemovedIsNeverFiledAfterARestart) {
  fs::path marked = recording("2025-03-04T09-15-00Z");
  fs::path kept = recording("2025-03-04T09-16-00Z");
  ASSERT_TRUE(recfolders::markRemoved(marked));
  // send() itself turns a marked folder away and deletes it at once, without starting a filing.
  pipeline.send(marked);
  EXPECT_TRUE(pipeline.filing().empty());
  EXPECT_FALSE(fs::exists(marked));
  fs::path later = recording("2025-03-04T09-17-00Z");
  ASSERT_TRUE(recfolders::markRemoved(later));
  // Asking for the list also clears up: pending() leaves out the marked folder and deletes it in
  // the same call.
  EXPECT_EQ(store.pending(), std::vector<fs::path>{kept});
  EXPECT_FALSE(fs::exists(later));
  // One a recorder still holds (its stop mixing) stays until the stop lets go.
  fs::path stopping = recording("2025-03-04T09-18-00Z");
  ASSERT_TRUE(recfolders::markRemoved(stopping));
  {
    // Held only to the end of this block. While the lock is taken, pending() hides the marked
    // folder but must not delete it; the next call after the release does.
    FolderLock held(stopping);
    EXPECT_EQ(store.pending(), std::vector<fs::path>{kept});
    EXPECT_TRUE(fs::exists(stopping));
  }
  EXPECT_EQ(store.pending(), std::vector<fs::path>{kept});
  EXPECT_FALSE(fs::exists(stopping));
  ASSERT_TRUE(settle());
  // Covers the kept recording too: pending() only lists what is waiting and sends nothing itself.
  EXPECT_EQ(backend.count("audio-url"), 0u);
}

TEST_F(PipelineFixture, TwoRecordingsFileConcurrently) {
  fs::path a = recording("2025-03-04T09-15-00Z");
  fs::path b = recording("2025-03-04T09-16-00Z");
  // The delay keeps both uploads open for a while, so that the two filings overlap.
  backend.setUploadReply(Reply{200, "", "text/plain", std::chrono::milliseconds(300)});
  pipeline.send(a);
  pipeline.send(b);
  // Both are registered as soon as send() returns: the second does not wait for the first to end.
  EXPECT_EQ(pipeline.filing().size(), 2u);
  ASSERT_TRUE(settle());
  EXPECT_EQ(store.stage(a), "saved");
  EXPECT_EQ(store.stage(b), "saved");
  // One refresh for each saved recording; they are not merged when filings overlap.
  EXPECT_EQ(refreshes, 2);
}

}  // namespace
}  // namespace kt

/*
 * Runs RecordingStore against real folders in a temporary directory, so names, links, permissions
 * and file contents are tested on disk rather than through fakes. Tests lay out recording folders
 * under "recordings", call the store, then compare its answers, the files it wrote and the events
 * it put in the shared log. A folder's name doubles as identifier and start time:
 * 2025-03-04T09-15-00Z stands for 1741079700000 ms since the epoch, a pair that several tests
 * share.
 */
#include <gtest/gtest.h>

#include "backend/RecordingStore.h"
#include "support/EventLog.h"
#include "support/Media.h"
#include "support/TempDir.h"

namespace kt {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The store's initialiser uses tmp and events, so both must be declared before it; members are
// built in this order and destroyed in reverse.
struct StoreFixture : ::testing::Test {
  test::TempDir tmp;
  test::EventLog events;
  RecordingStore store{tmp / "recordings", &events};
  // Each file gets one byte, enough for checks of presence. Tests that depend on what stage.json
  // or meeting.m4a says write that content themselves.
  fs::path make(const std::string& id, std::initializer_list<const char*> files) {
    fs::path f = tmp / "recordings" / id;
    fs::create_directories(f);
    for (auto* name : files) test::writeFile(f / name, "x");
    return f;
  }
};

TEST_F(StoreFixture, FolderAnswersOnlyExistingDirectChildren) {
  fs::path existing = make("2025-03-04T09-15-00Z", {});
  make("a..b", {});
  make("rec-1", {});
  // Gives "../etc" something real to reach, so its refusal below cannot be put down to a missing
  // target.
  test::writeFile(tmp / "etc", "secret");
  // Named like a recording, but a link (to a folder elsewhere) or a plain file.
  fs::create_directories(tmp / "elsewhere");
  fs::create_directory_symlink(tmp / "elsewhere", tmp / "recordings" / "2025-03-06T00-00-00Z");
  test::writeFile(tmp / "recordings" / "2025-03-07T00-00-00Z", "x");
  EXPECT_EQ(store.folder(json("2025-03-04T09-15-00Z")), existing);
  // "a..b" and "rec-1" exist as direct children, so they are refused for their names alone. The
  // last id is a valid 20-character name, a NUL and an x; the length 22 keeps all of it, where a C
  // string would end at the NUL and match the existing folder.
  for (json id : {json("../etc"), json("a..b"), json(".."), json("."), json(""), json("a/b"), json("/etc"),
                  json(5), json(nullptr), json::array({"2025-03-04T09-15-00Z"}), json("2025-03-05T00-00-00Z"),
                  json("rec-1"), json("2025-03-06T00-00-00Z"), json("2025-03-07T00-00-00Z"),
                  json(std::string("2025-03-04T09-15-00Z\0x", 22))}) {
    EXPECT_FALSE(store.folder(id).has_value()) << id.dump();
  }
}

TEST_F(StoreFixture, PendingKeepsUnfiledCapturedFoldersOldestFirst) {
  make("2025-03-05T08-00-00Z", {"system.caf"});
  make("2025-03-04T09-15-00Z", {"mic.caf"});
  // Having meeting.m4a and stage.json does not take a folder off the list; filed.txt does, as the
  // 2025-03-02 folder shows.
  make("2025-03-04T10-00-00Z", {"system.caf", "mic.caf", "meeting.m4a", "stage.json"});
  make("2025-03-03T10-00-00Z", {"meeting.m4a"});              // nothing captured
  make("2025-03-02T10-00-00Z", {"system.caf", "filed.txt"});  // filed
  make(".hidden", {"mic.caf"});                               // not a recording's name
  test::writeFile(tmp / "recordings" / "stray-file", "x");
  // A link named like a recording, to a folder that looks captured: neither listed nor filed.
  fs::create_directories(tmp / "elsewhere");
  test::writeFile(tmp / "elsewhere" / "system.caf", "x");
  fs::create_directory_symlink(tmp / "elsewhere", tmp / "recordings" / "2025-03-01T10-00-00Z");
  // Keeps the order pending() gave. The folders were made out of date order, so a match shows that
  // the store sorts them.
  std::vector<std::string> ids;
  for (auto& p : store.pending()) ids.push_back(p.filename().string());
  EXPECT_EQ(ids, (std::vector<std::string>{"2025-03-04T09-15-00Z", "2025-03-04T10-00-00Z",
                                           "2025-03-05T08-00-00Z"}));
  // A root that does not exist counts as holding no recordings, not as an error.
  RecordingStore missing(tmp / "nope");
  EXPECT_TRUE(missing.pending().empty());
}

TEST_F(StoreFixture, StageReadsOnlyAStringStage) {
  fs::path f = make("2025-03-04T09-15-00Z", {});
  // Asked before stage.json exists. Broken JSON, a non-object and a non-string stage must all fall
  // back to this same answer.
  EXPECT_EQ(store.stage(f), "");
  for (auto [content, expect] :
       std::vector<std::pair<std::string, std::string>>{{R"({"stage":"failed","error":"x"})", "failed"},
                                                        {R"({"stage":5})", ""},
                                                        {R"(["saved"])", ""},
                                                        {"{bad", ""},
                                                        {R"({"error":"x"})", ""}}) {
    test::writeFile(f / "stage.json", content);
    EXPECT_EQ(store.stage(f), expect) << content;
  }
}

TEST_F(StoreFixture, SetStageWritesCompactObjectAndEmitsUpload) {
  fs::path f = make("2025-03-04T09-15-00Z", {"mic.caf"});
  store.setStage(f, "failed", std::string("x"));
  // nlohmann::json keeps object keys sorted, so "error" precedes "stage" whatever order they were
  // set in.
  EXPECT_EQ(test::readFile(f / "stage.json"), R"({"error":"x","stage":"failed"})");
  // Without an error argument the file is replaced as a whole: the earlier "error" must be gone,
  // not merged in.
  store.setStage(f, "transcribing");
  EXPECT_EQ(json::parse(test::readFile(f / "stage.json")), (json{{"stage", "transcribing"}}));
  ASSERT_EQ(events.all.size(), 2u);
  EXPECT_EQ(events.all[0].first, "upload");
  const json& p = events.all[0].second;
  EXPECT_EQ(p["id"], "2025-03-04T09-15-00Z");
  EXPECT_EQ(p["startedAt"], 1741079700000LL);
  // There is no meeting.m4a in this folder, so the duration is 0, while "file" still names the
  // path it would have.
  EXPECT_EQ(p["durationMs"], 0);
  EXPECT_EQ(p["file"], (f / "meeting.m4a").string());
  EXPECT_EQ(p["mime"], "audio/mp4");
  EXPECT_EQ(p["upload"], (json{{"stage", "failed"}, {"error", "x"}}));
  EXPECT_EQ(events.all[1].second["upload"], (json{{"stage", "transcribing"}}));
}

TEST_F(StoreFixture, SetStageStillEmitsWhenTheWriteFails) {
  fs::path f = tmp / "recordings" / "2025-03-04T09-15-00Z";  // folder does not exist
  fs::create_directories(tmp / "recordings");
  store.setStage(f, "failed", std::string("disk"));
  ASSERT_EQ(events.all.size(), 1u);
  EXPECT_EQ(events.all[0].second["upload"]["stage"], "failed");
  // Holds both when durationMs is absent and when it is 0. The contains check comes first because
  // operator[] on a non-const json inserts a missing key.
  EXPECT_FALSE(events.all[0].second.contains("durationMs") && events.all[0].second["durationMs"] != 0);
}

TEST_F(StoreFixture, SessionInfoDescribesTheRecording) {
  fs::path f = make("2025-03-04T09-15-00Z", {"system.caf"});
  json info = store.sessionInfo(f);
  EXPECT_EQ(info.size(), 5u) << "no upload member without stage.json";
  EXPECT_EQ(info["startedAt"], 1741079700000LL);

  ASSERT_TRUE(test::makeM4a(f / "meeting.m4a", 1.5));
  info = store.sessionInfo(f);
  EXPECT_NEAR(info["durationMs"].get<double>(), 1500, 30);

  test::writeFile(f / "stage.json", R"(["a",1])");
  // The parsed JSON is passed through as it is, even an array, although stage() finds no stage in
  // one.
  EXPECT_EQ(store.sessionInfo(f)["upload"], (json{"a", 1}));
  test::writeFile(f / "stage.json", "not json");
  EXPECT_FALSE(store.sessionInfo(f).contains("upload"));

  test::writeFile(f / "meeting.m4a", "garbage");
  // Audio that cannot be read gives a duration of 0 instead of making the call fail.
  EXPECT_EQ(store.sessionInfo(f)["durationMs"], 0);

  fs::path renamed = make("my meeting", {});
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  // This name holds no date, so the start time has to come from elsewhere. The folder was made a
  // moment ago, so a file time and the current time would both fall within the five seconds
  // allowed.
  EXPECT_NEAR(store.sessionInfo(renamed)["startedAt"].get<double>(), double(now), 5000);
}

TEST_F(StoreFixture, IdentifiersRoundTripAndRejectNonDates) {
  using namespace std::chrono;
  sys_seconds t = sys_days{2025y / March / 4} + 9h + 15min;
  // Fractions of a second are cut off, not rounded: 09:15:00.999 still gives 09-15-00.
  EXPECT_EQ(recfolders::identifier(t + 999ms), "2025-03-04T09-15-00Z");
  EXPECT_EQ(recfolders::startedAtMs("2025-03-04T09-15-00Z"), 1741079700000LL);
  // The first string has the right shape but names a day that does not exist, so matching the
  // pattern is not enough. The others have colons, lack the Z or carry a leading character.
  for (auto bad :
       {"2025-02-31T00-00-00Z", "2025-03-04T09:15:00Z", "2025-03-04T09-15-00", "x2025-03-04T09-15-00Z"}) {
    EXPECT_FALSE(recfolders::startedAtMs(bad).has_value()) << bad;
  }
}

TEST_F(StoreFixture, CreateFolderNeverReusesAName) {
  using namespace std::chrono;
  sys_seconds t = sys_days{2025y / March / 4} + 9h + 15min;
  auto a = store.createFolder(t);
  // 300 ms later is still the same second, so both calls start from the same name. The second has
  // to move on to 09-15-01, which remains a valid date, as the last check confirms.
  auto b = store.createFolder(t + 300ms);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->filename(), "2025-03-04T09-15-00Z");
  EXPECT_EQ(b->filename(), "2025-03-04T09-15-01Z");
  EXPECT_EQ(test::permissions(*a), 0700u);
  EXPECT_EQ(test::permissions(tmp / "recordings"), 0700u);
  EXPECT_TRUE(recfolders::startedAtMs(b->filename().string()).has_value());
}

TEST_F(StoreFixture, LiveJsonRoundTrip) {
  fs::path f = make("2025-03-04T09-15-00Z", {});
  EXPECT_FALSE(RecordingStore::readLiveId(f).has_value());
  RecordingStore::writeLiveId(f, "id \"quoted\" \n");
  // The quotes and the newline are stored as JSON escapes, and reading must turn them back into
  // the original characters.
  EXPECT_EQ(test::readFile(f / "live.json"), R"({"live_id":"id \"quoted\" \n"})");
  EXPECT_EQ(RecordingStore::readLiveId(f), "id \"quoted\" \n");
}

}  // namespace
}  // namespace kt

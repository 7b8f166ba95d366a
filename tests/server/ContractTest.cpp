/*
 * Drives the desktop backend client over HTTP against a server started inside each test, on every
 * engine in test::ENGINES, then checks the outcome through the library routes and the files on
 * disk. The fixture signs in and saves that token as the client's session, so calls through the
 * client and direct requests with the same token act for one account. Client calls answer through
 * callbacks, which the helpers turn into plain results with the manual scheduler. The sign-in
 * tests build their own server and start without an account.
 */
#include <gtest/gtest.h>

#include "ServerHarness.h"
#include "backend/RecordingStore.h"
#include "backend/TallywickAPI.h"
#include "platform/curl/CurlHttpClient.h"
#include "support/Await.h"
#include "support/Media.h"

namespace kt {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The desktop program's own backend client against the local backend.
struct ContractFixture : ::testing::TestWithParam<test::Engine> {
  // Members are destroyed in reverse order: api goes before the HTTP client and the scheduler it
  // was built with, and the server goes last.
  test::ServerHarness harness{GetParam()};
  test::TempDir client;
  ManualScheduler main;
  CurlHttpClient http;
  std::unique_ptr<TallywickAPI> api;
  std::string token;

  void SetUp() override {
    token = harness.signIn("ada@example.com");
    api = std::make_unique<TallywickAPI>(
        TallywickAPI::Config{harness.base(), client / "session.json", "1.0", "Ada's Laptop"}, http, main);
    api->save(Session{"", token});
  }
  Result<json> call(const json& body) {
    return test::await<json>(main, [&](Callback<json> cb) { api->recorderBackendCall(body, std::move(cb)); });
  }
  // Success carries the note's title. An empty title is also a success: the recording was too
  // short and no note was made.
  Result<std::string> file(const fs::path& folder, int64_t seconds) {
    return test::await<std::string>(
        main, [&](Callback<std::string> cb) { api->file(folder, seconds, std::move(cb)); });
  }
  fs::path recording(const std::string& id, double seconds) {
    fs::path folder = client / id;
    fs::create_directories(folder);
    // EXPECT, because gtest's ASSERT macros return without a value and cannot be used in a
    // function that returns a path. A failure is recorded, but the folder is still handed back.
    EXPECT_TRUE(test::makeM4a(folder / "meeting.m4a", seconds));
    return folder;
  }
  // Asks the server directly, past the client, so a test can check what was stored under any
  // account's token.
  json get(const std::string& path, const std::string& bearer, long* status = nullptr) {
    auto r = harness.request("GET", path, "", {{"authorization", "Bearer " + bearer}});
    if (status) *status = r.status;
    return test::parseJson(r.body);
  }
};

TEST_P(ContractFixture, FilesARecordingWithItsLiveTranscriptIntoTheLibrary) {
  auto key = call(json{{"action", "live_token"}});
  ASSERT_TRUE(key.ok()) << key.error().description;
  EXPECT_GE((*key)["key"].get<std::string>().size(), 32u);
  auto live = call(json{{"action", "live_start"}});
  ASSERT_TRUE(live.ok()) << live.error().description;
  std::string liveId = (*live)["live_id"];
  ASSERT_TRUE(call(json{{"action", "live_push"},
                        {"live_id", liveId},
                        {"lines",
                         {{{"who", "them"}, {"text", "Thanks for jumping on."}, {"speaker", "0"}},
                          {{"who", "you"}, {"text", "Happy to."}}}},
                        {"partial", {{"who", "you"}, {"text", "Let me"}}}})
                  .ok());
  // Neither this empty push nor the partial "Let me" before it may leave a line: the transcript
  // compared below has just the two lines pushed first and the one sent with live_end.
  ASSERT_TRUE(
      call(json{{"action", "live_push"}, {"live_id", liveId}, {"lines", json::array()}, {"partial", nullptr}})
          .ok());
  ASSERT_TRUE(call(json{{"action", "live_end"},
                        {"live_id", liveId},
                        {"lines", {{{"who", "them"}, {"text", "Bye now."}, {"speaker", "2"}}}},
                        {"partial", nullptr}})
                  .ok());

  fs::path folder = recording("2025-03-04T09-15-00Z", 12);
  // 24 values at a step of 0.5 s cover the 12 s of the recording.
  json levels{
      {"step", 0.5}, {"sys", std::vector<double>(24, -30.5)}, {"mic", std::vector<double>(24, -100.0)}};
  test::writeFile(folder / "levels.json", levels.dump());
  // Filing is given just the folder and the length, so the live id has to lie in the folder before
  // file() runs for the note to get its transcript.
  RecordingStore::writeLiveId(folder, liveId);

  auto title = file(folder, 12);
  ASSERT_TRUE(title.ok()) << title.error().description;
  // rfind from position 0 can match only at the start, so this checks the prefix and leaves the
  // date open.
  EXPECT_EQ(title->rfind("Meeting on ", 0), 0u) << *title;

  json list = get("/api/library/notes", token);
  ASSERT_EQ(list["notes"].size(), 1u) << list;
  json summary = list["notes"][0];
  EXPECT_EQ(test::readFile(folder / "filed.txt"), std::to_string(summary["id"].get<int64_t>()));
  EXPECT_EQ(summary["title"], *title);
  EXPECT_EQ(summary["duration_sec"], 12);
  EXPECT_EQ(summary["computer"], "Ada's Laptop");
  EXPECT_EQ(summary["has_audio"], true);

  std::string notePath = "/api/library/notes/" + std::to_string(summary["id"].get<int64_t>());
  json note = get(notePath, token);
  EXPECT_EQ(note["levels"], levels);
  json lines = note["transcript"];
  // The times depend on when the lines arrived, so their type is checked and they are taken out
  // before the exact comparison. The loop needs a reference, or erase would change a copy.
  for (auto& line : lines) {
    EXPECT_TRUE(line["at_ms"].is_number_integer()) << line;  // when it was said: see LibraryTest
    line.erase("at_ms");
  }
  // Labels count from one and the first voice has no number: speaker "0" is "Them", "2" is "Them
  // 3". The user's own line has neither speaker nor voice.
  EXPECT_EQ(lines, (json{{{"who", "them"},
                          {"text", "Thanks for jumping on."},
                          {"speaker", "0"},
                          {"label", "Them"},
                          {"voice", "Them"}},
                         {{"who", "you"}, {"text", "Happy to."}, {"label", "You"}},
                         {{"who", "them"},
                          {"text", "Bye now."},
                          {"speaker", "2"},
                          {"label", "Them 3"},
                          {"voice", "Them 3"}}}));
  auto audio = harness.request("GET", notePath + "/audio", "", {{"authorization", "Bearer " + token}});
  EXPECT_EQ(audio.status, 200);
  // Compared as a bool, so that a mismatch does not print two audio files into the test log.
  EXPECT_TRUE(audio.body == test::readFile(folder / "meeting.m4a"))
      << "the stored audio differs from the upload";

  // Another account sees none of it.
  std::string other = harness.signIn("eve@example.com");
  long status = 0;
  EXPECT_EQ(get("/api/library/notes", other)["notes"], json::array());
  get(notePath, other, &status);
  EXPECT_EQ(status, 404);
  get(notePath + "/audio", other, &status);
  EXPECT_EQ(status, 404);
  // A push without lines is refused as well: the live session itself is not found for another
  // account.
  auto foreignPush =
      harness.desktop(other, json{{"action", "live_push"}, {"live_id", liveId}, {"lines", json::array()}});
  EXPECT_EQ(foreignPush.first, 404);
}

TEST_P(ContractFixture, RecordingsUnderTheThresholdAreNotKept) {
  fs::path folder = recording("2025-03-04T10-00-00Z", 2);
  auto title = file(folder, 2);
  ASSERT_TRUE(title.ok()) << title.error().description;
  EXPECT_EQ(*title, "");
  // The marker is written although no note exists, so the recording counts as dealt with.
  EXPECT_TRUE(fs::exists(folder / "filed.txt"));
  EXPECT_EQ(get("/api/library/notes", token)["notes"], json::array());
  EXPECT_TRUE(fs::is_empty(harness.dataDir() / "audio")) << "the discarded upload stays on disk";
}

TEST_P(ContractFixture, AnUnknownTokenSignsTheClientOut) {
  fs::path folder = recording("2025-03-04T11-00-00Z", 6);
  // Long enough to pass for a token, but this server never issued it.
  api->save(Session{"", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"});
  auto title = file(folder, 6);
  ASSERT_FALSE(title.ok());
  EXPECT_EQ(title.error().description, "You were signed out. Sign in again.");
  // The client drops its session by itself on the refusal, which is why the valid token has to be
  // saved again below. The recording stays unmarked and can still be filed.
  EXPECT_FALSE(api->session().has_value());
  EXPECT_FALSE(fs::exists(folder / "filed.txt"));

  // Signing out on the server makes the token unknown.
  api->save(Session{"", token});
  // Signs out behind the client's back: it still holds the token and learns of the sign-out from
  // its next call.
  EXPECT_EQ(harness.post("/api/auth/signout", json::object(), token).status, 200);
  auto after = call(json{{"action", "live_token"}});
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().description, "You were signed out. Sign in again.");
}

using SignIn = ::testing::TestWithParam<test::Engine>;

TEST_P(SignIn, FirstSignInCreatesTheAccountAndLaterOnesCheckThePassword) {
  test::ServerHarness harness(GetParam());
  struct Case {
    json body;
    long status;
    bool created = false;
  };
  // The order matters: the first row creates the account that the next three sign in to. Addresses
  // are trimmed and compared without case. A wrong password is 401, but a missing, empty or
  // 7-character one is 400.
  std::vector<Case> cases{
      {{{"email", " New@Example.com "}, {"password", "correct horse"}}, 200, true},
      {{{"email", "new@example.com"}, {"password", "correct horse"}}, 200, false},
      {{{"email", "NEW@EXAMPLE.COM"}, {"password", "correct horse"}}, 200, false},
      {{{"email", "new@example.com"}, {"password", "wrong horse"}}, 401},
      {{{"email", "new@example.com"}, {"password", ""}}, 400},
      {{{"email", "not-an-address"}, {"password", "correct horse"}}, 400},
      {{{"email", "two@@example.com"}, {"password", "correct horse"}}, 400},
      {{{"email", "short@example.com"}, {"password", "1234567"}}, 400},
      {{{"email", "x@example.com"}}, 400},
      {{{"email", 5}, {"password", "correct horse"}}, 400},
  };
  std::vector<std::string> tokens;
  for (const auto& c : cases) {
    auto r = harness.post("/api/auth/signin", c.body, "");
    json answer = test::parseJson(r.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    if (c.status != 200) {
      EXPECT_TRUE(answer["error"].is_string()) << r.body;
      continue;
    }
    EXPECT_EQ(answer["email"], "new@example.com");
    EXPECT_EQ(answer["created"], c.created) << c.body;
    tokens.push_back(answer["token"]);
  }
  ASSERT_EQ(tokens.size(), 3u);
  // Each sign-in gets a token of its own, and a later one does not end the earlier ones: all three
  // still work here.
  for (const auto& t : tokens) {
    EXPECT_GE(t.size(), 32u) << "at least 128 bits";
    EXPECT_EQ(std::count(tokens.begin(), tokens.end(), t), 1);
    auto me = harness.request("GET", "/api/me", "", {{"authorization", "Bearer " + t}});
    EXPECT_EQ(me.status, 200);
  }
  // Neither the tokens nor the password are stored as they are.
  std::string stored = harness.storedText();
  // Without this check the searches below would also pass on empty text.
  ASSERT_NE(stored.find("new@example.com"), std::string::npos) << "the accounts are in what was read";
  EXPECT_EQ(stored.find("correct horse"), std::string::npos);
  for (const auto& t : tokens) EXPECT_EQ(stored.find(t), std::string::npos);
}

// A TEST_P suite runs only once it is instantiated, so each fixture needs its own line here.
INSTANTIATE_TEST_SUITE_P(Engines, ContractFixture, test::ENGINES, test::engineName);
INSTANTIATE_TEST_SUITE_P(Engines, SignIn, test::ENGINES, test::engineName);

}  // namespace
}  // namespace kt

// A note's summary over real HTTP on each database engine, with the summarizer's side driven through the
// Library as the summarizer drives it: the shape and status in the note, the user's edits and title kept
// when a summary is written later, the search and the exports.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ServerHarness.h"
#include "server/library/Library.h"
#include "server/library/SummaryWorker.h"

namespace kt {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

struct SummaryFixture : ::testing::TestWithParam<test::Engine> {
  test::ServerHarness harness{GetParam()};
  std::string ada = harness.signIn("ada@example.com");
  server::Library& library = harness.server().library();

  int64_t file() {
    library.setSummaries(true);
    json lines =
        json::array({json{{"who", "them"}, {"text", "We decided to ship on Friday."}, {"speaker", "0"}},
                     json{{"who", "you"}, {"text", "I'll write the release notes by Thursday."}}});
    return harness.fileNote(ada, lines).value("note_id", int64_t{0});
  }
  static std::string path(int64_t id, const std::string& rest = "") {
    return "/api/library/notes/" + std::to_string(id) + rest;
  }
  json note(int64_t id) {
    auto r = harness.call("GET", path(id), ada);
    EXPECT_EQ(r.status, 200) << r.body;
    return test::parseJson(r.body);
  }
  static json written() {
    return json{
        {"text", "The team agreed on the release date."},
        {"decisions", {"Ship on Friday"}},
        {"action_items",
         {json{
             {"text", "Write the release notes"}, {"owner", "You"}, {"due", "Thursday"}, {"at_ms", 4000}}}}};
  }
};

TEST_P(SummaryFixture, AFiledNoteWaitsForItsSummaryWhichThenShowsWithItsTitleAndIsSearchedAndExported) {
  int64_t id = file();
  json pending = note(id)["summary"];
  EXPECT_EQ(pending["status"], "pending");
  EXPECT_EQ(pending["progress"], 0.0);
  auto work = library.nextSummary();
  ASSERT_TRUE(work.ok() && *work);
  EXPECT_EQ((*work)->noteId, id);
  ASSERT_TRUE(library.summaryProgress(id, 0.5).ok());
  EXPECT_EQ(note(id)["summary"]["progress"], 0.5);

  auto saved = library.saveSummary(id, written(), 7000, "Release planning");
  ASSERT_TRUE(saved.ok() && *saved);
  json n = note(id);
  EXPECT_EQ(n["title"], "Release planning");
  json s = n["summary"];
  EXPECT_EQ(s["status"], "ready");
  EXPECT_EQ(s["text"], "The team agreed on the release date.");
  EXPECT_EQ(s["decisions"], json::array({"Ship on Friday"}));
  EXPECT_EQ(
      s["action_items"][0],
      (json{{"text", "Write the release notes"}, {"owner", "You"}, {"due", "Thursday"}, {"at_ms", 4000}}));
  EXPECT_EQ(s["covered_ms"], 7000);
  EXPECT_EQ(s["partial"], false);  // the note is 7 s long
  EXPECT_FALSE(s.contains("progress"));
  auto more = library.nextSummary();
  ASSERT_TRUE(more.ok());
  EXPECT_FALSE(*more);

  // The summary's words are searched, its items exported.
  auto found = test::parseJson(harness.call("GET", "/api/library/notes?q=agreed%20release", ada).body);
  ASSERT_EQ(found["notes"].size(), 1u);
  auto md = harness.call("GET", path(id, "/export?format=md"), ada);
  EXPECT_NE(md.body.find("## Summary"), std::string::npos) << md.body;
  EXPECT_NE(md.body.find("- Write the release notes (You), due Thursday \\[00:04\\]"), std::string::npos)
      << md.body;
  auto txt = harness.call("GET", path(id, "/export?format=txt"), ada);
  EXPECT_NE(txt.body.find("Decisions\n- Ship on Friday"), std::string::npos) << txt.body;

  // Covering less than the meeting says so; a failure says why.
  ASSERT_TRUE(harness.call("POST", path(id, "/summary"), ada, json::object()).status == 200);
  ASSERT_TRUE(*library.saveSummary(id, written(), 3000, ""));
  EXPECT_EQ(note(id)["summary"]["partial"], true);
  EXPECT_EQ(note(id)["title"], "Release planning");  // no title given: the one it had stays
  ASSERT_TRUE(harness.call("POST", path(id, "/summary"), ada, json::object()).status == 200);
  ASSERT_TRUE(library.failSummary(id, "The model could not be loaded.").ok());
  EXPECT_EQ(note(id)["summary"]["status"], "failed");
  EXPECT_EQ(note(id)["summary"]["error"], "The model could not be loaded.");
}

TEST_P(SummaryFixture, TheUsersTitleAndEditsHoldAgainstALaterSummaryUntilTheyAskForANewOne) {
  int64_t id = file();
  ASSERT_EQ(harness.call("PATCH", path(id), ada, json{{"title", "My own title"}}).status, 200);
  ASSERT_TRUE(*library.saveSummary(id, written(), 7000, "Release planning"));
  EXPECT_EQ(note(id)["title"], "My own title");

  auto edited = harness.call(
      "PATCH", path(id, "/summary"), ada,
      json{{"text", "My words."}, {"action_items", {json{{"text", "Call Bo"}, {"owner", "Ada"}}}}});
  ASSERT_EQ(edited.status, 200) << edited.body;
  json s = test::parseJson(edited.body);
  EXPECT_EQ(s["text"], "My words.");
  EXPECT_EQ(s["decisions"], json::array({"Ship on Friday"}));  // not sent: kept
  EXPECT_EQ(s["edited"], true);
  // A summary that was under way when the user edited is dropped.
  auto late = library.saveSummary(id, written(), 7000, "Other");
  ASSERT_TRUE(late.ok());
  EXPECT_FALSE(*late);
  EXPECT_EQ(note(id)["summary"]["text"], "My words.");

  // Asked for again, the model's summary replaces the user's text; the user's title still holds.
  auto again = harness.call("POST", path(id, "/summary"), ada, json::object());
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(test::parseJson(again.body)["status"], "pending");
  ASSERT_TRUE(*library.saveSummary(id, written(), 7000, "Release planning"));
  EXPECT_EQ(note(id)["summary"]["text"], "The team agreed on the release date.");
  EXPECT_EQ(note(id)["summary"]["edited"], false);
  EXPECT_EQ(note(id)["title"], "My own title");
}

TEST_P(SummaryFixture, APassAfterTheMeetingThatChangesTheLinesAsksForTheSummaryAgainUnlessTheUserWroteIt) {
  int64_t id = file();
  ASSERT_TRUE(*library.saveSummary(id, written(), 7000, ""));
  auto replace = [&](const json& lines) {
    auto [status, answer] =
        harness.desktop(ada, json{{"action", "replace_lines"}, {"note_id", id}, {"lines", lines}});
    EXPECT_EQ(answer, (json{{"ok", true}})) << answer;
    return status;
  };
  const json pass = json::array(
      {json{{"who", "them"}, {"text", "We decided to ship on Monday."}, {"speaker", "0"}, {"at_ms", 1200}}});
  ASSERT_EQ(replace(pass), 200);
  EXPECT_EQ(note(id)["summary"]["status"], "pending");
  ASSERT_TRUE(*library.saveSummary(id, written(), 7000, ""));
  ASSERT_EQ(replace(pass), 200);  // the same lines again: the summary stands
  EXPECT_EQ(note(id)["summary"]["status"], "ready");
  ASSERT_EQ(harness.call("PATCH", path(id, "/summary"), ada, json{{"text", "Mine."}}).status, 200);
  ASSERT_EQ(replace(json::array({json{{"who", "you"}, {"text", "Something else."}, {"at_ms", 500}}})), 200);
  EXPECT_EQ(note(id)["summary"]["status"], "ready");
  EXPECT_EQ(note(id)["summary"]["text"], "Mine.");
}

TEST_P(SummaryFixture, BadEditsAreRefusedAndLoseNothing) {
  int64_t id = file();
  ASSERT_TRUE(*library.saveSummary(id, written(), 7000, ""));
  const std::pair<json, std::string> cases[] = {
      {json::object(), "Send the summary"},
      {json{{"colour", "red"}}, "colour"},
      {json{{"text", 5}}, "is text"},
      {json{{"text", std::string(server::Library::MAX_SUMMARY_CHARS + 1, 'a')}}, "at most"},
      {json{{"decisions", "one"}}, "list"},
      {json{{"decisions", {""}}}, "some words"},
      {json{{"action_items", {json{{"owner", "Ada"}}}}}, "its text"},
      {json{{"action_items", {json{{"text", "x"}, {"at_ms", -1}}}}}, "milliseconds"},
      {json{{"action_items", {json{{"text", "x"}, {"when", 1}}}}}, "when"},
      {json{{"text", "a\x01"}}, "plain text"},
  };
  for (const auto& [body, message] : cases) {
    auto r = harness.call("PATCH", path(id, "/summary"), ada, body);
    EXPECT_EQ(r.status, 400) << body.dump();
    EXPECT_NE(r.body.find(message), std::string::npos) << body.dump() << " " << r.body;
  }
  EXPECT_EQ(note(id)["summary"]["text"], "The team agreed on the release date.");
  EXPECT_EQ(harness.call("PATCH", path(id + 1, "/summary"), ada, json{{"text", "x"}}).status, 404);
  EXPECT_EQ(harness.call("POST", path(id + 1, "/summary"), ada, json::object()).status, 404);
  std::string bo = harness.signIn("bo@example.com");
  EXPECT_EQ(harness.call("PATCH", path(id, "/summary"), bo, json{{"text", "x"}}).status, 404);
  EXPECT_EQ(harness.call("GET", path(id, "/summary"), ada).status, 405);
}

TEST_P(SummaryFixture, WithoutASummarizerNoSummaryIsAskedFor) {
  json lines = json::array({json{{"who", "you"}, {"text", "Hello there."}}});
  int64_t id = harness.fileNote(ada, lines).value("note_id", int64_t{0});
  EXPECT_TRUE(note(id)["summary"].is_null());
  auto work = library.nextSummary();
  ASSERT_TRUE(work.ok());
  EXPECT_FALSE(*work);
}

// The worker with a summarizer that writes what it was given, as the model's summarizer answers.
TEST_P(SummaryFixture, TheWorkerWaitsOutACaptureThenWritesFromTheCorrectedTranscriptOrSaysWhyItFailed) {
  std::mutex mutex;
  std::vector<server::SummaryWorker::Line> given;
  int64_t duration = 0;
  std::atomic<int> calls{0};
  server::SummaryWorker worker(
      library, [&](const server::SummaryWorker::Job& job) -> Result<server::SummaryWorker::Written> {
        {
          std::lock_guard lock(mutex);
          given = job.lines;
          duration = job.durationMs;
        }
        job.progress(0.5);
        if (++calls == 2) return recorderError("The model could not be loaded.");
        return server::SummaryWorker::Written{written(), job.durationMs, "Release planning"};
      });
  // A recording is under way: nothing is written until it ends.
  std::string capture = harness.desktop(ada, json{{"action", "live_start"}}).second["live_id"];
  int64_t id = file();
  ASSERT_EQ(
      harness
          .call("PATCH", path(id, "/lines/0"), ada,
                json{{"shown", "We decided to ship on Friday."}, {"text", "We decided to ship on Monday."}})
          .status,
      200);
  worker.start();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(note(id)["summary"]["status"], "pending");
  harness.desktop(
      ada,
      json{{"action", "live_end"}, {"live_id", capture}, {"lines", json::array()}, {"partial", nullptr}});
  worker.wake();
  auto waitFor = [&](const std::string& status) {
    for (int i = 0; i < 200 && note(id)["summary"]["status"] != status; ++i)
      std::this_thread::sleep_for(20ms);
    return note(id)["summary"];
  };
  json s = waitFor("ready");
  EXPECT_EQ(s["text"], "The team agreed on the release date.");
  EXPECT_EQ(note(id)["title"], "Release planning");
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(given.size(), 2u);
    EXPECT_EQ(given[0].text, "We decided to ship on Monday.");  // the user's correction
    EXPECT_EQ(given[0].speaker, "Them");
    EXPECT_EQ(given[1].speaker, "You");
    EXPECT_EQ(duration, 7000);
  }
  ASSERT_EQ(harness.call("POST", path(id, "/summary"), ada, json::object()).status, 200);
  worker.wake();
  s = waitFor("failed");
  EXPECT_EQ(s["error"], "The model could not be loaded.");
}

// The server's own summarizer with the smallest model of the hub: a filed note's summary comes by itself;
// the title the user gave meanwhile holds.
TEST(SummaryModelTest, TheServerSummarisesAFiledNoteWithItsModelAndKeepsTheUsersTitle) {
  test::ServerHarness harness(test::Engine::Sqlite, [](server::ServerConfig& c) {
    c.summaryModel = "HuggingFaceTB/SmolLM2-135M-Instruct";
  });
  std::string ada = harness.signIn("ada@example.com");
  json lines = json::array(
      {json{{"who", "them"}, {"text", "We decided to ship version 4.2 on March 14."}, {"speaker", "0"}},
       json{{"who", "you"}, {"text", "I'll write the release notes by Friday."}},
       json{{"who", "them"}, {"text", "Good. Let's meet again next week."}, {"speaker", "0"}}});
  int64_t id = harness.fileNote(ada, lines).value("note_id", int64_t{0});
  const std::string path = "/api/library/notes/" + std::to_string(id);
  ASSERT_EQ(harness.call("PATCH", path, ada, json{{"title", "Release sync"}}).status, 200);
  json s;
  for (int i = 0; i < 600; ++i) {
    s = test::parseJson(harness.call("GET", path, ada).body)["summary"];
    if (s["status"] != "pending") break;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(s["status"], "ready") << s;
  EXPECT_EQ(s["decisions"], json::array({"We decided to ship version 4.2 on March 14"}));
  ASSERT_EQ(s["action_items"].size(), 1u) << s;
  EXPECT_EQ(s["action_items"][0]["owner"], "You");
  EXPECT_EQ(s["action_items"][0]["due"], "Friday");
  EXPECT_EQ(s["covered_ms"], 7000);
  EXPECT_EQ(test::parseJson(harness.call("GET", path, ada).body)["title"], "Release sync");
}

INSTANTIATE_TEST_SUITE_P(Engines, SummaryFixture, test::ENGINES, test::engineName);

}  // namespace
}  // namespace kt

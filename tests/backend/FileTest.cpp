/*
 * Runs TallywickAPI::file() over the real curl client against loopback servers and checks both
 * what goes over the wire and what stays in the recording folder. A filing is three requests in a
 * fixed order: ask for an upload link, PUT meeting.m4a to it, send "finish"; filed.txt is written
 * after that. The fixture's handler reads its answers at each request, so a test changes a member
 * and calls file() again. The stall and quit tests send just the PUT to a second, slow server, so
 * the request counts of the fixture's server show how far the sequence got.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "backend/RecordingStore.h"
#include "backend/TallywickAPI.h"
#include "platform/curl/CurlHttpClient.h"
#include "support/Await.h"
#include "support/SlowUploadServer.h"
#include "support/TempDir.h"
#include "support/TestHttpServer.h"

namespace kt {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::RecordedRequest;
using test::Reply;
using test::TestHttpServer;

// A backend with an upload link pointing back at itself. `finish` is the answer to "finish".
struct FileFixture : ::testing::Test {
  // The order of the members matters: api is built with http and main and is declared after them,
  // so it is destroyed before them.
  test::TempDir tmp;
  ManualScheduler main;
  CurlHttpClient http;
  TestHttpServer server{nullptr, 1 << 20};
  std::unique_ptr<TallywickAPI> api;
  fs::path folder;
  json linkAnswer;
  Reply uploadReply{200, ""};
  Reply finishReply{200, R"({"note_id":812,"title":"Weekly sync"})"};

  void SetUp() override {
    api = std::make_unique<TallywickAPI>(
        TallywickAPI::Config{server.base(), tmp / "session.json", "1.0", "Box"}, http, main);
    // Filing needs a session. It is saved in session.json, from which a second TallywickAPI on the
    // same path can work without a save() of its own.
    api->save(Session{"a@b", "tok"});
    folder = tmp / "2025-03-04T09-15-00Z";
    fs::create_directories(folder);
    // Not real audio: the caller passes the length to file(), so nothing on this path has to parse
    // the content.
    test::writeFile(folder / "meeting.m4a", std::string(100000, 'a'));
    // The link leads back to the same server, so that the link request, the PUT and "finish"
    // appear in one list in the order they were made.
    linkAnswer = json{{"upload_url", server.base() + "/upload/abc?sig=1"}, {"path", "rec/abc.m4a"}};
    // The upload is matched by prefix because its target carries a query ("/upload/abc?sig=1").
    // Whatever is neither the link request nor an upload gets finishReply.
    server.setHandler([this](const RecordedRequest& r) -> Reply {
      if (r.target == "/api/notes/audio-url") return Reply{200, linkAnswer.dump()};
      if (r.target.rfind("/upload/", 0) == 0) return uploadReply;
      return finishReply;
    });
  }
  // Turns the callback into a plain return value: main is driven until the API has answered.
  Result<std::string> file(int64_t secs = 42) {
    return test::await<std::string>(
        main, [&](Callback<std::string> cb) { api->file(folder, secs, std::move(cb)); });
  }
};

TEST_F(FileFixture, UploadsThenFilesAndMarksTheFolderFiled) {
  test::writeFile(folder / "levels.json", R"({"you":[0.5],"them":[0.25]})");
  // The live id and the meeting app reach "finish" by way of files in the folder, so they have to
  // be written before the call.
  RecordingStore::writeLiveId(folder, "live-9");
  RecordingStore::writeMeetingApp(folder, "Google Meet");
  auto r = file(42);
  ASSERT_TRUE(r.ok()) << r.error().description;
  EXPECT_EQ(*r, "Weekly sync");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(json::parse(reqs[0].body), (json{{"ext", "m4a"}}));
  EXPECT_EQ(reqs[1].method, "PUT");
  EXPECT_EQ(reqs[1].target, "/upload/abc?sig=1");
  EXPECT_EQ(reqs[1].header("content-type"), "audio/mp4");
  // The link carries its own signature in the query; the session's token must not go along with
  // the upload.
  EXPECT_EQ(reqs[1].header("authorization"), "");
  // libcurl can add "Expect: 100-continue" to an upload by itself and then hold the body back
  // while it waits for an answer, so the client has to switch that off.
  EXPECT_EQ(reqs[1].header("expect"), "");
  EXPECT_EQ(reqs[1].bodyBytes, 100000u);
  EXPECT_EQ(reqs[1].body, std::string(100000, 'a'));
  EXPECT_EQ(reqs[2].target, "/api/notes/desktop");
  // started_at comes from the folder's name, which is read as UTC and sent in milliseconds:
  // 1741079700 s becomes 1741079700000. The duration is the caller's 42, unchanged.
  EXPECT_EQ(json::parse(reqs[2].body), (json{{"action", "finish"},
                                             {"path", "rec/abc.m4a"},
                                             {"duration_sec", 42},
                                             {"computer", "Box"},
                                             {"levels", {{"you", {0.5}}, {"them", {0.25}}}},
                                             {"live_id", "live-9"},
                                             {"started_at", 1741079700000},  // 2025-03-04T09:15:00Z
                                             {"meeting", "Google Meet"}}));
  EXPECT_EQ(test::readFile(folder / "filed.txt"), "812");
}

// A 200 to "finish" is a success whatever its body holds, even when it is not JSON. The default
// title stands in only where there is no string title: {} and 5 get it, while "" stays empty. With
// "too_short" the title is empty although the answer had "x". The id is written as bare text:
// "n-1" without its quotes, 1.5 as it stands.
TEST_F(FileFixture, FinishAnswersDecideTitleAndFiledText) {
  struct Case {
    std::string answer;
    std::string title;
    std::string filed;
  };
  for (auto& c :
       std::vector<Case>{{R"({"note_id":"n-1","skipped":"too_short","title":"x"})", "", "n-1"},
                         {"{}", "Meeting recording", ""},
                         {R"({"title":""})", "", ""},
                         {R"({"skipped":"other","title":5,"note_id":1.5})", "Meeting recording", "1.5"},
                         {"not json", "Meeting recording", ""}}) {
    finishReply = Reply{200, c.answer};
    // Without this, the text of the case before could pass for this one's.
    fs::remove(folder / "filed.txt");
    auto r = file();
    ASSERT_TRUE(r.ok()) << c.answer;
    EXPECT_EQ(*r, c.title) << c.answer;
    EXPECT_EQ(test::readFile(folder / "filed.txt"), c.filed) << c.answer;
  }
}

TEST_F(FileFixture, WithoutLevelsLiveIdOrMeetingAppTheBodyHasFiveMembers) {
  // The three files are there but unusable: an array where an object belongs, a number as the live
  // id, an empty name. Each one just drops its member from the body; none makes the filing fail or
  // sends a null.
  test::writeFile(folder / "levels.json", "[1,2]");
  test::writeFile(folder / "live.json", R"({"live_id":7})");
  test::writeFile(folder / "meeting-app.json", R"({"name":""})");
  ASSERT_TRUE(file(3).ok());
  auto body = json::parse(server.requests()[2].body);
  EXPECT_EQ(body, (json{{"action", "finish"},
                        {"path", "rec/abc.m4a"},
                        {"duration_sec", 3},
                        {"computer", "Box"},
                        {"started_at", 1741079700000}}));
}

TEST_F(FileFixture, BadUploadLinksFailWithoutUploading) {
  // The link is checked before any transfer begins: both members must be strings and the URL must
  // be HTTP. libcurl itself can also handle file: and ftp: URLs, so leaving the check to the
  // transfer would not be enough.
  for (json link : {json{{"upload_url", "http://127.0.0.1:1/u"}},  // no path
                    json{{"upload_url", 5}, {"path", "p"}}, json{{"upload_url", "not a url"}, {"path", "p"}},
                    json{{"upload_url", "file:///etc/passwd"}, {"path", "p"}},
                    json{{"upload_url", "ftp://127.0.0.1/x"}, {"path", "p"}}, json{{"path", "p"}}}) {
    linkAnswer = link;
    size_t before = server.requestCount();
    auto r = file();
    ASSERT_FALSE(r.ok()) << link;
    EXPECT_EQ(r.error().description, "No upload link from Kestrio OS.") << link;
    EXPECT_EQ(server.requestCount(), before + 1) << "only the link request";
  }
  EXPECT_FALSE(fs::exists(folder / "filed.txt"));
}

TEST_F(FileFixture, FailuresStopTheSequence) {
  uploadReply = Reply{403, "denied"};
  auto r = file();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().description, "Upload failed.");
  EXPECT_EQ(server.requestCount(), 2u) << "no finish after a refused upload";

  uploadReply = Reply{200, ""};
  // Unlike a refused upload, which gets a fixed text, a refused "finish" passes on the backend's
  // own error message.
  finishReply = Reply{500, R"({"error":"Quota exceeded"})"};
  r = file();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().description, "Quota exceeded");
  EXPECT_FALSE(fs::exists(folder / "filed.txt"));

  uploadReply = Reply{200, "", "text/plain", std::chrono::milliseconds(0), true};  // connection reset
  r = file();
  ASSERT_FALSE(r.ok());
  // A transport failure keeps the domain "curl", which sets it apart from an HTTP status that
  // refused the upload.
  EXPECT_EQ(r.error().domain, "curl");

  fs::remove(folder / "meeting.m4a");
  // The file is looked for before the link is requested, so a missing one costs no request at all.
  size_t before = server.requestCount();
  r = file();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().description, "The recording file is missing.");
  EXPECT_EQ(server.requestCount(), before);
}

// The upload's time limit counts from the last progress: a link that keeps moving may take longer than
// the limit as a whole, one that stops moving fails. The limit is 1 s here (600 s in the program).
TEST_F(FileFixture, TheUploadLimitIsAStallLimitNotATotal) {
  // The fifth member of Config is the stall limit. It is fixed when the API is built, so the test
  // needs a new object.
  api = std::make_unique<TallywickAPI>(
      TallywickAPI::Config{server.base(), tmp / "session.json", "1.0", "Box", std::chrono::seconds(1)}, http,
      main);
  constexpr uint64_t kSize = 1 << 20;
  test::writeFile(folder / "meeting.m4a", std::string(kSize, 'm'));
  const struct {
    uint64_t bytesPerSecond;
    bool files;
  } cases[] = {
      {400 << 10, true},  // about 2.5 s for the whole file, never still for a second
      {0, false},         // takes the request head, then nothing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytesPerSecond);
    test::SlowUploadServer slow(c.bytesPerSecond);
    // Only the PUT goes to the slow server. The fixture's server therefore counts two more
    // requests when the filing succeeds (link and "finish") and one more when the upload stalls.
    linkAnswer["upload_url"] = slow.url("/upload/slow");
    size_t before = server.requestCount();
    auto started = std::chrono::steady_clock::now();
    auto r = file();
    auto took = std::chrono::steady_clock::now() - started;
    std::printf("pace %llu B/s: %s after %.1f s\n", static_cast<unsigned long long>(c.bytesPerSecond),
                r.ok() ? "filed" : r.error().description.c_str(),
                std::chrono::duration<double>(took).count());
    EXPECT_EQ(r.ok(), c.files) << (r.ok() ? *r : r.error().description);
    if (c.files) {
      // 1,048,576 bytes at 409,600 a second take about 2.56 s, well beyond the limit of 1 s, so a
      // limit on the total would have failed here.
      EXPECT_GT(took, std::chrono::seconds(2)) << "longer than the limit as a whole";
      EXPECT_EQ(slow.bodyBytes(), kSize);
      EXPECT_EQ(slow.answered(), 1);
      EXPECT_EQ(server.requestCount(), before + 2);  // the link and "finish"
    } else {
      EXPECT_EQ(r.error().domain, "curl");
      EXPECT_LT(slow.bodyBytes(), kSize);
      EXPECT_EQ(server.requestCount(), before + 1) << "no finish after a failed upload";
    }
    // Does nothing after the stalled case, which leaves no filed.txt: remove() then returns false
    // and does not throw.
    fs::remove(folder / "filed.txt");
  }
}

// Quitting mid-upload: close() ends the transfer at once, no answer reaches the API (which the program
// destroys next), the folder stays as it was, and the next run files it once.
TEST_F(FileFixture, ClosingTheClientMidUploadEndsAtOnceAndTheNextRunFilesIt) {
  // At pace 0 the server takes no body, so the upload cannot end by itself before close().
  test::SlowUploadServer slow(0);
  linkAnswer["upload_url"] = slow.url("/upload/slow");
  bool answered = false;
  {
    // A client of its own, because close() ends it; the fixture's http must still work for the
    // second run below.
    auto client = std::make_unique<CurlHttpClient>();
    auto quitting = std::make_unique<TallywickAPI>(
        TallywickAPI::Config{server.base(), tmp / "session.json", "1.0", "Box"}, *client, main);
    quitting->file(folder, 42, resumeOn<std::string>(main, [&](Result<std::string>) { answered = true; }));
    ASSERT_TRUE(main.waitUntil([&] { return slow.connections() > 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // well into the upload
    auto started = std::chrono::steady_clock::now();
    client->close();
    auto took = std::chrono::steady_clock::now() - started;
    std::printf("close() mid-upload took %.2f s\n", std::chrono::duration<double>(took).count());
    EXPECT_LT(took, std::chrono::seconds(2));
    // The program's order: the API goes first, then the client.
    quitting.reset();
    client.reset();
  }
  // Gives anything still queued on main the chance to run. An answer that slipped past close()
  // would set the flag now, after the API is gone.
  main.advance(std::chrono::seconds(1));
  EXPECT_FALSE(answered);
  EXPECT_FALSE(fs::exists(folder / "filed.txt"));
  EXPECT_EQ(server.requestCount(), 1u) << "only the upload link was asked for";

  // The second run uses the fixture's own api and client, with the link back on the server that
  // answers at once.
  linkAnswer["upload_url"] = server.base() + "/upload/abc?sig=1";
  auto r = file();
  ASSERT_TRUE(r.ok()) << r.error().description;
  size_t finishes = 0;
  // Adds 1 for each request whose target matches, as the bool converts to a number.
  for (const auto& req : server.requests()) finishes += req.target == "/api/notes/desktop";
  EXPECT_EQ(finishes, 1u);
  EXPECT_TRUE(fs::exists(folder / "filed.txt"));
}

TEST_F(FileFixture, LargeUploadStreamsFromDiskWithFlatMemory) {
  constexpr size_t kMB = 1 << 20, kSize = 200 * kMB;
  {
    // Written in blocks of 1 MB, so that the test never holds the 200 MB itself.
    std::ofstream out(folder / "meeting.m4a", std::ios::binary);
    std::string block(kMB, 'z');
    for (size_t i = 0; i < kSize / kMB; ++i) out << block;
  }
  // The order matters: the baseline and the reset come after the file is written and right before
  // the upload, so that earlier peaks do not count. The loopback server runs in this process, so
  // its memory is part of the figure.
  long before = test::rssKb();
  test::resetPeakRss();
  auto r = file(7200);
  ASSERT_TRUE(r.ok()) << r.error().description;
  long grew = test::peakRssKb() - before;
  EXPECT_EQ(server.requests()[1].bodyBytes, kSize);
  RecordProperty("upload_peak_rss_growth_kb", std::to_string(grew));
  std::printf("200 MB upload: peak RSS grew by %ld kB\n", grew);
  // Loading the file would cost 200 MB; streaming costs buffers and thread stacks (more under ASan).
  EXPECT_LT(grew, long(kSize / 1024 / 4)) << "the upload must not load the file into memory";
}

}  // namespace
}  // namespace kt

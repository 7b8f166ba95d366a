/*
 * Drives a running server through the life of an upload link: a client asks for a link, PUTs a
 * recording to its URL, and files the returned path as a note with "finish". The fixture's tests
 * run once for each database engine and share a harness, a signed-in token and a real recording
 * held in memory. Tests that need other limits replace the harness and must then sign in again.
 * Raw sockets are used where the exact bytes, their timing or an interim answer matter. The
 * database and the data folder are also inspected directly, since a status alone does not show
 * what was kept.
 */
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <cstdio>
#include <future>
#include <set>
#include <thread>

#include "ServerHarness.h"
#include "platform/curl/CurlHttpClient.h"
#include "server/TallywickServer.h"
#include "server/library/Uploads.h"
#include "support/Media.h"
#include "support/Process.h"
#include "support/TempDir.h"

namespace kt {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The harness is built with the fixture, before SetUp, so each test starts with its own server and
// no uploads. The recording is read into memory because the scratch folder belongs to the harness,
// and some tests replace that.
struct UploadFixture : ::testing::TestWithParam<test::Engine> {
  std::unique_ptr<test::ServerHarness> harness = std::make_unique<test::ServerHarness>(GetParam());
  std::string token;
  std::string audio;  // a real m4a

  void SetUp() override {
    token = harness->signIn("ada@example.com");
    fs::path m4a = harness->scratch() / "take.m4a";
    ASSERT_TRUE(test::makeM4a(m4a, 8));
    audio = test::readFile(m4a);
  }
  struct Link {
    std::string url, path;
  };
  // Asks as the fixture's account unless another bearer is given. A refusal is recorded as a
  // failure but does not stop the test, and fields absent from the answer come back as empty
  // strings.
  Link link(const std::string& bearer = "") {
    auto r = harness->post("/api/notes/audio-url", json{{"ext", "m4a"}}, bearer.empty() ? token : bearer);
    json answer = test::parseJson(r.body);
    EXPECT_EQ(r.status, 200) << r.body;
    return Link{answer.value("upload_url", ""), answer.value("path", "")};
  }
  // The method can be changed so that a refused POST carries the same valid type and body as a
  // good PUT, which leaves the method as the only difference.
  long put(const std::string& url, const std::string& type, const std::string& body,
           const std::string& method = "PUT") {
    return harness->request(method, url, body, {{"content-type", type}}).status;
  }
  // The default duration matches the 8 second recording made in SetUp; tests with longer
  // recordings pass their own.
  std::pair<long, json> finish(const std::string& path, int64_t seconds = 8) {
    return harness->desktop(token, json{{"action", "finish"}, {"path", path}, {"duration_sec", seconds}});
  }
  // Every file under the test's folder, so that a test can tell nothing was written elsewhere.
  std::set<std::string> filesOutsideData() const {
    // Folders are listed as well as files. Entries whose path starts with the data folder's path
    // are left out, so equal sets before and after mean that nothing was added to or removed from
    // the rest of the scratch folder.
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(harness->scratch())) {
      if (e.path().string().rfind(harness->dataDir().string(), 0) != 0) out.insert(e.path().string());
    }
    return out;
  }
};

TEST_P(UploadFixture, ALinkTakesOnePutAndItsPathFilesOnce) {
  Link l = link();
  EXPECT_EQ(l.url.rfind(harness->base() + "/upload/", 0), 0u) << l.url;
  EXPECT_EQ(l.path.rfind("audio/", 0), 0u) << l.path;
  EXPECT_NE(link().url, l.url) << "links are unique";
  EXPECT_EQ(put(l.url, "audio/mp4", audio), 200);
  // The same valid request is refused the second time, so 410 here can only mean that the link has
  // been used.
  EXPECT_EQ(put(l.url, "audio/mp4", audio), 410);
  auto first = finish(l.path);
  ASSERT_EQ(first.first, 200) << first.second;
  // Filing the same path again answers the same note and makes no second one.
  auto again = finish(l.path);
  EXPECT_EQ(again.first, 200);
  EXPECT_EQ(again.second["note_id"], first.second["note_id"]);
  // The equal note ids show what the second call answered; the list shows that it did not also
  // create another note.
  auto list = harness->request("GET", "/api/library/notes", "", {{"authorization", "Bearer " + token}});
  EXPECT_EQ(test::parseJson(list.body)["notes"].size(), 1u);
}

TEST_P(UploadFixture, LargeUploadsStreamFromAFileAndClientsMayWaitForContinue) {
  fs::path big = harness->scratch() / "long.m4a";
  ASSERT_TRUE(test::makeM4a(big, 600));
  ASSERT_GT(fs::file_size(big), 4u << 20) << "larger than any request body limit";
  Link l = link();
  // The body string is empty and the file is given instead, so the client sends the recording from
  // disk. The limit of 60 seconds covers the whole transfer.
  HttpRequest req{"PUT", l.url, {{"content-type", "audio/mp4"}}, "", big, std::chrono::seconds(60)};
  auto r = CurlHttpClient::perform(req);
  ASSERT_TRUE(r.ok()) << r.error().description;
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(finish(l.path, 600).first, 200);

  Link waiting = link();
  // The raw request line needs only the path, so the server's base address is cut off the front of
  // the URL.
  std::string target = waiting.url.substr(harness->base().size());
  std::string response;
  // The body follows the headers at once, without waiting, and the server must still send its
  // interim 100 before the final 200. A raw exchange is used because an HTTP client would normally
  // hide the interim answer.
  harness->raw("PUT " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(harness->port()) +
                   "\r\nContent-Type: audio/mp4\r\nExpect: 100-continue\r\n" + "Content-Length: " +
                   std::to_string(audio.size()) + "\r\nConnection: close\r\n\r\n" + audio,
               &response);
  EXPECT_EQ(response.rfind("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK", 0), 0u) << response;
}

TEST_P(UploadFixture, RefusedPutsLeaveTheLinkAsItWasOrUsedAsTheRulesSay) {
  // After each attempt a valid PUT goes to the same link. It must get 200 if the attempt left the
  // link unused, and 410 if the attempt spent it.
  struct Case {
    std::string name;
    std::function<long(const Link&)> attempt;
    long status;
    bool linkStillWorks;
  };
  // A wrong type or method is refused without spending the link. Once the type is accepted the
  // link is spent, even when the body turns out to be empty or not audio. The media type is
  // compared without regard to case and with its parameters ignored, so "Audio/MP4;
  // codecs=mp4a.40.2" is a successful upload and uses the link.
  std::vector<Case> cases{
      {"wrong type", [&](const Link& l) { return put(l.url, "application/octet-stream", audio); }, 415, true},
      {"no type", [&](const Link& l) { return put(l.url, "", audio); }, 415, true},
      {"type with parameters",
       [&](const Link& l) { return put(l.url, "Audio/MP4; codecs=mp4a.40.2", audio); }, 200, false},
      {"GET", [&](const Link& l) { return harness->request("GET", l.url).status; }, 405, true},
      {"POST", [&](const Link& l) { return put(l.url, "audio/mp4", audio, "POST"); }, 405, true},
      {"DELETE", [&](const Link& l) { return harness->request("DELETE", l.url).status; }, 405, true},
      {"not audio", [&](const Link& l) { return put(l.url, "audio/mp4", "just some text, not a recording"); },
       415, false},
      {"empty", [&](const Link& l) { return put(l.url, "audio/mp4", ""); }, 415, false},
      {"expired",
       [&](const Link& l) {
         // Moves the server's clock past the link's life, so even a valid body is answered with
         // 410. The clock is not moved back; later links work because they are made after the
         // jump.
         harness->advanceClock(std::chrono::minutes(16));
         return put(l.url, "audio/mp4", audio);
       },
       410, false},
  };
  for (const auto& c : cases) {
    Link l = link();
    EXPECT_EQ(c.attempt(l), c.status) << c.name;
    EXPECT_EQ(put(l.url, "audio/mp4", audio), c.linkStillWorks ? 200 : 410) << c.name;
    // Whatever failed, the refused body left nothing behind.
    EXPECT_TRUE(fs::is_empty(harness->dataDir() / "partial")) << c.name;
  }
  // A path whose upload failed cannot be filed.
  Link bad = link();
  // Filing answers 409 here, as the path is known but has no stored upload behind it. A path that
  // was never handed out gets 400 or 404 instead, as the next test shows.
  EXPECT_EQ(put(bad.url, "audio/mp4", "not audio"), 415);
  EXPECT_EQ(finish(bad.path).first, 409);
}

TEST_P(UploadFixture, PathTricksReachNothingOutsideTheDataFolder) {
  Link l = link();
  // The last part of the URL is what identifies the link. The targets below build on it, so that
  // near misses of a real link are tried as well as invented paths.
  std::string secret = l.url.substr(l.url.rfind('/') + 1);
  std::string upper = secret;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  auto before = filesOutsideData();
  // These go out as raw requests because an HTTP client may resolve ".." itself before sending.
  // The upper-case form must miss too, so the link is matched with regard to case.
  for (std::string target : std::vector<std::string>{
           "/upload/../api/me", "/upload/%2e%2e/%2e%2e/etc/passwd", "/upload/..%2f..%2fescape.m4a",
           "/upload/" + secret + "/../../escape.m4a", "/upload/" + secret + "/x", "/upload/" + upper,
           "/upload/" + secret + "%00", "/upload/", "/upload//etc/passwd"}) {
    std::string request = "PUT " + target +
                          " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(harness->port()) +
                          "\r\nContent-Type: audio/mp4\r\nContent-Length: " + std::to_string(audio.size()) +
                          "\r\nConnection: close\r\n\r\n" + audio;
    // A NUL is refused on every route before the route is looked at.
    EXPECT_EQ(harness->raw(request), target.find("%00") == std::string::npos ? 404 : 400) << target;
  }
  EXPECT_EQ(filesOutsideData(), before);
  // The real link was not touched by any of that.
  EXPECT_EQ(put(l.url, "audio/mp4", audio), 200);

  // "finish" only knows paths it handed out, to the account it handed them to.
  std::string other = harness->signIn("eve@example.com");
  for (std::string path : std::vector<std::string>{"../../etc/passwd", "/etc/passwd",
                                                   "audio/../library.sqlite3", "", "audio/nothing.m4a"}) {
    // Either status will do, since a path may be refused for its form or for being unknown. The
    // answer must carry an error text in both cases, and the empty path is no exception.
    auto [status, answer] = finish(path);
    EXPECT_TRUE(status == 400 || status == 404) << path << " " << status;
    EXPECT_TRUE(answer["error"].is_string()) << path;
  }
  // The upload is stored and ready to file at this point, so only the account differs. The owner's
  // own call afterwards must still succeed, which shows that the foreign attempt changed nothing.
  auto foreign = harness->desktop(other, json{{"action", "finish"}, {"path", l.path}, {"duration_sec", 8}});
  EXPECT_EQ(foreign.first, 404);
  EXPECT_EQ(finish(l.path).first, 200);
}

// A recording with its index at the front (as the program writes it) declares all its samples in the first
// kilobytes: an upload cut short still opens, and is refused for the audio it does not hold.
TEST_P(UploadFixture, AnUploadShorterThanTheAudioItDeclaresIsRefused) {
  fs::path whole = harness->scratch() / "front.m4a";
  // Ten seconds at 64 kbit/s make roughly 80,000 bytes, and "+faststart" moves the index in front
  // of the audio data. With the index at the end, a shortened file could not be opened at all and
  // would not reach the check tested here.
  ASSERT_TRUE(test::runProgram({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                "sine=frequency=440:sample_rate=48000:duration=10", "-c:a", "aac", "-b:a",
                                "64k", "-movflags", "+faststart", whole.string()}));
  const std::string bytes = test::readFile(whole);
  // Above 8192 bytes, the cut at 4096 is shorter than the cut at half, so the three sizes are
  // distinct. The last one lacks a single byte, which is enough to be refused.
  ASSERT_GT(bytes.size(), 8192u);
  for (size_t size : {size_t{4096}, bytes.size() / 2, bytes.size() - 1}) {
    Link l = link();
    auto r = harness->request("PUT", l.url, bytes.substr(0, size), {{"content-type", "audio/mp4"}});
    // The status is 400 and not the 415 given for content that is not audio: the file is
    // recognised, but it is incomplete.
    EXPECT_EQ(r.status, 400) << size << " of " << bytes.size() << " bytes: " << r.body;
    EXPECT_EQ(test::parseJson(r.body).value("error", ""),
              "The upload ends before the audio it declares: send the whole recording.");
    EXPECT_EQ(finish(l.path, 10).first, 409) << "nothing to file";
  }
  // The same bytes sent whole are accepted, so the refusals above came from the cut and not from
  // the way the file was made.
  Link l = link();
  EXPECT_EQ(put(l.url, "audio/mp4", bytes), 200);
  EXPECT_EQ(finish(l.path, 10).first, 200);
  EXPECT_TRUE(fs::is_empty(harness->dataDir() / "partial"));
}

// An upload whose instance stopped under it stays "receiving" and holds what it declared; once it is older
// than any upload can last, asking for a link gives the allowance back.
TEST_P(UploadFixture, AnUploadBrokenOffGivesBackItsAllowanceWhenALinkIsAskedFor) {
  // Destroys the old server before the new one is built; a plain assignment would have both alive
  // for a moment.
  harness.reset();
  // One and a half times the recording leaves room for one upload but not for two: with one held,
  // only half a recording's worth is left.
  harness = std::make_unique<test::ServerHarness>(
      GetParam(), [&](server::ServerConfig& c) { c.maxUnfiledBytes = audio.size() * 3 / 2; });
  token = harness->signIn("ada@example.com");
  Link broken = link();
  // Puts the row into the state of an upload in progress that has declared a full recording.
  // RETURNING gives back the row's id, so a result above zero also proves that the path matched a
  // row.
  ASSERT_GT(
      harness->scalar("UPDATE uploads SET state = 'receiving', bytes = " + std::to_string(audio.size()) +
                      " WHERE path = '" + broken.path + "' RETURNING id"),
      0);
  EXPECT_EQ(put(link().url, "audio/mp4", audio), 413) << "the upload in flight holds its part";

  // Adds up 900 seconds, the longest time an upload may be receiving, and a minute to be clearly
  // past both.
  harness->advanceClock(std::chrono::seconds(900) +
                        std::chrono::milliseconds(server::Uploads::RECEIVING_LIMIT_MS) +
                        std::chrono::minutes(1));
  // This request is what releases the stale upload, so it has to come before the count. The
  // full-sized PUT that follows fits only because the allowance is free again.
  Link next = link();
  EXPECT_EQ(harness->scalar("SELECT count(*) FROM uploads WHERE state = 'receiving'"), 0);
  EXPECT_EQ(put(next.url, "audio/mp4", audio), 200);
  EXPECT_EQ(finish(next.path).first, 200);
}

// Instances on one database count an account's links and bytes one after the other: no two pass the same
// limit, however many ask at once.
TEST(SharedLimits, TwoInstancesNeverHandOutMoreLinksThanTheLimit) {
  constexpr size_t LIMIT = 4;
  test::ServerHarness first(test::Engine::Postgres,
                            [](server::ServerConfig& c) { c.maxOpenUploadLinks = LIMIT; });
  test::TempDir data;
  // The copy keeps the first server's database, so both count in the same tables. The data folder
  // must be its own, and port 0 lets the system pick a free port instead of the one already taken.
  server::ServerConfig config = first.server().config();
  config.dataDir = data.path() / "second";
  config.port = 0;
  auto second = server::TallywickServer::start(config);
  ASSERT_TRUE(second) << second.error().description;
  std::string token = first.signIn("ada@example.com");
  const std::string body = json{{"ext", "m4a"}}.dump();
  // Each round sends 16 requests at once, eight to each server, all with one account's token.
  // Repeating it gives a race more chances to show.
  for (int round = 0; round < 3; ++round) {
    std::vector<std::future<long>> asked;
    for (int i = 0; i < 16; ++i) {
      std::string base = i % 2 ? first.base() : (*second)->base();
      // Each request runs on its own thread and owns copies of its strings, since the address is
      // local to one turn of the loop. A failed connection returns 0, which the check for 200 or
      // 429 then reports.
      asked.push_back(std::async(std::launch::async, [base, token, body] {
        auto r = CurlHttpClient::perform(
            HttpRequest{"POST",
                        base + "/api/notes/audio-url",
                        {{"content-type", "application/json"}, {"authorization", "Bearer " + token}},
                        body});
        return r ? r->status : 0L;
      }));
    }
    size_t given = 0;
    for (auto& a : asked) {
      long status = a.get();
      EXPECT_TRUE(status == 200 || status == 429) << status;
      given += status == 200;
    }
    // The count must be exact: four links given and twelve requests refused. Fewer would mean that
    // requests were turned away while there was still room.
    EXPECT_EQ(given, LIMIT) << "round " << round;
    EXPECT_EQ(first.scalar("SELECT count(*) FROM uploads WHERE state = 'open'"), int64_t(LIMIT));
    // Clears the account's links so that the next round starts from zero. RETURNING makes the
    // DELETE produce a value for scalar to read.
    first.scalar("DELETE FROM uploads RETURNING id");
  }
}

TEST_P(UploadFixture, OversizedUploadsAreRefusedAndNothingIsKept) {
  harness.reset();  // the data folder goes with it; start one with a small limit
  harness = std::make_unique<test::ServerHarness>(
      GetParam(), [](server::ServerConfig& c) { c.maxUploadBytes = 16 * 1024; });
  token = harness->signIn("ada@example.com");
  // With a recording under 16 KiB the refusal below would not test the limit.
  ASSERT_GT(audio.size(), 16u * 1024);
  Link l = link();
  EXPECT_EQ(put(l.url, "audio/mp4", audio), 413);
  // These 1000 bytes are well under the limit, so size cannot be the reason for this refusal.
  // Unlike a wrong type, an oversized upload spends its link.
  EXPECT_EQ(put(l.url, "audio/mp4", audio.substr(0, 1000)), 410) << "the link was used";
  EXPECT_TRUE(fs::is_empty(harness->dataDir() / "partial"));
  EXPECT_TRUE(fs::is_empty(harness->dataDir() / "audio"));
  EXPECT_EQ(finish(l.path).first, 409);
}

// Three PUTs arriving side by side share one unfiled allowance: the first holds what it declared while it
// arrives, and the others are refused what is left.
TEST_P(UploadFixture, UploadsArrivingTogetherShareTheUnfiledAllowance) {
  // Made and read before the reset, because the scratch folder goes with the harness.
  fs::path m4a = harness->scratch() / "long.m4a";
  ASSERT_TRUE(test::makeM4a(m4a, 80));
  const std::string big = test::readFile(m4a);
  harness.reset();
  harness = std::make_unique<test::ServerHarness>(
      GetParam(), [&](server::ServerConfig& c) { c.maxUnfiledBytes = big.size() * 3 / 2; });
  token = harness->signIn("ada@example.com");
  namespace asio = boost::asio;
  asio::io_context io;
  std::vector<asio::ip::tcp::socket> puts;
  // The three links first: a link asked for once an upload holds the allowance may be refused.
  std::vector<std::string> targets;
  for (int i = 0; i < 3; ++i) targets.push_back(link().url.substr(harness->base().size()));
  for (const std::string& target : targets) {
    // Each connection sends its headers and only half of the body, which keeps all three uploads
    // open together. Every one declares the full size, so the first to be admitted takes 1.0 of
    // the 1.5 recordings allowed and leaves 0.5, too little for another.
    puts.emplace_back(io);
    puts.back().connect({asio::ip::make_address("127.0.0.1"), harness->port()});
    asio::write(
        puts.back(),
        asio::buffer("PUT " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(harness->port()) +
                     "\r\nContent-Type: audio/mp4\r\nConnection: close\r\nContent-Length: " +
                     std::to_string(big.size()) + "\r\n\r\n" + big.substr(0, big.size() / 2)));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // all three heads are in
  std::multiset<int> statuses;
  for (auto& socket : puts) {
    boost::system::error_code ec;
    asio::write(socket, asio::buffer(big.substr(big.size() / 2)), ec);  // refused ones may be closed already
    socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    std::string text;
    char buf[4096];
    // Reads until the connection ends or fails. The bytes are appended before the error is looked
    // at, so data that came before it is kept.
    for (;;) {
      size_t n = socket.read_some(asio::buffer(buf), ec);
      text.append(buf, n);
      if (ec) break;
    }
    // The three digits after the nine characters of "HTTP/1.1 " are the status. A connection that
    // ended without an answer counts as 0 and makes the comparison below fail.
    statuses.insert(text.rfind("HTTP/1.1 ", 0) == 0 ? std::stoi(text.substr(9, 3)) : 0);
  }
  // A multiset is compared because any of the three may be the one admitted; only the mix of
  // results is fixed.
  EXPECT_EQ(statuses, (std::multiset<int>{200, 413, 413}));
  uint64_t stored = 0;
  for (const auto& e : fs::directory_iterator(harness->dataDir() / "audio"))
    stored += fs::file_size(e.path());
  std::printf("three uploads of %zu bytes side by side, %zu allowed: %llu stored\n", big.size(),
              big.size() * 3 / 2, static_cast<unsigned long long>(stored));
  EXPECT_LE(stored, big.size() * 3 / 2);
  EXPECT_TRUE(fs::is_empty(harness->dataDir() / "partial"));
}

// A PUT that moved its file into the audio folder and then could not record it as stored (the database
// went away) leaves an upload still arriving; the next start takes it as broken off, and its file goes.
TEST(UploadSweep, TheNextStartRemovesTheFileOfAnUploadNeverRecordedAsStored) {
  test::ServerHarness harness;
  std::string token = harness.signIn("ada@example.com");
  auto linked = test::parseJson(harness.post("/api/notes/audio-url", json{{"ext", "m4a"}}, token).body);
  const std::string path = linked.value("path", "");
  ASSERT_FALSE(path.empty()) << linked;
  {
    // A second connection to the server's database sets the state by hand. The block closes it,
    // and releases its lock, before the next server starts.
    auto db = server::Database::open(harness.databaseUrl());
    ASSERT_TRUE(db.ok());
    auto held = (*db)->lock();
    auto receiving = (*db)->query("UPDATE uploads SET state = 'receiving' WHERE path = ?");
    ASSERT_TRUE(receiving.bind(path).run().ok());
  }
  // The path handed out with a link is relative to the data folder, so this is where a finished
  // PUT would have put its file.
  const fs::path file = harness.dataDir() / path;
  test::writeFile(file, "moved into place");
  server::ServerConfig config;
  config.dataDir = harness.dataDir();
  config.port = 0;
  // Starts another server on the same data folder while the first is still running. The cleanup
  // has to be complete when start returns, as the file is looked for straight afterwards.
  auto next = server::TallywickServer::start(config, server::systemWallClock());
  ASSERT_TRUE(next.ok()) << next.error().description;
  EXPECT_FALSE(fs::exists(file));
  // The row is kept and marked as failed, not deleted. That is why filing the path answers 409, as
  // for other failed uploads, and not 404.
  EXPECT_EQ(harness.scalar("SELECT count(*) FROM uploads WHERE state = 'failed'"), 1);
  auto finish = harness.desktop(token, json{{"action", "finish"}, {"path", path}, {"duration_sec", 8}});
  EXPECT_EQ(finish.first, 409) << "never filed: " << finish.second;
}

INSTANTIATE_TEST_SUITE_P(Engines, UploadFixture, test::ENGINES, test::engineName);

}  // namespace
}  // namespace kt

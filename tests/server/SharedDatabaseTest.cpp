// Three server programs on one PostgreSQL database and one audio folder, as behind a reverse proxy: any of
// them answers any request, each content is filed once however the filings meet, and an instance killed
// mid-upload loses nothing that was acknowledged.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "ServerHarness.h"
#include "ServerProcess.h"
#include "TestDatabase.h"
#include "platform/curl/CurlHttpClient.h"
#include "server/http/HttpError.h"
#include "server/library/Library.h"
#include "server/library/Uploads.h"
#include "support/Media.h"
#include "support/Process.h"
#include "support/TempDir.h"

namespace kt {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// One tallywick-server process with a data folder of its own; the database and audio folder are shared.
struct Instance : test::ServerProcess {
  Instance(const fs::path& root, int n, const std::string& database, const fs::path& audio)
      : ServerProcess(SERVER_BIN, root, n,
                      {"--database-file", test::databaseFile(root, database).string(), "--audio-dir",
                       audio.string(), "--max-upload-links", "100", "--max-connections", "512"}) {}
  HttpResponse request(const std::string& method, const std::string& path, const std::string& body = "",
                       std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto r = CurlHttpClient::perform(
        HttpRequest{method, base + path, headers, body, {}, std::chrono::seconds(60)});
    if (!r) {
      ADD_FAILURE() << method << " " << base << path << ": " << r.error().description;
      return {};
    }
    return *r;
  }
  std::pair<long, json> post(const std::string& path, const json& body, const std::string& token = "") {
    std::vector<std::pair<std::string, std::string>> headers{{"content-type", "application/json"}};
    if (!token.empty()) headers.emplace_back("authorization", "Bearer " + token);
    auto r = request("POST", path, body.dump(), headers);
    return {r.status, test::parseJson(r.body)};
  }
};

// The part of an upload link after its base: the same upload through any instance.
std::string uploadPath(const std::string& url) {
  return url.substr(url.find("/upload/"));
}

struct SharedDatabase : ::testing::Test {
  test::TempDir tmp;
  test::TestDatabase database{test::Engine::Postgres};
  fs::path audio = tmp / "audio";
  std::vector<std::unique_ptr<Instance>> instances;

  void SetUp() override {
    fs::create_directories(audio);
    for (int i = 0; i < 3; ++i)
      instances.push_back(std::make_unique<Instance>(tmp.path(), i, database.url(), audio));
  }
  Instance& at(size_t i) { return *instances[i % instances.size()]; }

  std::string signIn(Instance& on) {
    auto [status, answer] =
        on.post("/api/auth/signin", json{{"email", "ada@example.com"}, {"password", "long enough"}});
    EXPECT_EQ(status, 200) << answer;
    return answer.value("token", "");
  }
  // A link asked for on one instance, the upload sent to another and filed on a third: the finish answer.
  std::pair<long, json> file(const std::string& token, const std::string& audioBytes, size_t first) {
    auto [linked, link] = at(first).post("/api/notes/audio-url", json{{"ext", "m4a"}}, token);
    if (linked != 200) return {linked, link};
    auto put = at(first + 1).request("PUT", uploadPath(link["upload_url"]), audioBytes,
                                     {{"content-type", "audio/mp4"}});
    if (put.status != 200) return {put.status, test::parseJson(put.body)};
    return at(first + 2).post("/api/notes/desktop",
                              json{{"action", "finish"}, {"path", link["path"]}, {"duration_sec", 8}}, token);
  }
  size_t audioFiles() const {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(audio)) n += e.is_regular_file() ? 1 : 0;
    return n;
  }
  json notes(Instance& on, const std::string& token, const std::string& query = "") {
    auto r = on.request("GET", "/api/library/notes" + query, "", {{"authorization", "Bearer " + token}});
    EXPECT_EQ(r.status, 200) << r.body;
    return test::parseJson(r.body).value("notes", json::array());
  }
};

TEST_F(SharedDatabase, AnyInstanceAnswersAnyStepOfAFiling) {
  fs::path m4a = tmp / "take.m4a";
  ASSERT_TRUE(test::makeM4a(m4a, 8));
  std::string token = signIn(at(0));
  for (size_t i = 0; i < 3; ++i) {
    auto me = at(i).request("GET", "/api/me", "", {{"authorization", "Bearer " + token}});
    EXPECT_EQ(me.status, 200) << "the token signed in on the first instance works on instance " << i;
  }
  auto [status, filed] = file(token, test::readFile(m4a), 1);  // link on the second, upload on the third
  ASSERT_EQ(status, 200) << filed;
  ASSERT_TRUE(filed.contains("note_id")) << filed;
  for (size_t i = 0; i < 3; ++i) {
    json list = notes(at(i), token);
    ASSERT_EQ(list.size(), 1u) << "instance " << i;
    EXPECT_EQ(list[0]["id"], filed["note_id"]);
  }
  EXPECT_EQ(audioFiles(), 1u);
  // Signing out on one instance signs the token out everywhere.
  EXPECT_EQ(at(2).post("/api/auth/signout", json::object(), token).first, 200);
  EXPECT_EQ(at(0).request("GET", "/api/me", "", {{"authorization", "Bearer " + token}}).status, 401);
}

TEST_F(SharedDatabase, SixtyRecordingsAtOnceGiveOneNotePerContent) {
  constexpr int DISTINCT = 45, TWICE = 15;  // 15 of the contents are sent twice
  std::vector<std::string> contents;
  for (int i = 0; i < DISTINCT; ++i) {
    fs::path m4a = tmp / ("take" + std::to_string(i) + ".m4a");
    ASSERT_TRUE(test::makeM4a(m4a, 6 + 0.1 * i));  // lengths differ, so contents differ
    contents.push_back(test::readFile(m4a));
  }
  // Which content each filing sends; a content sent twice goes out twice in a row, so that its two filings
  // run side by side on different instances.
  std::vector<int> sends;
  for (int i = 0; i < DISTINCT; ++i) {
    sends.push_back(i);
    if (i % 3 == 0) sends.push_back(i);
  }
  ASSERT_EQ(sends.size(), static_cast<size_t>(DISTINCT + TWICE));
  std::string token = signIn(at(0));

  std::mutex m;
  std::multimap<int, int64_t> noteOf;  // content -> note answered
  std::vector<std::string> failures;
  std::vector<std::thread> threads;
  std::atomic<size_t> next{0};
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&] {
      for (size_t i; (i = next++) < sends.size();) {
        auto [status, answer] = file(token, contents[static_cast<size_t>(sends[i])], i);
        std::lock_guard lock(m);
        if (status == 200 && answer.contains("note_id")) {
          noteOf.emplace(sends[i], answer["note_id"].get<int64_t>());
        } else {
          failures.push_back(std::to_string(status) + " " + answer.dump());
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, std::vector<std::string>{});
  ASSERT_EQ(noteOf.size(), sends.size());
  std::set<int64_t> distinctNotes;
  for (int c = 0; c < DISTINCT; ++c) {
    auto [from, to] = noteOf.equal_range(c);
    std::set<int64_t> ofContent;
    for (auto it = from; it != to; ++it) ofContent.insert(it->second);
    EXPECT_EQ(ofContent.size(), 1u) << "content " << c << " was filed as more than one note";
    distinctNotes.insert(ofContent.begin(), ofContent.end());
  }
  EXPECT_EQ(distinctNotes.size(), static_cast<size_t>(DISTINCT));
  EXPECT_EQ(notes(at(1), token).size(), static_cast<size_t>(DISTINCT));
  EXPECT_EQ(audioFiles(), static_cast<size_t>(DISTINCT)) << "one file per note; copies removed";
}

TEST_F(SharedDatabase, AnInstanceKilledMidUploadLosesNothingAndTheRetryFilesOnce) {
  fs::path m4a = tmp / "take.m4a";
  ASSERT_TRUE(test::makeM4a(m4a, 30));
  const std::string bytes = test::readFile(m4a);
  std::string token = signIn(at(0));
  auto [linked, link] = at(0).post("/api/notes/audio-url", json{{"ext", "m4a"}}, token);
  ASSERT_EQ(linked, 200) << link;

  // Half of the body reaches the third instance, which is then killed.
  Instance& victim = at(2);
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect(
      {asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(std::stoi(victim.base.substr(17)))});
  std::string head = "PUT " + uploadPath(link["upload_url"]) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                     "Content-Type: audio/mp4\r\nContent-Length: " + std::to_string(bytes.size()) +
                     "\r\n\r\n";
  asio::write(socket, asio::buffer(head + bytes.substr(0, bytes.size() / 2)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  victim.child.stop(SIGKILL);
  socket.close();
  victim.start();

  // The broken-off upload was never acknowledged and cannot be filed; the program's retry sends the
  // recording again through a new link, to the restarted instance, and files it.
  auto [early, refused] = at(1).post(
      "/api/notes/desktop", json{{"action", "finish"}, {"path", link["path"]}, {"duration_sec", 30}}, token);
  EXPECT_EQ(early, 409) << refused;
  auto [status, filed] = file(token, bytes, 1);  // link on the second, upload on the restarted third
  ASSERT_EQ(status, 200) << filed;
  ASSERT_TRUE(filed.contains("note_id")) << filed;
  // Sent once more (the program did not hear the answer): the same note.
  auto [again, same] = file(token, bytes, 0);
  ASSERT_EQ(again, 200) << same;
  EXPECT_EQ(same["note_id"], filed["note_id"]);
  EXPECT_EQ(notes(at(0), token).size(), 1u);
  EXPECT_EQ(audioFiles(), 1u) << "no partial file in the audio folder";
}

// Two instances meet on one upload or note: the purge of uploads that waited too long, a filing, the
// removal of a note. `holder` stands for an instance in the middle of one of them: it holds what that has
// changed so far in an open transaction, while the real code runs on `other`. Whichever order the database
// lets them through in, no note loses its audio and no upload is filed into a note that is gone.
struct TwoInstances : ::testing::Test {
  test::TempDir tmp;
  test::TestDatabase database{test::Engine::Postgres};
  fs::path audio = tmp / "audio";
  fs::path partial = tmp / "partial";
  std::unique_ptr<server::Database> holder = open(), other = open();
  int64_t account = 0;
  const fs::path file = audio / "waited.m4a";
  const server::WallClock later = [] { return int64_t{1} << 40; };

  std::unique_ptr<server::Database> open() {
    auto db = server::Database::open(database.url());
    if (!db) ADD_FAILURE() << db.error().description;
    return db ? std::move(*db) : nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(holder && other);
    fs::create_directories(audio);
    fs::create_directories(partial);
    test::writeFile(file, "audio");
    account = value(
        "INSERT INTO accounts(email, salt, hash, iterations, created_ms) "
        "VALUES('ada@example.com', '', '', 1, 0) RETURNING id");
    run("INSERT INTO uploads(link_hash, account_id, path, file, expires_ms, state, bytes, sha256) "
        "VALUES('h', " +
        std::to_string(account) + ", 'audio/waited.m4a', 'waited.m4a', 0, 'stored', 5, 'x')");
  }
  // Runs `other`'s `work` while `holder` has run `statements` in a transaction; half a second later
  // `holder` runs `then` and commits.
  template <class Work>
  void whileHeld(const std::vector<std::string>& statements, Work work,
                 const std::vector<std::string>& then = {}) {
    auto held = holder->lock();
    ASSERT_TRUE(holder->exec("BEGIN").ok());
    for (const auto& sql : statements) ASSERT_TRUE(holder->query(sql).run().ok()) << sql;
    std::thread t(work);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (const auto& sql : then) EXPECT_TRUE(holder->query(sql).run().ok()) << sql;
    EXPECT_TRUE(holder->exec("COMMIT").ok());
    t.join();
  }
  void run(const std::string& sql) {
    auto held = holder->lock();
    EXPECT_TRUE(holder->query(sql).run().ok()) << sql;
  }
  int64_t value(const std::string& sql) {
    auto held = holder->lock();
    auto q = holder->query(sql);
    return q.next() ? q.integer(0) : -1;
  }
  // A note for the upload's content, filed from an earlier copy of it.
  int64_t earlierNote() {
    int64_t note =
        value("INSERT INTO notes(account_id, title, duration_sec, computer, audio, created_ms) VALUES(" +
              std::to_string(account) + ", 'Earlier', 8, 'desk', 'earlier.m4a', 0) RETURNING id");
    run("INSERT INTO contents(account_id, sha256, note_id) VALUES(" + std::to_string(account) + ", 'x', " +
        std::to_string(note) + ")");
    return note;
  }
  Result<server::Library::Filed> finish(server::Library& library) {
    return library.finish(account, {"audio/waited.m4a", 8, "desk", {}, {}});
  }
};

TEST_F(TwoInstances, ThePurgeLeavesTheFileOfAnUploadBeingFiled) {
  server::Uploads uploads(*other, audio, partial, later, std::chrono::seconds(600));
  whileHeld({"UPDATE uploads SET state = 'filed'"},
            [&] { EXPECT_TRUE(uploads.create(account).ok()); });  // a new link purges first
  EXPECT_TRUE(fs::exists(file)) << "the note's audio";
  // With nothing holding it, an upload that waited too long goes, file and all.
  run("UPDATE uploads SET state = 'stored'");
  ASSERT_TRUE(uploads.create(account).ok());
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(TwoInstances, AFilingThatMeetsThePurgeRefusesAndMakesNoNote) {
  server::Library library(*other, audio, later, 1);
  run("UPDATE uploads SET sha256 = NULL");
  Result<server::Library::Filed> filed = Error{};
  whileHeld({"UPDATE uploads SET state = 'expired'"}, [&] { filed = finish(library); });
  ASSERT_FALSE(filed.ok());
  EXPECT_EQ(server::httpStatusOf(filed.error()), 410) << filed.error().description;
  EXPECT_EQ(value("SELECT count(*) FROM notes"), 0);
}

// The recording sent again while its earlier note is being removed (which holds the note first): it is not
// folded into that note, and the retry makes a note of its own.
TEST_F(TwoInstances, ACopyIsNotFoldedIntoANoteBeingRemoved) {
  server::Library library(*other, audio, later, 1);
  const std::string note = std::to_string(earlierNote());
  Result<server::Library::Filed> filed = Error{};
  whileHeld({"SELECT audio, live FROM notes WHERE id = " + note + " FOR UPDATE"},
            [&] { filed = finish(library); },
            {"DELETE FROM uploads WHERE note_id = " + note, "DELETE FROM notes WHERE id = " + note});
  ASSERT_FALSE(filed.ok()) << "filed into note " << filed->noteId.value_or(0);
  EXPECT_EQ(server::httpStatusOf(filed.error()), 409);
  EXPECT_TRUE(fs::exists(file));
  auto again = finish(library);
  ASSERT_TRUE(again.ok()) << again.error().description;
  EXPECT_NE(again->noteId.value_or(0), std::stoll(note));
  EXPECT_EQ(value("SELECT count(*) FROM notes"), 1);
}

// The other order: the note is removed while a copy is being folded into it; the copy goes with it.
TEST_F(TwoInstances, ANoteRemovedWhileACopyIsFoldedIntoItTakesTheCopy) {
  server::Library library(*other, audio, later, 1);
  const int64_t note = earlierNote();
  whileHeld(
      {"SELECT n.id FROM contents c JOIN notes n ON n.id = c.note_id WHERE c.sha256 = 'x' FOR SHARE OF n",
       "UPDATE uploads SET state = 'filed', note_id = " + std::to_string(note)},
      [&] { EXPECT_TRUE(library.remove(account, note).ok()); });
  EXPECT_EQ(value("SELECT count(*) FROM notes"), 0);
  EXPECT_EQ(value("SELECT count(*) FROM uploads"), 0) << "no upload is left filed into a note that is gone";
}

// A connection that breaks in the middle of a transaction takes the transaction with it: what the work
// runs after the break fails up to the rollback, instead of going through one by one on a new connection,
// and the database is used again afterwards.
TEST(DatabaseOutage, ATransactionWhoseConnectionBreaksKeepsNoneOfItsStatements) {
  test::TestDatabase database{test::Engine::Postgres};
  auto opened = server::Database::open(database.url());
  ASSERT_TRUE(opened.ok()) << opened.error().description;
  server::Database& db = **opened;
  const std::string name = database.url().substr(database.url().rfind('/') + 1);
  {
    auto held = db.lock();
    ASSERT_TRUE(db.exec("CREATE TABLE taken(v BIGINT)").ok());
  }
  for (const bool throughExec : {false, true}) {
    SCOPED_TRACE(throughExec ? "statements through exec" : "statements through query");
    std::vector<bool> ran;
    auto done = db.transaction<void>([&]() -> Result<void> {
      for (int v : {1, 2, 3}) {
        if (v == 2)
          test::onCluster("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + name +
                          "'");
        const std::string insert = "INSERT INTO taken(v) VALUES(" + std::to_string(v) + ")";
        ran.push_back(throughExec ? db.exec(insert.c_str()).ok() : db.query(insert).run().ok());
      }
      return {};  // the work goes on whatever its statements said: the commit still must not keep any
    });
    EXPECT_FALSE(done.ok());
    EXPECT_EQ(ran, (std::vector<bool>{true, false, false}));
    auto held = db.lock();
    auto count = db.query("SELECT count(*) FROM taken");
    ASSERT_TRUE(count.next()) << "the next statement connects again";
    EXPECT_EQ(count.integer(0), 0);
  }
}

// The database goes away: its connections are cut, then it refuses new ones for a while. Requests answer 503
// with a JSON error meanwhile; a recording whose upload was refused is sent again by the program's retry
// once the database is back, and filed once.
TEST(DatabaseOutage, RequestsAnswer503AndTheRetryFilesOnceTheDatabaseIsBack) {
  test::ServerHarness harness(test::Engine::Postgres);
  std::string token = harness.signIn("ada@example.com");
  fs::path m4a = harness.scratch() / "take.m4a";
  ASSERT_TRUE(test::makeM4a(m4a, 8));
  const std::string bytes = test::readFile(m4a);
  auto link = test::parseJson(harness.post("/api/notes/audio-url", json{{"ext", "m4a"}}, token).body);
  ASSERT_TRUE(link.contains("upload_url")) << link;

  const std::string name = harness.databaseUrl().substr(harness.databaseUrl().rfind('/') + 1);
  auto cut = [&] {
    test::onCluster("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + name + "'");
  };
  auto me = [&] { return harness.request("GET", "/api/me", "", {{"authorization", "Bearer " + token}}); };

  // A connection cut under the server: the request that finds it gone answers 503, the next reconnects.
  cut();
  auto lost = me();
  EXPECT_EQ(lost.status, 503) << lost.body;
  EXPECT_TRUE(test::parseJson(lost.body).value("error", "").find("database") != std::string::npos)
      << lost.body;
  EXPECT_EQ(me().status, 200);

  // Unreachable for a while: every request answers 503, the upload is refused and not acknowledged.
  test::onCluster("ALTER DATABASE " + name + " WITH ALLOW_CONNECTIONS false");
  cut();
  EXPECT_EQ(me().status, 503);
  auto put = harness.request("PUT", link["upload_url"], bytes, {{"content-type", "audio/mp4"}});
  EXPECT_EQ(put.status, 503) << put.body;
  EXPECT_EQ(
      harness.desktop(token, json{{"action", "finish"}, {"path", link["path"]}, {"duration_sec", 8}}).first,
      503);
  test::onCluster("ALTER DATABASE " + name + " WITH ALLOW_CONNECTIONS true");

  // Back: the same link (never claimed) takes the upload, and the finish files it once.
  put = harness.request("PUT", link["upload_url"], bytes, {{"content-type", "audio/mp4"}});
  ASSERT_EQ(put.status, 200) << put.body;
  auto [status, filed] =
      harness.desktop(token, json{{"action", "finish"}, {"path", link["path"]}, {"duration_sec", 8}});
  ASSERT_EQ(status, 200) << filed;
  EXPECT_EQ(harness.scalar("SELECT count(*) FROM notes"), 1);
}

}  // namespace
}  // namespace kt

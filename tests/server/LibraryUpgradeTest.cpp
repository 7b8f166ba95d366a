/*
 * Starts the server on SQLite libraries written with older schemas and checks over HTTP that their
 * content still works. Each test first writes library.sqlite3 into a data directory of its own,
 * with user_version telling the schema's version, and then starts a harness on that directory, so
 * the file has to be complete and closed by then. One test covers search over notes that were
 * filed before there was an index; the other covers old notes beside a new recording that is sent
 * twice.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "ServerHarness.h"
#include "server/accounts/Crypto.h"
#include "support/Media.h"

namespace kt {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The first version of the library's schema, as servers before the content hash wrote it.
constexpr const char* FIRST_SCHEMA = R"sql(
CREATE TABLE accounts(id INTEGER PRIMARY KEY, email TEXT NOT NULL UNIQUE, salt TEXT NOT NULL, hash TEXT NOT NULL,
  iterations INTEGER NOT NULL, created_ms INTEGER NOT NULL);
CREATE TABLE tokens(hash TEXT PRIMARY KEY, account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  created_ms INTEGER NOT NULL);
CREATE TABLE uploads(id INTEGER PRIMARY KEY, link_hash TEXT NOT NULL UNIQUE,
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE, path TEXT NOT NULL UNIQUE,
  file TEXT NOT NULL, expires_ms INTEGER NOT NULL, state TEXT NOT NULL, bytes INTEGER, note_id INTEGER);
CREATE TABLE lives(id INTEGER PRIMARY KEY, live_id TEXT NOT NULL UNIQUE,
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE, computer TEXT NOT NULL,
  started_ms INTEGER NOT NULL, ended INTEGER NOT NULL DEFAULT 0);
CREATE TABLE live_lines(id INTEGER PRIMARY KEY, live INTEGER NOT NULL REFERENCES lives(id) ON DELETE CASCADE,
  who TEXT NOT NULL, text TEXT NOT NULL, speaker TEXT);
CREATE TABLE notes(id INTEGER PRIMARY KEY, account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  title TEXT NOT NULL, duration_sec INTEGER NOT NULL, computer TEXT NOT NULL, levels TEXT,
  live INTEGER REFERENCES lives(id), audio TEXT, created_ms INTEGER NOT NULL);
CREATE INDEX notes_by_account ON notes(account_id, created_ms);
CREATE INDEX lines_by_live ON live_lines(live, id);
PRAGMA user_version = 1;
)sql";

// What versions 2 and 3 added.
constexpr const char* TO_THIRD_SCHEMA = R"sql(
ALTER TABLE uploads ADD COLUMN sha256 TEXT;
CREATE INDEX uploads_by_content ON uploads(account_id, sha256);
ALTER TABLE tokens ADD COLUMN used_ms INTEGER NOT NULL DEFAULT 0;
CREATE INDEX tokens_by_use ON tokens(used_ms);
PRAGMA user_version = 3;
)sql";

// Runs the whole script on a new database file and closes it again. sqlite3_exec stops at the
// first statement that fails and then sets `error`, which belongs to the caller and is given back
// with sqlite3_free; that call does nothing on null.
void writeLibrary(const fs::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

// Note 1 has a live transcript and note 2 has none, so both kinds have to be indexed when the
// server opens the library.
TEST(LibraryUpgrade, ALibraryOfTheThirdVersionIsIndexedForSearchAndKeepsItsLines) {
  test::TempDir tmp;
  const fs::path data = tmp / "data";
  fs::create_directories(data / "audio");
  // The account row below needs a real salt and hash, as the test signs in to this account. The
  // 1000 iterations here and the 1000 in that row must stay the same, or the password would no
  // longer match its hash.
  auto password = server::crypto::hashPassword("correct horse", 1000);
  ASSERT_TRUE(password.ok());
  // The scripts run in order, so the user_version of 3 set by the second one stands when the rows
  // go in. The rows follow the column order of the tables, with parents before the rows that refer
  // to them: account, live, lines, notes.
  writeLibrary(data / "library.sqlite3",
               std::string(FIRST_SCHEMA) + TO_THIRD_SCHEMA +
                   "INSERT INTO accounts VALUES(1, 'ada@example.com', '" + password->salt + "', '" +
                   password->hash +
                   "', 1000, 0);"
                   "INSERT INTO lives VALUES(1, 'live_old', 1, 'Box', 0, 1);"
                   "INSERT INTO live_lines VALUES(1, 1, 'them', 'Le café est prêt.', '0');"
                   "INSERT INTO live_lines VALUES(2, 1, 'you', 'Merci, à demain.', NULL);"
                   "INSERT INTO notes VALUES(1, 1, 'Réunion', 6, 'Box', NULL, 1, NULL, 1000);"
                   "INSERT INTO notes VALUES(2, 1, 'Standup', 6, 'Box', NULL, NULL, NULL, 2000);");

  test::ServerHarness harness([&](server::ServerConfig& c) { c.dataDir = data; });
  std::string token = harness.signIn("ada@example.com");
  // The query goes into the address as it is, so it has to be plain letters without spaces or
  // accents.
  auto search = [&](const std::string& q) {
    std::vector<int64_t> ids;
    json found = test::parseJson(harness.call("GET", "/api/library/notes?q=" + q, token).body);
    for (const auto& n : found["notes"]) ids.push_back(n["id"]);
    return ids;
  };
  // Found through a transcript line, the next one through a title, both without their accents.
  EXPECT_EQ(search("cafe"), std::vector<int64_t>{1});
  EXPECT_EQ(search("reunion"), std::vector<int64_t>{1});
  // The start of "demain", in the second line of the transcript.
  EXPECT_EQ(search("dem"), std::vector<int64_t>{1});
  // Note 2 has no transcript, so it can be found by its title alone.
  EXPECT_EQ(search("stand"), std::vector<int64_t>{2});
  json note = test::parseJson(harness.call("GET", "/api/library/notes/1", token).body);
  ASSERT_EQ(note["transcript"].size(), 2u);
  EXPECT_FALSE(note["transcript"][0].contains("at_ms")) << "not known for lines kept before";
  // Speaker '0' is labelled plain "Them", for old lines as for new ones.
  EXPECT_EQ(note["transcript"][0]["label"], "Them");

  // Renamed and removed notes leave the index as they would in a new library.
  EXPECT_EQ(harness.call("PATCH", "/api/library/notes/1", token, json{{"title", "Kickoff"}}).status, 200);
  EXPECT_EQ(search("reunion"), std::vector<int64_t>{});
  // The new title is found by the start of its word, so the rename both took out the old entry and
  // put in a new one.
  EXPECT_EQ(search("kick"), std::vector<int64_t>{1});
  EXPECT_EQ(harness.call("DELETE", "/api/library/notes/1", token).status, 200);
  // "cafe" stood in the transcript and not in the title, so the lines must have left the index as
  // well.
  EXPECT_EQ(search("cafe"), std::vector<int64_t>{});
}

// The old note has an audio file and a filed upload, but its schema has no column for a content
// hash. The server must open such a library and still recognise a new recording that comes twice.
TEST(LibraryUpgrade, ALibraryOfTheFirstVersionKeepsItsNotesAndFilesAgainOnce) {
  test::TempDir tmp;
  const fs::path data = tmp / "data";
  fs::create_directories(data / "audio");
  // The notes and uploads rows below name this file, so it has to exist under this name.
  ASSERT_TRUE(test::makeM4a(data / "audio" / "old.m4a", 6));
  auto password = server::crypto::hashPassword("correct horse", 1000);
  ASSERT_TRUE(password.ok());
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((data / "library.sqlite3").c_str(), &db), SQLITE_OK);
    // The first schema alone, without the later additions, so user_version stays at 1.
    std::string rows = std::string(FIRST_SCHEMA) + "INSERT INTO accounts VALUES(1, 'ada@example.com', '" +
                       password->salt + "', '" + password->hash +
                       "', 1000, 0);"
                       "INSERT INTO notes VALUES(1, 1, 'Kickoff', 6, 'Box', NULL, NULL, 'old.m4a', 1000);"
                       "INSERT INTO uploads VALUES(1, 'h', 1, 'audio/old.m4a', 'old.m4a', 0, 'filed', 9, 1);";
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, rows.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
  }

  test::ServerHarness harness([&](server::ServerConfig& c) { c.dataDir = data; });
  std::string token = harness.signIn("ada@example.com");
  const std::vector<std::pair<std::string, std::string>> auth{{"authorization", "Bearer " + token}};
  // Asks the server anew at each call, so it can be compared before and after the uploads.
  auto titles = [&] {
    std::vector<std::string> out;
    json list = test::parseJson(harness.request("GET", "/api/library/notes", "", auth).body);
    for (const auto& n : list["notes"]) out.push_back(n["title"]);
    return out;
  };
  EXPECT_EQ(titles(), std::vector<std::string>{"Kickoff"});

  // The same new recording sent twice (the first answer lost) makes one note; the old one stays.
  fs::path recording = tmp / "new.m4a";
  // 7 s long where the old recording has 6 s, so the two files differ in content.
  ASSERT_TRUE(test::makeM4a(recording, 7));
  std::vector<int64_t> noteIds;
  // Each round asks for a link of its own and goes through upload and finish again, as a client
  // would that missed the first answer. What the rounds share is the content of the file and not
  // the path.
  for (int i = 0; i < 2; ++i) {
    auto linked = test::parseJson(harness.post("/api/notes/audio-url", json{{"ext", "m4a"}}, token).body);
    auto put = harness.request("PUT", linked["upload_url"], test::readFile(recording),
                               {{"content-type", "audio/mp4"}});
    ASSERT_EQ(put.status, 200) << put.body;
    auto [filedStatus, filed] =
        harness.desktop(token, json{{"action", "finish"}, {"path", linked["path"]}, {"duration_sec", 7}});
    ASSERT_EQ(filedStatus, 200) << filed;
    noteIds.push_back(filed["note_id"]);
  }
  // The second finish succeeds as well and answers with the note of the first.
  EXPECT_EQ(noteIds[0], noteIds[1]);
  // The old note and the new one.
  EXPECT_EQ(titles().size(), 2u);
  size_t files = 0;
  // Counts what is on disk: old.m4a and one copy of the new recording. A third file would mean
  // that the repeated upload was kept.
  for (auto it = fs::directory_iterator(data / "audio"); it != fs::directory_iterator(); ++it) ++files;
  EXPECT_EQ(files, 2u) << "one audio file per note";
}

}  // namespace
}  // namespace kt

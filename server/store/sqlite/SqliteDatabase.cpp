#include "server/store/sqlite/SqliteDatabase.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>

#include "server/store/Cancellation.h"
#include "server/store/StoreError.h"
#include "server/store/sqlite/SqliteCursor.h"

namespace kt::server {

namespace {

// Version 1 of the schema. Secrets appear only as SHA-256 hashes; passwords as salted PBKDF2.
constexpr const char* SCHEMA_V1 = R"sql(
CREATE TABLE accounts(
  id INTEGER PRIMARY KEY,
  email TEXT NOT NULL UNIQUE,
  salt TEXT NOT NULL,
  hash TEXT NOT NULL,
  iterations INTEGER NOT NULL,
  created_ms INTEGER NOT NULL);
CREATE TABLE tokens(
  hash TEXT PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  created_ms INTEGER NOT NULL);
CREATE TABLE uploads(
  id INTEGER PRIMARY KEY,
  link_hash TEXT NOT NULL UNIQUE,
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  path TEXT NOT NULL UNIQUE,
  file TEXT NOT NULL,
  expires_ms INTEGER NOT NULL,
  state TEXT NOT NULL,
  bytes INTEGER,
  note_id INTEGER);
CREATE TABLE lives(
  id INTEGER PRIMARY KEY,
  live_id TEXT NOT NULL UNIQUE,
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  computer TEXT NOT NULL,
  started_ms INTEGER NOT NULL,
  ended INTEGER NOT NULL DEFAULT 0);
CREATE TABLE live_lines(
  id INTEGER PRIMARY KEY,
  live INTEGER NOT NULL REFERENCES lives(id) ON DELETE CASCADE,
  who TEXT NOT NULL,
  text TEXT NOT NULL,
  speaker TEXT);
CREATE TABLE notes(
  id INTEGER PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  title TEXT NOT NULL,
  duration_sec INTEGER NOT NULL,
  computer TEXT NOT NULL,
  levels TEXT,
  live INTEGER REFERENCES lives(id),
  audio TEXT,
  created_ms INTEGER NOT NULL);
CREATE INDEX notes_by_account ON notes(account_id, created_ms);
CREATE INDEX lines_by_live ON live_lines(live, id);
PRAGMA user_version = 1;
)sql";

// Version 2: the content hash of each stored upload, by which a recording sent again is known.
constexpr const char* SCHEMA_V2 = R"sql(
ALTER TABLE uploads ADD COLUMN sha256 TEXT;
CREATE INDEX uploads_by_content ON uploads(account_id, sha256);
PRAGMA user_version = 2;
)sql";

// Version 3: when each bearer token was last used; a token unused for long expires.
constexpr const char* SCHEMA_V3 = R"sql(
ALTER TABLE tokens ADD COLUMN used_ms INTEGER NOT NULL DEFAULT 0;
UPDATE tokens SET used_ms = created_ms;
CREATE INDEX tokens_by_use ON tokens(used_ms);
PRAGMA user_version = 3;
)sql";

// Version 4: when each live line was said (milliseconds from the start of the recording; unknown for lines
// kept before), and the full-text index of every note's title and transcript. Triggers keep the index in
// step with the notes and their lines, whichever code changes them; existing notes are indexed here.
// Characters 2 and 3 mark the hits in snippets, so they never reach the index.
constexpr const char* SCHEMA_V4 = R"sql(
ALTER TABLE live_lines ADD COLUMN at_ms INTEGER;
CREATE VIRTUAL TABLE notes_fts USING fts5(title, transcript,
  tokenize = 'unicode61 remove_diacritics 2', prefix = '2 3');
CREATE INDEX notes_by_live ON notes(live);
CREATE TRIGGER notes_fts_insert AFTER INSERT ON notes BEGIN
  INSERT INTO notes_fts(rowid, title, transcript) VALUES(new.id, new.title,
    coalesce((SELECT group_concat(replace(replace(text, char(2), ' '), char(3), ' '), char(10))
              FROM (SELECT text FROM live_lines WHERE live = new.live ORDER BY id)), ''));
END;
CREATE TRIGGER notes_fts_title AFTER UPDATE OF title ON notes BEGIN
  UPDATE notes_fts SET title = new.title WHERE rowid = new.id;
END;
CREATE TRIGGER notes_fts_delete AFTER DELETE ON notes BEGIN
  DELETE FROM notes_fts WHERE rowid = old.id;
END;
CREATE TRIGGER notes_fts_line AFTER INSERT ON live_lines BEGIN
  UPDATE notes_fts SET transcript = transcript || char(10) || replace(replace(new.text, char(2), ' '), char(3), ' ')
    WHERE rowid IN (SELECT id FROM notes WHERE live = new.live);
END;
INSERT INTO notes_fts(rowid, title, transcript)
  SELECT n.id, n.title,
    coalesce((SELECT group_concat(replace(replace(text, char(2), ' '), char(3), ' '), char(10))
              FROM (SELECT text FROM live_lines WHERE live = n.live ORDER BY id)), '')
  FROM notes n;
PRAGMA user_version = 4;
)sql";

// Version 5: each content filed once per account, held by a unique key: the filing that inserts the row
// makes the note, every other filing of the same content finds it. The speech keys (SHA-256 of each),
// kept here rather than in memory.
constexpr const char* SCHEMA_V5 = R"sql(
CREATE TABLE speech_keys(
  id INTEGER PRIMARY KEY,
  hash TEXT NOT NULL UNIQUE,
  account_id INTEGER NOT NULL,
  expires_ms INTEGER NOT NULL);
CREATE INDEX speech_keys_by_account ON speech_keys(account_id, id);
CREATE TABLE contents(
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  sha256 TEXT NOT NULL,
  note_id INTEGER REFERENCES notes(id) ON DELETE CASCADE,
  PRIMARY KEY(account_id, sha256));
INSERT OR IGNORE INTO contents(account_id, sha256, note_id)
  SELECT account_id, sha256, MIN(note_id) FROM uploads
  WHERE state = 'filed' AND sha256 IS NOT NULL AND note_id IS NOT NULL GROUP BY account_id, sha256;
PRAGMA user_version = 5;
)sql";

// Version 6: the user's corrections of a note, kept apart from its lines (which a later pass may write
// anew): each corrected line with the place, text and time of the line it was made on, and the names
// given to the call side's voices.
constexpr const char* SCHEMA_V6 = R"sql(
CREATE TABLE line_edits(
  id INTEGER PRIMARY KEY,
  note_id INTEGER NOT NULL REFERENCES notes(id) ON DELETE CASCADE,
  position INTEGER NOT NULL,
  original TEXT NOT NULL,
  at_ms INTEGER,
  who TEXT NOT NULL,
  text TEXT NOT NULL,
  speaker TEXT);
CREATE INDEX line_edits_by_note ON line_edits(note_id, id);
CREATE TABLE speaker_names(
  note_id INTEGER NOT NULL REFERENCES notes(id) ON DELETE CASCADE,
  voice TEXT NOT NULL,
  name TEXT NOT NULL,
  PRIMARY KEY(note_id, voice));
PRAGMA user_version = 6;
)sql";

// Version 7: links to a note's audio that a media player can follow (it sends no bearer token), each
// for one note of one account, kept as the SHA-256 of its secret, until it expires.
constexpr const char* SCHEMA_V7 = R"sql(
CREATE TABLE media_links(
  hash TEXT PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  note_id INTEGER NOT NULL REFERENCES notes(id) ON DELETE CASCADE,
  expires_ms INTEGER NOT NULL);
CREATE INDEX media_links_by_expiry ON media_links(expires_ms);
PRAGMA user_version = 7;
)sql";

// Version 8: the local user each bearer token was signed in as (NULL: not told, or made before), whose
// connections alone may use it.
constexpr const char* SCHEMA_V8 = R"sql(
ALTER TABLE tokens ADD COLUMN uid INTEGER;
PRAGMA user_version = 8;
)sql";

// Version 9: each note's summary (its status, what it holds as JSON, how much of the meeting it read,
// whether the user edited it), and whether the user gave the note its title.
constexpr const char* SCHEMA_V9 = R"sql(
CREATE TABLE summaries(
  note_id INTEGER PRIMARY KEY REFERENCES notes(id) ON DELETE CASCADE,
  status TEXT NOT NULL,
  body TEXT,
  covered_ms INTEGER,
  edited INTEGER NOT NULL DEFAULT 0,
  progress INTEGER NOT NULL DEFAULT 0,
  error TEXT,
  requested_ms INTEGER NOT NULL);
CREATE INDEX summaries_by_status ON summaries(status, requested_ms);
ALTER TABLE notes ADD COLUMN titled INTEGER NOT NULL DEFAULT 0;
PRAGMA user_version = 9;
)sql";

Error sqliteError(sqlite3* db, int rc) {
  return platformError("SQLite", rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
}

}  // namespace

Result<sqlite3*> SqliteDatabase::connect(const std::filesystem::path& file, int flags) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Error e = sqliteError(raw, rc);
    sqlite3_close(raw);
    return e;
  }
  return raw;
}

Result<std::unique_ptr<Database>> SqliteDatabase::open(const std::filesystem::path& file,
                                                       std::chrono::milliseconds statementLimit) {
  // Create the file with owner-only permissions before SQLite opens it; its journal files copy them.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return platformError("POSIX", errno, file.string() + ": " + std::strerror(errno));
  ::close(fd);
  auto raw = connect(file, SQLITE_OPEN_READWRITE);
  if (!raw) return raw.error();
  std::unique_ptr<SqliteDatabase> db(new SqliteDatabase(*raw, file));
  for (const char* pragma :
       {"PRAGMA foreign_keys = ON", "PRAGMA journal_mode = WAL", "PRAGMA busy_timeout = 5000"}) {
    if (auto r = db->exec(pragma); !r) return r.error();
  }
  if (auto r = db->migrate(); !r) return r.error();
  if (auto r = db->limitStatements(statementLimit); !r) return r.error();
  return std::unique_ptr<Database>(std::move(db));
}

Result<std::unique_ptr<Database>> SqliteDatabase::openReader() {
  auto raw = connect(file_, SQLITE_OPEN_READONLY);
  if (!raw) return raw.error();
  std::unique_ptr<SqliteDatabase> db(new SqliteDatabase(*raw, file_));
  if (auto r = db->exec("PRAGMA busy_timeout = 5000"); !r) return r.error();
  return std::unique_ptr<Database>(std::move(db));
}

Result<void> SqliteDatabase::limitStatements(std::chrono::milliseconds limit) {
  limit_ = limit;
  // Every 1,000 steps of a statement's program.
  sqlite3_progress_handler(db_, 1000, &SqliteDatabase::progress, this);
  return {};
}

void SqliteDatabase::startStatement() {
  deadline_ = limit_.count() > 0 ? std::chrono::steady_clock::now() + limit_
                                 : std::chrono::steady_clock::time_point::max();
}

int SqliteDatabase::progress(void* self) {
  auto* db = static_cast<SqliteDatabase*>(self);
  if (Cancellation* token = Cancellation::current(); token && token->cancelled()) return 1;
  return std::chrono::steady_clock::now() > db->deadline_ ? 1 : 0;
}

std::unique_ptr<Cursor> SqliteDatabase::prepare(std::string_view sql) {
  return std::make_unique<SqliteCursor>(*this, sql);
}

SqliteDatabase::~SqliteDatabase() {
  sqlite3_close(db_);
}

Result<void> SqliteDatabase::exec(const char* sql) {
  startStatement();
  char* message = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  if (rc == SQLITE_INTERRUPT) {
    sqlite3_free(message);
    return storeStopped("SQLite: the statement was interrupted.");
  }
  Error e = platformError("SQLite", rc, message ? message : sqlite3_errstr(rc));
  sqlite3_free(message);
  return e;
}

int64_t SqliteDatabase::lastInsertId() {
  return sqlite3_last_insert_rowid(db_);
}

int SqliteDatabase::changes() const {
  return sqlite3_changes(db_);
}

Result<void> SqliteDatabase::migrate() {
  return transaction<void>([&]() -> Result<void> {
    int64_t v = 0;
    {
      auto version = query("PRAGMA user_version");
      if (version.next()) v = version.integer(0);
      if (auto s = version.status(); !s) return s;
    }
    const char* const steps[] = {SCHEMA_V1, SCHEMA_V2, SCHEMA_V3, SCHEMA_V4, SCHEMA_V5,
                                 SCHEMA_V6, SCHEMA_V7, SCHEMA_V8, SCHEMA_V9};  // steps[i] makes version i + 1
    constexpr int64_t latest = std::size(steps);
    if (v > latest) return recorderError("The library was made by a newer server.");
    for (int64_t i = v; i < latest; ++i) {
      if (auto r = exec(steps[i]); !r) return r;
    }
    return {};
  });
}

}  // namespace kt::server

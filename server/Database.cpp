#include "server/Database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

// SQLite's message describes the connection's latest failed call, so this must run before anything
// else touches the connection. Without a handle only the generic text for the code is available.
Error sqliteError(sqlite3* db, int rc) {
  return platformError("SQLite", rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
}

}  // namespace

Result<std::unique_ptr<Database>> Database::open(const std::filesystem::path& file) {
  // Create the file with owner-only permissions before SQLite opens it; its journal files copy them.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  // `O_NOFOLLOW` makes this fail when the last part of the path is a symbolic link. An existing
  // file is opened as it is and keeps its permissions.
  if (fd < 0) return platformError("POSIX", errno, file.string() + ": " + std::strerror(errno));
  ::close(fd);
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  // SQLite can hand back a handle even when opening fails. Its message is read first, then the
  // handle is closed; closing a null one does nothing.
  if (rc != SQLITE_OK) {
    Error e = sqliteError(raw, rc);
    sqlite3_close(raw);
    return e;
  }
  // From here the object owns the handle, so the early returns below close it.
  std::unique_ptr<Database> db(new Database(raw));
  // These must come before `migrate`: inside a transaction SQLite ignores a change of
  // `foreign_keys` and refuses a switch to WAL. Foreign keys are set per connection, and the
  // schema's cascades depend on them.
  for (const char* pragma :
       {"PRAGMA foreign_keys = ON", "PRAGMA journal_mode = WAL", "PRAGMA busy_timeout = 5000"}) {
    if (auto r = db->exec(pragma); !r) return r.error();
  }
  if (auto r = db->migrate(); !r) return r.error();
  return db;
}

Database::~Database() {
  // Statements made from this connection must be gone by now, because `sqlite3_close` refuses to
  // close while one is unfinalized.
  sqlite3_close(db_);
}

// Runs each statement in the string in turn, which is how a whole schema step goes through one
// call, and stops at the first failure. SQLite allocates the message, so it is released with
// `sqlite3_free` after the error is built.
Result<void> Database::exec(const char* sql) {
  char* message = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  Error e = platformError("SQLite", rc, message ? message : sqlite3_errstr(rc));
  sqlite3_free(message);
  return e;
}

int64_t Database::lastInsertId() const {
  // Belongs to the connection, not to a statement: read it before another insert can run.
  return sqlite3_last_insert_rowid(db_);
}

int Database::changes() const {
  // Counts rows changed directly by the latest INSERT, UPDATE or DELETE; rows removed by a cascade
  // are not included.
  return sqlite3_changes(db_);
}

Result<void> Database::migrate() {
  return transaction<void>([&]() -> Result<void> {
    int64_t v = 0;
    {
      auto version = query("PRAGMA user_version");
      if (version.next()) v = version.integer(0);
      if (auto s = version.status(); !s) return s;
    }
    if (v > 3) return recorderError("The library was made by a newer server.");
    const char* const steps[] = {SCHEMA_V1, SCHEMA_V2, SCHEMA_V3};  // steps[i] makes version i + 1
    // A new file reports version 0 and runs all three steps; one at version 1 runs `steps[1]` and
    // `steps[2]`. Each step sets `user_version` itself, so a new step needs that line, an entry in
    // the array and both limits of 3 raised.
    for (int64_t i = v; i < 3; ++i) {
      if (auto r = exec(steps[i]); !r) return r;
    }
    return {};
  });
}

}  // namespace kt::server

#include "server/store/sqlite/SqliteCursor.h"

#include <sqlite3.h>

#include "server/store/StoreError.h"
#include "server/store/sqlite/SqliteDatabase.h"

namespace kt::server {

SqliteCursor::SqliteCursor(SqliteDatabase& owner, std::string_view sql)
    : owner_(owner), db_(owner.db_), stmt_(nullptr, sqlite3_finalize) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  stmt_.reset(raw);
  if (rc != SQLITE_OK) fail(rc);
}

void SqliteCursor::fail(int rc) {
  if (error_) return;
  error_ = rc == SQLITE_INTERRUPT ? storeStopped("SQLite: the statement was interrupted.")
                                  : platformError("SQLite", rc, sqlite3_errmsg(db_));
}

void SqliteCursor::bindInteger(int i, int64_t v) {
  if (error_) return;
  int rc = sqlite3_bind_int64(stmt_.get(), i, v);
  if (rc != SQLITE_OK) fail(rc);
}

void SqliteCursor::bindText(int i, std::string_view v) {
  if (error_) return;
  int rc = sqlite3_bind_text64(stmt_.get(), i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) fail(rc);
}

void SqliteCursor::bindNull(int i) {
  if (error_) return;
  int rc = sqlite3_bind_null(stmt_.get(), i);
  if (rc != SQLITE_OK) fail(rc);
}

bool SqliteCursor::next() {
  if (error_ || done_) return false;
  if (!started_) {
    started_ = true;
    owner_.startStatement();
  }
  int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  done_ = true;
  if (rc != SQLITE_DONE) fail(rc);
  return false;
}

Result<void> SqliteCursor::status() const {
  if (error_) return *error_;
  return {};
}

int64_t SqliteCursor::integer(int column) const {
  return sqlite3_column_int64(stmt_.get(), column);
}

std::string SqliteCursor::text(int column) const {
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), column));
  if (!p) return {};
  return std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_.get(), column)));
}

bool SqliteCursor::isNull(int column) const {
  return sqlite3_column_type(stmt_.get(), column) == SQLITE_NULL;
}

}  // namespace kt::server

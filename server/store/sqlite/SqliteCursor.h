#pragma once
// One prepared SQLite statement ("?" and "?N" parameters are SQLite's own).
//
// Threads: used only while the owning Database's lock is held.
#include <memory>
#include <optional>
#include <string_view>

#include "server/store/Statement.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kt::server {

class SqliteDatabase;

class SqliteCursor final : public Cursor {
 public:
  SqliteCursor(SqliteDatabase& owner, std::string_view sql);

  void bindInteger(int i, int64_t v) override;
  void bindText(int i, std::string_view v) override;
  void bindNull(int i) override;
  bool next() override;
  Result<void> status() const override;
  bool isNull(int column) const override;
  int64_t integer(int column) const override;
  std::string text(int column) const override;

 private:
  void fail(int rc);

  SqliteDatabase& owner_;
  sqlite3* db_;
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt_;
  std::optional<Error> error_;
  bool done_ = false;
  bool started_ = false;
};

}  // namespace kt::server

#pragma once
// The database in one SQLite file of this server's own; its schema and upgrades (PRAGMA user_version) are in
// SqliteDatabase.cpp.
#include <filesystem>
#include <memory>

#include "server/store/Database.h"

struct sqlite3;

namespace kt::server {

class SqliteDatabase final : public Database {
 public:
  // Opens (creating it 0600 when missing) and brings the schema up to date.
  static Result<std::unique_ptr<Database>> open(const std::filesystem::path& file);
  ~SqliteDatabase() override;

  Engine engine() const override { return Engine::Sqlite; }
  Result<void> exec(const char* sql) override;
  int64_t lastInsertId() override;
  int changes() const override;

 protected:
  std::unique_ptr<Cursor> prepare(std::string_view sql) override;
  const char* beginStatement() const override { return "BEGIN IMMEDIATE"; }

 private:
  explicit SqliteDatabase(sqlite3* db) : db_(db) {}
  Result<void> migrate();

  sqlite3* db_;
};

}  // namespace kt::server

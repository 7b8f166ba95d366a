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
  // Opens (creating it 0600 when missing) and brings the schema up to date. A statement that runs longer
  // than `statementLimit` (0: no limit), or whose request is cancelled, is interrupted where SQLite's
  // progress handler runs (between steps of its program; a single step of a virtual table is not cut).
  static Result<std::unique_ptr<Database>> open(const std::filesystem::path& file,
                                                std::chrono::milliseconds statementLimit);
  ~SqliteDatabase() override;

  Engine engine() const override { return Engine::Sqlite; }
  Result<void> exec(const char* sql) override;
  int64_t lastInsertId() override;
  int changes() const override;

 protected:
  std::unique_ptr<Cursor> prepare(std::string_view sql) override;
  const char* beginStatement() const override { return "BEGIN IMMEDIATE"; }
  Result<std::unique_ptr<Database>> openReader() override;
  Result<void> limitStatements(std::chrono::milliseconds limit) override;

 private:
  friend class SqliteCursor;
  SqliteDatabase(sqlite3* db, std::filesystem::path file) : db_(db), file_(std::move(file)) {}
  static Result<sqlite3*> connect(const std::filesystem::path& file, int flags);
  // A statement starts: its time limit starts too.
  void startStatement();
  static int progress(void* self);
  Result<void> migrate();

  sqlite3* db_;
  std::filesystem::path file_;
  std::chrono::milliseconds limit_{0};
  std::chrono::steady_clock::time_point deadline_{};
};

}  // namespace kt::server

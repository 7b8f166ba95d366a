#pragma once
// The backend's database: accounts, bearer tokens, upload links, live transcripts, notes and the contents
// filed. Two engines stand behind it: SQLite (a file of this server's own, the default) and PostgreSQL
// (shared by any number of server instances). Each engine keeps its schema and its upgrades in its own
// folder; statements the stores run are written once, in SQL both engines read, with "?" parameters.
//
// Threads: one connection serves every thread. Callers hold lock() (or run inside transaction()) for the
// whole of their statements; the lock is not re-entrant, so a store never calls another store while it
// holds it.
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/Result.h"
#include "server/store/Statement.h"

namespace kt::server {

class Database {
 public:
  enum class Engine { Sqlite, Postgres };

  // Opens what a --database value names and brings its schema up to date: "sqlite:PATH" (the file is
  // created 0600 when missing) or "postgresql://..." / "postgres://..." (a libpq connection URI).
  static Result<std::unique_ptr<Database>> open(std::string_view url);
  // `url` with any password replaced by "***", for messages and logs.
  static std::string redacted(std::string_view url);

  virtual ~Database() = default;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  virtual Engine engine() const = 0;

  std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }
  // The statements below need the lock held.
  Statement query(std::string_view sql) { return Statement(prepare(sql)); }
  virtual Result<void> exec(const char* sql) = 0;
  // The row id the last INSERT into a table with an id column made.
  virtual int64_t lastInsertId() = 0;
  // The rows the last INSERT, UPDATE or DELETE changed.
  virtual int changes() const = 0;

  // Runs `work` (returning Result<T>) in one transaction with the lock held: committed when it succeeds,
  // rolled back when it fails.
  template <class T, class Work>
  Result<T> transaction(Work&& work) {
    auto held = lock();
    if (auto begun = exec(beginStatement()); !begun) return begun.error();
    Result<T> result = work();
    if (!result.ok()) {
      (void)exec("ROLLBACK");
      return result;
    }
    if (auto committed = exec("COMMIT"); !committed) {
      (void)exec("ROLLBACK");
      return committed.error();
    }
    return result;
  }

 protected:
  Database() = default;
  virtual std::unique_ptr<Cursor> prepare(std::string_view sql) = 0;
  virtual const char* beginStatement() const = 0;

 private:
  std::mutex mutex_;
};

}  // namespace kt::server

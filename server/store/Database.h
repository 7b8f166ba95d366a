#pragma once
// The backend's one SQLite database: accounts, bearer tokens, upload links, live transcripts and notes.
//
// Threads: one connection serves every thread. Callers hold lock() (or run inside transaction()) for the
// whole of their statements; the lock is not re-entrant, so a store never calls another store while it
// holds it.
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

#include "core/Result.h"
#include "server/store/Statement.h"

struct sqlite3;

namespace kt::server {

class Database {
 public:
  // Opens (creating it 0600 when missing) and brings the schema up to date.
  static Result<std::unique_ptr<Database>> open(const std::filesystem::path& file);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }
  // The statements below need the lock held.
  Statement query(std::string_view sql) { return Statement(db_, sql); }
  Result<void> exec(const char* sql);
  int64_t lastInsertId() const;
  int changes() const;

  // Runs `work` (returning Result<T>) in one transaction with the lock held: committed when it succeeds,
  // rolled back when it fails.
  template <class T, class Work>
  Result<T> transaction(Work&& work) {
    auto held = lock();
    if (auto begun = exec("BEGIN IMMEDIATE"); !begun) return begun.error();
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

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  Result<void> migrate();

  sqlite3* db_;
  std::mutex mutex_;
};

}  // namespace kt::server

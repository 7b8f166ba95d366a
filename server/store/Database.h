#pragma once
// The backend's database: accounts, bearer tokens, upload links, live transcripts, notes and the contents
// filed. Two engines stand behind it: SQLite (a file of this server's own, the default) and PostgreSQL
// (shared by any number of server instances). Each engine keeps its schema and its upgrades in its own
// folder; statements the stores run are written once, in SQL both engines read, with "?" parameters.
//
// Threads: one connection serves every write. Callers hold lock() (or run inside transaction()) for the
// whole of their statements; the lock is not re-entrant, so a store never calls another store while it
// holds it. Reads that may take long (searches) run on connections of their own (reader()), so that they
// hold up neither writes nor each other.
//
// Every statement has a time limit (Options::statementLimit) and stops early when the request it runs
// for is cancelled (see Cancellation): it then fails with storeStopped.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/Result.h"
#include "server/store/Statement.h"

namespace kt::server {

class Database {
 public:
  enum class Engine { Sqlite, Postgres };

  struct Options {
    // Connections for reader() besides the one for writes; 0: reads share the writes' connection.
    int readers = 0;
    // How long one statement may run; 0: no limit.
    std::chrono::milliseconds statementLimit{0};
  };

  // Opens what a --database value names and brings its schema up to date: "sqlite:PATH" (the file is
  // created 0600 when missing) or "postgresql://..." / "postgres://..." (a libpq connection URI).
  static Result<std::unique_ptr<Database>> open(std::string_view url, Options options);
  static Result<std::unique_ptr<Database>> open(std::string_view url) { return open(url, Options{}); }
  // `url` with any password replaced by "***", for messages and logs.
  static std::string redacted(std::string_view url);

  virtual ~Database() = default;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  virtual Engine engine() const = 0;

  std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }

  // A connection for reads only, held until the lease goes: one of the readers that is free (waiting for
  // one when all are busy), or this database with its lock held when it has none.
  class ReadLease {
   public:
    ReadLease(Database& pool, Database& db, std::unique_lock<std::mutex> held)
        : pool_(&pool), db_(&db), held_(std::move(held)) {}
    ReadLease(ReadLease&& other) noexcept = default;
    ReadLease& operator=(ReadLease&&) = delete;
    ~ReadLease();
    Database* operator->() const { return db_; }
    Database& operator*() const { return *db_; }

   private:
    Database* pool_;
    Database* db_;
    std::unique_lock<std::mutex> held_;
  };
  ReadLease reader();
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
  // Another connection to the same database, for reads only (its schema is this one's).
  virtual Result<std::unique_ptr<Database>> openReader() = 0;
  // Applies the statement limit to this connection (called before it runs anything).
  virtual Result<void> limitStatements(std::chrono::milliseconds limit) = 0;

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<Database>> readers_;
  std::mutex readersMutex_;
  std::condition_variable readerFree_;
};

}  // namespace kt::server

#include "server/store/Database.h"

#include "server/store/postgres/PostgresDatabase.h"
#include "server/store/sqlite/SqliteDatabase.h"

namespace kt::server {

namespace {

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

Result<std::unique_ptr<Database>> Database::open(std::string_view url, Options options) {
  Result<std::unique_ptr<Database>> db =
      recorderError("--database takes sqlite:PATH or postgresql://..., not " + redacted(url) + ".");
  if (startsWith(url, "sqlite:")) {
    std::string_view path = url.substr(7);
    if (path.empty())
      return recorderError("--database sqlite: needs a file, as in sqlite:/path/library.sqlite3.");
    db = SqliteDatabase::open(std::filesystem::path(std::string(path)), options.statementLimit);
  } else if (startsWith(url, "postgresql://") || startsWith(url, "postgres://")) {
    db = PostgresDatabase::open(url, options.statementLimit);
  }
  if (!db) return db;
  for (int i = 0; i < options.readers; ++i) {
    auto reader = (*db)->openReader();
    if (!reader) return reader.error();
    if (auto r = (*reader)->limitStatements(options.statementLimit); !r) return r.error();
    (*db)->readers_.push_back(std::move(*reader));
  }
  return db;
}

Database::ReadLease Database::reader() {
  if (readers_.empty()) return ReadLease(*this, *this, lock());
  std::unique_lock pool(readersMutex_);
  for (;;) {
    for (auto& r : readers_) {
      std::unique_lock held(r->mutex_, std::try_to_lock);
      if (held.owns_lock()) return ReadLease(*this, *r, std::move(held));
    }
    readerFree_.wait(pool);
  }
}

Database::ReadLease::~ReadLease() {
  if (!held_.owns_lock()) return;  // moved from
  held_.unlock();
  if (db_ == pool_) return;
  // Under the pool's mutex, so that a waiter between its look and its wait still hears of it.
  std::lock_guard pool(pool_->readersMutex_);
  pool_->readerFree_.notify_all();
}

std::string Database::redacted(std::string_view url) {
  std::string out(url);
  // The password of "scheme://user:password@host": between the first ':' after "//" and the last '@'
  // before the path.
  if (size_t scheme = out.find("://"); scheme != std::string::npos) {
    size_t start = scheme + 3;
    size_t end = out.find_first_of("/?", start);
    size_t at = out.rfind('@', end == std::string::npos ? out.size() : end);
    if (at != std::string::npos && at >= start) {
      size_t colon = out.find(':', start);
      if (colon != std::string::npos && colon < at) out.replace(colon + 1, at - colon - 1, "***");
    }
  }
  // A "password=" parameter of the query string.
  for (size_t p = out.find("password="); p != std::string::npos; p = out.find("password=", p + 1)) {
    size_t value = p + 9;
    size_t end = out.find('&', value);
    out.replace(value, (end == std::string::npos ? out.size() : end) - value, "***");
  }
  return out;
}

}  // namespace kt::server

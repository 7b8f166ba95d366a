#pragma once
// The database on a PostgreSQL server, shared by any number of server instances; its schema and upgrades
// (the schema_version table) are in PostgresDatabase.cpp. "?" parameters become "$n" for libpq.
//
// A connection that breaks (the server restarted, the network went) is opened again at the next statement;
// statements while it cannot be reached fail with storeUnavailable (answered 503). A transaction it
// breaks in is gone with it (the server rolled it back): its remaining statements fail too, up to its
// ROLLBACK, rather than run one by one on the new connection.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "server/store/Database.h"

struct pg_conn;

namespace kt::server {

class PostgresDatabase final : public Database {
 public:
  // Connects to the libpq connection URI `url` and brings the schema up to date. Statements run at most
  // `statementLimit` (statement_timeout; 0: no limit); one whose request is cancelled is sent a cancel
  // request.
  static Result<std::unique_ptr<Database>> open(std::string_view url,
                                                std::chrono::milliseconds statementLimit);
  ~PostgresDatabase() override;

  Engine engine() const override { return Engine::Postgres; }
  Result<void> exec(const char* sql) override;
  int64_t lastInsertId() override;
  int changes() const override { return changes_; }

  // `sql` with "?" and "?N" outside quoted text written as libpq's "$n".
  static std::string numberedParameters(std::string_view sql);

 protected:
  std::unique_ptr<Cursor> prepare(std::string_view sql) override;
  const char* beginStatement() const override { return "BEGIN"; }
  Result<std::unique_ptr<Database>> openReader() override;
  Result<void> limitStatements(std::chrono::milliseconds limit) override;

 private:
  friend class PostgresCursor;
  PostgresDatabase(pg_conn* conn, std::string url) : conn_(conn), url_(std::move(url)) {}
  static Result<pg_conn*> connect(const std::string& url);
  // The session's settings, on a new connection and on one opened again.
  Result<void> configure();
  // The connection, opened again when it broke; an unavailable error when that fails.
  Result<pg_conn*> connection();
  Result<void> migrate();

  pg_conn* conn_;
  std::string url_;
  int changes_ = 0;
  std::chrono::milliseconds limit_{0};
  bool readOnly_ = false;
  bool inTransaction_ = false;  // a BEGIN ran on the current connection and no COMMIT or ROLLBACK yet
};

}  // namespace kt::server

#pragma once
// The database on a PostgreSQL server, shared by any number of server instances; its schema and upgrades
// (the schema_version table) are in PostgresDatabase.cpp. "?" parameters become "$n" for libpq.
//
// A connection that breaks (the server restarted, the network went) is opened again at the next statement;
// statements while it cannot be reached fail with storeUnavailable (answered 503). A transaction it
// breaks in is gone with it (the server rolled it back): its remaining statements fail too, up to its
// ROLLBACK, rather than run one by one on the new connection.
#include <memory>
#include <string>
#include <string_view>

#include "server/store/Database.h"

struct pg_conn;

namespace kt::server {

class PostgresDatabase final : public Database {
 public:
  // Connects to the libpq connection URI `url` and brings the schema up to date.
  static Result<std::unique_ptr<Database>> open(std::string_view url);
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

 private:
  friend class PostgresCursor;
  PostgresDatabase(pg_conn* conn, std::string url) : conn_(conn), url_(std::move(url)) {}
  // The connection, opened again when it broke; an unavailable error when that fails.
  Result<pg_conn*> connection();
  Result<void> migrate();

  pg_conn* conn_;
  std::string url_;
  int changes_ = 0;
  bool inTransaction_ = false;  // a BEGIN ran on the current connection and no COMMIT or ROLLBACK yet
};

}  // namespace kt::server

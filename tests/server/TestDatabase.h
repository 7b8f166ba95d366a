#pragma once
// The database a test's server runs on, by engine: SQLite (the server's default file in its data folder) or a
// fresh PostgreSQL database of its own on the test cluster (KT_TEST_POSTGRES_URL, which
// scripts/lib/services.sh exports), dropped at the end.
#include <gtest/gtest.h>

#include <string>

#include "server/store/Database.h"

namespace kt::test {

using Engine = server::Database::Engine;

class TestDatabase {
 public:
  // Throws when PostgreSQL is asked for and the test cluster is not running.
  explicit TestDatabase(Engine engine);
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  Engine engine() const { return engine_; }
  // The --database URL; empty for SQLite (the server's own file).
  const std::string& url() const { return url_; }

 private:
  Engine engine_;
  std::string name_;
  std::string url_;
};

// Runs one statement on the test cluster's own database (not a test's); throws when it fails.
void onCluster(const std::string& sql);

// The cluster's URL with its database name replaced by `database`.
std::string postgresUrl(const std::string& database);

inline const auto ENGINES = ::testing::Values(Engine::Sqlite, Engine::Postgres);
inline std::string engineName(const ::testing::TestParamInfo<Engine>& info) {
  return info.param == Engine::Sqlite ? "SQLite" : "PostgreSQL";
}

}  // namespace kt::test

#include "TestDatabase.h"

#include <libpq-fe.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "server/accounts/Crypto.h"

namespace kt::test {

namespace {

std::string clusterUrl() {
  const char* url = std::getenv("KT_TEST_POSTGRES_URL");
  if (!url || !*url) {
    throw std::runtime_error(
        "KT_TEST_POSTGRES_URL is not set: start the test cluster (scripts/lib/services.sh, "
        "kt_services_start)");
  }
  return url;
}

}  // namespace

void onCluster(const std::string& sql) {
  std::unique_ptr<PGconn, void (*)(PGconn*)> conn(PQconnectdb(clusterUrl().c_str()), PQfinish);
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    throw std::runtime_error(std::string("test cluster: ") + PQerrorMessage(conn.get()));
  }
  std::unique_ptr<PGresult, void (*)(PGresult*)> r(PQexec(conn.get(), sql.c_str()), PQclear);
  if (PQresultStatus(r.get()) != PGRES_COMMAND_OK && PQresultStatus(r.get()) != PGRES_TUPLES_OK) {
    throw std::runtime_error(sql + ": " + PQresultErrorMessage(r.get()));
  }
}

std::string postgresUrl(const std::string& database) {
  std::string url = clusterUrl();
  size_t slash = url.find('/', url.find("://") + 3);
  size_t query = url.find('?', slash);
  return url.substr(0, slash) + "/" + database + (query == std::string::npos ? "" : url.substr(query));
}

TestDatabase::TestDatabase(Engine engine) : engine_(engine) {
  if (engine_ == Engine::Sqlite) return;
  auto suffix = server::crypto::randomHex(8);
  if (!suffix) throw std::runtime_error("no random name");
  name_ = "kt_test_" + *suffix;
  onCluster("CREATE DATABASE " + name_);
  url_ = postgresUrl(name_);
}

TestDatabase::~TestDatabase() {
  if (name_.empty()) return;
  try {
    onCluster("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
}

}  // namespace kt::test

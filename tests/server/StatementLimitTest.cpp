// A statement that runs too long, or whose client went away, is stopped; a search stuck in the database
// holds up neither the page, nor sign-ins, nor the other requests of the instance.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <boost/asio.hpp>
#include <future>
#include <thread>

#include "ServerHarness.h"
#include "platform/curl/CurlHttpClient.h"
#include "server/store/Cancellation.h"
#include "server/store/StoreError.h"
#include "support/WaitUntil.h"

namespace kt {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Counts up to two thousand million: minutes of work on either engine.
constexpr const char* ENDLESS =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 2000000000) "
    "SELECT count(*) FROM c";

struct StatementLimit : ::testing::TestWithParam<test::Engine> {};

TEST_P(StatementLimit, AStatementPastItsLimitOrWhoseRequestIsCancelledStopsAndTheConnectionGoesOn) {
  test::ServerHarness harness(GetParam());  // makes the database and its schema
  auto opened = server::Database::open(harness.databaseUrl(), {.readers = 1, .statementLimit = 300ms});
  ASSERT_TRUE(opened) << opened.error().description;
  auto& db = **opened;
  auto stoppedThenAnswers = [](server::Database& on) {
    auto q = on.query(ENDLESS);
    EXPECT_FALSE(q.next());
    ASSERT_FALSE(q.status().ok());
    EXPECT_EQ(q.status().error().domain, server::STORE_STOPPED_DOMAIN) << q.status().error().description;
    auto after = on.query("SELECT 1");
    EXPECT_TRUE(after.next());
    EXPECT_EQ(after.integer(0), 1);
  };
  auto outcome = std::async(std::launch::async, [&] {
    {
      auto reader = db.reader();
      stoppedThenAnswers(*reader);
    }
    auto held = db.lock();
    stoppedThenAnswers(db);
  });
  ASSERT_EQ(outcome.wait_for(30s), std::future_status::ready) << "the limit stopped nothing";

  // No limit to speak of: the request's cancellation stops it.
  auto unlimited = server::Database::open(harness.databaseUrl(), {.readers = 1, .statementLimit = 600s});
  ASSERT_TRUE(unlimited) << unlimited.error().description;
  server::Cancellation token;
  auto cancelled = std::async(std::launch::async, [&] {
    server::Cancellation::Scope scope(token);
    auto reader = (*unlimited)->reader();
    auto q = reader->query(ENDLESS);
    EXPECT_FALSE(q.next());
    return q.status();
  });
  if (GetParam() == test::Engine::Postgres) {
    // Cancelled while PostgreSQL runs it (not before it was sent).
    EXPECT_TRUE(test::eventually(
        [&] {
          return harness.scalar(
                     "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND "
                     "query LIKE 'WITH RECURSIVE c(x)%'") == 1;
        },
        10s));
  } else {
    std::this_thread::sleep_for(100ms);  // most likely under way; cancelled either way
  }
  token.cancel();
  ASSERT_EQ(cancelled.wait_for(30s), std::future_status::ready) << "the cancellation stopped nothing";
  auto status = cancelled.get();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().domain, server::STORE_STOPPED_DOMAIN) << status.error().description;
}

INSTANTIATE_TEST_SUITE_P(Engines, StatementLimit, test::ENGINES, test::engineName);

struct PgConnection {
  std::unique_ptr<PGconn, void (*)(PGconn*)> conn;
  explicit PgConnection(const std::string& url) : conn(PQconnectdb(url.c_str()), PQfinish) {}
  bool run(const std::string& sql) {
    std::unique_ptr<PGresult, void (*)(PGresult*)> r(PQexec(conn.get(), sql.c_str()), PQclear);
    return PQresultStatus(r.get()) == PGRES_COMMAND_OK || PQresultStatus(r.get()) == PGRES_TUPLES_OK;
  }
};

// With the notes table locked by another session, a search waits in PostgreSQL. Its client hangs up:
// the search is cancelled. Meanwhile the page, sign-ins and other requests are answered.
TEST(StuckSearch, IsCancelledWhenItsClientGoesAndHoldsUpNothingMeanwhile) {
  test::ServerHarness harness(test::Engine::Postgres);
  std::string token = harness.signIn("ada@example.com");
  harness.fileNote(token, json::array({json{{"who", "them"}, {"text", "The budget is fine."}}}));

  PgConnection locker(harness.databaseUrl());
  ASSERT_TRUE(locker.run("BEGIN"));
  ASSERT_TRUE(locker.run("LOCK TABLE notes IN ACCESS EXCLUSIVE MODE"));
  auto searching = [&] {
    return harness.scalar(
        "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND wait_event_type = 'Lock' "
        "AND query LIKE '%to_tsquery%' AND pid <> pg_backend_pid()");
  };

  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket client(io);
  client.connect({asio::ip::make_address("127.0.0.1"), harness.port()});
  asio::write(client, asio::buffer("GET /api/library/notes?q=budget HTTP/1.1\r\nHost: 127.0.0.1:" +
                                   std::to_string(harness.port()) + "\r\nAuthorization: Bearer " + token +
                                   "\r\n\r\n"));
  ASSERT_TRUE(test::eventually([&] { return searching() == 1; }, 10s)) << "the search never waited";

  // Each answered within a few seconds although the search waits (the sign-ins two at once: on I/O
  // threads they would hold both).
  auto within = [&](const std::string& method, const std::string& path, const std::string& body,
                    std::vector<std::pair<std::string, std::string>> headers) {
    HttpRequest req{
        .method = method, .url = harness.base() + path, .headers = std::move(headers), .body = body};
    req.timeout = 5s;
    auto r = CurlHttpClient::perform(req);
    return r ? r->status : 0L;
  };
  auto signIn = [&](const char* email) {
    return within("POST", "/api/auth/signin", json{{"email", email}, {"password", "correct horse"}}.dump(),
                  {{"content-type", "application/json"}});
  };
  auto first = std::async(std::launch::async, [&] { return signIn("ada@example.com"); });
  auto second = std::async(std::launch::async, [&] { return signIn("bob@example.com"); });
  EXPECT_EQ(within("GET", "/", "", {}), 200);
  EXPECT_EQ(within("GET", "/api/me", "", {{"authorization", "Bearer " + token}}), 200);
  EXPECT_EQ(first.get(), 200);
  EXPECT_EQ(second.get(), 200);

  client.close();
  EXPECT_TRUE(test::eventually([&] { return searching() == 0; }, 10s))
      << "the search went on after its client left";
  EXPECT_TRUE(locker.run("COMMIT"));
  EXPECT_EQ(within("GET", "/api/library/notes?q=budget", "", {{"authorization", "Bearer " + token}}), 200);
}

}  // namespace
}  // namespace kt

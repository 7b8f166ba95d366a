// The pure text work of the database layer: passwords kept out of what is shown, and "?" parameters
// written as libpq's "$n" outside quoted text.
#include <gtest/gtest.h>

#include "server/store/Database.h"
#include "server/store/postgres/PostgresDatabase.h"

namespace kt::server {
namespace {

TEST(DatabaseUrl, PasswordsAreNeverShown) {
  struct Case {
    const char* url;
    const char* shown;
  };
  for (const Case& c : {
           Case{"postgresql://kt:s3cret@db.example:5432/tally", "postgresql://kt:***@db.example:5432/tally"},
           Case{"postgresql://kt:p@ss@db.example/tally", "postgresql://kt:***@db.example/tally"},
           Case{"postgres://kt@db.example/tally?password=s3cret&sslmode=require",
                "postgres://kt@db.example/tally?password=***&sslmode=require"},
           Case{"postgresql://kt@db.example/tally", "postgresql://kt@db.example/tally"},
           Case{"postgresql:///tally?host=/run/postgresql", "postgresql:///tally?host=/run/postgresql"},
           Case{"sqlite:/data/library.sqlite3", "sqlite:/data/library.sqlite3"},
       }) {
    EXPECT_EQ(Database::redacted(c.url), c.shown) << c.url;
  }
}

TEST(DatabaseUrl, AnUnknownSchemeIsRefusedWithoutItsPassword) {
  auto opened = Database::open("mysql://kt:s3cret@db.example/tally");
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().description.find("s3cret"), std::string::npos) << opened.error().description;
}

TEST(PostgresParameters, QuestionMarksOutsideQuotesBecomeNumbers) {
  struct Case {
    const char* sql;
    const char* numbered;
  };
  for (const Case& c : {
           Case{"SELECT a FROM t WHERE b = ? AND c = ?", "SELECT a FROM t WHERE b = $1 AND c = $2"},
           Case{"SELECT (SELECT x FROM t WHERE a = ?1), (SELECT y FROM u WHERE a = ?1)",
                "SELECT (SELECT x FROM t WHERE a = $1), (SELECT y FROM u WHERE a = $1)"},
           Case{"SELECT '?', \"a?\" FROM t WHERE b = ?", "SELECT '?', \"a?\" FROM t WHERE b = $1"},
           Case{"SELECT 'it''s ?' WHERE a = ?", "SELECT 'it''s ?' WHERE a = $1"},
       }) {
    EXPECT_EQ(PostgresDatabase::numberedParameters(c.sql), c.numbered) << c.sql;
  }
}

}  // namespace
}  // namespace kt::server

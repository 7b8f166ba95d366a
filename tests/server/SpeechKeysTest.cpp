/*
 * Runs the speech key store against a real database on each configured engine, with a hand-driven
 * clock in place of waiting. It checks the per-account limit, use of a key through a second
 * connection, and expiry, in that order, since moving the clock invalidates the keys issued
 * earlier.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "ServerHarness.h"
#include "server/speech/SpeechKeys.h"
#include "server/store/Database.h"

namespace kt::server {
namespace {

using SpeechKeysOn = ::testing::TestWithParam<test::Engine>;

TEST_P(SpeechKeysOn, AnAccountHoldsItsNewestKeysOnlyAndKeysExpire) {
  test::ServerHarness harness(GetParam());  // its database, with the schema made
  auto db = Database::open(harness.databaseUrl());
  ASSERT_TRUE(db.ok()) << db.error().description;
  auto now = std::make_shared<std::atomic<int64_t>>(1'000'000);
  // The clock counts milliseconds; keys live 600 seconds and an account keeps 8. The clock stands
  // still while 20 keys are issued, so "newest" has to follow issue order even between equal
  // times.
  SpeechKeys keys(
      **db, [now] { return now->load(); }, std::chrono::seconds(600), 8);
  std::vector<std::string> ada;
  for (int i = 0; i < 20; ++i) ada.push_back(keys.issue(1).value());
  std::string bob = keys.issue(2).value();
  for (int i = 0; i < 20; ++i) {
    // With 20 issued and 8 kept, keys 0 to 11 are gone and 12 to 19 still name account 1.
    EXPECT_EQ(keys.check(ada[i]), i < 12 ? std::nullopt : std::optional<int64_t>(1)) << "key " << i;
  }
  EXPECT_EQ(keys.check(bob), 2) << "another account's key is not pushed out";
  EXPECT_EQ(keys.check(""), std::nullopt);
  EXPECT_EQ(keys.check(std::string(64, 'a')), std::nullopt);

  // A key handed out through one connection opens on another (another server instance).
  auto other = Database::open(harness.databaseUrl());
  ASSERT_TRUE(other.ok()) << other.error().description;
  SpeechKeys elsewhere(
      **other, [now] { return now->load(); }, std::chrono::seconds(600), 8);
  EXPECT_EQ(elsewhere.check(ada.back()), 1);

  *now += 600'000;
  EXPECT_EQ(keys.check(ada.back()), std::nullopt) << "expired";
  EXPECT_EQ(keys.check(bob), std::nullopt);
  std::string fresh = keys.issue(1).value();
  EXPECT_EQ(keys.check(fresh), 1);
  // Issuing the fresh key must have removed the nine expired rows, eight of account 1 and one of
  // account 2.
  EXPECT_EQ(harness.scalar("SELECT count(*) FROM speech_keys"), 1) << "expired keys are swept";
}

INSTANTIATE_TEST_SUITE_P(Engines, SpeechKeysOn, test::ENGINES, test::engineName);

}  // namespace
}  // namespace kt::server

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "server/speech/SpeechKeys.h"

namespace kt::server {
namespace {

TEST(SpeechKeys, AnAccountHoldsItsNewestKeysOnlyAndKeysExpire) {
  auto now = std::make_shared<std::atomic<int64_t>>(1'000'000);
  SpeechKeys keys([now] { return now->load(); }, std::chrono::seconds(600), 8);
  std::vector<std::string> ada;
  for (int i = 0; i < 20; ++i) ada.push_back(keys.issue(1).value());
  std::string bob = keys.issue(2).value();
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(keys.check(ada[i]), i < 12 ? std::nullopt : std::optional<int64_t>(1)) << "key " << i;
  }
  EXPECT_EQ(keys.check(bob), 2) << "another account's key is not pushed out";
  EXPECT_EQ(keys.check(""), std::nullopt);
  EXPECT_EQ(keys.check(std::string(64, 'a')), std::nullopt);

  *now += 600'000;
  EXPECT_EQ(keys.check(ada.back()), std::nullopt) << "expired";
  EXPECT_EQ(keys.check(bob), std::nullopt);
  std::string fresh = keys.issue(1).value();
  EXPECT_EQ(keys.check(fresh), 1);
}

}  // namespace
}  // namespace kt::server

/*
 * Checks how command-line words become server settings, without starting a server. Each test
 * passes a list of strings through parse() and looks at the Result: at the settings when it is ok,
 * at the error's description when it is not. Between them the tests cover defaults derived from
 * the data folder, conversion into the units the server uses, and refusals.
 */
#include <gtest/gtest.h>

#include "server/http/ServerConfig.h"

namespace kt::server {
namespace {

Result<ServerConfig> parse(std::vector<std::string> args) {
  return parseServerArguments(args);
}

// The database is sqlite:<data>/library.sqlite3 and the audio under <data>/audio unless named.
TEST(ServerConfig, TheDatabaseAndAudioFolderFollowTheDataFolderUnlessNamed) {
  auto plain = parse({"--data", "/d"});
  ASSERT_TRUE(plain.ok()) << plain.error().description;
  EXPECT_EQ(plain->database, "sqlite:/d/library.sqlite3");
  EXPECT_EQ(plain->audioDir, "/d/audio");
  auto named =
      parse({"--data", "/d", "--database", "postgresql://kt@db.example/tally", "--audio-dir", "/share"});
  ASSERT_TRUE(named.ok()) << named.error().description;
  EXPECT_EQ(named->database, "postgresql://kt@db.example/tally");
  EXPECT_EQ(named->audioDir, "/share");
  // An unknown scheme, a bare path and a scheme name without its colon are all refused, so a file
  // path alone does not select SQLite.
  for (const char* bad : {"mysql://x", "/d/library.sqlite3", "sqlite"}) {
    auto refused = parse({"--database", bad});
    ASSERT_FALSE(refused.ok()) << bad;
    EXPECT_NE(refused.error().description.find("--database"), std::string::npos);
  }
}

TEST(ServerConfig, NumbersLandInTheirSettings) {
  auto c = parse({"--min-seconds", "0", "--upload-ttl", "60", "--max-upload-mb", "3", "--password-iterations",
                  "1000", "--max-connections", "4", "--max-connections-per-user", "3", "--token-idle-days",
                  "2", "--listen", "[::1]:0", "--data", "/d"});
  ASSERT_TRUE(c.ok()) << c.error().description;
  EXPECT_EQ(c->minSeconds, 0);
  EXPECT_EQ(c->uploadLinkTtl, std::chrono::seconds(60));
  // Megabytes are binary: 3 << 20 is 3145728 bytes.
  EXPECT_EQ(c->maxUploadBytes, 3u << 20);
  EXPECT_EQ(c->passwordIterations, 1000);
  EXPECT_EQ(c->maxConnections, 4u);
  EXPECT_EQ(c->maxConnectionsPerUser, 3u);
  EXPECT_EQ(c->tokenIdleLifetime, std::chrono::hours(48));
  // The brackets only part the IPv6 address from the port and are gone from the host.
  EXPECT_EQ(c->host, "::1");
  EXPECT_EQ(c->port, 0);
  EXPECT_EQ(c->dataDir, "/d");
}

// Every refusal names the option; a value out of range (also one that would overflow once scaled) is
// refused rather than wrapped.
TEST(ServerConfig, BadValuesAreRefusedByName) {
  // The first word of each row is the option the message must name. 9223372036854775807 still fits
  // a signed 64-bit integer, but times 1048576 it does not. 3 connections and 999 iterations sit
  // just under the 4 and 1000 accepted above.
  const std::vector<std::vector<std::string>> bad = {
      {"--upload-ttl", "0"},
      {"--upload-ttl", "12s"},
      {"--max-connections", "3"},
      {"--password-iterations", "999"},
      {"--password-iterations", "100000000"},
      {"--max-upload-mb", "-1"},
      {"--max-upload-mb", "9223372036854775807"},
      {"--token-idle-days", "9223372036854775807"},
      {"--min-seconds", ""},
      {"--listen", "8787"},
      {"--public-base", "ftp://x"},
      {"--max-speech"},
      {"--no-such-option", "1"},
  };
  for (const auto& args : bad) {
    auto c = parse(args);
    ASSERT_FALSE(c.ok()) << args[0] << " " << (args.size() > 1 ? args[1] : "");
    EXPECT_NE(c.error().description.find(args[0]), std::string::npos) << c.error().description;
    EXPECT_NE(c.error().description.find("usage: tallywick-server"), std::string::npos);
  }
}

}  // namespace
}  // namespace kt::server

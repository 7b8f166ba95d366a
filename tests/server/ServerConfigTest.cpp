#include <gtest/gtest.h>

#include <cstdlib>

#include "core/Files.h"
#include "server/http/ServerConfig.h"
#include "support/TempDir.h"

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

// A program's arguments are readable by every local user (ps): an address with a password is taken from a
// file of this user alone or from the environment, never from the command line.
TEST(ServerConfig, ADatabasePasswordNeverComesFromTheCommandLine) {
  const std::string secret = "postgresql://kt:s3cret@db.example/tally";
  for (const std::string& url : {secret, std::string("postgres://kt@db.example/tally?password=s3cret")}) {
    auto refused = parse({"--database", url});
    ASSERT_FALSE(refused.ok()) << url;
    EXPECT_NE(refused.error().description.find("--database-file"), std::string::npos);
    EXPECT_EQ(refused.error().description.find("s3cret"), std::string::npos) << "the password is not shown";
  }

  test::TempDir dir;
  const std::filesystem::path file = dir / "database";
  ASSERT_TRUE(files::writeAtomic(file, secret + "\n", 0600).ok());
  auto fromFile = parse({"--database-file", file.string()});
  ASSERT_TRUE(fromFile.ok()) << fromFile.error().description;
  EXPECT_EQ(fromFile->database, secret);
  // A file others may read would give the password away as well.
  std::filesystem::permissions(file, std::filesystem::perms::group_read, std::filesystem::perm_options::add);
  auto open = parse({"--database-file", file.string()});
  ASSERT_FALSE(open.ok());
  EXPECT_NE(open.error().description.find("chmod 600"), std::string::npos) << open.error().description;
  EXPECT_FALSE(parse({"--database-file", (dir / "missing").string()}).ok());

  ::setenv("TALLYWICK_DATABASE", secret.c_str(), 1);
  auto fromEnvironment = parse({"--data", "/d"});
  auto overridden = parse({"--database", "sqlite:/x.sqlite3"});
  ::unsetenv("TALLYWICK_DATABASE");
  ASSERT_TRUE(fromEnvironment.ok()) << fromEnvironment.error().description;
  EXPECT_EQ(fromEnvironment->database, secret);
  ASSERT_TRUE(overridden.ok());
  EXPECT_EQ(overridden->database, "sqlite:/x.sqlite3");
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

/*
 * Checks the paths, names and limits the program takes as fixed, and how it derives them from the
 * environment, the user database and the machine's files. SESSION_FILE() keeps its first value,
 * while the compute functions in `detail` work out the answer on each call, which lets the tests
 * feed them one environment after another. Environment variables belong to the whole process, so
 * later code in it sees what a test has set.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "core/Constants.h"
#include "core/Result.h"
#include "support/TempDir.h"

namespace kt {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

TEST(Constants, FirstUseOfSessionFileCreatesOwnerOnlyAppDirButNotTheFile) {
  TempDir tmp;
  // Must come before the first use of SESSION_FILE() in the process, which fixes the value for
  // good.
  setenv("XDG_DATA_HOME", (tmp / "data").c_str(), 1);
  const fs::path& session = SESSION_FILE();
  EXPECT_EQ(session, tmp / "data" / "Kestrio Tallywick" / "session.json");
  EXPECT_TRUE(fs::is_directory(APP_DIR()));
  EXPECT_EQ(test::permissions(APP_DIR()), 0700u);
  EXPECT_FALSE(fs::exists(session));
  EXPECT_EQ(RECORDINGS_DIR(), APP_DIR() / "recordings");
  EXPECT_FALSE(fs::exists(RECORDINGS_DIR()));
  // Once computed, the value stays even when the environment changes.
  setenv("XDG_DATA_HOME", "/nowhere", 1);
  EXPECT_EQ(SESSION_FILE(), session);
}

TEST(Constants, AppDirKeepsPermissionsOfAnExistingFolderAndIgnoresRelativeXdg) {
  TempDir tmp;
  fs::create_directories(tmp / "Kestrio Tallywick");
  fs::permissions(tmp / "Kestrio Tallywick", fs::perms(0755));
  setenv("XDG_DATA_HOME", tmp.path().c_str(), 1);
  EXPECT_EQ(detail::computeAppDir(), tmp / "Kestrio Tallywick");
  EXPECT_EQ(test::permissions(tmp / "Kestrio Tallywick"), 0755u);

  // A relative XDG_DATA_HOME is passed over, and the folder falls to .local/share below HOME,
  // where it is created owner-only.
  setenv("XDG_DATA_HOME", "relative/dir", 1);
  setenv("HOME", tmp.path().c_str(), 1);
  EXPECT_EQ(detail::computeAppDir(), tmp / ".local" / "share" / "Kestrio Tallywick");
  EXPECT_EQ(test::permissions(tmp / ".local" / "share" / "Kestrio Tallywick"), 0700u);
}

TEST(Constants, WithoutHomeTheHomeFolderComesFromTheUserDatabaseNotTmp) {
  const char* saved = std::getenv("HOME");
  // A copy, since setenv and unsetenv may invalidate what getenv returned.
  std::string keep = saved ? saved : "";
  struct passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  for (bool empty : {false, true}) {
    if (empty) {
      setenv("HOME", "", 1);
    } else {
      unsetenv("HOME");
    }
    EXPECT_EQ(detail::homeDir(), fs::path(pw->pw_dir)) << (empty ? "HOME empty" : "HOME unset");
  }
  if (saved) setenv("HOME", keep.c_str(), 1);
}

TEST(Constants, ComputerNamePrefersPrettyHostname) {
  TempDir tmp;
  test::writeFile(tmp / "machine-info", "CHASSIS=laptop\nPRETTY_HOSTNAME=\"Ada's \\\"Laptop\\\"\"\n");
  EXPECT_EQ(detail::computeComputerName(tmp / "machine-info"), "Ada's \"Laptop\"");
  char host[256] = {};
  // One byte less than the buffer, so the last zero always ends the name.
  gethostname(host, sizeof host - 1);
  // A key with no value counts as no name, just like a missing file: both fall back to the host
  // name.
  test::writeFile(tmp / "empty", "PRETTY_HOSTNAME=\n");
  EXPECT_EQ(detail::computeComputerName(tmp / "empty"), std::string(host));
  EXPECT_EQ(detail::computeComputerName(tmp / "missing"), std::string(host));
  EXPECT_FALSE(COMPUTER_NAME().empty());
}

TEST(Constants, ComputerNameIsAlwaysUtf8) {
  TempDir tmp;
  const std::string fffd = "\xEF\xBF\xBD";
  // Each invalid byte becomes one U+FFFD: the three bytes of the surrogate give three, the two of
  // the overlong form give two.
  const struct {
    std::string pretty, name;
  } cases[] = {
      {"Zoë's Laptop", "Zoë's Laptop"},                // valid UTF-8 stays as it is
      {"Zo\xEB's Laptop", "Zo" + fffd + "'s Laptop"},  // Latin-1 byte
      {"Box\xC3", "Box" + fffd},                       // cut short at the end
      {"a\xED\xA0\x80"
       "b",
       "a" + fffd + fffd + fffd + "b"},                  // a surrogate
      {"\xC0\xAF", fffd + fffd},                         // overlong form
      {"\xF0\x9F\x98\x80 Mac", "\xF0\x9F\x98\x80 Mac"},  // four-byte character
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::writeFile(tmp / "machine-info", "PRETTY_HOSTNAME=\"" + c.pretty + "\"\n");
    std::string name = detail::computeComputerName(tmp / "machine-info");
    EXPECT_EQ(name, c.name);
    // What every "live_start" and "finish" body does with it.
    EXPECT_NO_THROW((void)nlohmann::json::object({{"computer", name}}).dump());
  }
}

TEST(Constants, RecorderErrorCarriesTheMessageUnchanged) {
  for (std::string msg : {"Sign in first.", "", "  with \"quotes\" and ünïcode\n"}) {
    Error e = recorderError(msg);
    EXPECT_EQ(e.domain, "KestrioTallywick");
    EXPECT_EQ(e.code, 1);
    EXPECT_EQ(e.description, msg);
  }
  // 14400 seconds are four hours.
  EXPECT_EQ(RECORDING_MAX_SECONDS, 14400);
  EXPECT_STREQ(RECORDER_APP_NAME, "Kestrio Tallywick");
}

}  // namespace
}  // namespace kt

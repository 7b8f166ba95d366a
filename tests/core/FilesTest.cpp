/*
 * Checks the file helpers against a real temporary folder: replacing a file in one step, naming a
 * system error, reading JSON and making folders. Failures come back as a result or an empty
 * optional, so callers have to test the return value.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "core/Files.h"
#include "support/TempDir.h"

namespace kt {
namespace {

namespace fs = std::filesystem;

TEST(Files, WriteAtomicReplacesWholeFileWithRequestedModeAndLeavesNoTemporary) {
  test::TempDir tmp;
  fs::path f = tmp / "session.json";
  // Longer than the new text, so that writing over it in place would leave a tail behind.
  test::writeFile(f, "old content that is longer");
  fs::permissions(f, fs::perms(0644));
  ASSERT_TRUE(files::writeAtomic(f, "{\"a\":1}", 0600).ok());
  EXPECT_EQ(test::readFile(f), "{\"a\":1}");
  EXPECT_EQ(test::permissions(f), 0600u);
  size_t entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(tmp.path())) ++entries;
  // Only session.json itself may remain.
  EXPECT_EQ(entries, 1u);
}

TEST(Files, WriteAtomicIntoMissingFolderFailsWithPlatformText) {
  test::TempDir tmp;
  auto r = files::writeAtomic(tmp / "no" / "file", "x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().domain, "POSIX");
  EXPECT_NE(r.error().description.find("No such file"), std::string::npos);
}

TEST(Files, ErrnoTextNeverCallsAFailureSuccess) {
  // strerror(0) reads as success, so 0 has to give "unknown" instead.
  const struct {
    int err;
    std::string text;
  } cases[] = {{0, "unknown"}, {ENOSPC, std::strerror(ENOSPC)}, {EACCES, std::strerror(EACCES)}};
  for (const auto& c : cases) EXPECT_EQ(files::errnoText(c.err), c.text) << c.err;
}

TEST(Files, ReadJsonIsTolerant) {
  test::TempDir tmp;
  EXPECT_FALSE(files::readJson(tmp / "missing").has_value());
  test::writeFile(tmp / "bad", "{not json");
  EXPECT_FALSE(files::readJson(tmp / "bad").has_value());
  test::writeFile(tmp / "arr", "[1,2]");
  ASSERT_TRUE(files::readJson(tmp / "arr").has_value());
  EXPECT_TRUE(files::readJson(tmp / "arr")->is_array());
}

TEST(Files, MakeDirsCreatesParentsOwnerOnly) {
  test::TempDir tmp;
  ASSERT_TRUE(files::makeDirs(tmp / "a" / "b" / "c", 0700).ok());
  EXPECT_EQ(test::permissions(tmp / "a"), 0700u);
  EXPECT_EQ(test::permissions(tmp / "a" / "b" / "c"), 0700u);
  // Folders that exist already are a success, so callers may repeat the call.
  EXPECT_TRUE(files::makeDirs(tmp / "a" / "b" / "c", 0700).ok());
}

}  // namespace
}  // namespace kt

/*
 * Runs the built program as a child process and judges it from outside, by exit status, stdout,
 * stderr and the folders left on disk. Each test lays out recordings by hand in its own temporary
 * data directory, then starts the program on it through one helper. Stderr goes to a file that
 * every run overwrites, so it must be read before the next run.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "backend/RecordingStore.h"
#include "support/TempDir.h"

namespace kt {
namespace {

namespace fs = std::filesystem;

struct Run {
  int status;
  std::string out;
};

// Runs the tallywick program with XDG_DATA_HOME pointing at `data`; captures stdout (stderr to a file).
Run tallywick(const fs::path& data, const std::string& args, const fs::path& errFile) {
  // A shell parses this line. The paths are quoted, while `args` is pasted in bare so that one
  // string can carry several words or its own quoting.
  std::string cmd =
      "XDG_DATA_HOME='" + data.string() + "' '" TALLYWICK_BIN "' " + args + " 2>'" + errFile.string() + "'";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  // pclose closes the pipe and waits for the child, so it comes after the output is read to its
  // end. It returns a wait status, from which WEXITSTATUS takes the exit code.
  int status = pclose(p);
  return {WEXITSTATUS(status), out};
}

TEST(Tool, ListPrintsPendingRecordings) {
  test::TempDir tmp;
  fs::path rec = tmp / "Kestrio Tallywick" / "recordings";
  fs::create_directories(rec / "2025-03-04T09-15-00Z");
  test::writeFile(rec / "2025-03-04T09-15-00Z" / "mic.caf", "x");
  fs::create_directories(rec / "2025-03-05T09-15-00Z");
  test::writeFile(rec / "2025-03-05T09-15-00Z" / "mic.caf", "x");
  // The marker that keeps this second recording out of the list, leaving one session.
  test::writeFile(rec / "2025-03-05T09-15-00Z" / "filed.txt", "1");
  auto r = tallywick(tmp.path(), "list", tmp / "err");
  EXPECT_EQ(r.status, 0);
  auto j = nlohmann::json::parse(r.out);
  ASSERT_EQ(j["sessions"].size(), 1u);
  EXPECT_EQ(j["sessions"][0]["id"], "2025-03-04T09-15-00Z");
  EXPECT_EQ(j["sessions"][0]["mime"], "audio/mp4");
}

TEST(Tool, UnknownCommandsPrintOneUsageLine) {
  test::TempDir tmp;
  // No argument at all, an unknown command, and a known one with a word too many.
  for (std::string args : {"", "frobnicate", "list extra"}) {
    auto r = tallywick(tmp.path(), args, tmp / "err");
    EXPECT_EQ(r.status, 2) << args;
    EXPECT_EQ(r.out, "");
    std::string err = test::readFile(tmp / "err");
    // Searching backwards from position 0 can match only there, so this is a prefix test.
    EXPECT_EQ(err.rfind("usage: tallywick", 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  }
}

}  // namespace
}  // namespace kt

namespace kt {
namespace {

TEST(Tool, RemoveDeletesOnlyAPlainIdleRecording) {
  test::TempDir tmp;
  fs::path rec = tmp / "Kestrio Tallywick" / "recordings";
  fs::create_directories(rec / "2025-03-04T09-15-00Z");
  fs::create_directories(rec / "2025-03-04T09-16-00Z");
  test::writeFile(tmp / "Kestrio Tallywick" / "keep", "x");
  // Each id would reach something that exists if simply joined to the recordings folder. The reply
  // is the same whether or not anything was deleted, so the disk is checked afterwards.
  for (std::string id : {"../keep", ".", "'..'", "2025-03-04T09-16-00Z/"}) {
    auto r = tallywick(tmp.path(), "remove " + id, tmp / "err");
    EXPECT_EQ(r.status, 0) << id;
    EXPECT_EQ(r.out, "{\"removed\":true}\n");
  }
  EXPECT_TRUE(fs::exists(tmp / "Kestrio Tallywick" / "keep"));
  EXPECT_TRUE(fs::exists(rec / "2025-03-04T09-16-00Z"));
  {
    // Held by the test process while the child runs; after this block the same command deletes the
    // folder.
    FolderLock lock(rec / "2025-03-04T09-15-00Z");  // a recorder capturing into it
    ASSERT_TRUE(lock.valid());
    EXPECT_EQ(tallywick(tmp.path(), "remove 2025-03-04T09-15-00Z", tmp / "err").status, 0);
    EXPECT_TRUE(fs::exists(rec / "2025-03-04T09-15-00Z"));
  }
  EXPECT_EQ(tallywick(tmp.path(), "remove 2025-03-04T09-15-00Z", tmp / "err").status, 0);
  EXPECT_FALSE(fs::exists(rec / "2025-03-04T09-15-00Z"));
  EXPECT_EQ(tallywick(tmp.path(), "remove", tmp / "err").status, 2);
}

}  // namespace
}  // namespace kt

#include "support/BackendStub.h"
#include "support/Media.h"

namespace kt {
namespace {

TEST(Tool, FilePrintsEachStageAndExitsByTheOutcome) {
  test::TempDir tmp;
  fs::path app = tmp / "Kestrio Tallywick";
  fs::path rec = app / "recordings" / "2025-03-04T09-15-00Z";
  fs::create_directories(rec);
  test::writeFile(rec / "mic.caf", "x");
  ASSERT_TRUE(test::makeM4a(rec / "meeting.m4a", 2.2));
  // Not signed in: the pipeline ends with needs_login, exit 1, nothing sent.
  auto r = tallywick(tmp.path(), "file 2025-03-04T09-15-00Z", tmp / "err");
  EXPECT_EQ(r.status, 1);
  auto last = nlohmann::json::parse(r.out.substr(r.out.rfind('{', r.out.size() - 2)));
  EXPECT_EQ(last["upload"]["stage"], "needs_login");
  EXPECT_EQ(last["upload"]["error"], "Sign in to Kestrio Tallywick first.");
  // Without a slash the id is looked up among the recordings: an unknown one exits 1, a missing
  // argument is a usage error, 2.
  EXPECT_EQ(tallywick(tmp.path(), "file nope", tmp / "err").status, 1);
  EXPECT_EQ(tallywick(tmp.path(), "file", tmp / "err").status, 2);
}

}  // namespace
}  // namespace kt

// The command-line companion's "mix" and "levels" on generated recordings.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "AudioFiles.h"
#include "backend/RecordingStore.h"
#include "support/TempDir.h"

namespace kt {
namespace {

namespace fs = std::filesystem;

// The status stays -1 when the program did not exit by itself, for example when a signal ended it,
// so it matches no status expected below.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// Runs tallywick with `args` (no shell) and XDG_DATA_HOME set to `data`.
Outcome tallywick(const fs::path& data, std::vector<std::string> args) {
  args.insert(args.begin(), TALLYWICK_BIN);
  std::vector<char*> argv;
  // These pointers reach into the strings of the by-value `args`, so from here on the vector must
  // not change; the null after them is the end mark execv needs.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Built before the fork and kept in a named string because putenv stores the pointer itself: the
  // text has to live until execv takes it over.
  const std::string env = "XDG_DATA_HOME=" + data.string();
  // Both streams land in files inside `data`, which must exist already, since open creates the
  // file but no folder. Runs at the same time need different `data` folders.
  const fs::path outFile = data / "stdout", errFile = data / "stderr";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::putenv(const_cast<char*>(env.c_str()));
    int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Read only after waitpid, when the child can write no more. A failed execv shows up as status
  // 127.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, test::readFile(outFile), test::readFile(errFile)};
}

constexpr const char* ID = "2025-03-04T09-15-00Z";

TEST(ToolAudio, MixAndLevelsOfARecording) {
  test::TempDir tmp;
  // A bare id is looked up below XDG_DATA_HOME, which tallywick() sets to `tmp`, so the folder has
  // to sit at this path for "mix" with the id to find it.
  const fs::path folder = tmp / "Kestrio Tallywick" / "recordings" / ID;
  const fs::path shortOne = tmp / "short";
  fs::create_directories(folder);
  fs::create_directories(shortOne);
  test::writeSource(folder / "system.caf", 10.0, 48000, 2, test::tone(440, 0.25f));
  // Shorter than the system sound, so a delay shows in the printed length: 9.6 s started 2.4 s
  // late ends at 12.0 s, past the other track's 10.0 s, and prints 12.
  test::writeSource(folder / "mic.caf", 9.6, 48000, 1, test::tone(1000, 0.25f));
  test::writeSource(shortOne / "system.caf", 4.0, 48000, 2, test::tone(440, 0.25f));
  test::writeSource(shortOne / "mic.caf", 4.0, 48000, 1, test::tone(1000, 0.25f));
  const std::string path = folder.string();
  // Two values are marks: an `out` of "{" asks for the JSON checks, an `err` of "usage" for the
  // usage text. Other values must match exactly. Levels of the four-second recording or of an
  // unknown id give exit 1 with both streams empty.
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out;  // "{": JSON levels; else exactly
    std::string err;
  } cases[] = {
      {{"mix", ID}, 0, "10\n", ""},
      {{"mix", path, "--mic-only"}, 0, "10\n", ""},  // 9.6 s rounds to 10
      {{"mix", path, "--sys-start", "0", "--mic-start", "2.4"}, 0, "12\n", ""},
      {{"mix", (tmp / "empty").string()}, 1, "", "Nothing was recorded (no audio came in).\n"},
      {{"mix", (tmp / "busy").string()}, 1, "", "This recording is still in progress.\n"},
      {{"levels", (tmp / "busy").string()}, 1, "", "This recording is still in progress.\n"},
      {{"mix", (tmp / "missing").string()}, 1, "", "No recording " + (tmp / "missing").string() + ".\n"},
      {{"mix", "2020-01-01T00-00-00Z"}, 1, "", "No recording 2020-01-01T00-00-00Z.\n"},
      {{"levels", ID}, 0, "{", ""},
      {{"levels", path, "--mic-start", "5", "--sys-start", "4"}, 0, "{", ""},
      {{"levels", shortOne.string()}, 1, "", ""},
      {{"levels", "2020-01-01T00-00-00Z"}, 1, "", ""},
      {{"mix"}, 2, "", "usage"},
      {{"mix", ID, "--sys-start", "soon"}, 2, "", "usage"},
      {{"levels", ID, "--mic-only"}, 2, "", "usage"},
  };
  fs::create_directories(tmp / "empty");
  fs::create_directories(tmp / "busy");
  // With audio in place the refusal has to come from the lock, not from an empty folder.
  test::writeSource(tmp / "busy" / "system.caf", 1.0, 48000, 2, test::tone(440, 0.25f));
  FolderLock recording(tmp / "busy");  // a recorder capturing into it
  for (const auto& c : cases) {
    std::string line;
    for (auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    Outcome r = tallywick(tmp.path(), c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.out == "{") {
      auto j = nlohmann::json::parse(r.out, nullptr, false);
      ASSERT_TRUE(j.is_object()) << r.out;
      EXPECT_EQ(j["step"], 0.5);
      EXPECT_EQ(j["sys"].size(), j["mic"].size());
      // The second case starts the microphone one second after the call: two floor values.
      const bool padded = c.args.size() > 2;
      // At 0.5 s a value, a one-second delay fills indexes 0 and 1. Index 1 is the last of them,
      // so a shift that came out one value short would fail here.
      EXPECT_EQ(j["mic"][1] == -100.0, padded);
      EXPECT_EQ(j["sys"][1] == -100.0, false);
    } else {
      EXPECT_EQ(r.out, c.out);
    }
    if (c.err == "usage") {
      EXPECT_EQ(r.err.rfind("usage: tallywick", 0), 0u) << r.err;
      for (const char* command :
           {"list", "mix <id-or-folder>", "levels <id-or-folder>", "file <id-or-folder>", "remove <id>"}) {
        EXPECT_NE(r.err.find(command), std::string::npos) << command;
      }
    } else {
      EXPECT_EQ(r.err, c.err);
    }
  }
  EXPECT_TRUE(fs::exists(folder / "meeting.m4a"));
}

// Several mixdowns of one recording at once (the program's filing, the companion, a self-test instance):
// one mixes at a time and the others say so; none trips over another's files.
TEST(ToolAudio, MixdownsOfOneRecordingAtOnceNeverCollide) {
  test::TempDir tmp;
  const fs::path folder = tmp / "Kestrio Tallywick" / "recordings" / ID;
  fs::create_directories(folder);
  test::writeSource(folder / "system.caf", 30.0, 48000, 2, test::tone(440, 0.25f));
  test::writeSource(folder / "mic.caf", 30.0, 48000, 1, test::tone(1000, 0.25f));
  constexpr int AT_ONCE = 6;
  int mixed = 0, refused = 0;
  for (int round = 0; round < 3; ++round) {
    std::vector<std::thread> runs;
    std::vector<Outcome> outcomes(AT_ONCE);
    for (int i = 0; i < AT_ONCE; ++i) {
      runs.emplace_back([&, i] {
        // Each run captures its streams in a folder of its own. An id would be looked up below
        // that folder, so the recording is named by its path instead.
        const fs::path own = tmp / ("run-" + std::to_string(i));
        fs::create_directories(own);
        outcomes[size_t(i)] = tallywick(own, {"mix", folder.string()});
      });
    }
    for (auto& t : runs) t.join();
    for (const auto& o : outcomes) {
      if (o.status == 0) {
        EXPECT_EQ(o.out, "30\n");
        ++mixed;
      } else {
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, "This recording is still in progress.\n");
        ++refused;
      }
    }
    auto decoded = test::decode(folder / "meeting.m4a");
    ASSERT_TRUE(decoded);
    EXPECT_NEAR(decoded->audio.seconds(), 30.0, 0.05);
  }
  // Of the 18 runs at least one per round has to get the lock; more may succeed when a run starts
  // after another has finished.
  EXPECT_GE(mixed, 3) << refused << " refused";
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  // An exact set, so a leftover lock or temporary file fails the test.
  EXPECT_EQ(names, (std::set<std::string>{"meeting.m4a", "mic.caf", "system.caf"}));
}

// `tallywick file` readies a recording the way the program's filing does: a recording left behind by a
// killed program gets its loudness series with its mix.
TEST(ToolAudio, FileMixesARecoveredRecordingWithItsLevels) {
  test::TempDir tmp;
  const fs::path folder = tmp / "Kestrio Tallywick" / "recordings" / ID;
  fs::create_directories(folder);
  test::writeSource(folder / "system.caf", 12.0, 48000, 2, test::tone(440, 0.25f));
  test::writeSource(folder / "mic.caf", 12.0, 48000, 1, test::tone(1000, 0.25f));
  // Filing ends with status 1 for want of a sign-in, but the mix and the levels must be on disk
  // all the same.
  Outcome r = tallywick(tmp.path(), {"file", ID});
  EXPECT_EQ(r.status, 1) << "nobody is signed in: " << r.out;
  EXPECT_TRUE(fs::exists(folder / "meeting.m4a"));
  auto levels = nlohmann::json::parse(test::readFile(folder / "levels.json"), nullptr, false);
  ASSERT_TRUE(levels.is_object()) << "no levels.json";
  // 12 s at 0.5 s a value make 24.
  EXPECT_EQ(levels["sys"].size(), 24u);
  EXPECT_EQ(levels["mic"].size(), 24u);
}

}  // namespace
}  // namespace kt

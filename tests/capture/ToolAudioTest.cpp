// The command-line companion's "mix" and "levels" on generated recordings.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "AudioFiles.h"
#include "backend/RecordingStore.h"
#include "core/Files.h"
#include "core/RecordingFolders.h"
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
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string env = "XDG_DATA_HOME=" + data.string();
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
  // A run that blocks (on a FIFO, say) is a failure of its own, not a hung suite.
  int status = 0;
  for (int waited = 0; ::waitpid(pid, &status, WNOHANG) == 0; ++waited) {
    if (waited == 600) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return {-2, test::readFile(outFile), "blocked: " + test::readFile(errFile)};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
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
  EXPECT_GE(mixed, 3) << refused << " refused";
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"meeting.m4a", "mic.caf", "mix.json", "system.caf"}));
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

// Every mixdown records which sources its meeting.m4a holds, and the clean-up after filing removes just
// those: a re-mix of the microphone alone keeps the call audio, and a re-mix that would need a source
// the clean-up took leaves the mix in place.
TEST(ToolAudio, TheCleanUpAfterFilingKeepsWhatTheMixInPlaceLeftOut) {
  test::TempDir tmp;
  const fs::path folder = tmp / "Kestrio Tallywick" / "recordings" / ID;
  fs::create_directories(folder);
  test::writeSource(folder / "system.caf", 6.0, 48000, 2, test::tone(440, 0.25f));
  test::writeSource(folder / "mic.caf", 6.0, 48000, 1, test::tone(1000, 0.25f));
  recfolders::keepMicOnly(folder, false);  // the stop's choice: both
  auto record = [&] { return files::readJson(folder / "mix.json").value_or(nullptr); };

  ASSERT_EQ(tallywick(tmp.path(), {"mix", ID}).status, 0);
  EXPECT_EQ(record(), (nlohmann::json{{"micOnly", false}, {"mixed", {"system.caf", "mic.caf"}}}));
  // The user undoes nothing, then takes the call audio for an echo after all.
  Outcome r = tallywick(tmp.path(), {"mix", ID, "--mic-only"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(record(), (nlohmann::json{{"micOnly", true}, {"mixed", {"mic.caf"}}}));
  test::writeFile(folder / "filed.txt", "n1");
  RecordingStore::removeMixedSources(folder);
  EXPECT_TRUE(fs::exists(folder / "system.caf")) << "no mix holds the call audio";
  EXPECT_FALSE(fs::exists(folder / "mic.caf"));

  // mic.caf is gone: neither choice can make a mix with the user's voice, and the one in place stays.
  const std::string before = test::readFile(folder / "meeting.m4a");
  for (std::vector<std::string> args : {std::vector<std::string>{"mix", ID}, {"mix", ID, "--mic-only"}}) {
    r = tallywick(tmp.path(), args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "This recording no longer has its microphone audio (mic.caf), which a new mix would need. "
              "Its mix stays as it is.\n");
    EXPECT_EQ(test::readFile(folder / "meeting.m4a"), before);
    EXPECT_EQ(record(), (nlohmann::json{{"micOnly", true}, {"mixed", {"mic.caf"}}}));
  }

  // A recording made without a microphone mixes its call audio again as before.
  const fs::path noMic = tmp / "no-mic";
  fs::create_directories(noMic);
  test::writeSource(noMic / "system.caf", 3.0, 48000, 2, test::tone(440, 0.25f));
  ASSERT_EQ(tallywick(tmp.path(), {"mix", noMic.string()}).out, "3\n");
  test::writeFile(noMic / "filed.txt", "n2");
  EXPECT_EQ(tallywick(tmp.path(), {"mix", noMic.string()}).out, "3\n");
}

// A system.caf that cannot be read is left out as if absent: the microphone is mixed and filed alone,
// the bad file stays for the user, and nothing waits on it or writes through it.
TEST(ToolAudio, ABadSourceIsLeftOutAndKept) {
  test::TempDir tmp;
  const fs::path recordings = tmp / "Kestrio Tallywick" / "recordings";
  // A killed writer's file (its header behind its data) outside the folder, for a link to point at.
  const fs::path elsewhere = tmp / "elsewhere.caf";
  test::writeSource(elsewhere, 2.0, 48000, 2, test::tone(440, 0.25f));
  {
    std::string bytes = test::readFile(elsewhere);
    bytes += std::string(48000 * 8, '\0');
    test::writeFile(elsewhere, bytes);
  }
  const std::string elsewhereBytes = test::readFile(elsewhere);
  // A good header with one field changed: the rate (a big-endian double at byte 20) or the channels
  // (a big-endian 32-bit count at byte 44).
  auto patched = [](std::string bytes, size_t at, std::string value) {
    return bytes.replace(at, value.size(), value);
  };
  const fs::path good = tmp / "good.caf";
  test::writeSource(good, 4.0, 48000, 2, test::tone(440, 0.25f));
  const std::string goodBytes = test::readFile(good);
  const struct {
    const char* name;
    std::function<void(const fs::path&)> make;
  } cases[] = {
      {"garbage", [](const fs::path& f) { test::writeFile(f, std::string(4096, 'x')); }},
      {"a link to /dev/zero", [](const fs::path& f) { fs::create_symlink("/dev/zero", f); }},
      {"a FIFO", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }},
      {"a link to a real recording", [&](const fs::path& f) { fs::create_symlink(elsewhere, f); }},
      {"rate 0",
       [&](const fs::path& f) { test::writeFile(f, patched(goodBytes, 20, std::string(8, '\0'))); }},
      {"65535 channels",
       [&](const fs::path& f) {
         test::writeFile(f, patched(goodBytes, 44, std::string("\0\0\xff\xff", 4)));
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "2025-03-04T09-1" + std::to_string(n++) + "-00Z";
    const fs::path folder = recordings / id;
    fs::create_directories(folder);
    test::writeSource(folder / "mic.caf", 5.0, 48000, 1, test::tone(1000, 0.25f));
    c.make(folder / "system.caf");
    struct stat before {};
    ASSERT_EQ(::lstat((folder / "system.caf").c_str(), &before), 0);

    // The filing's own preparation (nobody is signed in, so it stops at the upload).
    Outcome r = tallywick(tmp.path(), {"file", id});
    EXPECT_EQ(r.status, 1) << r.err;
    auto mixed = test::decode(folder / "meeting.m4a");
    ASSERT_TRUE(mixed) << r.out << r.err;
    EXPECT_NEAR(mixed->audio.seconds(), 5.0, 0.05);
    EXPECT_GT(test::toneLevel(mixed->audio, 1000, 2, 0.1), 0.05);
    EXPECT_EQ(files::readJson(folder / "mix.json").value_or(nullptr),
              (nlohmann::json{{"micOnly", false}, {"mixed", {"mic.caf"}}}));
    r = tallywick(tmp.path(), {"mix", id});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "5\n");

    // Filed: the microphone's file goes, the bad one stays as it was.
    test::writeFile(folder / "filed.txt", "n1");
    RecordingStore::removeMixedSources(folder);
    EXPECT_FALSE(fs::exists(folder / "mic.caf"));
    struct stat after {};
    ASSERT_EQ(::lstat((folder / "system.caf").c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_size, before.st_size);
  }
  EXPECT_EQ(test::readFile(elsewhere), elsewhereBytes) << "the header repair wrote through the link";
}

}  // namespace
}  // namespace kt

// meeting.m4a and levels.json take their names only once their data is on the disk, and the folder is
// flushed after the rename: a power cut leaves the old state or the whole new file, never an empty or
// short one under the final name. The calls are observed by wrapping fsync and rename in this program.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>

#include "AudioFiles.h"
#include "capture/MeetingRecorder.h"
#include "core/Files.h"
#include "platform/ManualScheduler.h"
#include "support/Await.h"
#include "support/FakeAudioCapture.h"
#include "support/TempDir.h"

namespace {

struct Call {
  std::string what;  // "fsync" or "rename"
  std::string path;  // what fsync flushed; the new name of a rename
  std::string from;  // the old name of a rename
};

std::mutex callsMutex;
std::vector<Call> calls;

void note(Call call) {
  std::lock_guard lock(callsMutex);
  calls.push_back(std::move(call));
}

}  // namespace

extern "C" int fsync(int fd) {
  static auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
  char path[4096];
  ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path - 1);
  note({"fsync", n > 0 ? std::string(path, size_t(n)) : std::string(), {}});
  return real(fd);
}

extern "C" int rename(const char* from, const char* to) noexcept {
  static auto real = reinterpret_cast<int (*)(const char*, const char*)>(dlsym(RTLD_NEXT, "rename"));
  note({"rename", to, from});
  return real(from, to);
}

namespace kt {
namespace {

namespace fs = std::filesystem;

std::vector<Call> takeCalls() {
  std::lock_guard lock(callsMutex);
  return std::exchange(calls, {});
}

// Every rename onto `name` in `folder` came after an fsync of the file renamed, and was followed by an
// fsync of the folder; and there was at least one.
void expectDurable(const std::vector<Call>& seen, const fs::path& folder, const std::string& name) {
  const std::string target = fs::canonical(folder) / name;
  int renames = 0;
  for (size_t i = 0; i < seen.size(); ++i) {
    if (seen[i].what != "rename" || fs::weakly_canonical(seen[i].path) != target) continue;
    ++renames;
    const std::string from = fs::weakly_canonical(seen[i].from);
    bool fileSynced = false, folderSynced = false;
    for (size_t j = 0; j < i; ++j) fileSynced |= seen[j].what == "fsync" && seen[j].path == from;
    for (size_t j = i + 1; j < seen.size(); ++j)
      folderSynced |= seen[j].what == "fsync" && seen[j].path == fs::canonical(folder).string();
    EXPECT_TRUE(fileSynced) << name << ": renamed from " << from << " before its data was flushed";
    EXPECT_TRUE(folderSynced) << name << ": the folder was not flushed after the rename";
  }
  EXPECT_GT(renames, 0) << "no rename onto " << name;
}

TEST(DurableFiles, TheMixAndTheLevelsAreOnTheDiskBeforeTheyTakeTheirNames) {
  test::TempDir tmp;
  ManualScheduler main;
  test::FakeAudioCapture capture;
  MeetingRecorder recorder(main, capture, tmp / "recordings");

  // A stop: the mix made while recording is put in place, and levels.json written.
  ASSERT_TRUE(test::await<void>(main, [&](Callback<void> done) { recorder.start(std::move(done)); }).ok());
  const fs::path folder = *recorder.folder();
  capture.deliver(AudioSource::System, 11.0, 0.25f, 440, 100.0);
  capture.deliver(AudioSource::Microphone, 11.0, 0.25f, 1000, 100.5);
  takeCalls();
  auto stopped = test::await<StopResult>(
      main, [&](Callback<StopResult> done) { recorder.stop(MixSources::Both, std::move(done)); });
  ASSERT_TRUE(stopped.ok()) << stopped.error().description;
  auto seen = takeCalls();
  expectDurable(seen, folder, "meeting.m4a");
  expectDurable(seen, folder, "levels.json");

  // The mixdown of the files, as a filing or the companion makes it.
  ASSERT_TRUE(MeetingRecorder::mix(folder, std::nullopt, std::nullopt, MixSources::Both).ok());
  expectDurable(takeCalls(), folder, "meeting.m4a");

  // Every small file of the program goes the same way.
  ASSERT_TRUE(files::writeAtomic(folder / "stage.json", R"({"stage":"saved"})").ok());
  expectDurable(takeCalls(), folder, "stage.json");
}

// The levels a killed recording owes are in place before its mix: a "meeting.m4a" marks it as mixed.
TEST(DurableFiles, ARecordingLeftBehindGetsItsLevelsBeforeItsMix) {
  test::TempDir tmp;
  const fs::path folder = tmp / "2025-03-04T09-15-00Z";
  fs::create_directories(folder);
  test::writeSource(folder / "system.caf", 11.0, 48000, 2, test::tone(440, 0.25f));
  test::writeSource(folder / "mic.caf", 11.0, 48000, 1, test::tone(1000, 0.25f));
  takeCalls();
  ASSERT_TRUE(MeetingRecorder::prepareForFiling(folder).ok());
  auto seen = takeCalls();
  expectDurable(seen, folder, "levels.json");
  expectDurable(seen, folder, "meeting.m4a");
  auto renamedAt = [&](const std::string& name) {
    for (size_t i = 0; i < seen.size(); ++i)
      if (seen[i].what == "rename" && fs::path(seen[i].path).filename() == name) return i;
    return seen.size();
  };
  EXPECT_LT(renamedAt("levels.json"), renamedAt("meeting.m4a"));
}

}  // namespace
}  // namespace kt

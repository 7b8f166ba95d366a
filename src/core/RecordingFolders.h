#pragma once
// The rules of a recording folder, shared by the recorder (which creates and locks it) and the store
// (which lists, files and removes it): the file names inside it, the advisory lock, the identifier form
// and the list of folders not yet filed. One folder per recording under the recordings folder, named by
// its UTC start time (YYYY-MM-DDTHH-MM-SSZ), which is also the id the web page uses.
//
// Threads: no state besides what the callers pass; any thread.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/Result.h"

namespace kt {

namespace recfiles {
inline constexpr const char* SYSTEM_CAF = "system.caf";
inline constexpr const char* MIC_CAF = "mic.caf";
inline constexpr const char* MEETING = "meeting.m4a";
inline constexpr const char* LEVELS = "levels.json";
inline constexpr const char* LIVE = "live.json";
inline constexpr const char* MEETING_APP = "meeting-app.json";  // the meeting app recorded, when one was seen
inline constexpr const char* STAGE = "stage.json";
inline constexpr const char* FILED = "filed.txt";
// The choice of sources and, once a mix is in place, the sources it holds:
// {"micOnly": bool[, "mixed": ["system.caf", "mic.caf"]]}
inline constexpr const char* MIX = "mix.json";
// The user removed the recording while a stop or a filing still held it: it is never filed, and goes
// once nobody holds it (also after a quit or a crash meanwhile).
inline constexpr const char* REMOVED = "removed";
inline constexpr const char* LOCK = ".lock";  // FolderLock's; present only while the lock is held
}  // namespace recfiles

// An advisory lock on a recording folder, held by the recorder from the folder's creation until its stop
// has mixed it, and by every other mixdown of the folder. Other processes (the command-line companion)
// and the filing ask `isLocked` before they mix, file or remove a recording.
//
// It is an open file description lock (F_OFD_SETLK) on the folder's ".lock" file, which the holder
// creates and removes again when it lets go; `isLocked` only asks (F_OFD_GETLK), so checking never
// keeps a holder out. Two FolderLocks conflict also within one process.
class FolderLock {
 public:
  FolderLock() = default;
  // Takes the lock without waiting; valid() tells whether it was taken.
  explicit FolderLock(const std::filesystem::path& folder);
  FolderLock(FolderLock&& other) noexcept;
  FolderLock& operator=(FolderLock&& other) noexcept;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock();
  bool valid() const { return fd_ >= 0; }
  static bool isLocked(const std::filesystem::path& folder);

 private:
  void release();
  int fd_ = -1;
  std::filesystem::path file_;
};

namespace recfolders {
// The identifier of a start time: 2025-03-04T09-15-00Z.
std::string identifier(std::chrono::system_clock::time_point t);
// Milliseconds since 1970 of an identifier; nullopt when it is not of that form.
std::optional<int64_t> startedAtMs(const std::string& id);
// Creates the folder for a recording started at `t` under `recordingsDir` (0700, parents included). A
// name already taken is never reused: the next free second is used instead.
Result<std::filesystem::path> createFolder(const std::filesystem::path& recordingsDir,
                                           std::chrono::system_clock::time_point t);
// Whether an MPEG-4 file (meeting.m4a) is all there: its top-level boxes, among them the index ("moov")
// and the data ("mdat"), each lie wholly within the file. A file cut short (a power cut before its data
// reached the disk) or empty is not; nor is one that is no MPEG-4 file at all.
bool wholeMp4(const std::filesystem::path& file);
// The stop's choice of sources, kept in the folder (mix.json) so that a mixdown or a loudness series made
// later, at filing, makes the same; nullopt when no stop got that far (a killed program). Keeping it
// answers false when the file could not be written (the disk is full).
std::optional<bool> keptMicOnly(const std::filesystem::path& folder);
bool keepMicOnly(const std::filesystem::path& folder, bool micOnly);
// What the meeting.m4a in place holds: the names of the sources it was mixed from, written by every
// mixdown once its file has taken its name (with the choice it was made with, which a later mixdown then
// follows). Nothing when no record is there (a mix under way, one made before mixes were recorded, or a
// record the disk had no room for): then nobody can tell which sources the mix holds.
std::optional<std::vector<std::string>> keptMixed(const std::filesystem::path& folder);
bool keepMixed(const std::filesystem::path& folder, bool micOnly, const std::vector<std::string>& mixed);
// Whether the folder still owes its levels.json: it has none, both sources are there, and the recording
// was not microphone-only.
bool levelsOwed(const std::filesystem::path& folder);
// Marks the folder as removed by the user (recfiles::REMOVED), durably; false when the mark could not be
// written.
bool markRemoved(const std::filesystem::path& folder);
bool isMarkedRemoved(const std::filesystem::path& folder);
// A real folder (not a symbolic link) named like a recording.
bool isRecordingFolder(const std::filesystem::path& folder);
// Recording folders (isRecordingFolder) under `recordingsDir` with system.caf or mic.caf, no filed.txt and
// no removal mark, oldest first.
std::vector<std::filesystem::path> pending(const std::filesystem::path& recordingsDir);
}  // namespace recfolders

}  // namespace kt

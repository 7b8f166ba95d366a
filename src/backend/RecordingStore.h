#pragma once
// The on-disk store of recordings: one folder per recording under the recordings folder, named by its
// UTC start time (YYYY-MM-DDTHH-MM-SSZ), which is also the id the web page uses. The files in a folder
// are the recording's state: system.caf / mic.caf (captured), meeting.m4a (mixed), levels.json,
// live.json, stage.json (filing stage), filed.txt (filed).
//
// Threads: the app calls these on the main thread; nothing here keeps state besides the two paths, so
// the command-line companion and the filing call may use their own instance from any thread.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/EventSink.h"
#include "app/Result.h"

namespace kt {

namespace recfiles {
inline constexpr const char* SYSTEM_CAF = "system.caf";
inline constexpr const char* MIC_CAF = "mic.caf";
inline constexpr const char* MEETING = "meeting.m4a";
inline constexpr const char* LEVELS = "levels.json";
inline constexpr const char* LIVE = "live.json";
inline constexpr const char* STAGE = "stage.json";
inline constexpr const char* FILED = "filed.txt";
}  // namespace recfiles

// An advisory lock on a recording folder, held by the recorder while it captures into it. Other
// processes (the command-line companion) ask `isLocked` before they file or remove a recording.
class FolderLock {
 public:
  FolderLock() = default;
  explicit FolderLock(const std::filesystem::path& folder);  // takes the lock; valid() tells
  FolderLock(FolderLock&& other) noexcept;
  FolderLock& operator=(FolderLock&& other) noexcept;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock();
  bool valid() const { return fd_ >= 0; }
  static bool isLocked(const std::filesystem::path& folder);

 private:
  int fd_ = -1;
};

class RecordingStore {
 public:
  explicit RecordingStore(std::filesystem::path recordingsDir, EventSink* events = nullptr);

  const std::filesystem::path& dir() const { return dir_; }

  // The folder for an id sent by the web page: a non-empty string naming an existing direct child of
  // the recordings folder. Refuses non-strings, "/", "..", ".", and NUL.
  std::optional<std::filesystem::path> folder(const nlohmann::json& id) const;
  // The folder's filing stage, or "" when stage.json is missing, malformed or has no string "stage".
  std::string stage(const std::filesystem::path& folder) const;
  // Writes stage.json ({"stage"} or {"stage","error"}; a write failure is ignored) and emits "upload"
  // with the recording description whose "upload" is that object.
  void setStage(const std::filesystem::path& folder, const std::string& stage,
                const std::optional<std::string>& error = std::nullopt);
  // {"id","startedAt","durationMs","file","mime"[,"upload"]}
  nlohmann::json sessionInfo(const std::filesystem::path& folder) const;
  // Folders with system.caf or mic.caf and no filed.txt, oldest first.
  std::vector<std::filesystem::path> pending() const;

  // The identifier of a start time: 2025-03-04T09-15-00Z.
  static std::string identifier(std::chrono::system_clock::time_point t);
  // Milliseconds since 1970 of an identifier; nullopt when it is not of that form.
  static std::optional<int64_t> startedAtMs(const std::string& id);
  // Creates the folder for a recording started at `t` (0700, parents included). A name already taken
  // is never reused: the next free second is used instead.
  Result<std::filesystem::path> createFolder(std::chrono::system_clock::time_point t) const;

  // live.json: {"live_id": id}, written atomically; failures ignored.
  static void writeLiveId(const std::filesystem::path& folder, const std::string& liveId);
  // The "live_id" of live.json, when it is a string.
  static std::optional<std::string> readLiveId(const std::filesystem::path& folder);

 private:
  std::filesystem::path dir_;
  EventSink* events_;
};

}  // namespace kt

#pragma once
// The on-disk store of recordings (the folder rules are in core/RecordingFolders.h). The files in a
// folder are the recording's state: system.caf / mic.caf (captured), meeting.m4a (mixed), levels.json,
// live.json, stage.json (filing stage), filed.txt (filed).
//
// Threads: the app calls these on the main thread; nothing here keeps state besides the two paths, so
// the command-line companion and the filing call may use their own instance from any thread.
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/EventSink.h"
#include "core/RecordingFolders.h"
#include "core/Result.h"

namespace kt {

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
  // The recording folder filed as note `noteId` (its filed.txt holds that id), if one is still here.
  std::optional<std::filesystem::path> folderOfNote(const std::string& noteId) const;
  // recfolders::pending of this store's folder, after removeMarked().
  std::vector<std::filesystem::path> pending() const;
  // Removes the folders marked removed (recfolders::markRemoved) that nobody holds locked: a removal
  // that waited for a stop or a filing which a quit or a crash cut short.
  void removeMarked() const;

  // Once the backend has the recording (filed.txt) and meeting.m4a is there: removes the captured sources
  // that the mix in place holds, as its record says (recfolders::keptMixed). A source it left out stays:
  // the call audio judged an echo (the mix is the microphone alone), so that a wrong judgement can still
  // be undone, or a source that could not be read. A folder without the record keeps both. meeting.m4a
  // and the small files stay. Failures are ignored (the files stay).
  static void removeMixedSources(const std::filesystem::path& folder);

  // recfolders::createFolder in this store's folder.
  Result<std::filesystem::path> createFolder(std::chrono::system_clock::time_point t) const;

  // live.json: {"live_id": id}, written atomically; failures ignored.
  static void writeLiveId(const std::filesystem::path& folder, const std::string& liveId);
  // The "live_id" of live.json, when it is a string.
  static std::optional<std::string> readLiveId(const std::filesystem::path& folder);
  // meeting-app.json: {"name": the meeting app recorded ("Google Meet")}, written atomically; failures
  // ignored. The filing names the note after it.
  static void writeMeetingApp(const std::filesystem::path& folder, const std::string& name);
  static std::optional<std::string> readMeetingApp(const std::filesystem::path& folder);

 private:
  std::filesystem::path dir_;
  EventSink* events_;
};

}  // namespace kt

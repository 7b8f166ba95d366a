/*
 * Keeps a recording's state as small files inside its own folder, so what one run wrote is there
 * for the next to read. The filing pipeline moves a recording on through setStage, which writes
 * the stage to disk and then tells the event sink, while sessionInfo builds the JSON description
 * that both the event and the list of waiting recordings use. Readers treat a missing or malformed
 * file as "nothing known" instead of failing. Listing the pending recordings also clears out
 * folders marked as removed.
 */
#include "backend/RecordingStore.h"

#include <algorithm>

#include "backend/BackendContract.h"
#include "backend/MediaInfo.h"
#include "core/Files.h"

namespace kt {

namespace fs = std::filesystem;
using nlohmann::json;

RecordingStore::RecordingStore(fs::path recordingsDir, EventSink* events)
    : dir_(std::move(recordingsDir)), events_(events) {}

std::optional<fs::path> RecordingStore::folder(const json& id) const {
  if (!id.is_string()) return std::nullopt;
  const auto& s = id.get_ref<const std::string&>();
  // Only a recording's own name (which holds no '/' or "..") and only a real folder: a link placed there
  // by someone else must not make the program list, upload or remove what it points at.
  if (!recfolders::startedAtMs(s)) return std::nullopt;
  fs::path p = dir_ / s;
  if (!recfolders::isRecordingFolder(p)) return std::nullopt;
  return p;
}

std::string RecordingStore::stage(const fs::path& folder) const {
  auto j = files::readJson(folder / recfiles::STAGE);
  if (!j || !j->is_object()) return "";
  auto it = j->find("stage");
  if (it == j->end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// The event's "upload" is set from `obj` and not from the file just written, so listeners get the
// new stage even when the write failed. Without `error` the key is left out, which also drops the
// error text of an earlier stage. Invalid UTF-8 in the text is replaced, since a strict dump would
// throw.
void RecordingStore::setStage(const fs::path& folder, const std::string& stage,
                              const std::optional<std::string>& error) {
  json obj{{"stage", stage}};
  if (error) obj["error"] = *error;
  (void)files::writeAtomic(folder / recfiles::STAGE,
                           obj.dump(-1, ' ', false, json::error_handler_t::replace));
  json info = sessionInfo(folder);
  info["upload"] = obj;
  if (events_) events_->emit("upload", info);
}

json RecordingStore::sessionInfo(const fs::path& folder) const {
  std::string id = folder.filename().string();
  // A folder name that yields no start time is reported as starting now.
  int64_t started =
      recfolders::startedAtMs(id).value_or(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count());
  fs::path meeting = folder / recfiles::MEETING;
  json info{{"id", id},
            {"startedAt", started},
            {"durationMs", mediaDurationMs(meeting).value_or(0)},
            {"file", meeting.string()},
            {"mime", contract::UPLOAD_MIME}};
  if (auto stageJson = files::readJson(folder / recfiles::STAGE)) {
    if (stageJson->is_object() || stageJson->is_array()) info["upload"] = *stageJson;
  }
  return info;
}

std::optional<fs::path> RecordingStore::folderOfNote(const std::string& noteId) const {
  // A folder without the filed note's id reads as "" below, so an empty id would match the first
  // unfiled recording.
  if (noteId.empty()) return std::nullopt;
  std::error_code ec;
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    if (!recfolders::isRecordingFolder(it->path())) continue;
    if (files::readAll(it->path() / recfiles::FILED).value_or("") == noteId) return it->path();
  }
  return std::nullopt;
}

// Deletes a captured source only if the folder's record of the mix names it: with just the
// microphone file listed, the system audio file stays. Without that record, the filed id or
// meeting.m4a, nothing is deleted.
void RecordingStore::removeMixedSources(const fs::path& folder) {
  if (!files::exists(folder / recfiles::FILED) || !files::exists(folder / recfiles::MEETING)) return;
  const auto mixed = recfolders::keptMixed(folder);
  if (!mixed) return;
  std::error_code ec;
  for (const char* source : {recfiles::SYSTEM_CAF, recfiles::MIC_CAF}) {
    if (std::find(mixed->begin(), mixed->end(), source) != mixed->end()) fs::remove(folder / source, ec);
  }
}

std::vector<fs::path> RecordingStore::pending() const {
  removeMarked();
  return recfolders::pending(dir_);
}

void RecordingStore::removeMarked() const {
  std::error_code ec;
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& folder = it->path();
    if (!recfolders::isRecordingFolder(folder) || !recfolders::isMarkedRemoved(folder)) continue;
    // Still held by a recorder: left for a later sweep.
    if (FolderLock::isLocked(folder)) continue;
    // Kept apart from `ec`, which the loop condition tests: one folder that cannot be removed must
    // not end the sweep.
    std::error_code removed;
    fs::remove_all(folder, removed);
  }
}

Result<fs::path> RecordingStore::createFolder(std::chrono::system_clock::time_point t) const {
  return recfolders::createFolder(dir_, t);
}

void RecordingStore::writeLiveId(const fs::path& folder, const std::string& liveId) {
  (void)files::writeAtomic(folder / recfiles::LIVE,
                           json{{"live_id", liveId}}.dump(-1, ' ', false, json::error_handler_t::replace));
}

std::optional<std::string> RecordingStore::readLiveId(const fs::path& folder) {
  auto j = files::readJson(folder / recfiles::LIVE);
  if (!j || !j->is_object()) return std::nullopt;
  auto it = j->find("live_id");
  if (it == j->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

void RecordingStore::writeMeetingApp(const fs::path& folder, const std::string& name) {
  (void)files::writeAtomic(folder / recfiles::MEETING_APP,
                           json{{"name", name}}.dump(-1, ' ', false, json::error_handler_t::replace));
}

// Unlike readLiveId, an empty string counts as absent here.
std::optional<std::string> RecordingStore::readMeetingApp(const fs::path& folder) {
  auto j = files::readJson(folder / recfiles::MEETING_APP);
  if (!j || !j->is_object()) return std::nullopt;
  auto it = j->find("name");
  if (it == j->end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace kt

#pragma once
// The signed-in user's Library: live transcripts pushed while recording, and the notes filed from uploads.
//
// A note is made by "finish" from a stored upload: its title, length, computer, loudness series, the live
// transcript named by its live identifier, and the audio file. Uploads shorter than the threshold are
// discarded instead ("too short"). Filing is idempotent: finishing the same path again answers the same
// outcome. Uploads of the same recording (the same audio content, sent again after the program died
// mid-filing) make one note: finishing another copy answers the note already made, and copies stored but
// never finished are folded into the note when it is made; only the note's own audio file is kept.
//
// Threads: every method may be called from any thread.
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Result.h"
#include "server/Database.h"
#include "server/WallClock.h"

namespace kt::server {

class Library {
 public:
  struct Line {
    std::string who;
    std::string text;
    std::optional<std::string> speaker;
  };
  struct Finish {
    std::string path;
    int64_t durationSec = 0;
    std::string computer;
    std::optional<nlohmann::json> levels;  // an object
    std::optional<std::string> liveId;
  };
  struct Filed {
    std::optional<int64_t> noteId;  // none when too short
    std::string title;
    bool tooShort = false;
  };

  Library(Database& db, std::filesystem::path audioDir, WallClock clock, int64_t minSeconds);

  Result<std::string> startLive(int64_t accountId, const std::string& computer);
  // Appends lines to a live transcript of this account; `end` marks it ended. Error 404 for a live
  // identifier that is unknown or belongs to someone else.
  Result<void> pushLive(int64_t accountId, std::string_view liveId, const std::vector<Line>& lines, bool end);

  // Error 404 when the path names no upload of this account, 409 when its upload has not completed.
  Result<Filed> finish(int64_t accountId, const Finish& request);

  // {"notes": [{"id", "title", "duration_sec", "computer", "created_at", "has_audio"}...]}, newest first.
  Result<nlohmann::json> list(int64_t accountId);
  // One note: the members above plus "levels" (object or null) and "transcript" (array of lines).
  Result<nlohmann::json> note(int64_t accountId, int64_t noteId);
  // The note's audio file. Error 404 when there is no such note or it has no audio.
  Result<std::filesystem::path> audio(int64_t accountId, int64_t noteId);

  // "Meeting on 4 March 2025 at 09:15" in the server's local time.
  static std::string titleFor(int64_t epochMs);

 private:
  Database& db_;
  std::filesystem::path audioDir_;
  WallClock clock_;
  int64_t minSeconds_;
};

}  // namespace kt::server

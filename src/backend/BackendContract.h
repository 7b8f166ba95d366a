#pragma once
// Every call this program makes to the backend, in one table: path, time limit and the body's fixed
// members. TallywickAPI and the live transcript code build their requests from these entries.
#include <chrono>

namespace kt::contract {

struct Operation {
  const char* path;    // joined to OS_BASE with one slash; empty for the upload link itself
  const char* action;  // the body's "action", or nullptr
  std::chrono::seconds timeout;
};

// POST {"ext": "m4a"} -> {"upload_url": string, "path": string}
inline constexpr Operation AUDIO_URL{"api/notes/audio-url", nullptr, std::chrono::seconds(30)};
// PUT the bytes of meeting.m4a to "upload_url", "content-type: audio/mp4", no authorization -> 2xx.
// Its time limit counts from the last progress, not from the start: a long recording on a slow link
// takes as long as it takes.
inline constexpr Operation UPLOAD{"", nullptr, std::chrono::seconds(600)};
// POST {"action": "finish", "path", "duration_sec", "computer", "levels"?, "live_id"?, "started_at"? (ms
// since 1970, from the folder's name), "meeting"? (the meeting app recorded)}
//   -> {"note_id"?, "skipped"?: "too_short", "title"?: string}
inline constexpr Operation FINISH{"api/notes/desktop", "finish", std::chrono::seconds(300)};
// POST {"action": "live_token"} -> {"key": string}
inline constexpr Operation LIVE_TOKEN{"api/notes/desktop", "live_token", std::chrono::seconds(30)};
// POST {"action": "live_start", "computer"} -> {"live_id"?: string}
inline constexpr Operation LIVE_START{"api/notes/desktop", "live_start", std::chrono::seconds(30)};
// POST {"action": "live_push" | "live_end", "live_id", "lines": [...], "partial": line | null}; answer
// ignored
inline constexpr Operation LIVE_PUSH{"api/notes/desktop", "live_push", std::chrono::seconds(30)};
inline constexpr Operation LIVE_END{"api/notes/desktop", "live_end", std::chrono::seconds(30)};

inline constexpr const char* DESKTOP_PATH = "api/notes/desktop";
inline constexpr const char* UPLOAD_MIME = "audio/mp4";

}  // namespace kt::contract

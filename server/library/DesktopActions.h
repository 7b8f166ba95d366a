#pragma once
// The recorder's actions on "api/notes/desktop": "finish", "live_token", "live_start", "live_push",
// "live_end" and "replace_lines" (a note's lines written anew: {note_id, lines}). A line is {who, text,
// speaker?, at_ms?}: at_ms, when it was said in milliseconds from the start of the recording, when the
// recorder knows it. Each takes the request's JSON object and answers a JSON object, or fails with an HTTP
// error (400 for a malformed body or an unknown action).
//
// Threads: run() may be called from any thread.
#include <nlohmann/json.hpp>

#include "core/Result.h"
#include "server/accounts/Accounts.h"
#include "server/library/Library.h"
#include "server/speech/SpeechKeys.h"

namespace kt::server {

class DesktopActions {
 public:
  // Lines in one "live_push" or "live_end" (413 beyond): the recorder pushes every 1.5 s, a few at a time,
  // and each push holds the database while it is written.
  static constexpr size_t MAX_PUSH_LINES = 200;
  // A line's time: at most a week into its recording.
  static constexpr uint64_t MAX_AT_MS = 7ull * 24 * 3600 * 1000;

  DesktopActions(Library& library, SpeechKeys& keys);

  Result<nlohmann::json> run(const Accounts::Account& account, const nlohmann::json& body);

 private:
  Result<nlohmann::json> finish(const Accounts::Account& account, const nlohmann::json& body);
  Result<nlohmann::json> liveToken(const Accounts::Account& account);
  Result<nlohmann::json> liveStart(const Accounts::Account& account, const nlohmann::json& body);
  Result<nlohmann::json> replaceLines(const Accounts::Account& account, const nlohmann::json& body);
  static Result<std::vector<Library::Line>> parseLines(const nlohmann::json& lines);
  Result<nlohmann::json> livePush(const Accounts::Account& account, const nlohmann::json& body, bool end);

  Library& library_;
  SpeechKeys& keys_;
};

}  // namespace kt::server

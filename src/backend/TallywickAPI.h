#pragma once
// The backend client: the signed-in session (session.json), the one request envelope every backend call
// goes through, the live-transcript actions, and the upload-and-file operation for a recording.
//
// Threads:
// - session() may be read from any thread; the first read loads session.json once. save() is called on
//   the main thread. A request sees either the old or the new session, whole.
// - post(), recorderBackendCall() and file() return at once; the network work runs on the HTTP client's
//   worker threads. `done` runs on a worker thread, except after a 401 sign-out, where it runs on the
//   main scheduler right after save(none). Callers that touch main-thread state wrap `done` with
//   resumeOn(main, ...). Several requests may be in flight; nothing serialises them.
#include <chrono>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/BackendContract.h"
#include "backend/Session.h"
#include "platform/HttpClient.h"
#include "platform/Scheduler.h"

namespace kt {

class TallywickAPI {
 public:
  struct Config {
    std::string osBase;                 // e.g. https://os.example.com (no path)
    std::filesystem::path sessionFile;  // SESSION_FILE
    std::string version;                // short version; empty means "dev"
    std::string computerName;           // COMPUTER_NAME
    // The upload of meeting.m4a fails once nothing has moved for this long; a slow link that keeps
    // moving may take as long as it needs.
    std::chrono::seconds uploadStallLimit = contract::UPLOAD.timeout;
  };
  using Headers = std::vector<std::pair<std::string, std::string>>;

  TallywickAPI(Config config, HttpClient& http, Scheduler& main);

  std::optional<Session> session() const;
  void save(const std::optional<Session>& session);
  // The user's custom words for the speech service (names and jargon), as the page last gave them: at most
  // 50, each trimmed and at most 60 bytes, no empty or repeated one. Any thread.
  std::vector<std::string> customWords() const;
  void setCustomWords(const std::vector<std::string>& words);

  // Session: the request carries the saved session's token (none saved: fails at once) and a 401 answer
  // signs out; None: no token is sent and a 401 is an ordinary failure.
  enum class Auth { Session, None };

  void post(const std::string& path, const nlohmann::json& body, Callback<nlohmann::json> done,
            Auth auth = Auth::Session, std::chrono::seconds timeout = std::chrono::seconds(30),
            const Headers& extra = {});
  void recorderBackendCall(nlohmann::json body, Callback<nlohmann::json> done);
  // Uploads folder/meeting.m4a through a fresh upload link and files it; the result is the note's title,
  // or "" when the backend kept no note. Writes filed.txt on success.
  void file(const std::filesystem::path& folder, int64_t durationSec, Callback<std::string> done);

  const Config& config() const { return config_; }
  std::string userAgent() const;

  // True for an absolute http(s) URL with a host: the only kind of upload link accepted.
  static bool isHttpUrl(const std::string& url);

 private:
  void loadOnce() const;

  Config config_;
  HttpClient& http_;
  Scheduler& main_;
  mutable std::once_flag loaded_;
  mutable std::mutex mutex_;
  mutable std::optional<Session> session_;
  std::vector<std::string> customWords_;
};

}  // namespace kt

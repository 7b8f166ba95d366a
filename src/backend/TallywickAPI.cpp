/*
 * Keeps the signed-in session in memory and on disk, and sends JSON requests to the backend with
 * its token. Backend calls go through post(), which builds the request and turns the HTTP answer
 * into either a JSON object or an error. Filing a recording chains three requests, each started
 * from the previous one's callback: ask for an upload link, PUT the audio there, then report the
 * upload so that a note is made. One mutex guards the session and the custom words, and is never
 * held during file or network work.
 */
#include "backend/TallywickAPI.h"

#include <strings.h>

#include <algorithm>
#include <memory>

#include "backend/BackendContract.h"
#include "backend/RecordingStore.h"
#include "core/Files.h"
#include "core/RecordingFolders.h"

namespace kt {

namespace fs = std::filesystem;
using nlohmann::json;

// Reads nothing from disk. Request callbacks capture `this`, so this object, the client and the
// scheduler must outlive requests in flight.
TallywickAPI::TallywickAPI(Config config, HttpClient& http, Scheduler& main)
    : config_(std::move(config)), http_(http), main_(main) {}

void TallywickAPI::loadOnce() const {
  // Threads arriving during the first load wait here until it ends. A missing or undecodable file
  // leaves no session, and is not tried again.
  std::call_once(loaded_, [this] {
    std::optional<Session> s;
    if (auto text = files::readAll(config_.sessionFile)) s = decodeSession(*text);
    std::lock_guard lock(mutex_);
    session_ = std::move(s);
  });
}

std::vector<std::string> TallywickAPI::customWords() const {
  std::lock_guard lock(mutex_);
  return customWords_;
}

void TallywickAPI::setCustomWords(const std::vector<std::string>& words) {
  std::vector<std::string> kept;
  for (std::string w : words) {
    // Works on bytes: "a\tb" becomes "a b", while bytes from 0x80 up stay, so UTF-8 letters
    // survive.
    for (char& c : w) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    }
    auto first = w.find_first_not_of(' ');
    if (first == std::string::npos) continue;
    // For "  Acme " first is 2 and the last non-space is 5, so 4 characters are kept.
    w = w.substr(first, w.find_last_not_of(' ') - first + 1);
    // An overlong word is dropped, not cut, as a cut could split a UTF-8 character.
    if (w.size() > 60 || std::find(kept.begin(), kept.end(), w) != kept.end()) continue;
    kept.push_back(std::move(w));
    // Only accepted words count towards the 50; the rest of the list is then ignored.
    if (kept.size() == 50) break;
  }
  std::lock_guard lock(mutex_);
  customWords_ = std::move(kept);
}

std::optional<Session> TallywickAPI::session() const {
  // Must come before the lock: loadOnce() takes the same non-recursive mutex.
  loadOnce();
  std::lock_guard lock(mutex_);
  return session_;
}

void TallywickAPI::save(const std::optional<Session>& session) {
  // Uses up the one-time load first; otherwise a later first read would replace the new session
  // with the file's old one.
  loadOnce();
  {
    std::lock_guard lock(mutex_);
    session_ = session;
  }
  // The error_code overloads don't throw, so a disk failure leaves the change in memory standing.
  std::error_code ec;
  if (session) {
    // The temporary file is created 0600 before the token is written into it.
    (void)files::writeAtomic(config_.sessionFile, encodeSession(*session), 0600);
    fs::permissions(config_.sessionFile, fs::perms::owner_read | fs::perms::owner_write, ec);
  } else {
    fs::remove(config_.sessionFile, ec);
  }
}

std::string TallywickAPI::userAgent() const {
  return "KestrioTallywick-Mac/" + (config_.version.empty() ? std::string("dev") : config_.version);
}

bool TallywickAPI::isHttpUrl(const std::string& url) {
  auto lower = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  std::string head = lower(url.substr(0, 8));
  size_t hostStart;
  if (head.rfind("https://", 0) == 0) {
    hostStart = 8;
  } else if (head.rfind("http://", 0) == 0) {
    hostStart = 7;
  } else {
    return false;
  }
  if (url.size() <= hostStart) return false;
  char first = url[hostStart];
  if (first == '/' || first == '?' || first == '#' || first == ':') return false;
  for (char c : url) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

void TallywickAPI::post(const std::string& path, const json& body, Callback<json> done, Auth auth,
                        std::chrono::seconds timeout, const Headers& extra) {
  HttpRequest req;
  req.method = "POST";
  std::string base = config_.osBase;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string rel = path;
  while (!rel.empty() && rel.front() == '/') rel.erase(rel.begin());
  req.url = base + "/" + rel;
  req.timeout = timeout;
  req.headers = {{"content-type", "application/json"}, {"user-agent", userAgent()}};
  // Names match regardless of case, so an extra "Content-Type" replaces the default instead of
  // being sent beside it.
  for (const auto& header : extra) {
    auto it = std::find_if(req.headers.begin(), req.headers.end(),
                           [&](auto& h) { return strcasecmp(h.first.c_str(), header.first.c_str()) == 0; });
    if (it != req.headers.end()) {
      it->second = header.second;
    } else {
      req.headers.push_back(header);
    }
  }
  if (auth == Auth::Session) {
    auto s = session();
    if (!s) {
      // Here and on a JSON failure below, `done` runs on the calling thread before post() returns.
      done(recorderError("Sign in to Kestrio Tallywick first."));
      return;
    }
    req.headers.emplace_back("authorization", "Bearer " + s->token);
  }
  try {
    // dump() throws on text that is not valid UTF-8.
    req.body = body.dump();
  } catch (const json::exception& e) {
    done(platformError("JSON", e.id, e.what()));
    return;
  }
  http_.send(std::move(req), [this, auth, done = std::move(done)](Result<HttpResponse> r) mutable {
    if (!r) {
      done(r.error());
      return;
    }
    // With exceptions off, bad JSON yields a discarded value. That and any non-object become {},
    // so a 2xx answer with an empty body still succeeds.
    json answer = json::parse(r->body, nullptr, false);
    if (!answer.is_object()) answer = json::object();
    long status = r->status;
    if (status == 401 && auth == Auth::Session) {
      // save() belongs on the main thread, and runs before `done` so that the callback already
      // sees the signed-out state.
      main_.post([this, done = std::move(done)]() mutable {
        save(std::nullopt);
        done(recorderError("You were signed out. Sign in again."));
      });
      return;
    }
    if (status >= 200 && status <= 299) {
      done(std::move(answer));
      return;
    }
    auto err = answer.find("error");
    if (err != answer.end() && err->is_string()) {
      done(recorderError(err->get<std::string>()));
    } else {
      done(recorderError("Kestrio OS answered " + std::to_string(status) + "."));
    }
  });
}

// Takes the body by value, so adding the computer name leaves the caller's object alone.
void TallywickAPI::recorderBackendCall(json body, Callback<json> done) {
  if (body.is_object()) {
    auto a = body.find("action");
    if (a != body.end() && a->is_string() && *a == contract::LIVE_START.action)
      body["computer"] = config_.computerName;
  }
  post(contract::DESKTOP_PATH, body, std::move(done), Auth::Session, contract::LIVE_TOKEN.timeout);
}

namespace {

std::string noteIdText(const json& answer) {
  auto it = answer.find("note_id");
  if (it == answer.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  // A numeric id 42 becomes "42", the same text CommandHandler::namedFolder looks up for an
  // integer note.
  return it->dump();
}

}  // namespace

void TallywickAPI::file(const fs::path& folder, int64_t durationSec, Callback<std::string> done) {
  fs::path meeting = folder / recfiles::MEETING;
  if (!files::exists(meeting)) {
    done(recorderError("The recording file is missing."));
    return;
  }
  // Several nested callbacks need the one `done`; each path through them ends by calling it once.
  auto shared = std::make_shared<Callback<std::string>>(std::move(done));
  post(
      contract::AUDIO_URL.path, json{{"ext", "m4a"}},
      [this, folder, meeting, durationSec, shared](Result<json> link) {
        if (!link) return (*shared)(link.error());
        auto url = link->find("upload_url");
        auto path = link->find("path");
        if (url == link->end() || !url->is_string() || !isHttpUrl(url->get<std::string>()) ||
            path == link->end() || !path->is_string()) {
          return (*shared)(recorderError("No upload link from Kestrio OS."));
        }
        // Sent directly, not through post(), so the session token does not go to the upload link.
        HttpRequest put;
        put.method = "PUT";
        put.url = url->get<std::string>();
        put.headers = {{"content-type", contract::UPLOAD_MIME}};
        put.bodyFile = meeting;
        put.timeout = config_.uploadStallLimit;
        put.timeoutMode = TimeoutMode::Stall;
        // Copied out because `link` is gone by the time the upload finishes.
        std::string storagePath = path->get<std::string>();
        http_.send(std::move(put), [this, folder, durationSec, storagePath, shared](Result<HttpResponse> up) {
          if (!up) return (*shared)(up.error());
          if (up->status < 200 || up->status > 299) return (*shared)(recorderError("Upload failed."));
          // Removed by the user during the upload: no note is made of it.
          if (recfolders::isMarkedRemoved(folder))
            return (*shared)(recorderError("The recording was removed."));
          json body{{"action", contract::FINISH.action},
                    {"path", storagePath},
                    {"duration_sec", durationSec},
                    {"computer", config_.computerName}};
          // Levels, live id, start time and meeting app are optional: a missing one is left out of
          // the request and filing goes on.
          if (auto levels = files::readJson(folder / recfiles::LEVELS); levels && levels->is_object()) {
            body["levels"] = *levels;
          }
          if (auto liveId = RecordingStore::readLiveId(folder)) body["live_id"] = *liveId;
          // The note is dated and named by the meeting, not by when it is filed.
          if (auto started = recfolders::startedAtMs(folder.filename().string()))
            body["started_at"] = *started;
          if (auto app = RecordingStore::readMeetingApp(folder)) body["meeting"] = *app;
          post(
              contract::FINISH.path, body,
              [folder, shared](Result<json> answer) {
                // A failure returns before filed.txt is written, so the folder is not marked as
                // filed.
                if (!answer) return (*shared)(answer.error());
                (void)files::writeAtomic(folder / recfiles::FILED, noteIdText(*answer));
                auto skipped = answer->find("skipped");
                // A recording skipped as too short also has its filed.txt written; the empty title
                // tells the caller no note was kept.
                if (skipped != answer->end() && skipped->is_string() && *skipped == "too_short") {
                  return (*shared)(std::string());
                }
                auto title = answer->find("title");
                if (title != answer->end() && title->is_string()) return (*shared)(title->get<std::string>());
                (*shared)(std::string("Meeting recording"));
              },
              Auth::Session, contract::FINISH.timeout);
        });
      },
      Auth::Session, contract::AUDIO_URL.timeout);
}

}  // namespace kt

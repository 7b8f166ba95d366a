#pragma once
// Decides the answer to every request of the local backend.
//
// Routes:
//   GET    /, /index.html, /app.js, /app.css        the web app
//   POST   /api/auth/signin {email, password}       -> {token, email, created}; the first creates the account
//   POST   /api/auth/signout                        forgets the bearer token
//   GET    /api/me                                  -> {email}
//   POST   /api/notes/audio-url {ext: "m4a"}        -> {upload_url, path}
//   POST   /api/notes/desktop {action, ...}         see DesktopActions
//   GET    /api/library/notes[?q=TEXT]              -> {notes: [...]}, or the notes found (Library::search)
//   GET    /api/library/notes/<id>                  -> one note with levels and transcript
//   PATCH  /api/library/notes/<id> {title}          -> the renamed note's summary
//   DELETE /api/library/notes/<id>                  -> {ok: true}; the note and all it has are gone
//   PATCH  /api/library/notes/<id>/lines/<n> {shown, text?, who?, speaker?}  -> the note, line n corrected
//   PATCH  /api/library/notes/<id>/speakers {voice, name}  -> the note, the call-side voice named
//   GET    /api/library/notes/<id>/audio            -> the note's audio (audio/mp4), as "<title>.m4a"; ranges
//   POST   /api/library/notes/<id>/audio-link       -> {url}: /api/media/<secret>, the audio for a player
//   GET    /api/media/<secret>                      the audio of a link, without a bearer token; ranges
//   GET    /api/library/notes/<id>/export?format=md|txt  -> the note as Markdown or text, as a file
//   PUT    /upload/<secret>                         an upload link (beginUpload/endUpload)
//   GET    /v1/listen?...  (WebSocket)              the streaming speech service (beginListen)
//   POST   /v1/listen?...  (audio body)             a whole recording, answered once (see Prerecorded)
// API routes other than sign-in need "Authorization: Bearer <token>"; failures answer {"error": text}.
// A POST or PATCH to an API route, and any API request with a body, must send a JSON object as
// application/json (415 for another type, 400 for anything else) nesting at most `maxJsonDepth` deep. No
// route takes a NUL or text that is not UTF-8, in its path, its query or its body's strings (400). Only the
// server's own user makes accounts (403 for anyone else). Wrong passwords are throttled per e-mail address
// and guessing user (see SignInThrottle): the server's own user's next sign-ins are held back, anyone
// else's refused for a while (429 with Retry-After).
//
// Threads: every method may be called from any thread; only those that answersAtOnce() takes never wait
// for the database.
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <variant>

#include "server/accounts/Accounts.h"
#include "server/accounts/SignInThrottle.h"
#include "server/http/FaultPlan.h"
#include "server/http/HttpExchange.h"
#include "server/http/ServerConfig.h"
#include "server/library/DesktopActions.h"
#include "server/library/Library.h"
#include "server/library/Uploads.h"
#include "server/models/SpeechModels.h"
#include "server/speech/ListenParams.h"
#include "server/speech/SpeechKeys.h"

namespace kt::server {

class Router {
 public:
  struct Services {
    Accounts& accounts;
    Uploads& uploads;
    Library& library;
    SpeechKeys& speechKeys;
    models::SpeechModels& models;
  };

  struct Options {
    size_t maxJsonDepth = 64;
    SignInThrottle::Limits signIn{};
    WallClock clock = systemWallClock();
  };

  // `publicBase` prefixes upload links (no trailing slash).
  Router(Services services, std::string publicBase, Options options);
  Router(Services services, std::string publicBase);  // with the default options

  // Consulted before every request when set (also while serving); the plan must outlive the router.
  void setFaultPlan(FaultPlan* plan) { faults_ = plan; }

  // Work that makes the answer and may wait: run it off the I/O threads.
  struct Deferred {
    enum class Queue {
      Hashing,   // a sign-in: password hashing, in a bounded queue
      Database,  // an API request: waits for the database
    };
    std::function<ApiResponse()> run;
    bool createsAccount = false;         // a sign-in of an address that has no account yet
    std::chrono::milliseconds delay{0};  // held back this long before it runs (wrong passwords before)
    Queue queue = Queue::Hashing;
    // A read (GET): its statements stop when the client goes, as nobody is left to answer. Writes run to
    // their end (a client that half-closes its end still waits for the answer).
    bool stopsWithClient = false;
  };
  // Every request that is neither an upload PUT nor a WebSocket upgrade, with its whole body: the answer,
  // or the work that makes it. The page is answered here, and quick refusals of sign-ins (throttled,
  // malformed); every other API request is work.
  std::variant<ApiResponse, Deferred> begin(const ApiRequest& request);
  // Whether begin() answers `request` without the database (the page), so on any thread.
  static bool answersAtOnce(const ApiRequest& request);
  // begin() with its work done on the calling thread.
  ApiResponse handle(const ApiRequest& request);

  static bool isUploadPath(std::string_view path);
  // 400 for a request whose path or query (decoded) holds a NUL or text that is not UTF-8; JSON bodies are
  // held to the same by every route that reads one.
  static std::optional<ApiResponse> refuseBadText(const ApiRequest& request);
  // The head of a PUT to an upload link, before its body is read: a refusal, or the claimed link. Writes to
  // the database.
  std::variant<ApiResponse, Uploads::Claim> beginUpload(const ApiRequest& head);
  // The body arrived (its size) or could not be read (the error's status and text are answered). Probes
  // and hashes the file: takes long for a large upload.
  ApiResponse endUpload(const Uploads::Claim& claim, const Result<uint64_t>& received);

  // The opening request of a speech connection (GET), or the head of a pre-recorded transcription (POST): a
  // refusal, or its parameters (with the key's account).
  std::variant<ApiResponse, ListenParams> beginListen(const ApiRequest& head);
  static bool isPrerecorded(const ApiRequest& head) {
    return head.method == "POST" && head.path() == "/v1/listen";
  }

 private:
  Result<Accounts::Account> authenticate(const ApiRequest& request);
  ApiResponse route(const ApiRequest& request);
  ApiResponse page(const ApiRequest& request);
  std::variant<ApiResponse, Deferred> signIn(const ApiRequest& request);
  Result<nlohmann::json> bodyObject(const ApiRequest& request) const;
  ApiResponse signOut(const ApiRequest& request, const Accounts::Account& account);
  ApiResponse me(const ApiRequest& request, const Accounts::Account& account);

 public:
  const models::SpeechModels& speechModels() const { return services_.models; }

 private:
  // {state: "waiting"|"downloading"|"preparing"|"ready"|"failed", model, progress (0..1), error?}
  ApiResponse speechStatus(const ApiRequest& request, const Accounts::Account& account);
  ApiResponse audioUrl(const ApiRequest& request, const Accounts::Account& account);
  ApiResponse desktop(const ApiRequest& request, const Accounts::Account& account);
  ApiResponse library(const ApiRequest& request, const Accounts::Account& account);

  Services services_;
  DesktopActions actions_;
  std::string publicBase_;
  size_t maxJsonDepth_;
  SignInThrottle throttle_;
  std::atomic<FaultPlan*> faults_{nullptr};  // set while serving, from another thread
};

}  // namespace kt::server

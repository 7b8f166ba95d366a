#pragma once
// Decides the answer to every request of the local backend.
//
// Routes:
//   GET  /, /index.html, /app.js, /app.css           the web app
//   POST /api/auth/signin {email, password}           -> {token, email, created}; first sign-in creates the
//   account POST /api/auth/signout                            forgets the bearer token GET  /api/me ->
//   {email} POST /api/notes/audio-url {ext: "m4a"}            -> {upload_url, path} POST /api/notes/desktop
//   {action, ...}             see DesktopActions GET  /api/library/notes                           -> {notes:
//   [...]} GET  /api/library/notes/<id>                      -> one note with levels and transcript GET
//   /api/library/notes/<id>/audio                -> the note's audio (audio/mp4) PUT  /upload/<secret> an
//   upload link (beginUpload/endUpload) GET  /v1/listen?...  (WebSocket)                  the streaming
//   speech service (beginListen)
// API routes other than sign-in need "Authorization: Bearer <token>"; failures answer {"error": text}.
//
// Threads: every method may be called from any thread.
#include <atomic>
#include <string>
#include <variant>

#include "server/Accounts.h"
#include "server/DesktopActions.h"
#include "server/FaultPlan.h"
#include "server/HttpExchange.h"
#include "server/Library.h"
#include "server/ListenParams.h"
#include "server/ServerConfig.h"
#include "server/SpeechKeys.h"
#include "server/Uploads.h"

namespace kt::server {

class Router {
 public:
  struct Services {
    Accounts& accounts;
    Uploads& uploads;
    Library& library;
    SpeechKeys& speechKeys;
    DecoderPool& decoders;
  };

  // `publicBase` prefixes upload links (no trailing slash).
  Router(Services services, std::string publicBase);

  // Consulted before every request when set (also while serving); the plan must outlive the router.
  void setFaultPlan(FaultPlan* plan) { faults_ = plan; }

  // Every request that is neither an upload PUT nor a WebSocket upgrade, with its whole body.
  ApiResponse handle(const ApiRequest& request);

  static bool isUploadPath(std::string_view path);
  // The head of a PUT to an upload link, before its body is read: a refusal, or the claimed link.
  std::variant<ApiResponse, Uploads::Claim> beginUpload(const ApiRequest& head);
  // The body arrived (its size) or could not be read (the error's status and text are answered).
  ApiResponse endUpload(const Uploads::Claim& claim, const Result<uint64_t>& received);

  // The opening request of a speech connection: a refusal, or its parameters.
  std::variant<ApiResponse, ListenParams> beginListen(const ApiRequest& head);

 private:
  Result<Accounts::Account> authenticate(const ApiRequest& request);
  ApiResponse route(const ApiRequest& request);
  ApiResponse page(const ApiRequest& request);
  ApiResponse signIn(const ApiRequest& request);
  ApiResponse signOut(const ApiRequest& request, const Accounts::Account& account);
  ApiResponse me(const ApiRequest& request, const Accounts::Account& account);
  ApiResponse audioUrl(const ApiRequest& request, const Accounts::Account& account);
  ApiResponse desktop(const ApiRequest& request, const Accounts::Account& account);
  ApiResponse library(const ApiRequest& request, const Accounts::Account& account);

  Services services_;
  DesktopActions actions_;
  std::string publicBase_;
  std::atomic<FaultPlan*> faults_{nullptr};  // set while serving, from another thread
};

}  // namespace kt::server

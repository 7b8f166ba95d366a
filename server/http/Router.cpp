/*
 * Turns parsed HTTP requests into answers for the web page, the JSON API, media links, uploads and
 * the opening of a speech connection. begin() checks text and body, then answers at once or hands
 * back a Deferred whose run() does the slower work. API work goes through route(), which finds the
 * account by its bearer token before it calls a handler; sign-in has its own throttled path. An
 * upload takes two calls, beginUpload() and then endUpload() with the claim it gave. The fault
 * plan, when one is set, is asked first by begin(), beginUpload() and beginListen().
 */
#include "server/http/Router.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/Constants.h"
#include "server/http/BoundedJson.h"
#include "server/http/HttpError.h"
#include "server/library/NoteText.h"
#include "server/web/WebAssets.h"

namespace kt::server {

using nlohmann::json;

ApiResponse ApiResponse::fromError(const Error& e) {
  return error(httpStatusOf(e), httpMessageOf(e));
}

namespace {

constexpr std::string_view UPLOAD_PREFIX = "/upload/";
constexpr std::string_view API_PREFIX = "/api/";
constexpr std::string_view LIBRARY_PREFIX = "/api/library/notes";
constexpr std::string_view MEDIA_PREFIX = "/api/media/";

// A note's audio that takes ranges, so that a player starts at once and seeks without the whole file.
ApiResponse audioAnswer(const ApiRequest& request, const Library::Audio& audio, bool attachment) {
  // The body stays empty and audio.file is handed over instead; the Range header is passed on
  // unparsed.
  ApiResponse r{200, "audio/mp4", {}, audio.file, {}};
  r.fileRange = request.header("range");
  r.headers.emplace_back("Cache-Control", "private, no-store");
  // library() asks for an attachment when a signed-in user downloads; route() does not for a media
  // link, which a player opens in place.
  if (attachment) {
    r.headers.emplace_back("Content-Disposition", text::attachment(text::safeFileName(audio.title, "m4a")));
  }
  return r;
}

ApiResponse answer(const Result<json>& r) {
  return r ? ApiResponse::json(200, *r) : ApiResponse::fromError(r.error());
}

bool isJsonType(const std::string& contentType) {
  // Parameters and case do not count: "Application/JSON ; charset=utf-8" is cut at the ';',
  // trimmed and lowered to "application/json". A missing header leaves an empty type, which fails.
  std::string type = contentType.substr(0, contentType.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.pop_back();
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
  return type == "application/json";
}

ApiResponse withApiHeaders(ApiResponse response) {
  // The type is compared exactly, so audio answers, which set their own Cache-Control, pass
  // through unchanged.
  if (response.contentType == "application/json") response.headers.emplace_back("Cache-Control", "no-store");
  return response;
}

// The credential after `scheme` (compared without regard to case) in an Authorization header.
std::string credential(const std::string& header, std::string_view scheme) {
  // The character after the scheme must be a space, so "bearerx abc" gives nothing. "Bearer  abc "
  // gives "abc", and a header with only spaces after the scheme gives an empty string, which
  // callers take as no credential.
  if (header.size() <= scheme.size() || header[scheme.size()] != ' ') return {};
  for (size_t i = 0; i < scheme.size(); ++i) {
    // Only the header's side is lowered, so callers must pass the scheme in lower case.
    if (std::tolower(static_cast<unsigned char>(header[i])) != scheme[i]) return {};
  }
  std::string rest = header.substr(scheme.size() + 1);
  rest.erase(0, rest.find_first_not_of(' '));
  while (!rest.empty() && rest.back() == ' ') rest.pop_back();
  return rest;
}

bool parseId(std::string_view s, int64_t& out) {
  // Eighteen digits stay below the int64_t limit of about 9.2e18, so from_chars() cannot overflow
  // and its result needs no check. Signs and spaces are refused, and "007" gives 7. On false, out
  // is left as it was.
  if (s.empty() || s.size() > 18 ||
      !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  std::from_chars(s.data(), s.data() + s.size(), out);
  return true;
}

// The decoded value of the first `name=` in a query; none when it is absent.
std::optional<std::string> queryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    auto eq = pair.find('=');
    // Names are compared in decoded form. Without a '=' the whole pair is the name, because
    // substr(0, npos) takes all of it.
    if (decodeQueryComponent(pair.substr(0, eq)) != name) continue;
    // A bare name gives an empty string, not nullopt: in "a=1&q" the value of q is "". library()
    // relies on this difference to choose between search and list.
    return eq == std::string_view::npos ? std::string() : decodeQueryComponent(pair.substr(eq + 1));
  }
  return std::nullopt;
}

constexpr const char* BAD_TEXT = "The request holds a NUL character or text that is not UTF-8.";

bool goodText(std::string_view s) {
  // Text counts as UTF-8 when validUtf8() gives it back unchanged.
  return s.find('\0') == std::string_view::npos && detail::validUtf8(std::string(s)) == s;
}

// Every string and key of a parsed body (JSON escapes decoded) is text without NUL; nesting is bounded.
bool goodJsonText(const json& value) {
  // The recursion goes as deep as the value nests, so it must only see values that
  // parseBoundedJson() has let through. Numbers, booleans and null hold no text and fall through
  // to true.
  if (value.is_string()) return goodText(value.get_ref<const std::string&>());
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      if (!goodText(key) || !goodJsonText(member)) return false;
    }
  }
  if (value.is_array()) {
    for (const auto& member : value) {
      if (!goodJsonText(member)) return false;
    }
  }
  return true;
}

// The local user a request comes from: the connection's, else this server's own for an in-process caller;
// none when a connection's user cannot be told.
std::optional<uint32_t> localUserOf(const ApiRequest& request) {
  // A known peer uid wins over fromOwner; the process's own uid stands in only when the connection
  // gave none.
  if (request.peerUid) return request.peerUid;
  if (request.fromOwner) return static_cast<uint32_t>(::geteuid());
  return std::nullopt;
}

}  // namespace

std::optional<ApiResponse> Router::refuseBadText(const ApiRequest& request) {
  std::string_view path = request.path();
  std::string_view query = request.query();
  // The decoded form is tested, so an escaped NUL is caught like a raw one. Each query part is
  // decoded whole, name and value together, since only its characters matter here, and the loop
  // stops at the first bad part.
  bool good = goodText(decodeQueryComponent(path));
  while (good && !query.empty()) {
    auto amp = query.find('&');
    good = goodText(decodeQueryComponent(query.substr(0, amp)));
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
  }
  if (!good) return ApiResponse::error(400, BAD_TEXT);
  return std::nullopt;
}

// audioUrl() joins publicBase_ directly to a prefix that starts with '/', so a base ending in a
// slash would give a double one.
Router::Router(Services services, std::string publicBase, Options options)
    : services_(services),
      actions_(services.library, services.speechKeys),
      publicBase_(std::move(publicBase)),
      maxJsonDepth_(options.maxJsonDepth),
      throttle_(options.clock, options.signIn) {}

Router::Router(Services services, std::string publicBase)
    : Router(services, std::move(publicBase), Options{}) {}

// A body of a JSON route: sent as JSON (a page may post text/plain to any site without asking; a JSON
// type needs the site's consent), well-formed, not nested deeper than the limit, and an object.
Result<json> Router::bodyObject(const ApiRequest& request) const {
  // The order of the checks decides the answer: a wrong type is 415 before the body is parsed at
  // all. "[1]" is valid JSON but still gets 400, as it is no object. The text check comes last
  // because it walks the parsed tree.
  if (!isJsonType(request.header("content-type"))) {
    return httpError(415, "Send the request body as application/json.");
  }
  auto body = parseBoundedJson(request.body, maxJsonDepth_);
  if (!body) return httpError(400, "The request body is not valid JSON or nests too deeply.");
  if (!body->is_object()) return httpError(400, "The request body must be a JSON object.");
  if (!goodJsonText(*body)) return httpError(400, BAD_TEXT);
  return std::move(*body);
}

bool Router::isUploadPath(std::string_view path) {
  // substr() stops at the end of the view, so a path shorter than the prefix just compares
  // unequal.
  return path.substr(0, UPLOAD_PREFIX.size()) == UPLOAD_PREFIX;
}

Result<Accounts::Account> Router::authenticate(const ApiRequest& request) {
  std::string token = credential(request.header("authorization"), "bearer");
  if (token.empty()) return httpError(401, "Sign in first.");
  // The result has two layers. An error means the lookup itself failed and keeps its own status;
  // an empty optional inside a good result means that the token gave no account, and becomes 401.
  auto account = services_.accounts.byToken(token, localUserOf(request));
  if (!account) return account.error();
  if (!*account) return httpError(401, "Unknown or expired sign-in. Sign in again.");
  return **account;
}

std::variant<ApiResponse, Router::Deferred> Router::begin(const ApiRequest& request) {
  // The pointer is loaded once into a local, so the null test and the call see the same plan even
  // if another thread changes faults_ in between.
  if (FaultPlan* plan = faults_.load()) {
    if (auto injected = plan->intercept(request)) return *injected;
  }
  // This runs before any routing, so the handlers can pass path and query text on as UTF-8 without
  // NUL.
  if (auto refusal = refuseBadText(request)) return withApiHeaders(*refusal);
  // One rule for the body of every API route: a POST or PATCH, and any request that sends a body, sends
  // a JSON object as application/json.
  if (request.path().substr(0, API_PREFIX.size()) == API_PREFIX &&
      (request.method == "POST" || request.method == "PATCH" || !request.body.empty())) {
    // This holds for routes that read no field too: a POST to sign out or to make an audio link
    // needs at least {}. The parsed value is dropped here, and handlers that need it call
    // bodyObject() again.
    if (auto body = bodyObject(request); !body) return withApiHeaders(ApiResponse::fromError(body.error()));
  }
  if (request.path() == "/api/auth/signin" && request.method == "POST") {
    auto verdict = signIn(request);
    if (auto* work = std::get_if<Deferred>(&verdict)) {
      // The wrapper adds the API headers to an answer that exists only once the work has run.
      // createsAccount and delay must be copied across, or the caller would see their defaults.
      return Deferred{[run = std::move(work->run)] { return withApiHeaders(run()); }, work->createsAccount,
                      work->delay};
    }
    return withApiHeaders(std::get<ApiResponse>(std::move(verdict)));
  }
  if (answersAtOnce(request)) return withApiHeaders(route(request));
  // The request is copied into the closure, as the caller's object may be gone when the work runs.
  // The router is held only by pointer and must outlive the work. Only a GET is marked as one that
  // stops with its client; requests that change or delete notes are not.
  return Deferred{.run = [this, request] { return withApiHeaders(route(request)); },
                  .queue = Deferred::Queue::Database,
                  .stopsWithClient = request.method == "GET"};
}

bool Router::answersAtOnce(const ApiRequest& request) {
  // Paths outside the API prefix end in route() before any account or library lookup: they get a
  // page, a refusal or a 404. A new route there that reads the database would run on the caller's
  // thread.
  return request.path().substr(0, API_PREFIX.size()) != API_PREFIX;
}

ApiResponse Router::handle(const ApiRequest& request) {
  auto verdict = begin(request);
  // The work runs right here on the calling thread; its delay and queue are not looked at, as they
  // are for a caller that schedules the work.
  if (auto* work = std::get_if<Deferred>(&verdict)) return work->run();
  return std::get<ApiResponse>(std::move(verdict));
}

ApiResponse Router::route(const ApiRequest& request) {
  const std::string_view path = request.path();
  const std::string& method = request.method;

  // The first match wins. Paths that need no account stand before the table, because a match in
  // the table goes through authenticate().
  if (findWebAsset(path)) return method == "GET" ? page(request) : ApiResponse::methodNotAllowed("GET");
  if (path == "/api/auth/signin") return ApiResponse::methodNotAllowed("POST");  // POST goes by begin()
  if (isUploadPath(path)) return ApiResponse::methodNotAllowed("PUT");
  if (path == "/v1/listen")
    return ApiResponse::error(426, "The speech service needs a WebSocket connection.");
  // A media link: its secret is the credential (a player sends no bearer token).
  if (path.substr(0, MEDIA_PREFIX.size()) == MEDIA_PREFIX) {
    if (method != "GET") return ApiResponse::methodNotAllowed("GET");
    // Everything after the prefix is the secret, slashes included, and it is passed on without
    // decoding.
    auto audio = services_.library.audioByLink(path.substr(MEDIA_PREFIX.size()));
    return audio ? audioAnswer(request, *audio, false) : ApiResponse::fromError(audio.error());
  }

  // The routes of a signed-in account. `prefix` routes also take sub-paths. Without a method the handler
  // decides which it takes.
  struct Route {
    std::string_view path;
    const char* method;
    // Handlers share one signature and receive an account that is already authenticated, so they
    // do not check the token again.
    ApiResponse (Router::*handler)(const ApiRequest&, const Accounts::Account&);
    bool prefix = false;
  };
  static const Route ROUTES[] = {
      {"/api/auth/signout", "POST", &Router::signOut},
      {"/api/me", "GET", &Router::me},
      {"/api/speech/status", "GET", &Router::speechStatus},
      {"/api/notes/audio-url", "POST", &Router::audioUrl},
      {"/api/notes/desktop", "POST", &Router::desktop},
      {LIBRARY_PREFIX, nullptr, &Router::library, true},
  };
  for (const auto& route : ROUTES) {
    // A prefix route matches only at a '/': "/api/library/notes" and "/api/library/notes/5" match,
    // "/api/library/notesX" does not. The size test must come before the index, which would
    // otherwise reach past the end of an equal path.
    bool matches = path == route.path ||
                   (route.prefix && path.size() > route.path.size() &&
                    path.substr(0, route.path.size()) == route.path && path[route.path.size()] == '/');
    if (!matches) continue;
    // The method is tested before the token, so a wrong method gets 405 even from a client that is
    // not signed in.
    if (route.method && method != route.method) return ApiResponse::methodNotAllowed(route.method);
    auto account = authenticate(request);
    if (!account) return ApiResponse::fromError(account.error());
    return (this->*route.handler)(request, *account);
  }
  return ApiResponse::error(404, "Not found.");
}

// Settles what can be told without the password and leaves the password check to the returned
// work. The claim on the address is held from enter() until that work has noted its outcome, so
// two sign-ins under one key do not overlap.
std::variant<ApiResponse, Router::Deferred> Router::signIn(const ApiRequest& request) {
  auto body = bodyObject(request);
  if (!body) return ApiResponse::fromError(body.error());
  auto email = body->find("email");
  auto password = body->find("password");
  if (email == body->end() || !email->is_string() || password == body->end() || !password->is_string()) {
    return ApiResponse::error(400, "Give \"email\" and \"password\" as strings.");
  }
  // Text that cannot be normalised leaves address empty: throttling and the account lookup are
  // skipped, and accounts.signIn() gets the text as sent and decides the answer.
  auto normalised = Accounts::normaliseEmail(email->get_ref<const std::string&>());
  // Guesses are counted per address and guessing user, so another local user's wrong passwords never
  // hold back the owner's sign-in.
  std::optional<std::string> address;
  if (normalised) {
    // The owner's key is the bare address, while user 1001 gets "uid 1001 " in front of it, so
    // their failures are counted apart.
    address = request.fromOwner ? *normalised
              : request.peerUid ? "uid " + std::to_string(*request.peerUid) + " " + *normalised
                                : "unknown peer " + *normalised;
  }
  std::shared_ptr<void> underWay;
  bool creates = false;
  std::chrono::milliseconds delay{0};
  if (address) {
    auto busy = [](const std::string& text, int64_t seconds) {
      ApiResponse r = ApiResponse::error(429, text);
      r.headers.emplace_back("Retry-After", std::to_string(seconds));
      return r;
    };
    // The owner is not refused for earlier wrong passwords but gets a delay, which travels in the
    // Deferred; other callers get 429 with the seconds left in Retry-After.
    if (request.fromOwner) {
      delay = throttle_.delay(*address);
    } else if (auto wait = throttle_.retryAfter(*address)) {
      return busy("Too many wrong passwords. Try again later.", *wait);
    }
    // The pointer stands for the claim on the address, which ends with its last copy. The early
    // returns below thus release it by themselves, while the closure's copy carries it into the
    // deferred work and releases it even if that work is destroyed without running.
    underWay = throttle_.enter(*address);
    if (!underWay) return busy("A sign-in of this address is under way.", 1);
    // Asked only once the claim is held, so another sign-in under the same key cannot create the
    // account between this lookup and the work.
    auto known = services_.accounts.exists(*normalised);
    if (!known) return ApiResponse::fromError(known.error());
    creates = !*known;
    if (creates && !request.fromOwner) {
      return ApiResponse::error(403, "Accounts are made only by the user this server runs as.");
    }
    // A client that asks before it creates an account ("create": false) is told the address is unknown:
    // a typo must not silently make a new, empty account.
    if (auto create = body->find("create");
        creates && create != body->end() && create->is_boolean() && !*create) {
      return ApiResponse::json(404,
                               json{{"error", "No account uses this address yet."}, {"code", "no_account"}});
    }
  }
  // Email, password and local user are copied out now, because body and request may be gone when
  // the work runs. The lambda is mutable so that it can reset its own underWay.
  return Deferred{[this, address, underWay, emailText = email->get<std::string>(),
                   pass = password->get<std::string>(), user = localUserOf(request)]() mutable {
                    auto signedIn = services_.accounts.signIn(emailText, pass, user);
                    // Only a 401 counts as a wrong guess. A failure of another kind says nothing
                    // about the password and must not bring the client closer to being held back.
                    if (address && !signedIn && httpStatusOf(signedIn.error()) == 401)
                      throttle_.failed(*address);
                    // Both outcomes are noted while the address is still claimed, so the next
                    // attempt already meets the new count.
                    if (address && signedIn) throttle_.succeeded(*address);
                    // The address is free again before its answer goes out, so the client's next sign-in is
                    // not refused as one still under way.
                    underWay.reset();
                    if (!signedIn) return ApiResponse::fromError(signedIn.error());
                    return ApiResponse::json(200, json{{"token", signedIn->token},
                                                       {"email", signedIn->account.email},
                                                       {"created", signedIn->created}});
                  },
                  creates, delay};
}

ApiResponse Router::signOut(const ApiRequest& request, const Accounts::Account&) {
  // The same header has passed authenticate(), so the token is not empty here.
  auto r = services_.accounts.signOut(credential(request.header("authorization"), "bearer"));
  return r ? ApiResponse::json(200, json{{"ok", true}}) : ApiResponse::fromError(r.error());
}

ApiResponse Router::me(const ApiRequest&, const Accounts::Account& account) {
  return ApiResponse::json(200, json{{"email", account.email}});
}

ApiResponse Router::speechStatus(const ApiRequest&, const Accounts::Account&) {
  using State = models::SpeechModels::State;
  auto status = services_.models.status();
  // Indexed by the numeric value of State: the order must follow that enum, and a state added
  // there needs its name here.
  static const char* const NAMES[] = {"waiting", "downloading", "preparing", "ready", "failed"};
  // Progress is rounded to three places: 0.45678 is scaled to 456.78, rounded to 457 and sent as
  // 0.457.
  json body{{"state", NAMES[static_cast<int>(status.state)]},
            {"model", status.model},
            {"progress", std::round(status.progress * 1000) / 1000}};
  if (status.state == State::Failed) body["error"] = status.error;
  return ApiResponse::json(200, body);
}

ApiResponse Router::audioUrl(const ApiRequest& request, const Accounts::Account& account) {
  auto body = bodyObject(request);
  if (!body) return ApiResponse::fromError(body.error());
  auto ext = body->find("ext");
  // A missing "ext" is accepted as m4a; only a value that is present and differs is refused.
  if (ext != body->end() && (!ext->is_string() || *ext != "m4a")) {
    return ApiResponse::error(400, "Only m4a recordings can be uploaded.");
  }
  // The link is made for this account, and its secret comes back in the path of the PUT, where
  // beginUpload() takes it as the credential in place of a bearer token.
  auto link = services_.uploads.create(account.id);
  if (!link) return ApiResponse::fromError(link.error());
  return ApiResponse::json(200, json{{"upload_url", publicBase_ + std::string(UPLOAD_PREFIX) + link->secret},
                                     {"path", link->path}});
}

ApiResponse Router::desktop(const ApiRequest& request, const Accounts::Account& account) {
  auto body = bodyObject(request);
  if (!body) return ApiResponse::fromError(body.error());
  return answer(actions_.run(account, *body));
}

ApiResponse Router::library(const ApiRequest& request, const Accounts::Account& account) {
  Library& library = services_.library;
  const std::string& method = request.method;
  // The match in route() ensures that rest is empty or starts with '/', which the remove_prefix()
  // below depends on.
  std::string_view rest = request.path().substr(LIBRARY_PREFIX.size());
  if (rest.empty()) {
    if (method != "GET") return ApiResponse::methodNotAllowed("GET");
    auto q = queryValue(request.query(), "q");
    // "?q=" still searches, with an empty text; only a query without q lists the notes.
    return answer(q ? library.search(account.id, *q) : library.list(account.id));
  }
  rest.remove_prefix(1);  // the '/'
  auto slash = rest.find('/');
  int64_t id = 0;
  // For "12/lines/3" the id is 12 and what becomes "lines/3". For "12" alone slash is npos, and
  // substr() takes the whole rest. "12/" leaves what empty and ends in the 404 further down.
  if (!parseId(rest.substr(0, slash), id)) return ApiResponse::error(404, "No such note.");
  if (slash == std::string_view::npos) {
    if (method == "GET") return answer(library.note(account.id, id));
    if (method == "PATCH") {
      auto body = bodyObject(request);
      if (!body) return ApiResponse::fromError(body.error());
      auto title = body->find("title");
      if (title == body->end() || !title->is_string()) {
        return ApiResponse::error(400, "Give the new \"title\" as a string.");
      }
      return answer(library.rename(account.id, id, title->get_ref<const std::string&>()));
    }
    if (method == "DELETE") {
      auto removed = library.remove(account.id, id);
      return removed ? ApiResponse::json(200, json{{"ok", true}}) : ApiResponse::fromError(removed.error());
    }
    return ApiResponse::methodNotAllowed("GET, PATCH, DELETE");
  }
  std::string_view what = rest.substr(slash + 1);
  if (what == "speakers" || what.substr(0, 6) == "lines/") {
    if (method != "PATCH") return ApiResponse::methodNotAllowed("PATCH");
    auto body = bodyObject(request);
    if (!body) return ApiResponse::fromError(body.error());
    // A value of the wrong type is treated like a missing one, so both lead to the same 400.
    auto text = [&](const char* name) -> std::optional<std::string> {
      auto it = body->find(name);
      if (it == body->end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    if (what == "speakers") {
      auto voice = text("voice");
      auto name = text("name");
      if (!voice || !name) return ApiResponse::error(400, "Give the \"voice\" and its \"name\" as strings.");
      return answer(library.nameSpeaker(account.id, id, *voice, *name));
    }
    int64_t index = 0;
    // 6 is the length of "lines/", the prefix tested above; "lines/" with nothing after it fails
    // in parseId() and gets 404.
    if (!parseId(what.substr(6), index)) return ApiResponse::error(404, "No such line.");
    // Required even when only the speaker changes, since editLine() takes the text the client was
    // showing along with the change.
    auto shown = text("shown");
    if (!shown) return ApiResponse::error(400, "Give the line's text as shown (\"shown\") as a string.");
    Library::LineChange change;
    // An absent key leaves its field of change untouched, so a request can alter one of them
    // without sending the other.
    for (const char* name : {"text", "who"}) {
      auto it = body->find(name);
      if (it == body->end()) continue;
      if (!it->is_string()) return ApiResponse::error(400, std::string("Give \"") + name + "\" as a string.");
      (std::string_view(name) == "text" ? change.text : change.who) = it->get<std::string>();
    }
    if (auto it = body->find("speaker"); it != body->end()) {
      if (!it->is_null() && !it->is_string())
        return ApiResponse::error(400, "Give \"speaker\" as a string or null.");
      // Unlike the two fields above, speaker tells three cases apart: an absent key assigns
      // nothing, null assigns an empty optional, and a string assigns its text.
      change.speaker = it->is_null() ? std::optional<std::string>() : it->get<std::string>();
    }
    // parseId() accepts no sign, so the cast to size_t never meets a negative number.
    return answer(library.editLine(account.id, id, static_cast<size_t>(index), *shown, change));
  }
  if (what == "summary") {
    // POST asks for a new summary and reads no field of the body; PATCH hands the whole object to
    // editSummary().
    if (method == "POST") return answer(library.rewriteSummary(account.id, id));
    if (method != "PATCH") return ApiResponse::methodNotAllowed("PATCH, POST");
    auto body = bodyObject(request);
    if (!body) return ApiResponse::fromError(body.error());
    return answer(library.editSummary(account.id, id, *body));
  }
  if (what == "audio-link") {
    if (method != "POST") return ApiResponse::methodNotAllowed("POST");
    auto secret = library.audioLink(account.id, id);
    if (!secret) return ApiResponse::fromError(secret.error());
    // The url is a path on this server, unlike upload_url, which carries publicBase_. route()
    // later takes the secret from it and looks the audio up without a bearer token.
    return ApiResponse::json(200, json{{"url", std::string(MEDIA_PREFIX) + *secret}});
  }
  if (what != "audio" && what != "export") return ApiResponse::error(404, "Not found.");
  if (method != "GET") return ApiResponse::methodNotAllowed("GET");
  if (what == "export") {
    // The name serves twice, to choose the format and as the extension of the downloaded file:
    // "srt" gives a file ending in .srt. It reaches the header only after exportFormat() has
    // accepted it.
    const std::string name = queryValue(request.query(), "format").value_or("md");
    auto format = text::exportFormat(name);
    if (!format) return ApiResponse::error(400, "Export as \"md\", \"txt\", \"srt\", \"vtt\" or \"json\".");
    auto note = library.note(account.id, id);
    if (!note) return ApiResponse::fromError(note.error());
    ApiResponse r{
        200, std::string(text::exportContentType(*format)), text::exportNote(*note, *format), {}, {}};
    // The note must hold its title as a string, because get<std::string>() throws on any other
    // JSON type.
    r.headers.emplace_back("Content-Disposition",
                           text::attachment(text::safeFileName((*note)["title"].get<std::string>(), name)));
    r.headers.emplace_back("Cache-Control", "private, no-store");
    // Keeps a browser from guessing another type, such as HTML, from what the note's text looks
    // like.
    r.headers.emplace_back("X-Content-Type-Options", "nosniff");
    return r;
  }
  auto audio = library.audio(account.id, id);
  if (!audio) return ApiResponse::fromError(audio.error());
  return audioAnswer(request, *audio, true);
}

ApiResponse Router::page(const ApiRequest& request) {
  // route() calls this only after it has found an asset for the same path, so the pointer is not
  // null.
  const WebAsset* asset = findWebAsset(request.path());
  return ApiResponse::webPage(std::string(asset->contentType), std::string(asset->body),
                              ApiResponse::pagePolicy(request.header("host")));
}

std::variant<ApiResponse, Uploads::Claim> Router::beginUpload(const ApiRequest& head) {
  if (FaultPlan* plan = faults_.load()) {
    if (auto injected = plan->intercept(head)) return *injected;
  }
  if (head.method != "PUT") return ApiResponse::methodNotAllowed("PUT");
  // The caller must have tested the path with isUploadPath() first: substr() throws when the path
  // is shorter than the prefix.
  std::string_view secret = head.path().substr(UPLOAD_PREFIX.size());
  std::optional<uint64_t> declared;
  if (std::string length = head.header("content-length"); !length.empty()) {
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), n);
    // The number must fill the whole header: "1024" declares 1024 bytes, while "10x" or a value
    // past 64 bits leaves declared empty, and claim() sees the same as for a request without the
    // header.
    if (ec == std::errc() && end == length.data() + length.size()) declared = n;
  }
  auto claim = services_.uploads.claim(secret, head.header("content-type"), declared);
  if (!claim) return ApiResponse::fromError(claim.error());
  return *claim;
}

ApiResponse Router::endUpload(const Uploads::Claim& claim, const Result<uint64_t>& received) {
  // A claim from beginUpload() has to end here in one of two ways: a failed transfer is abandoned
  // and keeps the error of the transfer, a finished one is completed with the number of bytes
  // received.
  if (!received) {
    services_.uploads.abandon(claim);
    return ApiResponse::fromError(received.error());
  }
  auto stored = services_.uploads.complete(claim, *received);
  return stored ? ApiResponse::json(200, json{{"ok", true}}) : ApiResponse::fromError(stored.error());
}

std::variant<ApiResponse, ListenParams> Router::beginListen(const ApiRequest& head) {
  if (FaultPlan* plan = faults_.load()) {
    if (auto injected = plan->intercept(head)) return *injected;
  }
  if (head.path() != "/v1/listen") return ApiResponse::error(404, "Not found.");
  if (head.method != "GET" && head.method != "POST") return ApiResponse::methodNotAllowed("GET, POST");
  std::string header = head.header("authorization");
  // The key may come under either scheme; "bearer" is tried only when "token" gave nothing.
  std::string key = credential(header, "token");
  if (key.empty()) key = credential(header, "bearer");
  // An empty key is not looked up. Missing, unknown and expired keys share one 401 text, so the
  // answer does not tell which it was.
  auto account = key.empty() ? std::nullopt : services_.speechKeys.check(key);
  if (!account) return ApiResponse::error(401, "The speech key is missing, unknown or expired.");
  auto params = ListenParams::parse(head.query());
  if (!params) return ApiResponse::fromError(params.error());
  // The account comes from the key and is set after parsing, so nothing in the query can choose
  // it.
  params->accountId = *account;
  return *params;
}

}  // namespace kt::server

// Requests to the local backend with arbitrary methods, targets, headers and bodies, handed to its router
// in-process the way its HTTP sessions do: uploads are written to the claimed partial file, speech
// connections only get their opening request checked. Whatever arrives:
// - every answer has a status the router gives (no internal failure), a failure's body is {"error": text},
//   a JSON answer parses, a 405 names what is allowed, a file answer lies in the audio folder;
// - nothing is written outside the data folder, no partial upload is left behind, and the audio folder holds
//   only owner-only recordings named by the server;
// - speech parameters are always within what the recogniser supports.
//
// Input: requests separated by lines "===". A request is "METHOD TARGET", header lines "name: value", an
// empty line and the body; "+<n>" instead moves the server's clock on by n seconds. In targets, header
// values and bodies, $T is a signed-in token, $S and $P the secret and path of an open upload link, $K,
// $L and $N the last speech key, live identifier and note identifier answered; a body that is just $M is
// a real m4a recording. "x-fuzz-cut: 1" makes an upload's body break off. With KT_FUZZ_TRACE set, every
// exchange is printed.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "core/Files.h"
#include "fuzz/FuzzCheck.h"
#include "server/accounts/Accounts.h"
#include "server/http/HttpError.h"
#include "server/http/Router.h"
#include "server/library/Library.h"
#include "server/library/Uploads.h"
#include "server/models/SpeechModels.h"
#include "server/speech/ListenParams.h"
#include "server/speech/SpeechKeys.h"
#include "server/store/Database.h"
#include "support/Media.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace kt::server;

namespace {

using kt::fuzz::check;

fs::path makeRoot() {
  fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  fs::path root = base / ("kt-fuzz-server-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  for (const fs::path& dir : {root / "data", root / "data" / "audio", root / "data" / "partial"}) {
    check(kt::files::makeDirs(dir, 0700).ok());
  }
  std::ofstream(root / "sentinel") << "x";
  return root;
}

std::string readAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void replaceAll(std::string& s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

std::string lowerCopy(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool isLowerHex(std::string_view s) {
  return s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

struct World {
  fs::path root = makeRoot();
  fs::path data = root / "data";
  int64_t nowMs = 1741079700000;  // 2025-03-04 09:15 UTC
  WallClock clock = [this] { return nowMs; };
  std::unique_ptr<Database> db =
      std::move(Database::open("sqlite:" + (data / "library.sqlite3").string()).value());
  Accounts accounts{*db, clock, 1};
  // No caps on links: inputs run one after another against one world, and the caps have their own tests.
  Uploads uploads{*db,
                  data / "audio",
                  data / "partial",
                  clock,
                  std::chrono::seconds(900),
                  Uploads::Limits{.maxOpenLinks = SIZE_MAX, .maxUnfiledBytes = UINT64_MAX}};
  Library library{*db, data / "audio", clock, 5};
  SpeechKeys speechKeys{*db, clock, std::chrono::seconds(600)};
  models::SpeechModels models{{}};  // never started: no model is ever loaded
  Router router{Router::Services{accounts, uploads, library, speechKeys, models}, "http://127.0.0.1:8787"};
  std::string m4a;
  std::string token;
  int64_t accountId = 0;              // of the fuzz account, which the links belong to
  std::optional<Uploads::Link> link;  // open, not yet claimed
  std::string path;                   // of the last link handed out, claimed or not
  std::string key, liveId, noteId;

  World() {
    fs::path tone = root / "tone.m4a";
    check(kt::test::makeM4a(tone, 0.3, 16000));
    m4a = readAll(tone);
    fs::remove(tone);
    signIn();
  }
  ~World() { fs::remove_all(root); }

  // A signed-in token for $T at the start of each input, also after an earlier input signed it out.
  void signIn() {
    if (token.empty() || !accounts.byToken(token, std::nullopt).value()) {
      auto signedIn = accounts.signIn("fuzz@example.com", "fuzz-password").value();
      token = signedIn.token;
      accountId = signedIn.account.id;
    }
  }

  std::string substitute(std::string s) {
    if (s.find("$S") != std::string::npos || (path.empty() && s.find("$P") != std::string::npos)) {
      if (!link) {
        link = uploads.create(accountId).value();  // $T may have been signed out by now
        path = link->path;
      }
      replaceAll(s, "$S", link->secret);
    }
    replaceAll(s, "$P", path);
    replaceAll(s, "$T", token);
    replaceAll(s, "$K", key);
    replaceAll(s, "$L", liveId);
    replaceAll(s, "$N", noteId);
    return s;
  }

  void remember(const ApiResponse& r) {
    if (r.contentType != "application/json" || r.status != 200) return;
    json body = json::parse(r.body);
    auto take = [&](const char* name, std::string& into) {
      if (auto it = body.find(name); it != body.end())
        into = it->is_string() ? it->get<std::string>() : it->dump();
    };
    take("key", key);
    if (auto url = body.find("upload_url"); url != body.end()) {
      std::string text = url->get<std::string>();
      link = Uploads::Link{text.substr(text.rfind('/') + 1), body.at("path").get<std::string>()};
      path = link->path;
    }
    take("live_id", liveId);
    take("note_id", noteId);
  }
};

// The statuses the router answers with; a 500 is an internal failure.
const std::set<int> STATUSES = {200, 400, 401, 404, 405, 409, 410, 413, 415, 426, 429};

void checkAnswer(const World& w, const ApiResponse& r) {
  check(STATUSES.count(r.status) == 1);
  if (!r.file.empty()) {
    check(r.status == 200 && r.file.parent_path() == w.data / "audio" && fs::is_regular_file(r.file));
    return;
  }
  if (r.contentType == "application/json") {
    json body = json::parse(r.body, nullptr, false);
    check(!body.is_discarded());
    if (r.status >= 400) {
      check(body.is_object() && body.size() == 1 && body.contains("error") && body["error"].is_string() &&
            !body["error"].get<std::string>().empty());
    }
  } else {
    check(r.status == 200);  // only pages come as other types
  }
  if (r.status == 405) {
    bool allow = false;
    for (const auto& [name, value] : r.headers) allow = allow || name == "Allow";
    check(allow);
  }
}

void checkParams(const ListenParams& p) {
  check(p.sampleRate == 16000 && (p.channels == 1 || p.channels == 2));
  check(p.endpointingMs == 0 || (p.endpointingMs >= ListenParams::MIN_ENDPOINTING_MS &&
                                 p.endpointingMs <= ListenParams::MAX_ENDPOINTING_MS));
  check(p.streams() >= 1 && p.streams() <= p.channels);
}

// The data folder holds the database, owner-only recordings named by the server and no partial upload;
// nothing else was made next to it.
void checkFolders(const World& w) {
  std::set<std::string> top;
  for (const auto& e : fs::directory_iterator(w.root)) top.insert(e.path().filename().string());
  check(top == std::set<std::string>{"data", "sentinel"});
  check(fs::is_empty(w.data / "partial"));
  for (const auto& e : fs::directory_iterator(w.data)) {
    std::string name = e.path().filename().string();
    check(name == "audio" || name == "partial" || name.rfind("library.sqlite3", 0) == 0);
  }
  for (const auto& e : fs::directory_iterator(w.data / "audio")) {
    std::string name = e.path().filename().string();
    check(name.size() == 36 && name.substr(32) == ".m4a" && isLowerHex(name.substr(0, 32)));
    check((e.status().permissions() & (fs::perms::group_all | fs::perms::others_all)) == fs::perms::none);
  }
}

ApiResponse upload(World& w, const ApiRequest& request) {
  auto verdict = w.router.beginUpload(request);
  if (auto* refusal = std::get_if<ApiResponse>(&verdict)) return *refusal;
  auto claim = std::get<Uploads::Claim>(verdict);
  check(claim.partial.parent_path() == w.data / "partial" && claim.file.parent_path() == w.data / "audio");
  w.link.reset();
  if (request.header("x-fuzz-cut") == "1") {
    std::ofstream(claim.partial, std::ios::binary) << request.body.substr(0, request.body.size() / 2);
    return w.router.endUpload(claim, httpError(400, "The upload was cut off."));
  }
  std::ofstream(claim.partial, std::ios::binary) << (request.body == "$M" ? w.m4a : request.body);
  return w.router.endUpload(claim, static_cast<uint64_t>(fs::file_size(claim.partial)));
}

ApiResponse exchange(World& w, const ApiRequest& request) {
  if (auto params = ListenParams::parse(request.query())) {
    checkParams(*params);
  } else {
    check(params.error().domain == HTTP_ERROR_DOMAIN && params.error().code == 400);
  }
  if (lowerCopy(request.header("upgrade")) == "websocket") {
    auto verdict = w.router.beginListen(request);
    if (auto* params = std::get_if<ListenParams>(&verdict)) {
      checkParams(*params);
      return ApiResponse::json(200, json::object());  // the speech session would take over here
    }
    return std::get<ApiResponse>(verdict);
  }
  if (Router::isUploadPath(request.path()) && request.method == "PUT") return upload(w, request);
  return w.router.handle(request);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World w;
  static const bool trace = std::getenv("KT_FUZZ_TRACE") != nullptr;  // each exchange on stderr
  w.signIn();
  std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> parts;
  for (size_t at = 0;;) {
    size_t end = input.find("\n===\n", at);
    parts.push_back(input.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 5;
  }
  for (const std::string& part : parts) {
    if (!part.empty() && part[0] == '+') {
      w.nowMs += 1000 * std::clamp(std::strtoll(part.c_str() + 1, nullptr, 10), 0LL, 86400LL);
      continue;
    }
    ApiRequest request;
    size_t headEnd = part.find("\n\n");
    std::string head = part.substr(0, headEnd);
    request.body = headEnd == std::string::npos ? std::string() : w.substitute(part.substr(headEnd + 2));
    size_t lineEnd = head.find('\n');
    std::string first = head.substr(0, lineEnd);
    size_t space = first.find(' ');
    request.method = first.substr(0, space);
    request.target = space == std::string::npos ? "/" : w.substitute(first.substr(space + 1));
    for (size_t at = lineEnd; at != std::string::npos && at < head.size();) {
      size_t next = head.find('\n', at + 1);
      std::string line = head.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
      at = next;
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      request.headers[lowerCopy(line.substr(0, colon))] = w.substitute(value);
    }
    ApiResponse response = exchange(w, request);
    if (trace)
      std::fprintf(stderr, "%s %s -> %d %s\n", request.method.c_str(), request.target.c_str(),
                   response.status, response.body.substr(0, 120).c_str());
    checkAnswer(w, response);
    w.remember(response);
    checkFolders(w);
  }
  return 0;
}

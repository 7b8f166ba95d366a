/*
 * Runs a real server in the test process through `ServerHarness`, sends it requests it must
 * refuse, and checks the status, the error body and that the server still answers afterwards.
 * Tables of cases drive the larger tests: one harness takes a whole table of malformed requests,
 * while the limit scenarios start a new server each, configured with small limits. `Client`
 * bundles the calls of one signed-in account, and the SQL helpers open the server's SQLite file
 * beside it to plant rows or read what was stored. Time limits are reached by moving the harness's
 * clock, or by short sleeps where sockets and locks are involved. Many steps depend on what
 * earlier ones left behind, so their order within a test matters.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <functional>
#include <future>
#include <thread>

#include "ServerHarness.h"
#include "SpeechClient.h"
#include "server/accounts/Crypto.h"
#include "support/Media.h"
#include "support/Process.h"

namespace kt {
namespace {

using nlohmann::json;

// One server takes the whole table, so a request that brought it down would fail the ones after
// it. The token and `liveId` taken at the start are used again in the last check, which shows that
// the refusals ended neither the session nor the live transcript.
TEST(BadInput, EveryMalformedRequestGetsAClearErrorAndTheServerCarriesOn) {
  // 3 MiB is 3,145,728 bytes. The `deep` body of about 2,000,000 bytes fits and has to be refused
  // for its nesting, while the blank body of 3500 * 1024 = 3,584,000 bytes does not fit and gets
  // 413.
  test::ServerHarness harness([](server::ServerConfig& c) { c.maxJsonBytes = 3 << 20; });
  std::string token = harness.signIn("ada@example.com");
  std::string liveId = harness.desktop(token, json{{"action", "live_start"}}).second["live_id"];
  std::string bearer = "Bearer " + token;
  struct Case {
    std::string method;
    std::string path;
    std::string body;
    // The whole header value, scheme included. Empty means that no such header is sent, which is a
    // different case from a bare "Bearer".
    std::string authorization;
    long status;
    // A case that gives its own list replaces this one altogether: `{}` sends no content type, and
    // a list with only an Origin would lose the JSON type and be refused for that instead.
    std::vector<std::pair<std::string, std::string>> headers = {{"content-type", "application/json"}};
  };
  // The server's own origin, accepted further down. With ".evil.example" appended it still begins
  // with the right text, so that case fails if origins are compared by prefix.
  const std::string own = harness.base();
  // levels.sys nested a million deep: 2 MB, under the body limit.
  const std::string deep = "{\"action\":\"finish\",\"path\":\"p\",\"duration_sec\":3,\"levels\":{\"sys\":" +
                           std::string(1000000, '[') + std::string(1000000, ']') + "}}";
  // nested(2) is "[[]]". The 65 levels used below sit inside the request's own object, which makes
  // 66.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // An address that has no account yet. Signing in with an unknown address creates one, so a
  // refusal that came too late would leave a trace, and the check after the loop looks for it.
  const std::string signin = json{{"email", "mallory@example.com"}, {"password", "guess-guess"}}.dump();
  const std::string desktop = "/api/notes/desktop";
  // The JSON library reads a braced list as an object when its elements are all pairs led by a
  // string, and as an array otherwise: {{"action", 5}} becomes {"action":5}, while {1, 2} stays
  // [1,2], which is how the wrong-typed `levels` is made.
  auto action = [](json body) { return body.dump(); };
  // Each case is meant to be wrong in one respect, so that the status names the check that refused
  // it. The 201 short lines come to a few kilobytes, far below the byte limit, so their 413 comes
  // from the number of lines. "live_nope" is well formed but unknown, hence 404 and not 400.
  std::vector<Case> cases{
      {"POST", desktop, "{\"action\":", bearer, 400},
      {"POST", desktop, "[1,2]", bearer, 400},
      {"POST", desktop, "\"finish\"", bearer, 400},
      {"POST", desktop, "", bearer, 400},
      {"POST", desktop, "{}", bearer, 400},
      {"POST", desktop, action({{"action", 5}}), bearer, 400},
      {"POST", desktop, action({{"action", "explode"}}), bearer, 400},
      {"POST", desktop, action({{"action", "Finish"}}), bearer, 400},
      {"POST", desktop, action({{"action", "finish"}}), bearer, 400},
      {"POST", desktop, action({{"action", "finish"}, {"path", "audio/x.m4a"}, {"duration_sec", "12"}}),
       bearer, 400},
      {"POST", desktop, action({{"action", "finish"}, {"path", "audio/x.m4a"}, {"duration_sec", -1}}), bearer,
       400},
      {"POST", desktop, action({{"action", "finish"}, {"path", "audio/x.m4a"}, {"duration_sec", 1.5}}),
       bearer, 400},
      {"POST", desktop, action({{"action", "finish"}, {"path", 7}, {"duration_sec", 3}}), bearer, 400},
      {"POST", desktop,
       action({{"action", "finish"}, {"path", "p"}, {"duration_sec", 3}, {"levels", {1, 2}}}), bearer, 400},
      {"POST", desktop, action({{"action", "finish"}, {"path", "p"}, {"duration_sec", 3}, {"computer", 1}}),
       bearer, 400},
      {"POST", desktop, action({{"action", "live_start"}, {"computer", json::array()}}), bearer, 400},
      {"POST", desktop, action({{"action", "live_push"}, {"live_id", liveId}}), bearer, 400},
      {"POST", desktop, action({{"action", "live_push"}, {"live_id", liveId}, {"lines", "a"}}), bearer, 400},
      {"POST", desktop, action({{"action", "live_push"}, {"live_id", liveId}, {"lines", {{{"who", "you"}}}}}),
       bearer, 400},
      {"POST", desktop, action({{"action", "live_push"}, {"live_id", liveId}, {"lines", {1}}}), bearer, 400},
      {"POST", desktop,
       action({{"action", "live_push"}, {"live_id", liveId}, {"lines", json::array()}, {"partial", 3}}),
       bearer, 400},
      {"POST", desktop, action({{"action", "live_end"}, {"live_id", "live_nope"}, {"lines", json::array()}}),
       bearer, 404},
      {"POST", desktop, std::string(3500 * 1024, ' '), bearer, 413},
      {"POST", desktop,
       action({{"action", "live_push"},
               {"live_id", liveId},
               {"lines", std::vector<json>(201, json{{"who", "you"}, {"text", "hi"}})}}),
       bearer, 413},
      // Nesting is limited while parsing, on every JSON route.
      {"POST", desktop, deep, bearer, 400},
      {"POST", desktop, "{\"action\":\"live_token\",\"x\":" + nested(65) + "}", bearer, 400},
      {"POST", "/api/notes/audio-url", "{\"x\":" + nested(100000) + "}", bearer, 400},
      {"POST", "/api/auth/signin", "{\"email\":" + nested(100000) + "}", "", 400},
      {"POST", desktop,
       action({{"action", "finish"}, {"path", "p"}, {"duration_sec", 3}, {"levels", {{"sys", {"loud"}}}}}),
       bearer, 400},
      {"POST", desktop,
       action({{"action", "finish"}, {"path", "p"}, {"duration_sec", 3}, {"levels", {{"sys", {{1, 2}}}}}}),
       bearer, 400},
      {"POST", desktop,
       action({{"action", "finish"}, {"path", "p"}, {"duration_sec", 3}, {"levels", {{"step", "0.1"}}}}),
       bearer, 400},
      // What any web page may send: a simple (text/plain) post, a foreign Origin, another host name.
      {"POST", "/api/auth/signin", signin, "", 415, {{"content-type", "text/plain"}}},
      {"POST", "/api/auth/signin", signin, "", 415, {}},
      {"POST",
       desktop,
       action({{"action", "live_start"}}),
       bearer,
       415,
       {{"content-type", "text/plain;charset=UTF-8"}}},
      {"POST",
       "/api/auth/signin",
       signin,
       "",
       403,
       {{"content-type", "application/json"}, {"origin", "http://evil.example"}}},
      {"POST",
       desktop,
       action({{"action", "live_token"}}),
       bearer,
       403,
       {{"content-type", "application/json"}, {"origin", "null"}}},
      {"POST",
       desktop,
       action({{"action", "live_token"}}),
       bearer,
       403,
       {{"content-type", "application/json"}, {"origin", own + ".evil.example"}}},
      {"GET", "/api/me", "", bearer, 421, {{"host", "evil.example:" + std::to_string(harness.port())}}},
      {"GET", "/", "", "", 421, {{"host", "127.0.0.2:" + std::to_string(harness.port())}}},
      {"POST",
       "/api/auth/signin",
       signin,
       "",
       421,
       {{"content-type", "application/json"}, {"host", "rebound.example"}}},
      {"POST", desktop, action({{"action", "live_token"}}), "", 401},
      {"POST", desktop, action({{"action", "live_token"}}), "Bearer", 401},
      {"POST", desktop, action({{"action", "live_token"}}), "Basic " + token, 401},
      {"POST", desktop, action({{"action", "live_token"}}), "Bearer " + std::string(64, 'f'), 401},
      {"GET", desktop, "", bearer, 405},
      {"PUT", "/api/notes/audio-url", "{}", bearer, 405},
      {"POST", "/api/notes/audio-url", action({{"ext", "wav"}}), bearer, 400},
      {"POST", "/api/notes/audio-url", "nope", bearer, 400},
      {"DELETE", "/api/auth/signin", "", "", 405},
      {"POST", "/api/auth/signin", "{", "", 400},
      {"POST", "/", "{}", "", 405},
      {"GET", "/api/library/notes/abc", "", bearer, 404},
      {"GET", "/api/library/notes/99999", "", bearer, 404},
      {"GET", "/api/library/notes/1/../../me", "", bearer, 404},
      {"GET", "/api/library/notesX", "", bearer, 404},
      {"GET", "/api/library/notes/99999/audio", "", bearer, 404},
      {"GET", "/api/library/notes", "", "", 401},
      {"GET", "/v1/listen", "", "", 426},
      {"GET", "/nowhere", "", "", 404},
      {"GET", "/../../etc/passwd", "", "", 404},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers = c.headers;
    // An empty value must add no header at all, or the cases for a missing token would test an
    // empty one.
    if (!c.authorization.empty()) headers.emplace_back("authorization", c.authorization);
    auto r = harness.request(c.method, c.path, c.body, headers);
    // Only the first 80 characters of the body go into the message, as some bodies are megabytes
    // long.
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body.substr(0, 80) << " -> "
                                  << r.body;
    json answer = test::parseJson(r.body);
    // is_object() has to come first, because looking up a name in an array throws. On an object
    // without "error" the lookup inserts a null, so is_string() turns false and the case fails
    // with its message.
    EXPECT_TRUE(answer.is_object() && answer["error"].is_string() &&
                !answer["error"].get<std::string>().empty())
        << c.method << " " << c.path << " -> " << r.body;
  }

  // None of the refused sign-ins made an account: this one creates it.
  auto made = harness.post("/api/auth/signin",
                           json{{"email", "mallory@example.com"}, {"password", "another-one"}}, "");
  EXPECT_EQ(made.status, 200);
  // The password differs from the one in the refused requests. Had one of those made the account,
  // this sign-in would meet an existing account and a wrong password.
  EXPECT_EQ(test::parseJson(made.body)["created"], true);
  // The page's own forms of this server are served.
  const std::string port = std::to_string(harness.port());
  // Just the Host header varies here. The capitals show that the name is compared without regard
  // to case.
  for (const std::string& host :
       {"127.0.0.1:" + port, "localhost:" + port, "LOCALHOST:" + port, "[::1]:" + port}) {
    EXPECT_EQ(harness.request("GET", "/", "", {{"host", host}}).status, 200) << host;
  }
  // ada's account exists already, so the password has to be the one the harness signed her in
  // with; any other would give 401 and hide the result of the Origin check.
  const std::string ada = json{{"email", "ada@example.com"}, {"password", "correct horse"}}.dump();
  for (const std::string& origin : {own, "http://localhost:" + port}) {
    auto r = harness.request("POST", "/api/auth/signin", ada,
                             {{"content-type", "application/json"}, {"origin", origin}});
    EXPECT_EQ(r.status, 200) << origin;
  }

  // Requests that are not even well-formed HTTP.
  struct Raw {
    std::string name;
    // Written to the socket as it stands, so a case can hold what an HTTP client would not send: a
    // header given twice, no Host, or a length that is not a number.
    std::string bytes;
    int status;
  };
  // Cases that must get past the Host check use this name, so that their refusal comes from the
  // part under test.
  const std::string hostPort = "127.0.0.1:" + port;
  // "huge head" and "bad length" name a foreign Host and still expect 431 and 400, not 421: a head
  // that can't be read is refused before its Host is judged. "declared too large" sends two bytes
  // of body and is answered from the declared length alone.
  std::vector<Raw> raws{
      {"garbage", "BLAH\r\n\r\n", 400},
      {"huge head", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n", 431},
      {"bad length", "POST /api/auth/signin HTTP/1.1\r\nHost: x\r\nContent-Length: zebra\r\n\r\n", 400},
      {"declared too large",
       "POST /api/auth/signin HTTP/1.1\r\nHost: " + hostPort +
           "\r\nContent-Length: 99999999999\r\nConnection: "
           "close\r\n\r\n{}",
       413},
      {"upgrade elsewhere",
       "GET /api/me HTTP/1.1\r\nHost: " + hostPort +
           "\r\nConnection: Upgrade\r\nUpgrade: "
           "websocket\r\nSec-WebSocket-Version: 13\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
       404},
      {"no host", "GET / HTTP/1.0\r\n\r\n", 421},
      {"speech from another site",
       "GET /v1/listen?encoding=linear16&sample_rate=16000 HTTP/1.1\r\nHost: " + hostPort +
           "\r\nOrigin: http://evil.example\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
           "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
       403},
      // One copy for the guard, another for the route: refused whatever the order.
      {"a foreign Host, then our own",
       "GET / HTTP/1.1\r\nHost: evil.example\r\nHost: " + hostPort + "\r\nConnection: close\r\n\r\n", 400},
      {"our own Host twice",
       "GET / HTTP/1.1\r\nHost: " + hostPort + "\r\nHost: " + hostPort + "\r\nConnection: close\r\n\r\n",
       400},
      {"a foreign Origin, then our own",
       "POST /api/auth/signin HTTP/1.1\r\nHost: " + hostPort + "\r\nOrigin: http://evil.example\r\nOrigin: " +
           own + "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
           std::to_string(ada.size()) + "\r\n\r\n" + ada,
       400},
      {"a simple Content-Type, then JSON",
       "POST /api/auth/signin HTTP/1.1\r\nHost: " + hostPort +
           "\r\nContent-Type: text/plain\r\nContent-Type: application/json\r\nConnection: close\r\n"
           "Content-Length: " +
           std::to_string(ada.size()) + "\r\n\r\n" + ada,
       400},
      {"speech under another name",
       "GET /v1/listen?encoding=linear16&sample_rate=16000 HTTP/1.1\r\nHost: evil.example:" + port +
           "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
           "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
       421},
  };
  for (const auto& r : raws) EXPECT_EQ(harness.raw(r.bytes), r.status) << r.name;

  auto page = harness.request("GET", "/");
  EXPECT_EQ(page.status, 200) << "the server must still serve after all that";
  // An empty `lines` array is a valid push, unlike the missing or wrong-typed ones above, so 200
  // means that the live transcript is still open under this token.
  EXPECT_EQ(
      harness.desktop(token, json{{"action", "live_push"}, {"live_id", liveId}, {"lines", json::array()}})
          .first,
      200);
}

namespace fs = std::filesystem;

// A short WAV file: audio, but not MPEG-4.
std::string wavBytes() {
  // 16,000 zero bytes are 8,000 samples of 16 bits, one second of silence at the 8,000 Hz written
  // into the header.
  std::string pcm(16000, '\0');
  // The `n` lowest bytes of `v`, least significant first, as RIFF wants them: le(8000, 4) gives 40
  // 1F 00 00.
  auto le = [](uint32_t v, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
    return out;
  };
  // The RIFF size counts what follows it: 4 bytes of "WAVE", 24 of the format chunk and 8 of the
  // data header make 36, plus the samples, 16,036 in all. The format fields say PCM, one channel,
  // 8,000 samples and 16,000 bytes a second, 2 bytes a frame, 16 bits.
  return "RIFF" + le(36 + pcm.size(), 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(1, 2) + le(8000, 4) +
         le(16000, 4) + le(2, 2) + le(16, 2) + "data" + le(pcm.size(), 4) + pcm;
}

// Calls of one signed-in account.
struct Client {
  // A reference, so the harness has to outlive the client.
  test::ServerHarness& h;
  std::string token;
  // Signing in creates the account if the address is new. A further sign-in with the same address
  // gives another token and leaves this one valid.
  Client(test::ServerHarness& harness, const std::string& email) : h(harness), token(harness.signIn(email)) {}
  // Returns the whole response, because the scenarios on limits check for a refused link as well.
  HttpResponse link() { return h.post("/api/notes/audio-url", json{{"ext", "m4a"}}, token); }
  // A new link, `body` put to it: the PUT's status and the link's path.
  std::pair<long, std::string> upload(const std::string& body) {
    json l = test::parseJson(link().body);
    // When no link was given, status 0 matches no expected status, so the caller's check fails
    // there; reading the missing address as a string would throw instead.
    if (!l.contains("upload_url")) return {0, ""};
    // The PUT carries no token, as the link itself admits it. It claims audio/mp4 whatever `body`
    // is, so a 415 is a judgement of the bytes and not of the header.
    return {h.request("PUT", l["upload_url"], body, {{"content-type", "audio/mp4"}}).status, l["path"]};
  }
  // Also counts as a use of the token, which the scenario on idle tokens relies on.
  long me() { return h.request("GET", "/api/me", "", {{"authorization", "Bearer " + token}}).status; }
  // Empty when the server gives no key; the speech connection opened with it is then refused.
  std::string liveKey() { return h.desktop(token, json{{"action", "live_token"}}).second.value("key", ""); }
};

// A valid query for the speech route, so that refusals in the scenario below come from the caps
// and not from the parameters.
const char* const LISTEN = "encoding=linear16&sample_rate=16000&channels=1";

// The first column of the first row of `sql` in the server's database; -1 when there is none.
int64_t sqlNumber(const fs::path& data, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open((data / "library.sqlite3").c_str(), &db);
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(db, sql.c_str(), -1, &q, nullptr);
  // A statement that did not compile leaves `q` null; stepping it reports misuse, so that too ends
  // as -1, and finalizing null does nothing.
  int64_t n = sqlite3_step(q) == SQLITE_ROW ? sqlite3_column_int64(q, 0) : -1;
  sqlite3_finalize(q);
  sqlite3_close(db);
  return n;
}

// The number of hash rounds stored with the account, or -1 when the address has none. It tells
// whether a sign-in made the hash again.
int64_t storedIterations(const fs::path& data, const std::string& email) {
  return sqlNumber(data, "SELECT iterations FROM accounts WHERE email = '" + email + "'");
}

void runSql(const fs::path& data, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open((data / "library.sqlite3").c_str(), &db);
  // The running server uses the same file and may hold its lock for a moment. SQLite then retries
  // for up to 5 seconds instead of failing at once with "busy".
  sqlite3_busy_timeout(db, 5000);
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  sqlite3_close(db);
}

mode_t modeOf(const fs::path& p) {
  // Zeroed first, so a path that can't be examined yields mode 0 and fails the comparison. The
  // mask drops the file type: 0100600 becomes 0600.
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Each limit, on a server started with that limit small: the refusal, and that ordinary use goes on.
TEST(BadInput, EveryLimitRefusesClearlyAndOrdinaryUseGoesOn) {
  // The folder and the take are made once and captured by reference in the scenarios, so they have
  // to stay declared ahead of them.
  test::TempDir media;
  ASSERT_TRUE(test::makeM4a(media / "take.m4a", 2, 16000));
  const std::string m4a = test::readFile(media / "take.m4a");
  struct Scenario {
    const char* name;
    // Handed to the harness to set the limits of the server it starts. `{}` is an empty function,
    // for scenarios that need no setting of their own.
    std::function<void(server::ServerConfig&)> configure;
    std::function<void(test::ServerHarness&)> run;
  };
  std::vector<Scenario> scenarios{
      {"the owner's own wrong passwords hold the next sign-ins back, never lock out the right one",
       [](auto& c) {
         c.signInFailures = 3;
         c.signInWindow = std::chrono::seconds(60);
       },
       [](test::ServerHarness& h) {
         h.signIn("ada@example.com");
         // Returns the time taken along with the status, since holding back changes the delay and
         // not the answer: a wrong password still gets 401 and the right one 200.
         auto attempt = [&](const std::string& email, const std::string& password) {
           auto start = std::chrono::steady_clock::now();
           long status =
               h.post("/api/auth/signin", json{{"email", email}, {"password", password}}, "").status;
           return std::make_pair(status, std::chrono::steady_clock::now() - start);
         };
         // These three reach signInFailures. Their duration is not checked; the delay is expected
         // from the next attempt on.
         for (int i = 0; i < 3; ++i) EXPECT_EQ(attempt("ada@example.com", "wrong-guess").first, 401);
         // This attempt waits at least one second and is itself the fourth failure, so the next
         // one waits at least two.
         auto held = attempt("ada@example.com", "wrong-guess");
         EXPECT_EQ(held.first, 401);
         EXPECT_GE(held.second, std::chrono::milliseconds(1000)) << "held back after three";
         // Capitals and a trailing blank must lead to the same account and the same count.
         // Otherwise respelling the address would avoid the delay, and the two-second check would
         // fail.
         auto right = attempt("ADA@example.com ", "correct horse");
         EXPECT_EQ(right.first, 200) << "the same address in another spelling, with the right password";
         EXPECT_GE(right.second, std::chrono::milliseconds(2000)) << "held back longer after four";
         EXPECT_LT(attempt("bob@example.com", "correct horse").second, std::chrono::milliseconds(1000))
             << "other addresses go on";
         auto after = attempt("ada@example.com", "wrong-guess");
         EXPECT_EQ(after.first, 401);
         EXPECT_LT(after.second, std::chrono::milliseconds(1000)) << "the right password cleared the count";
       }},
      {"a hash with fewer rounds is made again at the next sign-in",
       [](auto& c) { c.passwordIterations = 3000; },
       [](test::ServerHarness& h) {
         h.signIn("old@example.com");
         // The same password hashed with 1,000 rounds, where this server is set to 3,000.
         auto weak = server::crypto::hashPassword("correct horse", 1000).value();
         // Salt, hash and rounds are replaced together, because a password can be checked only
         // with the three values that belong together.
         runSql(h.dataDir(), "UPDATE accounts SET salt = '" + weak.salt + "', hash = '" + weak.hash +
                                 "', iterations = 1000 WHERE email = 'old@example.com'");
         EXPECT_EQ(
             h.post("/api/auth/signin", json{{"email", "old@example.com"}, {"password", "nope-nope"}}, "")
                 .status,
             401);
         EXPECT_EQ(storedIterations(h.dataDir(), "old@example.com"), 1000) << "not on a wrong password";
         // The stored hash can't be turned back into the password, so the stronger one can be made
         // only here, when the right password has just been sent and checked.
         h.signIn("old@example.com");
         EXPECT_EQ(storedIterations(h.dataDir(), "old@example.com"), 3000);
         h.signIn("old@example.com");  // the new hash checks
       }},
      {"uploads other than MPEG-4 with AAC audio only are refused, whatever the media library could read",
       {},
       [&](test::ServerHarness& h) {
         Client ada(h, "ada@example.com");
         // MPEG-4 files that are not AAC audio alone: their other codecs' decoders must never run.
         const std::string video = "testsrc=size=64x48:rate=10:duration=3";
         const std::string tone = "sine=frequency=440:sample_rate=16000:duration=3";
         struct Made {
           const char* name;
           std::vector<std::string> args;
         };
         // All three are MPEG-4 containers, so looking at the container alone would let them
         // through. The last one even holds AAC, and has to be refused for the video stream beside
         // it.
         for (const auto& made : std::vector<Made>{
                  {"video.mp4", {"-f", "lavfi", "-i", video, "-c:v", "mjpeg"}},
                  {"alac.m4a", {"-f", "lavfi", "-i", tone, "-c:a", "alac"}},
                  {"aac-and-video.mp4",
                   {"-f", "lavfi", "-i", tone, "-f", "lavfi", "-i", video, "-c:a", "aac", "-c:v", "mjpeg"}},
              }) {
           // Needs ffmpeg on the machine. "-nostdin" keeps it from reading the test's input and
           // "-y" from asking before it overwrites a file.
           std::vector<std::string> argv{"ffmpeg", "-nostdin", "-loglevel", "error", "-y"};
           argv.insert(argv.end(), made.args.begin(), made.args.end());
           argv.push_back((media / made.name).string());
           ASSERT_TRUE(test::runProgram(argv)) << made.name;
           EXPECT_EQ(ada.upload(test::readFile(media / made.name)).first, 415) << made.name;
         }
         EXPECT_EQ(ada.upload(wavBytes()).first, 415);
         // A playlist that names a real file on this machine, one the server accepts when it is
         // uploaded itself. A 415 therefore shows that the reference was not followed; the "file:"
         // text below does the same without a playlist.
         EXPECT_EQ(ada.upload("#EXTM3U\n#EXTINF:2,\n" + (media / "take.m4a").string() + "\n").first, 415);
         EXPECT_EQ(ada.upload("file:" + (media / "take.m4a").string()).first, 415);
         // The same take sent directly is accepted, so the refusals above are not caused by the
         // link or the request.
         EXPECT_EQ(ada.upload(m4a).first, 200);
       }},
      {"a token unused for the idle lifetime expires; use keeps it alive",
       [](auto& c) { c.tokenIdleLifetime = std::chrono::hours(24 * 30); },
       [](test::ServerHarness& h) {
         Client ada(h, "ada@example.com");
         // A second token of the same account, left unused until the check after the loop. It
         // shows that activity on one token does not extend another.
         std::string idle = h.signIn("ada@example.com");
         // Three steps of 20 days make 60, twice the lifetime of 30, yet ada's token is never idle
         // for more than 20 days at a time.
         for (int i = 0; i < 3; ++i) {
           h.advanceClock(std::chrono::hours(24 * 20));
           EXPECT_EQ(ada.me(), 200) << "used every 20 days";
         }
         EXPECT_EQ(h.request("GET", "/api/me", "", {{"authorization", "Bearer " + idle}}).status, 401);
         h.signIn("bob@example.com");  // sweeps expired tokens
         EXPECT_EQ(sqlNumber(h.dataDir(), "SELECT COUNT(*) FROM tokens"), 2)
             << "ada's token in use and bob's; the idle one is deleted";
       }},
      {"open upload links and unfiled bytes are capped per account; stale uploads go",
       [&](auto& c) {
         c.maxOpenUploadLinks = 2;
         // Room for exactly two takes, so that the steps below can fill it, overrun it and free
         // half of it.
         c.maxUnfiledBytes = 2 * m4a.size();
         c.uploadLinkTtl = std::chrono::seconds(600);
       },
       [&](test::ServerHarness& h) {
         Client ada(h, "ada@example.com"), bob(h, "bob@example.com");
         EXPECT_EQ(ada.link().status, 200);
         EXPECT_EQ(ada.link().status, 200);
         EXPECT_EQ(ada.link().status, 429);
         EXPECT_EQ(bob.link().status, 200) << "per account";
         h.advanceClock(std::chrono::seconds(601));  // the open links expire
         // Leaves room for one more take. The doubled body that follows needs two and gets 413,
         // while a single one still fits.
         auto first = ada.upload(m4a);
         EXPECT_EQ(first.first, 200);
         EXPECT_EQ(ada.upload(m4a + m4a).first, 413) << "more than the unfiled allowance left";
         EXPECT_EQ(ada.upload(m4a).first, 200);
         EXPECT_EQ(ada.link().status, 429) << "the allowance is used";
         // Filing takes this recording's bytes out of the unfiled total, which drops from two
         // takes to one.
         EXPECT_EQ(
             h.desktop(ada.token, json{{"action", "finish"}, {"path", first.second}, {"duration_sec", 2}})
                 .first,
             200);
         auto unfiled = ada.upload(m4a);  // filing gave room again
         EXPECT_EQ(unfiled.first, 200);
         fs::path file = h.dataDir() / unfiled.second;
         ASSERT_TRUE(fs::exists(file));
         // A link lasts 600 seconds and its upload is kept for another 600, so 1,201 is the first
         // whole second past both.
         h.advanceClock(std::chrono::seconds(1201));  // its link expired a link lifetime ago
         // Before this call two unfiled takes fill the allowance. A 200 shows that the stale ones
         // no longer count, and the file has to be gone once the call has returned.
         EXPECT_EQ(ada.link().status, 200);
         EXPECT_FALSE(fs::exists(file)) << "an upload never filed is removed";
         auto late =
             h.desktop(ada.token, json{{"action", "finish"}, {"path", unfiled.second}, {"duration_sec", 2}});
         // 410 and not 404: the server still knows the path and says that the upload is gone.
         EXPECT_EQ(late.first, 410) << late.second;
       }},
      {"speech connections are capped overall and per account (1013)",
       [](auto& c) {
         c.maxSpeechSessions = 2;
         c.maxSpeechSessionsPerAccount = 1;
       },
       [](test::ServerHarness& h) {
         Client ada(h, "ada@example.com"), bob(h, "bob@example.com"), eve(h, "eve@example.com");
         // `first` and `other` stay in scope, and their open connections are what fills the caps.
         auto first = test::SpeechClient::open(h.port(), LISTEN, "Token " + ada.liveKey());
         ASSERT_TRUE(first.client) << first.status;
         auto second = test::SpeechClient::open(h.port(), LISTEN, "Token " + ada.liveKey());
         ASSERT_TRUE(second.client);
         // The WebSocket handshake succeeds and the refusal follows as a close code, so `client`
         // is set even for a connection over the cap.
         EXPECT_TRUE(second.client->waitClosed(std::chrono::seconds(10)));
         EXPECT_EQ(second.client->closeCode(), 1013) << "a second one of the same account";
         auto other = test::SpeechClient::open(h.port(), LISTEN, "Token " + bob.liveKey());
         ASSERT_TRUE(other.client);
         // eve has no other connection, so just the overall cap of two, taken by ada and bob, can
         // turn her away.
         auto third = test::SpeechClient::open(h.port(), LISTEN, "Token " + eve.liveKey());
         ASSERT_TRUE(third.client);
         EXPECT_TRUE(third.client->waitClosed(std::chrono::seconds(10)));
         EXPECT_EQ(third.client->closeCode(), 1013) << "over the overall cap";
         // A control message nested deeper than the limit is ignored; the stream closes normally.
         first.client->sendText(std::string(400000, '[') + std::string(400000, ']'));
         first.client->sendText(R"({"type":"CloseStream"})");
         EXPECT_TRUE(first.client->waitClosed(std::chrono::seconds(30)));
         EXPECT_EQ(first.client->closeCode(), 1000);
         std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the server lets the session go
         // bob's connection is still open, so the slot eve gets now is the one ada's closed stream
         // gave back.
         auto after = test::SpeechClient::open(h.port(), LISTEN, "Token " + eve.liveKey());
         ASSERT_TRUE(after.client);
         after.client->sendText(R"({"type":"CloseStream"})");
         EXPECT_TRUE(after.client->waitClosed(std::chrono::seconds(30)));
         EXPECT_EQ(after.client->closeCode(), 1000) << "a slot was given back";
       }},
      {"a live transcript holds at most 50,000 lines",
       {},
       [](test::ServerHarness& h) {
         Client ada(h, "ada@example.com");
         std::string live = h.desktop(ada.token, json{{"action", "live_start"}}).second.value("live_id", "");
         auto push = [&](const json& lines) {
           return h.desktop(ada.token, json{{"action", "live_push"}, {"live_id", live}, {"lines", lines}});
         };
         auto line = [](const char* text) { return json{{"who", "you"}, {"text", text}}; };
         // Has to go through the server first: the SQL below copies the `live` value of this row
         // into the ones it adds.
         ASSERT_EQ(push(json::array({line("hello")})).first, 200);
         // 49,998 lines more, as if pushed over a very long meeting.
         runSql(
             h.dataDir(),
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 49998) "
             "INSERT INTO live_lines(live, who, text) SELECT (SELECT live FROM live_lines LIMIT 1), 'them', "
             "'a line' FROM n");
         // 1 + 49,998 lines are stored, so there is room for one. Two would make 50,001, and the
         // push is refused as a whole, without keeping its first line.
         auto over = push(json::array({line("one"), line("two")}));
         EXPECT_EQ(over.first, 413) << over.second;
         EXPECT_EQ(sqlNumber(h.dataDir(), "SELECT COUNT(*) FROM live_lines"), 49999) << "nothing of it added";
         EXPECT_EQ(push(json::array({line("last")})).first, 200) << "the 50,000th";
         EXPECT_EQ(push(json::array({line("beyond")})).first, 413);
         // Ending with an empty `lines` adds nothing, so it must work even when the transcript is
         // full.
         EXPECT_EQ(
             h.desktop(ada.token, json{{"action", "live_end"}, {"live_id", live}, {"lines", json::array()}})
                 .first,
             200)
             << "the transcript can still be ended";
       }},
      {"connections over the cap are answered 503 and closed", [](auto& c) { c.maxConnections = 4; },
       [](test::ServerHarness& h) {
         namespace asio = boost::asio;
         asio::io_context io;
         // Keeps the four connections open without sending anything; clear() closes them all.
         std::vector<asio::ip::tcp::socket> held;
         for (int i = 0; i < 4; ++i) {
           held.emplace_back(io);
           held.back().connect({asio::ip::make_address("127.0.0.1"), h.port()});
         }
         // connect() returns when the system has completed the connection, which can be before the
         // server has accepted and counted it.
         std::this_thread::sleep_for(std::chrono::milliseconds(200));
         std::string answer;
         h.raw("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", &answer);
         // Searching backwards from position 0 can match only at the start, so this means "begins
         // with". The request's Host lacks the port and still gets 503, not 421, so the cap
         // applies before the request is judged.
         EXPECT_EQ(answer.rfind("HTTP/1.1 503", 0), 0u) << answer;
         held.clear();
         std::this_thread::sleep_for(std::chrono::milliseconds(300));
         EXPECT_EQ(h.request("GET", "/").status, 200);
       }},
  };
  for (const auto& s : scenarios) {
    SCOPED_TRACE(s.name);
    // A new server for each scenario, so that accounts, used allowances and a moved clock do not
    // carry over into the next.
    test::ServerHarness harness(s.configure);
    s.run(harness);
  }
}

// Requests that wait for the database wait off the I/O threads: while another process holds the database,
// two pushes wait for it and the page is still served at once.
TEST(BadInput, RequestsWaitingForTheDatabaseHoldNoIoThread) {
  test::ServerHarness h;  // two I/O threads
  Client ada(h, "ada@example.com");
  std::string live = h.desktop(ada.token, json{{"action", "live_start"}}).second.value("live_id", "");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((h.dataDir() / "library.sqlite3").c_str(), &db), SQLITE_OK);
  // Takes the write lock on a connection of the test's own. Writes by the server have to wait
  // until the COMMIT below.
  ASSERT_EQ(sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  std::vector<std::future<long>> pushes;
  // As many pushes as there are I/O threads. If each of them held one while it waited, none would
  // be left to serve the page.
  for (int i = 0; i < 2; ++i) {
    pushes.push_back(std::async(std::launch::async, [&] {
      return h
          .desktop(ada.token, json{{"action", "live_push"},
                                   {"live_id", live},
                                   {"lines", json::array({json{{"who", "you"}, {"text", "hello"}}})}})
          .first;
    }));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // both pushes wait for the database
  EXPECT_EQ(h.request("GET", "/").status, 200);
  bool waiting = true;
  // A wait of zero seconds only looks. If a push had already finished, the page would have been
  // served without anything waiting, and the test would prove nothing.
  for (auto& p : pushes)
    waiting = waiting && p.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
  EXPECT_TRUE(waiting) << "the page was served while the pushes waited";
  // Has to come before get(): the pushes wait for this lock, and get() waits for the pushes on the
  // thread that holds it.
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  for (auto& p : pushes) EXPECT_EQ(p.get(), 200) << "the pushes went on once the database was free";
}

// PostgreSQL refuses a NUL in text and anything that is not UTF-8 (500), and libpq would cut a parameter at
// a NUL: such text is refused with 400 on every route and on both engines, before it reaches a store.
struct BadText : ::testing::TestWithParam<test::Engine> {};

// Sends bad text through queries, paths and JSON bodies and expects the same 400 with the same
// message from all of them, then checks that neither the note nor the session has changed.
TEST_P(BadText, NulAndInvalidUtf8AreRefusedOnEveryRouteAndEveryBodyIsJson) {
  test::ServerHarness harness(GetParam());
  std::string token = harness.signIn("ada@example.com");
  // A real note and a real live transcript, so that the paths and bodies below are wrong only in
  // their text and can't be refused for an unknown id.
  int64_t note = harness.fileNote(token, json::array({json{{"who", "you"}, {"text", "hello"}}}))
                     .value("note_id", int64_t{0});
  std::string live = harness.desktop(token, json{{"action", "live_start"}}).second.value("live_id", "");
  const std::string notePath = "/api/library/notes/" + std::to_string(note);
  auto title = [&] { return test::parseJson(harness.call("GET", notePath, token).body).value("title", ""); };
  const std::string titled = title();
  const std::vector<std::pair<std::string, std::string>> auth{{"authorization", "Bearer " + token}};
  auto withJson = [&](bool signedIn) {
    auto h = signedIn ? auth : std::vector<std::pair<std::string, std::string>>{};
    h.emplace_back("content-type", "application/json");
    return h;
  };
  struct Case {
    std::string method;
    std::string path;
    std::string body;
    bool signedIn;
  };
  std::vector<Case> cases;
  // In turn: a NUL; a byte that UTF-8 never uses; a NUL in the overlong two-byte form; a
  // surrogate, which UTF-8 does not allow; and a NUL in the middle, where cutting the text would
  // leave a plausible "a".
  for (const char* bad : {"%00", "%FF", "%C0%80", "%ED%A0%80", "a%00b"}) {
    const std::string b = bad;
    // Nine places for each of the five texts, 45 requests: parameter values and names, path
    // segments, and routes that would otherwise answer 404 or 426. The check on the text therefore
    // has to come before routing.
    for (const std::string& path : {"/api/library/notes?q=" + b, "/api/library/notes?q=ok&" + b + "=1",
                                    notePath + "/export?format=" + b, "/api/me?x=" + b, "/api/library/" + b,
                                    "/" + b, "/app.js?" + b, "/upload/" + b, "/v1/listen?x=" + b}) {
      cases.push_back({"GET", path, "", true});
    }
  }
  // JSON escapes decode to a NUL (a raw NUL or invalid byte is not JSON at all).
  const std::string nul = "a\\u0000b";
  for (const auto& [method, path, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"POST", "/api/auth/signin", "{\"email\":\"ada@example.com\",\"password\":\"" + nul + "\"}"},
           {"POST", "/api/auth/signin", "{\"email\":\"" + nul + "@example.com\",\"password\":\"x\"}"},
           {"PATCH", notePath, "{\"title\":\"" + nul + "\"}"},
           {"POST", "/api/notes/desktop",
            "{\"action\":\"live_push\",\"live_id\":\"" + live + "\",\"lines\":[{\"who\":\"you\",\"text\":\"" +
                nul + "\"}]}"},
           {"POST", "/api/notes/desktop", "{\"action\":\"live_start\",\"computer\":\"" + nul + "\"}"},
           {"POST", "/api/notes/desktop", "{\"action\":\"live_start\",\"" + nul + "\":1}"},
           {"POST", "/api/notes/audio-url", "{\"ext\":\"" + nul + "\"}"},
           {"POST", "/api/auth/signout", "{\"x\":\"" + nul + "\"}"},
       }) {
    // Sign-in is the one route here that is sent without a token.
    cases.push_back({method, path, body, path != "/api/auth/signin"});
  }
  for (const Case& c : cases) {
    // The GET cases have no body and go without a content type; the others need the JSON type, or
    // they would get 415 before their text is looked at.
    auto r = harness.request(c.method, c.path, c.body, c.body.empty() ? auth : withJson(c.signedIn));
    EXPECT_EQ(r.status, 400) << c.method << " " << c.path << " " << c.body << ": " << r.body;
    EXPECT_EQ(test::parseJson(r.body).value("error", ""),
              "The request holds a NUL character or text that is not UTF-8.")
        << c.method << " " << c.path << " " << c.body;
  }

  // Every body is a JSON object sent as JSON: sign-out's too.
  for (const auto& [type, body, status] :
       std::vector<std::tuple<std::string, std::string, long>>{{"text/plain", "{}", 415},
                                                               {"", "{}", 415},
                                                               {"application/json", "", 400},
                                                               {"application/json", "[]", 400}}) {
    auto headers = auth;
    if (!type.empty()) headers.emplace_back("content-type", type);
    // These must be refused before the sign-out takes effect, because the token is used again
    // below.
    EXPECT_EQ(harness.request("POST", "/api/auth/signout", body, headers).status, status)
        << type << " " << body;
  }
  // The note has to survive this as well: its title is read again right after.
  EXPECT_EQ(harness.request("DELETE", notePath, "x", auth).status, 415) << "a body sent with a DELETE";

  // Nothing of it was kept, and the account works on.
  EXPECT_EQ(title(), titled);
  // The NUL text begins with "a", so this finds it whether it was stored whole or cut at the NUL.
  // The one line filed above is "hello" and does not match.
  EXPECT_EQ(harness.scalar("SELECT count(*) FROM live_lines WHERE text LIKE 'a%'"), 0);
  EXPECT_EQ(harness.call("GET", "/api/me", token).status, 200) << "signed in still";
  // %C3%A9 is a correct two-byte character, so the check must not turn away text merely for being
  // outside ASCII.
  auto unicode = harness.call("GET", "/api/library/notes?q=%C3%A9cole", token);
  EXPECT_EQ(unicode.status, 200) << unicode.body;
  // Comes last because it ends the session. It also shows that an empty JSON object is an accepted
  // body where an empty body was not.
  EXPECT_EQ(harness.post("/api/auth/signout", json::object(), token).status, 200);
}

// Runs the test above once for each database engine in the list and adds the engine's name to the
// test's name.
INSTANTIATE_TEST_SUITE_P(Engines, BadText, test::ENGINES, test::engineName);

TEST(BadInput, TheDataFolderIsTheUsersOwnAndClosedToOthers) {
  test::TempDir tmp;
  fs::path data = tmp / "data";
  // Made beforehand and opened to others with chmod, so the closed modes found later must come
  // from the server's start and not from creating the folders.
  fs::create_directories(data / "partial");
  ::chmod(data.c_str(), 0755);
  ::chmod((data / "partial").c_str(), 0777);
  server::ServerConfig c;
  c.dataDir = data;
  // Port 0 lets the system choose a free one.
  c.port = 0;
  c.passwordIterations = 1000;
  {
    // The server lives only within this block, so it is gone before the folder is given to another
    // owner and a second start is tried.
    auto started = server::TallywickServer::start(c);
    ASSERT_TRUE(started) << started.error().description;
    EXPECT_EQ(modeOf(data), 0700u);
    EXPECT_EQ(modeOf(data / "partial"), 0700u);
  }
  if (::geteuid() == 0) {  // only root can give the folder to someone else
    ASSERT_EQ(::chown(data.c_str(), 65534, 65534), 0);
    auto refused = server::TallywickServer::start(c);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().description.find("another user"), std::string::npos)
        << refused.error().description;
  }
  // A partial upload is owner-only while it arrives.
  test::ServerHarness h;
  Client ada(h, "ada@example.com");
  json l = test::parseJson(ada.link().body);
  std::string url = l["upload_url"];
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), h.port()});
  // The link is a full address; the request line needs just the part after the server's base.
  std::string target = url.substr(h.base().size());
  // Announces 100,000 bytes and sends 1,000. The server goes on waiting for the rest, so the
  // partial file stays there to be examined.
  asio::write(
      socket,
      asio::buffer("PUT " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(h.port()) +
                   "\r\nContent-Type: audio/mp4\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'x')));
  fs::path partial;
  // The file appears some time after the write, so this looks every 20 ms for up to 2 seconds. The
  // harness is new, so the one entry to be found is this upload.
  for (int i = 0; i < 100 && partial.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (const auto& e : fs::directory_iterator(h.dataDir() / "partial")) partial = e.path();
  }
  ASSERT_FALSE(partial.empty());
  EXPECT_EQ(modeOf(partial), 0600u);
}

}  // namespace
}  // namespace kt

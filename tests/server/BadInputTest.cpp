#include <gtest/gtest.h>

#include "ServerHarness.h"

namespace kt {
namespace {

using nlohmann::json;

TEST(BadInput, EveryMalformedRequestGetsAClearErrorAndTheServerCarriesOn) {
  test::ServerHarness harness([](server::ServerConfig& c) { c.maxJsonBytes = 64 * 1024; });
  std::string token = harness.signIn("ada@example.com");
  std::string liveId = harness.desktop(token, json{{"action", "live_start"}}).second["live_id"];
  std::string bearer = "Bearer " + token;
  struct Case {
    std::string method;
    std::string path;
    std::string body;
    std::string authorization;
    long status;
  };
  const std::string desktop = "/api/notes/desktop";
  auto action = [](json body) { return body.dump(); };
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
      {"POST", desktop, std::string(80 * 1024, ' '), bearer, 413},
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
    std::vector<std::pair<std::string, std::string>> headers{{"content-type", "application/json"}};
    if (!c.authorization.empty()) headers.emplace_back("authorization", c.authorization);
    auto r = harness.request(c.method, c.path, c.body, headers);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body.substr(0, 80) << " -> "
                                  << r.body;
    json answer = test::parseJson(r.body);
    EXPECT_TRUE(answer.is_object() && answer["error"].is_string() &&
                !answer["error"].get<std::string>().empty())
        << c.method << " " << c.path << " -> " << r.body;
  }

  // Requests that are not even well-formed HTTP.
  struct Raw {
    std::string name;
    std::string bytes;
    int status;
  };
  std::vector<Raw> raws{
      {"garbage", "BLAH\r\n\r\n", 400},
      {"huge head", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n", 431},
      {"bad length", "POST /api/auth/signin HTTP/1.1\r\nHost: x\r\nContent-Length: zebra\r\n\r\n", 400},
      {"declared too large",
       "POST /api/auth/signin HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999\r\nConnection: "
       "close\r\n\r\n{}",
       413},
      {"upgrade elsewhere",
       "GET /api/me HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: "
       "websocket\r\nSec-WebSocket-Version: 13\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
       404},
  };
  for (const auto& r : raws) EXPECT_EQ(harness.raw(r.bytes), r.status) << r.name;

  auto page = harness.request("GET", "/");
  EXPECT_EQ(page.status, 200) << "the server must still serve after all that";
  EXPECT_EQ(
      harness.desktop(token, json{{"action", "live_push"}, {"live_id", liveId}, {"lines", json::array()}})
          .first,
      200);
}

}  // namespace
}  // namespace kt

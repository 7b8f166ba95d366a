// What another user of this computer can do to the owner's server, tried for real: a child process that
// has become "nobody" reaches the server over loopback while the owner (this process's user) uses it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <iterator>
#include <sstream>
#include <thread>

#include "OtherUser.h"
#include "ServerHarness.h"
#include "SpeechClient.h"

namespace kt {
namespace {

using nlohmann::json;
using test::OtherUser;

// The JSON body of a response read whole.
json bodyOf(const std::string& response) {
  // The body starts four characters after the start of the blank line that ends the head; without
  // that blank line the result is a null JSON value.
  auto at = response.find("\r\n\r\n");
  return at == std::string::npos ? json() : test::parseJson(response.substr(at + 4));
}

// Going through the JSON library escapes any quotes or backslashes in the two values.
std::string signInBody(const std::string& email, const std::string& password) {
  return json{{"email", email}, {"password", password}}.dump();
}

// A token that reached another local user (a program that took the backend's port while the page still
// held it, say) signs nobody in: it is tied to the user it was signed in as.
TEST(AnotherLocalUser, CannotUseTheOwnersToken) {
  if (!OtherUser::available()) GTEST_SKIP() << "acting as another user needs root";
  test::ServerHarness h;
  std::string token = h.signIn("owner@example.com");
  const uint16_t port = h.port();
  OtherUser mallory([port, token] {
    std::string out;
    for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/api/me"}, {"GET", "/api/library/notes"}}) {
      int fd = OtherUser::connect(port);
      out +=
          std::to_string(OtherUser::exchange(
              fd, OtherUser::request(method, target, port, "", "Authorization: Bearer " + token + "\r\n"))) +
          " ";
    }
    return out;
  });
  EXPECT_EQ(mallory.result(), "401 401 ");
  mallory.release();
  EXPECT_EQ(h.request("GET", "/api/me", "", {{"authorization", "Bearer " + token}}).status, 200)
      << "the owner's own connections still use it";
}

// The probes, each on a fresh server with the default limits (256 connections, 8 speech connections and 2
// per account, 5 wrong passwords in 15 minutes).
TEST(AnotherLocalUser, CannotCrowdOutOrLockOutTheOwner) {
  // Changing to another user id needs root, so an ordinary run reports a skip and not a failure.
  if (!OtherUser::available()) GTEST_SKIP() << "acting as another user needs root";
  const std::string OWNER = "owner@example.com";

  {
    SCOPED_TRACE("256 keep-alive connections held by another user");
    test::ServerHarness h;
    std::string token = h.signIn(OWNER);
    const uint16_t port = h.port();
    // The work runs in a forked child, so its counters never reach this process; the text it
    // returns is the only way back. The port is captured by value and is all it needs.
    OtherUser mallory([port] {
      int served = 0, refused = 0;
      for (int i = 0; i < 256; ++i) {
        int fd = OtherUser::connect(port);  // held open by the child until released
        // A failed connection gives -1, for which exchange returns 0, so it counts as refused.
        // Each attempt is counted exactly once, which is why the two figures must add up to 256.
        int status = OtherUser::exchange(fd, OtherUser::request("GET", "/", port));
        (status == 200 ? served : refused) += 1;
      }
      return std::to_string(served) + " " + std::to_string(refused);
    });
    std::istringstream answer(mallory.result());
    // If the child gave no answer, both stay at -1 and the sum of -2 fails the check against 256.
    int served = -1, refused = -1;
    answer >> served >> refused;
    std::printf("another user's 256 held connections: %d served, %d refused\n", served, refused);
    EXPECT_EQ(served + refused, 256);
    EXPECT_LE(served, 32) << "another user's budget";
    // The child is still alive here, holding whatever connections it was granted, since mallory is
    // released only at the end of the block.
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(h.request("GET", "/api/me", "", {{"authorization", "Bearer " + token}}).status, 200);
    }
  }
  {
    SCOPED_TRACE("four made-up accounts with two speech connections each");
    test::ServerHarness h;
    std::string token = h.signIn(OWNER);
    const uint16_t port = h.port();
    OtherUser mallory([port] {
      std::string statuses;
      int sessions = 0;
      for (int a = 0; a < 4; ++a) {
        std::string response;
        int fd = OtherUser::connect(port);
        // The sign-in and the later key requests share one keep-alive connection; exchange stops
        // at the end of each response, so the next request can follow on the same socket.
        int status = OtherUser::exchange(
            fd,
            OtherUser::request(
                "POST", "/api/auth/signin", port,
                signInBody("made-up-" + std::to_string(a) + "@example.com", "made up password")),
            &response);
        statuses += std::to_string(status) + " ";
        // Without a token there is nothing to ask for a key with, so a refused sign-in adds its
        // status and no speech sessions.
        if (status != 200) continue;
        std::string bearer = bodyOf(response).value("token", "");
        for (int k = 0; k < 2; ++k) {
          OtherUser::exchange(
              fd,
              OtherUser::request("POST", "/api/notes/desktop", port, R"({"action":"live_token"})",
                                 "Authorization: Bearer " + bearer + "\r\n"),
              &response);
          std::string key = bodyOf(response).value("key", "");
          int ws = OtherUser::connect(port);  // held open by the child until released
          // Status 101 means the server accepted the WebSocket upgrade. Such a response normally
          // names no content length, so exchange returns as soon as its head is in.
          if (OtherUser::exchange(
                  ws, OtherUser::request("GET", "/v1/listen?encoding=linear16&sample_rate=16000", port, "",
                                         "Connection: Upgrade\r\nUpgrade: websocket\r\n"
                                         "Sec-WebSocket-Version: 13\r\n"
                                         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                         "Authorization: Token " +
                                             key + "\r\n")) == 101)
            ++sessions;
        }
      }
      return statuses + "| " + std::to_string(sessions);
    });
    std::string answer = mallory.result();
    std::printf("another user's four sign-ins of made-up addresses: %s speech connections\n", answer.c_str());
    // All four sign-ins are refused with 403, so the inner loop is never reached and the session
    // count stays 0.
    EXPECT_EQ(answer, "403 403 403 403 | 0");
    auto key = h.desktop(token, json{{"action", "live_token"}}).second.value("key", "");
    auto live = test::SpeechClient::open(port, "encoding=linear16&sample_rate=16000", "Token " + key);
    ASSERT_TRUE(live.client) << live.status;
    // Here the timeout is the wanted outcome: false means that the connection was still open after
    // two seconds. Only then is the stream closed on purpose.
    EXPECT_FALSE(live.client->waitClosed(std::chrono::seconds(2))) << "closed " << live.client->closeCode();
    live.client->sendText(R"({"type":"CloseStream"})");
    ASSERT_TRUE(live.client->waitClosed(std::chrono::seconds(30)));
    EXPECT_EQ(live.client->closeCode(), 1000) << "the owner's live transcript was served";
  }
  {
    SCOPED_TRACE("five wrong passwords for the owner's address from another user");
    test::ServerHarness h;
    h.signIn(OWNER);
    const uint16_t port = h.port();
    OtherUser mallory([port, OWNER] {
      std::string statuses, response;
      int fd = OtherUser::connect(port);
      for (int i = 0; i < 6; ++i) {
        // Each exchange overwrites the response, so after the loop it holds the sixth one, whose
        // Retry-After header is read below.
        statuses +=
            std::to_string(OtherUser::exchange(
                fd, OtherUser::request("POST", "/api/auth/signin", port, signInBody(OWNER, "a wrong guess")),
                &response)) +
            " ";
      }
      // The header name with its colon and space is 13 characters long, and atoi stops at the
      // line's end. A dash stands in when the header is absent.
      auto at = response.find("Retry-After: ");
      return statuses + "| " +
             (at == std::string::npos ? "-" : std::to_string(std::atoi(response.c_str() + at + 13)));
    });
    std::istringstream answer(mallory.result());
    std::vector<std::string> words{std::istream_iterator<std::string>(answer), {}};
    // Six statuses, the bar and the seconds make eight words, as in "401 401 401 401 401 429 |
    // 900". Stopping here on any other count keeps the fixed positions below within the vector.
    ASSERT_EQ(words.size(), 8u) << testing::PrintToString(words);
    EXPECT_EQ(std::vector<std::string>(words.begin(), words.begin() + 6),
              (std::vector<std::string>{"401", "401", "401", "401", "401", "429"}))
        << "another user's guesses are refused after five";
    int retryAfter = std::atoi(words[7].c_str());
    EXPECT_GT(retryAfter, 0);
    // The upper bound of 900 seconds is the whole 15-minute window.
    EXPECT_LE(retryAfter, 900);
    auto start = std::chrono::steady_clock::now();
    // The same address with its right password, now from the owner's own process, while the other
    // user's child still exists.
    auto r = h.post("/api/auth/signin", json{{"email", OWNER}, {"password", "correct horse"}}, "");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5))
        << "not held back by another user's guesses";
  }
}

}  // namespace
}  // namespace kt

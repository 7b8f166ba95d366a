// Another user's program listening on a loopback port gets nothing from the HTTP and WebSocket clients:
// no request line, no header, no token.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "core/LoopbackListener.h"
#include "platform/beast/BeastWebSocketConnector.h"
#include "platform/curl/CurlHttpClient.h"
#include "support/ForeignListener.h"
#include "support/Loopback.h"

namespace kt {
namespace {

// The two clients report a refusal at different points: the HTTP call returns it directly, while
// the WebSocket connects without an error and delivers it as the first received message. The
// listener's record is checked last, so it covers both attempts.
TEST(LoopbackRefusal, HttpAndWebSocketSendNothingToAnotherUsersListener) {
  test::ForeignListener squatter;
  if (!squatter.ok()) GTEST_SKIP() << "needs root to make a listener of another user";
  const std::string base = "http://127.0.0.1:" + std::to_string(squatter.port());

  auto answer = CurlHttpClient::perform(HttpRequest{"POST",
                                                    base + "/api/notes/audio-url",
                                                    {{"authorization", "Bearer secret-token"}},
                                                    "{}",
                                                    {},
                                                    std::chrono::seconds(10)});
  ASSERT_FALSE(answer.ok());
  // The exact text matters: a timeout or a failed connection would be an error too, but would not
  // show that the client refused this port.
  EXPECT_EQ(answer.error().description, LoopbackListener::refusal(squatter.port()));

  BeastWebSocketConnector connector;
  auto ws =
      connector.connect(WebSocketRequest{"ws://127.0.0.1:" + std::to_string(squatter.port()) + "/listen",
                                         {{"authorization", "Bearer secret-key"}},
                                         std::chrono::seconds(10)});
  ASSERT_TRUE(ws.ok());
  // The callback may run on another thread, so the promise hands the message over and get() waits
  // for it. A promise takes one value only, which fits a single receive().
  std::promise<Result<WebSocketMessage>> first;
  (*ws)->receive([&first](Result<WebSocketMessage> m) { first.set_value(std::move(m)); });
  auto message = first.get_future().get();
  ASSERT_FALSE(message.ok());
  EXPECT_EQ(message.error().description, LoopbackListener::refusal(squatter.port()));

  EXPECT_EQ(squatter.received(), "");
}

// Another user's listener that accepts one connection and closes its listening socket at once: what a
// squatter does so that no listener of its own is left to be seen. What the accepted connection got.
class VanishingListener {
 public:
  VanishingListener() {
    constexpr uid_t NOBODY = 65534;
    // On Linux a new socket belongs to the file system user id of the thread that creates it. The
    // id is switched just around socket() and set back to root at once, so the rest of the test
    // keeps its own identity.
    setfsuid(NOBODY);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    setfsuid(0);
    auto s = test::listenOnLoopback({.fd = fd});
    port = s.port;
    // The thread gets the descriptor by value and uses no member. As the future comes from
    // std::async, its destructor waits for the thread to end.
    received = std::async(std::launch::async, [fd = s.fd] {
      setfsuid(NOBODY);  // this thread's: the accepted socket is nobody's too
      int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      // Closed before anything is read, so a client that looks up the port's listener after
      // connecting may find none.
      close(fd);
      std::string all;
      char buf[4096];
      pollfd p{c, POLLIN, 0};
      // Collects bytes until the client closes, an error occurs or a full second passes in
      // silence. An empty result therefore means that nothing came in that time.
      while (c >= 0 && poll(&p, 1, 1000) > 0) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        all.append(buf, static_cast<size_t>(n));
      }
      if (c >= 0) close(c);
      return all;
    });
  }
  uint16_t port = 0;
  std::future<std::string> received;
};

TEST(LoopbackRefusal, AConnectionAcceptedByAListenerThatWentAwayGetsNothing) {
  test::ForeignListener probe;
  if (!probe.ok()) GTEST_SKIP() << "needs root to make a listener of another user";
  BeastWebSocketConnector connector;
  // Whether the listener is already gone when the client looks depends on timing, so the case is
  // repeated to meet different orders. Each round needs new listeners, since one accepts a single
  // connection.
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    VanishingListener http;
    auto answer =
        CurlHttpClient::perform(HttpRequest{"POST",
                                            "http://127.0.0.1:" + std::to_string(http.port) + "/api/x",
                                            {{"authorization", "Bearer secret-token"}},
                                            "{}",
                                            {},
                                            std::chrono::seconds(10)});
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().description, LoopbackListener::refusal(http.port));
    // get() waits until the listener's thread has finished reading, so bytes that arrive late are
    // still counted.
    EXPECT_EQ(http.received.get(), "");

    VanishingListener speech;
    auto ws = connector.connect(WebSocketRequest{"ws://127.0.0.1:" + std::to_string(speech.port) + "/listen",
                                                 {{"authorization", "Bearer secret-key"}},
                                                 std::chrono::seconds(10)});
    ASSERT_TRUE(ws.ok());
    std::promise<Result<WebSocketMessage>> first;
    (*ws)->receive([&first](Result<WebSocketMessage> m) { first.set_value(std::move(m)); });
    auto message = first.get_future().get();
    ASSERT_FALSE(message.ok());
    EXPECT_EQ(message.error().description, LoopbackListener::refusal(speech.port));
    EXPECT_EQ(speech.received.get(), "");
  }
}

TEST(LoopbackRefusal, OwnListenerIsServedAsBefore) {
  // A listener of this user on the same kind of address: the request goes out (and fails only because
  // nothing answers with HTTP).
  auto own = test::listenOnLoopback();
  ASSERT_GE(own.fd, 0);
  const int fd = own.fd;
  // Takes one connection, reads the start of the request and closes without a reply. The client
  // must fail for want of an answer, yet the request must have arrived.
  auto pending = std::async(std::launch::async, [fd] {
    int c = accept(fd, nullptr, nullptr);
    char buf[256] = {};
    // Reads at most 255 bytes, which is plenty for the request line checked below.
    ssize_t n = read(c, buf, sizeof buf - 1);
    close(c);
    return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
  });
  auto answer = CurlHttpClient::perform(HttpRequest{
      "GET", "http://127.0.0.1:" + std::to_string(own.port) + "/x", {}, "", {}, std::chrono::seconds(5)});
  EXPECT_FALSE(answer.ok());
  // rfind with position 0 matches only at the very start, so this checks that the request begins
  // with that line.
  EXPECT_EQ(pending.get().rfind("GET /x HTTP/1.1", 0), 0u);
  // Closed only after pending.get(), when the thread no longer uses the descriptor.
  close(fd);
}

}  // namespace
}  // namespace kt

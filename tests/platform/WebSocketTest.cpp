/*
 * Runs the WebSocket client against servers on this computer and checks message order, closing,
 * refused addresses and TLS verification. A handle comes back before the handshake is done, so a
 * failure to connect shows up later, in a receive or send callback. The helpers open a handle and
 * turn one callback receive into a blocking call. Tests wait until the server has recorded what
 * their next checks read.
 */
#include <gtest/gtest.h>

#include <future>

#include "platform/beast/BeastWebSocketConnector.h"
#include "support/SilentListener.h"
#include "support/TestCertificates.h"
#include "support/TestWebSocketServer.h"

namespace kt {
namespace {

using test::TestWebSocketServer;
using Kind = WebSocketMessage::Kind;

Result<WebSocketMessage> receiveOne(WebSocket& ws) {
  // Shared with the callback, so that a receive completing after the timeout still finds a live
  // promise instead of a dead stack frame.
  auto promise = std::make_shared<std::promise<Result<WebSocketMessage>>>();
  auto future = promise->get_future();
  ws.receive([promise](Result<WebSocketMessage> r) { promise->set_value(std::move(r)); });
  if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Recorded as a failure too, because several callers expect an error result and would
    // otherwise take a timeout for the one they wait for.
    ADD_FAILURE() << "receive did not complete";
    return recorderError("test: timed out");
  }
  return future.get();
}

std::shared_ptr<WebSocket> open(WebSocketConnector& connector, const std::string& url,
                                std::vector<std::pair<std::string, std::string>> headers = {}) {
  auto ws = connector.connect(WebSocketRequest{url, std::move(headers), std::chrono::seconds(10)});
  // This can't be an ASSERT, which returns without a value and so only compiles in void functions.
  // Callers get null after a refusal.
  EXPECT_TRUE(ws.ok()) << (ws.ok() ? "" : ws.error().description);
  return ws.ok() ? *ws : nullptr;
}

TEST(WebSocket, MessagesBothWaysAndTheClosingHandshake) {
  TestWebSocketServer server;
  BeastWebSocketConnector connector;
  auto ws = open(connector, server.base() + "/v1/listen?a=1&b=two", {{"Authorization", "Token k-1"}});
  ASSERT_TRUE(ws);
  // Queued before the connection is open: sent after the handshake, in order.
  ws->send({Kind::Text, "hello"});
  // The explicit length keeps all three bytes. Built from the literal alone, the string would end
  // at its leading zero byte and be empty.
  ws->send({Kind::Binary, std::string("\x00\x01\xff", 3)});
  ASSERT_TRUE(
      server.waitFor([&] { return server.connectionCount() == 1 && server.received(0).size() == 2; }));
  auto req = server.request(0);
  EXPECT_EQ(req.target, "/v1/listen?a=1&b=two");
  EXPECT_EQ(req.header("authorization"), "Token k-1");
  EXPECT_EQ(req.header("host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(server.received(0), (std::vector<WebSocketMessage>{
                                    {Kind::Text, "hello"}, {Kind::Binary, std::string("\x00\x01\xff", 3)}}));

  server.send(0, {Kind::Text, R"({"type":"Results"})"});
  server.send(0, {Kind::Binary, "bin"});
  auto first = receiveOne(*ws);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, (WebSocketMessage{Kind::Text, R"({"type":"Results"})"}));
  auto second = receiveOne(*ws);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, (WebSocketMessage{Kind::Binary, "bin"}));

  std::promise<Result<void>> sent;
  ws->send({Kind::Text, "last"}, [&](Result<void> r) { sent.set_value(r); });
  // Closing comes right behind the send. The queued message must still go out first, so "last" is
  // the final message the server holds when it records code 1000.
  ws->close(1000);
  EXPECT_TRUE(sent.get_future().get().ok());
  ASSERT_TRUE(server.waitFor([&] { return server.closeCode(0).has_value(); }));
  EXPECT_EQ(server.closeCode(0), 1000);
  EXPECT_EQ(server.received(0).back().data, "last");
  // Once closed, a receive fails instead of waiting for a message, and a later send reports its
  // failure through its callback.
  EXPECT_FALSE(receiveOne(*ws).ok());
  std::promise<Result<void>> afterClose;
  ws->send({Kind::Text, "too late"}, [&](Result<void> r) { afterClose.set_value(r); });
  EXPECT_FALSE(afterClose.get_future().get().ok());
}

// Nothing waits for the connection here, so the handle may be gone before the handshake is done.
// The queued message and the close must still reach the server.
TEST(WebSocket, HandleDroppedRightAfterCloseStillCompletesTheClosingHandshake) {
  TestWebSocketServer server;
  BeastWebSocketConnector connector;
  auto ws = open(connector, server.base() + "/");
  ws->send({Kind::Text, "x"});
  ws->close(1000);
  ws.reset();
  ASSERT_TRUE(server.waitFor([&] { return server.connectionCount() == 1 && server.ended(0); }));
  EXPECT_EQ(server.closeCode(0), 1000);
  EXPECT_EQ(server.received(0).size(), 1u);
}

// Without a close() call, dropping the handle must be enough to end the connection. Waiting for
// the message first proves that the connection was open.
TEST(WebSocket, DroppingAnOpenHandleEndsTheConnection) {
  TestWebSocketServer server;
  BeastWebSocketConnector connector;
  auto ws = open(connector, server.base() + "/");
  ws->send({Kind::Text, "x"});
  ASSERT_TRUE(
      server.waitFor([&] { return server.connectionCount() == 1 && server.received(0).size() == 1; }));
  ws.reset();
  EXPECT_TRUE(server.waitFor([&] { return server.ended(0); }));
}

TEST(WebSocket, AConnectionWhoseOpeningGoesUnansweredEndsWhenDropped) {
  // The service accepts the connection and never answers the opening request; the handshake timeout is long.
  test::SilentListener silent;
  // Taken outside the block, so that the time the connector needs to shut down is measured as
  // well.
  auto begin = std::chrono::steady_clock::now();
  {
    BeastWebSocketConnector connector;
    auto ws =
        connector.connect(WebSocketRequest{silent.wsBase() + "/v1/listen", {}, std::chrono::seconds(120)});
    ASSERT_TRUE(ws.ok());
    std::promise<bool> failed;
    (*ws)->receive([&](Result<WebSocketMessage> r) { failed.set_value(!r.ok()); });
    // Makes sure the drop hits a connection that is already waiting for its handshake answer, not
    // one still being set up.
    ASSERT_TRUE(silent.waitForConnection(std::chrono::seconds(10)));
    (*ws)->close(1000);
    // Releases the handle held inside the result; the result object itself stays.
    ws->reset();
    auto receive = failed.get_future();
    ASSERT_EQ(receive.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(receive.get());
  }  // the connector joins the connection's thread
  // 60 seconds is half the handshake timeout of 120, so a connection that lasted until that
  // timeout would miss the limit.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(60))
      << "the dropped connection lived on until its handshake timeout";
}

TEST(WebSocket, ServerCloseEndsReceiving) {
  TestWebSocketServer server;
  BeastWebSocketConnector connector;
  auto ws = open(connector, server.base() + "/");
  // The server addresses connections by index, so connection 0 must exist before anything is sent
  // on it.
  ASSERT_TRUE(server.waitFor([&] { return server.connectionCount() == 1; }));
  server.send(0, {Kind::Text, "bye"});
  server.close(0, 1001);
  // The message sent before the close is still delivered; only the receive after it fails.
  EXPECT_TRUE(receiveOne(*ws).ok());
  EXPECT_FALSE(receiveOne(*ws).ok());
}

// A bad address is reported by connect() itself, not by a later receive. Accepted cases need no
// listening server, since only the result of connect() is checked.
TEST(WebSocket, AddressRules) {
  struct Case {
    std::string url;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"ws://127.0.0.1:1/v1/listen?x=1", ""},
      {"WS://127.0.0.2:1", ""},
      {"ws://localhost:1/", ""},
      {"ws://[::1]:1/", ""},
      {"wss://speech.example.com/v1/listen", ""},
      {"ws://10.1.2.3:8787/", "An unencrypted WebSocket address must point at this computer."},
      {"ws://speech.example.com/", "An unencrypted WebSocket address must point at this computer."},
      {"ws://127.0.0.1.example.com/", "An unencrypted WebSocket address must point at this computer."},
      {"http://127.0.0.1/", "Not a valid WebSocket address."},
      {"127.0.0.1:8787", "Not a valid WebSocket address."},
      {"wss:///v1/listen", "Not a valid WebSocket address."},
      {"ws://user:pw@127.0.0.1/", "Not a valid WebSocket address."},
      {"ws://127.0.0.1:99999/", "Not a valid WebSocket address."},
      {"ws://127.0.0.1:80:80/", "Not a valid WebSocket address."},
      {"ws://127.0.0.1/a b", "Not a valid WebSocket address."},
      {"ws://[::1/", "Not a valid WebSocket address."},
  };
  BeastWebSocketConnector connector;
  for (const auto& c : cases) {
    auto r = connector.connect(WebSocketRequest{c.url, {}, std::chrono::seconds(1)});
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.url << ": " << (r.ok() ? "" : r.error().description);
    } else {
      ASSERT_FALSE(r.ok()) << c.url;
      EXPECT_EQ(r.error().description, c.error) << c.url;
    }
  }
}

TEST(WebSocket, FailuresToOpenSurfaceAsTheFirstReceiveFailing) {
  TestWebSocketServer server;
  // Status 101 accepts the upgrade and 401 declines it, so the token decides which connections
  // open.
  server.setUpgradeHandler(
      [](const test::RecordedRequest& r) { return r.header("authorization") == "Token good" ? 101 : 401; });
  BeastWebSocketConnector connector;

  auto declined = open(connector, server.base() + "/v1/listen", {{"Authorization", "Token sekret-key-123"}});
  auto r = receiveOne(*declined);
  ASSERT_FALSE(r.ok());
  // The error text must not carry the token. Searching for a part of it also catches a shortened
  // copy.
  EXPECT_EQ(r.error().description.find("sekret"), std::string::npos) << r.error().description;
  EXPECT_EQ(server.request(0).header("authorization"), "Token sekret-key-123");

  auto refused = open(connector, "ws://127.0.0.1:" + std::to_string(test::closedPort()) + "/");
  std::promise<Result<void>> sent;
  refused->send({Kind::Binary, "x"}, [&](Result<void> s) { sent.set_value(s); });
  EXPECT_FALSE(receiveOne(*refused).ok());
  EXPECT_FALSE(sent.get_future().get().ok()) << "queued messages fail with the connection";

  auto accepted = open(connector, server.base() + "/v1/listen", {{"Authorization", "Token good"}});
  accepted->send({Kind::Text, "in"});
  // The declined attempt took index 0 and the refused one went to another port, so the accepted
  // connection is the second, at index 1.
  EXPECT_TRUE(
      server.waitFor([&] { return server.connectionCount() == 2 && server.received(1).size() == 1; }));
}

TEST(WebSocket, TlsVerifiesTheCertificateAndTheHostName) {
  auto certs = test::makeTestCertificates({"localhost"}, {"127.0.0.1"});
  TestWebSocketServer server(certs.server);
  const std::string port = std::to_string(server.port());
  // Only this connector is given the test CA; the next one lacks it and must reject the same
  // server.
  BeastWebSocketConnector trusting(BeastWebSocketConnector::Options{.extraCaPem = certs.caPem});
  BeastWebSocketConnector systemOnly;

  for (const std::string host : {"127.0.0.1", "localhost"}) {
    auto ws = open(trusting, "wss://" + host + ":" + port + "/v1/listen");
    ws->send({Kind::Text, host});
    // Each connection sends its own host name as the message, so it can be found at whatever index
    // the server gave it.
    ASSERT_TRUE(server.waitFor([&] {
      for (size_t i = 0; i < server.connectionCount(); ++i) {
        if (!server.received(i).empty() && server.received(i)[0].data == host) return true;
      }
      return false;
    })) << host;
  }
  // Compared again at the end, to show that the untrusted attempt added no connection.
  const size_t opened = server.connectionCount();

  auto untrusted = open(systemOnly, "wss://127.0.0.1:" + port + "/v1/listen");
  EXPECT_FALSE(receiveOne(*untrusted).ok());

  auto otherCerts = test::makeTestCertificates({"speech.example.com"}, {});
  TestWebSocketServer otherServer(otherCerts.server);
  BeastWebSocketConnector trustingOther(BeastWebSocketConnector::Options{.extraCaPem = otherCerts.caPem});
  auto wrongName = open(trustingOther, "wss://127.0.0.1:" + std::to_string(otherServer.port()) + "/");
  EXPECT_FALSE(receiveOne(*wrongName).ok());
  EXPECT_EQ(otherServer.connectionCount(), 0u) << "no request may reach a server that failed verification";
  EXPECT_EQ(server.connectionCount(), opened);
}

}  // namespace
}  // namespace kt

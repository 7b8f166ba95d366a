// The bridge's rules without a web engine: origins, message checks, replies, event statements,
// navigation decisions, the offline page and the self-test texts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "bridge/BridgeChannel.h"
#include "bridge/NavigationPolicy.h"
#include "bridge/OfflinePage.h"
#include "bridge/SelfTest.h"
#include "core/WebOrigin.h"
#include "platform/ManualScheduler.h"

namespace kt {
namespace {

using nlohmann::json;

// Each row holds an address and what parse must give for it. A backslash ends the host just as a
// slash does, so an @ after it is part of the path and not the end of a user name. The row with
// x=1:2 has no slash after the host: the question mark must end it there, or the colon in the
// query would be read as a port.
TEST(WebOrigin, ParsesSchemeHostAndPort) {
  struct Case {
    const char* url;
    bool ok;
    const char* scheme;
    const char* host;
    // The port once defaults are filled in: 443 for https and 80 for http when the address names
    // none. Schemes that carry no host expect 0 and an empty host, yet still parse.
    int port;
  } cases[] = {
      {"http://127.0.0.1:8787/", true, "http", "127.0.0.1", 8787},
      {"HTTPS://App.Example.COM/path?q#f", true, "https", "app.example.com", 443},
      {"http://user:pw@example.com:81/x", true, "http", "example.com", 81},
      {"http://[::1]:9000/", true, "http", "[::1]", 9000},
      {"http://example.com?x=1:2", true, "http", "example.com", 80},
      {"https://evil.example\\@app.example.com/", true, "https", "evil.example", 443},
      {"https://app.example.com\\@evil.example/", true, "https", "app.example.com", 443},
      {"about:blank", true, "about", "", 0},
      {"data:text/html,<p>hi</p>", true, "data", "", 0},
      {"mailto:a@b.c", true, "mailto", "", 0},
      {"file:///etc/passwd", true, "file", "", 0},
      {"example.com/path", false, "", "", 0},
      {"", false, "", "", 0},
      {"http://example.com:99999/", false, "", "", 0},
      {"http://example.com:8a/", false, "", "", 0},
      {"http://example.com:80:80/", false, "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto o = WebOrigin::parse(c.url);
    // A fatal check, because the lines below read through the optional and must not run when it is
    // empty. Rows that should fail stop at the continue, so their empty strings and 0 are never
    // compared.
    ASSERT_EQ(o.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(o->scheme(), c.scheme);
    EXPECT_EQ(o->host(), c.host);
    EXPECT_EQ(o->port(), c.port);
  }
}

// Written without a port, so the row with an explicit :443 matches only if the default port is
// filled in before comparing. The receive tests also use it as the sending frame's address.
constexpr const char* APP = "https://app.example.com/";

TEST(BridgeChannel, AcceptsOnlyTheMainFrameOfTheWebAppsWholeOrigin) {
  ManualScheduler main;
  BridgeChannel channel(APP, main);
  struct Case {
    // The fourth row differs from the first in this flag alone, which shows that a matching origin
    // is not enough when the sender is an embedded frame.
    bool mainFrame;
    const char* uri;
    bool accepted;
  } cases[] = {
      {true, "https://app.example.com/", true},
      {true, "https://app.example.com:443/inbox?x=1", true},
      {true, "https://APP.example.com/", true},
      {false, "https://app.example.com/", false},      // an embedded frame of the app itself
      {true, "http://app.example.com/", false},        // same host, plain http
      {true, "https://app.example.com:8443/", false},  // same host, another port
      {true, "https://evil.example.com/", false},      // another host
      {true, "https://app.example.com.evil.io/", false},
      {true, "https://evil.example.com\\@app.example.com/", false},  // a backslash ends the host
      {true, "about:blank", false},                                  // no host at all
      {true, "data:text/html,x", false},
      {true, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    // The braces build the frame facts in the order main frame, then address. Path and query play
    // no part: the accepted row with /inbox?x=1 shows that just scheme, host and port are
    // compared.
    EXPECT_EQ(channel.accepts({c.mainFrame, c.uri}), c.accepted);
  }
}

// A message needs a text method, or the whole of it is rejected. The args are treated more mildly:
// when they are missing, null, a string or an array, the message still parses and carries an empty
// object, so a handler can look up keys without checking the type first.
TEST(BridgeChannel, ParsesMessagesAndDefaultsArgs) {
  struct Case {
    const char* body;
    bool ok;
    const char* method;
    // The nullptr in the rejected rows is a filler that is not compared, because the loop moves on
    // once parsing has failed as expected.
    json args;
  } cases[] = {
      {R"({"method":"status","args":{}})", true, "status", json::object()},
      {R"({"method":"remove","args":{"id":"x"}})", true, "remove", json{{"id", "x"}}},
      {R"({"method":"start"})", true, "start", json::object()},
      {R"({"method":"start","args":"oops"})", true, "start", json::object()},
      {R"({"method":"start","args":[1,2]})", true, "start", json::object()},
      {R"({"method":"start","args":null})", true, "start", json::object()},
      {R"({"args":{}})", false, "", nullptr},
      {R"({"method":5,"args":{}})", false, "", nullptr},
      {R"(["status"])", false, "", nullptr},
      {R"("status")", false, "", nullptr},
      {"", false, "", nullptr},
      {"{\"method\":\"st", false, "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto m = BridgeChannel::parseMessage(c.body);
    ASSERT_EQ(m.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(m->method, c.method);
    EXPECT_EQ(m->args, c.args);
  }
}

// Answers like the commands would: a value, an error, or no value.
struct ScriptedHandler : BridgeHandler {
  // Filled before the reply goes out, in call order, so a test can tell whether the handler ran
  // and which args reached it.
  std::vector<std::pair<std::string, json>> calls;
  // Replies before it returns. Any delay a test sees therefore comes from the channel and not from
  // this handler.
  void handle(const std::string& method, const json& args, Callback<json> reply) override {
    calls.emplace_back(method, args);
    if (method == "fail") return reply(recorderError("Sign in first."));
    if (method == "nothing") return reply(json(nullptr));
    reply(json{{"echo", args}});
  }
};

TEST(BridgeChannel, RefusesAtOnceAndRunsAcceptedMessagesInALaterTask) {
  ManualScheduler main;
  BridgeChannel channel(APP, main);
  ScriptedHandler handler;
  channel.setHandler(&handler);
  std::vector<BridgeReply> replies;
  auto record = [&](const BridgeReply& r) { replies.push_back(r); };
  FrameFacts app{true, APP};

  // The first message has a valid body but comes from an embedded frame; the second comes from the
  // right frame but its method is a number. Both are answered before receive returns, with the
  // same text, and the scheduler has not been run yet.
  channel.receive({false, APP}, R"({"method":"status"})", record);
  channel.receive(app, R"({"method":7})", record);
  ASSERT_EQ(replies.size(), 2u);
  for (const auto& r : replies) EXPECT_EQ(r.error, std::optional<std::string>("not allowed"));

  // Drops the two refusals so that indexes 0 to 2 below belong to the three accepted messages.
  replies.clear();
  channel.receive(app, R"({"method":"echo","args":{"a":1}})", record);
  channel.receive(app, R"({"method":"fail"})", record);
  channel.receive(app, R"({"method":"nothing","args":"x"})", record);
  EXPECT_TRUE(replies.empty()) << "accepted messages are handled in a task, not inside receive()";
  EXPECT_TRUE(handler.calls.empty());
  // Runs the queued tasks. The checks by index also pin the order: replies come back in the order
  // the messages were received.
  main.runPending();
  ASSERT_EQ(replies.size(), 3u);
  // The outer parentheses are needed because the preprocessor does not treat braces as grouping
  // and would split the macro's arguments at the commas inside them.
  EXPECT_EQ(replies[0].value, (json{{"echo", {{"a", 1}}}}));
  EXPECT_FALSE(replies[0].error);
  EXPECT_EQ(replies[1].error, std::optional<std::string>("Sign in first."));
  EXPECT_TRUE(replies[1].value.is_null());
  EXPECT_TRUE(replies[2].value.is_null());
  EXPECT_FALSE(replies[2].error);
  // This message was sent with the string "x" as its args, so the default from parsing must have
  // been applied before the handler was called.
  EXPECT_EQ(handler.calls[2].second, json::object());
}

// The message passes the frame and format checks, so the reply must not be the "not allowed" of a
// refusal. It gets the error text for an unknown request, and the channel has to cope with having
// no handler when the task runs.
TEST(BridgeChannel, WithoutAHandlerAcceptedMessagesAreUnknownRequests) {
  ManualScheduler main;
  BridgeChannel channel(APP, main);
  std::optional<BridgeReply> reply;
  channel.receive({true, APP}, R"({"method":"status"})", [&](const BridgeReply& r) { reply = r; });
  main.runPending();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->error, std::optional<std::string>("Unknown request."));
}

TEST(BridgeChannel, EmitStatements) {
  // The leading test of window.__ntEmit makes the statement do nothing on a page that has not
  // defined that function, instead of throwing there.
  EXPECT_EQ(BridgeChannel::emitStatement("resume", json::object()),
            std::optional<std::string>(R"(window.__ntEmit && window.__ntEmit("resume", {}))"));
  // The keys come out sorted, "lines" before "liveId", although they are built the other way
  // round: the library's default json type keeps objects in a sorted map. Switching to its ordered
  // type would change this text.
  EXPECT_EQ(
      BridgeChannel::emitStatement("live", json{{"liveId", ""}, {"lines", json::array()}}),
      std::optional<std::string>(R"(window.__ntEmit && window.__ntEmit("live", {"lines":[],"liveId":""}))"));
  // The event name is written as a JSON string too, so its quote and backslash each gain a
  // backslash. The newline in the payload becomes the two characters \n, which keeps the statement
  // on one line.
  EXPECT_EQ(
      BridgeChannel::emitStatement("a\"b\\c", json{{"t", "</script>\"\n"}}),
      std::optional<std::string>(R"(window.__ntEmit && window.__ntEmit("a\"b\\c", {"t":"</script>\"\n"}))"));
  // Payloads without a JSON form are dropped.
  EXPECT_FALSE(BridgeChannel::emitStatement("live", json{{"x", std::nan("")}}));
  // The infinity sits inside an array, so looking at the top-level values is not enough. The
  // library would write such numbers as null without complaint, and the page would receive a
  // changed payload.
  EXPECT_FALSE(
      BridgeChannel::emitStatement("live", json{{"x", {1.0, std::numeric_limits<double>::infinity()}}}));
  // The byte 0xff cannot occur in UTF-8, and the library's default dump throws on it. The caller
  // must get an empty optional here and not an exception.
  EXPECT_FALSE(BridgeChannel::emitStatement("upload", json{{"id", std::string("bad \xff byte")}}));
}

TEST(NavigationPolicy, DecisionTable) {
  // The port is part of the app's origin. An address on the same host without a port means 80, so
  // it counts as a foreign one. Hosts are compared as written: localhost is not taken for
  // 127.0.0.1.
  NavigationPolicy policy("http://127.0.0.1:8787/");
  using D = NavigationDecision;
  struct Case {
    const char* url;
    D byUser;      // a navigation the user started, and the main frame's response
    // Differs from the other column in one way: what would open externally is cancelled. Without a
    // user gesture a page may not start another application, while allowed and cancelled addresses
    // stay as they are.
    D unprompted;  // one no user gesture started (an embedded frame's own load, a script)
  } cases[] = {
      {"", D::Cancel, D::Cancel},
      {"http://127.0.0.1:8787/inbox", D::Allow, D::Allow},
      {"HTTP://127.0.0.1:8787/", D::Allow, D::Allow},
      {"http://127.0.0.1:9999/", D::OpenExternally, D::Cancel},   // same host, another port
      {"https://127.0.0.1:8787/", D::OpenExternally, D::Cancel},  // same host and port, another scheme
      {"http://127.0.0.1/", D::OpenExternally, D::Cancel},        // the default port, 80
      {"about:blank", D::Allow, D::Allow},
      {"blob:http://127.0.0.1:8787/6c1e", D::Allow, D::Allow},
      {"data:text/html,<b>x</b>", D::Allow, D::Allow},
      {"https://example.com/", D::OpenExternally, D::Cancel},  // before anything is asked of that host
      {"http://localhost:8787/", D::OpenExternally, D::Cancel},
      {"mailto:team@example.com", D::OpenExternally, D::Cancel},
      {"file:///etc/passwd", D::Cancel, D::Cancel},
      {"zoommtg://zoom.us/join?x", D::Cancel, D::Cancel},
      {"javascript:alert(1)", D::Cancel, D::Cancel},
      {"no-scheme/path", D::Cancel, D::Cancel},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(policy.decide(c.url, NavigationStage::Action), c.byUser);
    EXPECT_EQ(policy.decide(c.url, NavigationStage::MainFrameResponse), c.byUser);
    EXPECT_EQ(policy.decide(c.url, NavigationStage::UnpromptedAction), c.unprompted);
  }
}

// No expected answer here is Allow. The app's own help page and about:blank would both be allowed
// as ordinary navigations, but as new windows the first goes outside and the second is cancelled.
TEST(NavigationPolicy, NewWindowsOnlyEverGoToTheDefaultApplication) {
  NavigationPolicy policy("http://127.0.0.1:8787/");
  EXPECT_EQ(policy.newWindow("http://127.0.0.1:8787/help"), NavigationDecision::OpenExternally);
  EXPECT_EQ(policy.newWindow("https://example.com/"), NavigationDecision::OpenExternally);
  EXPECT_EQ(policy.newWindow("mailto:a@b.c"), NavigationDecision::OpenExternally);
  EXPECT_EQ(policy.newWindow(""), NavigationDecision::Cancel);
  EXPECT_EQ(policy.newWindow("about:blank"), NavigationDecision::Cancel);
  EXPECT_EQ(policy.newWindow("file:///home/u/.ssh/id_rsa"), NavigationDecision::Cancel);
}

TEST(OfflinePage, ShowsTheErrorAsTextAndGoesBackToTheWebApp) {
  std::string html = OfflinePage::html(R"(<script>alert("x")</script> & 'co')", "http://127.0.0.1:8787/");
  // All five special characters are replaced. The ampersand has to be handled first or in the same
  // pass, or the & of a fresh &lt; would be escaped again into &amp;lt;.
  EXPECT_NE(html.find("<p>&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt; &amp; &#39;co&#39;</p>"),
            std::string::npos);
  EXPECT_EQ(html.find("<script>"), std::string::npos);
  // Searching for the bare prefix also catches a head tag with attributes, and a header element.
  EXPECT_EQ(html.find("<head"), std::string::npos);
  EXPECT_NE(html.find("<h2>Can't reach Kestrio Tallywick</h2>"), std::string::npos);
  EXPECT_NE(
      html.find("<p>Recordings you make are kept on this computer and sent when you're back online.</p>"),
      std::string::npos);
  EXPECT_NE(html.find(R"(onclick="location.href='http://127.0.0.1:8787/'">Try again</button>)"),
            std::string::npos);
  // A quote in the address cannot end the handler's string or the attribute.
  std::string odd = OfflinePage::html("x", "http://h/a'b\"c");
  // The address sits in a script string inside an HTML attribute, so it needs two escapes. The
  // single quote gets a backslash for the script; the double quote becomes &quot; for the
  // attribute, which the browser turns back before it runs the script.
  EXPECT_NE(odd.find(R"(onclick="location.href='http://h/a\'b&quot;c'")"), std::string::npos);
}

// Being set is what counts, not the content: the row with two empty strings is on, while a single
// missing variable turns the self-test off.
TEST(SelfTest, OnOnlyWithBothVariables) {
  struct Case {
    const char* dir;
    const char* token;
    bool on;
  } cases[] = {{"/tmp/out", "tok", true},
               {"", "", true},
               {"/tmp/out", nullptr, false},
               {nullptr, "tok", false},
               {nullptr, nullptr, false}};
  for (const auto& c : cases) {
    // Each row sets or removes both variables, and the 1 makes setenv overwrite, so nothing
    // carries over from the row before. A null in the table means unset.
    if (c.dir)
      setenv("NT_SELFTEST", c.dir, 1);
    else
      unsetenv("NT_SELFTEST");
    if (c.token)
      setenv("NT_TOKEN", c.token, 1);
    else
      unsetenv("NT_TOKEN");
    auto config = SelfTest::fromEnvironment();
    ASSERT_EQ(config.has_value(), c.on);
    if (c.on) {
      EXPECT_EQ(config->outputDir, c.dir);
      EXPECT_EQ(config->token, c.token);
      // The path is plain joining: for the empty directory it is "/selftest.json".
      EXPECT_EQ(SelfTest::jsonPath(*config), std::string(c.dir) + "/selftest.json");
    }
  }
  // The environment belongs to the whole process, so both are removed before other tests run in
  // it.
  unsetenv("NT_SELFTEST");
  unsetenv("NT_TOKEN");
}

// The token holds a quote and a backslash, and both must be escaped or they would end or alter the
// script string. The reload stands in finally, so the page reloads even if storing a value throws.
TEST(SelfTest, SignInStatementQuotesTheToken) {
  EXPECT_EQ(
      SelfTest::signInStatement(R"(a"b\c)", "review@kestrio.local"),
      R"(try { localStorage.setItem('kestrioToken', "a\"b\\c"); )"
      R"(localStorage.setItem('kestrioEmail', "review@kestrio.local"); } finally { location.reload(); })");
}

}  // namespace
}  // namespace kt

/*
 * Tests TallywickAPI end to end: a real curl client talks to a local HTTP server that records
 * requests and plays back scripted replies. Most tests save a session, post through the fixture
 * and wait on the manual scheduler for the callback, then check both the Result and what reached
 * the server. The session lives in a file as well as in the API object, so an object built later
 * by make() picks up the sign-in of an earlier one.
 */
#include <gtest/gtest.h>

#include "backend/TallywickAPI.h"
#include "platform/curl/CurlHttpClient.h"
#include "support/Await.h"
#include "support/TempDir.h"
#include "support/TestHttpServer.h"

namespace kt {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::Reply;
using test::TestHttpServer;

// api is declared last and so destroyed first, before the client and scheduler it was built with.
struct ApiFixture : ::testing::Test {
  test::TempDir tmp;
  ManualScheduler main;
  CurlHttpClient http;
  TestHttpServer server;
  std::unique_ptr<TallywickAPI> api;

  // Replaces the API object, and with it any session held in memory. The session file stays, which
  // lets tests change the address without signing in again.
  void make(const std::string& base, const std::string& version = "1.4.2") {
    api = std::make_unique<TallywickAPI>(TallywickAPI::Config{.osBase = base,
                                                              .sessionFile = tmp / "session.json",
                                                              .version = version,
                                                              .computerName = "Ada's Laptop"},
                                         http, main);
  }
  void SetUp() override { make(server.base()); }
  // Stores a session directly without contacting the server, so request counts in the tests are
  // those of the posts alone.
  void signIn() { api->save(Session{"ada@example.com", "tok-123"}); }
  // Turns the callback-style post into a call that returns its result, using the session for
  // authorisation. Tests pass a shorter timeout when they want to see it expire.
  Result<json> post(const std::string& path, const json& body,
                    std::chrono::seconds timeout = std::chrono::seconds(30)) {
    return test::await<json>(main, [&](Callback<json> cb) {
      api->post(path, body, std::move(cb), TallywickAPI::Auth::Session, timeout);
    });
  }
};

TEST_F(ApiFixture, PostSendsTheEnvelopeAndReturnsTheAnswerObject) {
  signIn();
  server.setHandler([](auto&) { return Reply{200, R"({"ok":true,"n":3})"}; });
  auto r = post("api/notes/desktop", json{{"action", "live_token"}, {"x", "ü"}});
  ASSERT_TRUE(r.ok()) << r.error().description;
  EXPECT_EQ(*r, (json{{"ok", true}, {"n", 3}}));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/notes/desktop");
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  EXPECT_EQ(reqs[0].header("user-agent"), "KestrioTallywick-Mac/1.4.2");
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer tok-123");
  // libcurl can add "Expect: 100-continue" to larger posts by itself; this checks that no such
  // value is sent.
  EXPECT_EQ(reqs[0].header("expect"), "");
  EXPECT_EQ(json::parse(reqs[0].body), (json{{"action", "live_token"}, {"x", "ü"}}));
  // None of the keys or values contains a space, so one could come from formatting alone.
  EXPECT_EQ(reqs[0].body.find(' '), std::string::npos) << "compact JSON";
}

TEST_F(ApiFixture, BaseWithTrailingSlashAndVersionlessBuild) {
  // The path is joined to a base that already ends in a slash, and the target must still have a
  // single one. The user agent says "dev" where the version number would stand.
  make(server.base() + "/", "");
  signIn();
  ASSERT_TRUE(post("api/notes/audio-url", json::object()).ok());
  auto reqs = server.requests();
  EXPECT_EQ(reqs[0].target, "/api/notes/audio-url");
  EXPECT_EQ(reqs[0].header("user-agent"), "KestrioTallywick-Mac/dev");
}

TEST_F(ApiFixture, AnswersAreTurnedIntoResultsOrMessages) {
  signIn();
  struct Case {
    int status;
    std::string body;
    bool ok;
    std::string expect;  // error text, or dumped result
  };
  // A successful status whose body is not a JSON object still succeeds, with an empty object:
  // "[1,2]" and "not json" both give {}. For a failure, a string "error" is used word for word; a
  // number there, or a body that is not JSON, gives the message built from the status, such as
  // 502.
  std::vector<Case> cases = {
      {200, "not json", true, "{}"},
      {204, "", true, "{}"},
      {201, "[1,2]", true, "{}"},
      {200, "\"text\"", true, "{}"},
      {500, R"({"error":"Quota exceeded"})", false, "Quota exceeded"},
      {500, "<html>oops</html>", false, "Kestrio OS answered 500."},
      {502, R"({"error":42})", false, "Kestrio OS answered 502."},
      {404, R"({"error":""})", false, ""},
      {403, "", false, "Kestrio OS answered 403."},
  };
  for (auto& c : cases) {
    server.setHandler([&](auto&) { return Reply{c.status, c.body}; });
    auto r = post("api/x", json::object());
    // Must stop the test on a mismatch, because the lines below read either the value or the error
    // depending on it.
    ASSERT_EQ(r.ok(), c.ok) << c.status << " " << c.body;
    if (c.ok) {
      EXPECT_EQ(r->dump(), c.expect);
    } else {
      EXPECT_EQ(r.error().description, c.expect);
      // Failures reported by the server carry the app's own domain, which sets them apart from the
      // "curl" and "JSON" domains used for transport and encoding failures.
      EXPECT_EQ(r.error().domain, "KestrioTallywick");
    }
  }
  EXPECT_TRUE(fs::exists(tmp / "session.json")) << "only 401 signs out";
}

TEST_F(ApiFixture, Unauthorized401SignsOutAndNextRequestStaysLocal) {
  signIn();
  // The server's own "error" text is deliberately different from the expected message: for a 401
  // on a session request, the fixed sign-out text wins.
  server.setHandler([](auto&) { return Reply{401, R"({"error":"bad token"})"}; });
  auto r = post("api/notes/desktop", json::object());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().description, "You were signed out. Sign in again.");
  EXPECT_FALSE(api->session().has_value());
  EXPECT_FALSE(fs::exists(tmp / "session.json"));
  auto again = post("api/notes/desktop", json::object());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().description, "Sign in to Kestrio Tallywick first.");
  // Still one request: the second post was refused for lack of a session before reaching the
  // network.
  EXPECT_EQ(server.requestCount(), 1u);
}

// Without session authorisation there is nobody to sign out, so a 401 takes the same path as other
// failing statuses and gets the message built from its number.
TEST_F(ApiFixture, Unauthenticated401IsAnOrdinaryFailure) {
  server.setHandler([](auto&) { return Reply{401, "{}"}; });
  auto r = test::await<json>(main, [&](Callback<json> cb) {
    api->post("p", json::object(), std::move(cb), TallywickAPI::Auth::None);
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().description, "Kestrio OS answered 401.");
  EXPECT_EQ(server.requests()[0].header("authorization"), "");
}

TEST_F(ApiFixture, TransportFailuresCarryTheTransportText) {
  signIn();
  // The new object has to load the session saved by signIn() from the file. Otherwise the post
  // would fail locally for want of a session and never produce a "curl" error.
  make("http://127.0.0.1:" + std::to_string(test::closedPort()));
  auto refused = post("api/x", json::object());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().domain, "curl");
  EXPECT_FALSE(refused.error().description.empty());

  make(server.base());
  // The reply is held back for 3000 ms while the post below allows 1 second, so the client gives
  // up first.
  server.setHandler([](auto&) {
    return Reply{200, "{}", "application/json", std::chrono::milliseconds(3000)};
  });
  auto slow = post("api/x", json::object(), std::chrono::seconds(1));
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error().domain, "curl");
  // Leaving out the first letter matches both "Timed out" and "timed out".
  EXPECT_NE(slow.error().description.find("imed out"), std::string::npos) << slow.error().description;
}

TEST_F(ApiFixture, ExtraHeadersReplaceDefaults) {
  signIn();
  auto r = test::await<json>(main, [&](Callback<json> cb) {
    // "User-Agent" must take the place of the default header, while "x-extra" matches no default
    // and is added.
    api->post("p", json::object(), std::move(cb), TallywickAPI::Auth::Session, std::chrono::seconds(5),
              {{"User-Agent", "custom"}, {"x-extra", "1"}});
  });
  ASSERT_TRUE(r.ok());
  auto req = server.requests()[0];
  EXPECT_EQ(req.header("user-agent"), "custom");
  EXPECT_EQ(req.header("x-extra"), "1");
}

TEST_F(ApiFixture, UnserialisableBodyFailsWithoutSending) {
  signIn();
  // These two bytes are not valid UTF-8, and nlohmann::json throws by default when asked to write
  // them. The failure has to arrive as a Result through the callback, with nothing sent.
  auto r = post("p", json{{"bad", std::string("\xff\xfe")}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().domain, "JSON");
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(ApiFixture, RecorderBackendCallAddsComputerOnlyToLiveStart) {
  signIn();
  auto call = [&](json body) {
    return test::await<json>(main, [&](Callback<json> cb) { api->recorderBackendCall(body, std::move(cb)); });
  };
  // The caller's "computer" is overwritten with the configured name, not kept. The live_push body
  // below has to arrive unchanged.
  ASSERT_TRUE(call(json{{"action", "live_start"}, {"computer", "spoofed"}}).ok());
  json push{{"action", "live_push"}, {"live_id", "L1"}, {"lines", json::array()}, {"partial", nullptr}};
  ASSERT_TRUE(call(push).ok());
  // Each call was awaited before the next began, so the requests are in call order.
  auto reqs = server.requests();
  EXPECT_EQ(reqs[0].target, "/api/notes/desktop");
  EXPECT_EQ(json::parse(reqs[0].body), (json{{"action", "live_start"}, {"computer", "Ada's Laptop"}}));
  EXPECT_EQ(json::parse(reqs[1].body), push);
}

TEST_F(ApiFixture, SessionFileIsWrittenOwnerOnlyAndRemovedOnSignOut) {
  EXPECT_FALSE(api->session().has_value());
  api->save(Session{"", "t0k"});
  // 0600 lets the owner alone read and write the file, which holds the token.
  EXPECT_EQ(test::permissions(tmp / "session.json"), 0600u);
  EXPECT_EQ(json::parse(test::readFile(tmp / "session.json")), (json{{"email", ""}, {"token", "t0k"}}));
  api->save(std::nullopt);
  EXPECT_FALSE(fs::exists(tmp / "session.json"));
  api->save(std::nullopt);  // deleting a missing file is fine
}

TEST_F(ApiFixture, SessionLoadsOnceAndToleratesBadFiles) {
  struct Case {
    std::string content;
    bool present;
  };
  // A session needs both "email" and "token", with the token a string; unknown extra keys are
  // ignored.
  for (auto& c : std::vector<Case>{{R"({"email":"a@b","token":"t","extra":1})", true},
                                   {R"({"token":"t"})", false},
                                   {R"({"email":"a","token":5})", false},
                                   {"[]", false},
                                   {"garbage", false}}) {
    test::writeFile(tmp / "session.json", c.content);
    // A fresh object is needed for each case, as the previous one keeps the answer it loaded
    // first. The file must be written before session() is called.
    make(server.base());
    EXPECT_EQ(api->session().has_value(), c.present) << c.content;
    EXPECT_EQ(test::readFile(tmp / "session.json"), c.content) << "a faulty file is left alone";
    // Later changes by another program are not seen.
    fs::remove(tmp / "session.json");
    EXPECT_EQ(api->session().has_value(), c.present);
  }
}

TEST_F(ApiFixture, ConcurrentRequestsAndSessionChangesAreSafe) {
  signIn();
  // Callbacks count into this local, so the test waits for all 20 before it goes on to read the
  // requests.
  std::atomic<int> finished{0};
  for (int i = 0; i < 20; ++i) {
    api->post("p", json{{"i", i}}, [&](Result<json>) { ++finished; });
    // Changes the token after posts 0, 5, 10 and 15 while requests may still be under way.
    if (i % 5 == 0) api->save(Session{"e", "tok-" + std::to_string(i)});
  }
  ASSERT_TRUE(main.waitUntil([&] { return finished == 20; }, std::chrono::seconds(20)));
  // Which token a request carries is left open, but each must carry a complete prefix from one of
  // them. rfind with position 0 tests whether the header starts with the text.
  for (auto& r : server.requests()) EXPECT_EQ(r.header("authorization").rfind("Bearer tok-", 0), 0u);
}

}  // namespace
}  // namespace kt

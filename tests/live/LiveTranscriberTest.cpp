/*
 * Drives a live transcriber end to end: captured samples go in at one side, and the tests check
 * the stream a local WebSocket server receives and the requests a local HTTP server records.
 * Results sent back by the WebSocket server show up in the snapshot, the view payload and the
 * pushes. In all tests but the last, the transcriber's queue and the main thread are manual
 * schedulers, so its timers fire only when a test advances virtual time. The network still runs in
 * real time, so a test first advances or pumps the schedulers and then waits for the servers to
 * see the effect. Channel 0 is the system audio ("them") and channel 1 the microphone ("you").
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "live/ListenMessages.h"
#include "live/LiveTranscriber.h"
#include "platform/ManualScheduler.h"
#include "platform/beast/BeastWebSocketConnector.h"
#include "platform/curl/CurlHttpClient.h"
#include "support/TempDir.h"
#include "support/TestHttpServer.h"
#include "support/TestWebSocketServer.h"
#include "support/WaitUntil.h"

namespace kt {
namespace {

using nlohmann::json;
using test::RecordedRequest;
using test::Reply;
using Kind = WebSocketMessage::Kind;
using namespace std::chrono_literals;

// The text is distinctive so that a test can search the view payload for a part of it and notice a
// leaked key.
const std::string KEY = "sekret-key-4711";
// Compared as one string with the request target, so the order of the parameters counts as well as
// their values.
const std::string LISTEN_TARGET =
    "/v1/"
    "listen?model=nova-3&encoding=linear16&sample_rate=16000&channels=2&multichannel=true&interim_results="
    "true"
    "&smart_format=true&punctuate=true&endpointing=300&diarize=true";

using test::words;

// The channel index goes out as a pair of channel and channel count, so channel 1 becomes [1,2].
json result(int ch, bool isFinal, const std::string& transcript, json ws = json::array()) {
  return test::resultMessage(json::array({ch, 2}), isFinal, transcript, std::move(ws));
}

// Reads one little-endian 16-bit sample from interleaved stereo, 4 bytes a frame. Frame 199 of
// channel 1 starts at byte 199 * 4 + 2 = 798. The casts to uint8_t keep a low byte of 0x80 or more
// from being sign-extended over the high byte.
int16_t frameSample(const std::string& bytes, size_t frame, int ch) {
  size_t at = frame * 4 + static_cast<size_t>(ch) * 2;
  return static_cast<int16_t>(static_cast<uint8_t>(bytes[at]) | (static_cast<uint8_t>(bytes[at + 1]) << 8));
}

// The backend's client, counting the requests not yet answered: what the test sees of work in flight.
struct CountingHttp : HttpClient {
  explicit CountingHttp(HttpClient& inner) : inner(inner) {}
  void send(HttpRequest request, Callback<HttpResponse> done) override {
    // Counted before the request goes out, because the answer may arrive on another thread before
    // send returns.
    ++*inFlight;
    // The callback holds its own reference to the counter, so it can still count down if this
    // wrapper is gone by then.
    inner.send(std::move(request), [inFlight = inFlight, done = std::move(done)](Result<HttpResponse> r) {
      done(std::move(r));
      --*inFlight;  // after `done` has passed the answer on
    });
  }
  HttpClient& inner;
  std::shared_ptr<std::atomic<int>> inFlight = std::make_shared<std::atomic<int>>(0);
};

// Members are destroyed in reverse order of declaration, so `live` goes before the api, connector
// and scheduler it was created with, and `http` before the client it refers to. Keep that order
// when adding members.
struct TranscriberTest : ::testing::Test {
  test::TempDir tmp;
  ManualScheduler main;
  std::shared_ptr<ManualScheduler> q = std::make_shared<ManualScheduler>();
  CurlHttpClient curl;
  CountingHttp http{curl};
  test::TestHttpServer backend;
  test::TestWebSocketServer speech;
  BeastWebSocketConnector connector;
  std::unique_ptr<TallywickAPI> api;
  std::shared_ptr<LiveTranscriber> live;
  int changes = 0;  // onChange calls, counted on the main thread

  // Guards the two replies below, which a test can replace while the backend's handler is reading
  // them.
  std::mutex mutex;
  Reply tokenReply{200, json{{"key", KEY}}.dump()};
  Reply startReply{200, R"({"live_id":"L1"})"};

  void SetUp() override {
    backend.setHandler([this](const RecordedRequest& r) {
      json body = json::parse(r.body, nullptr, false);
      std::lock_guard lock(mutex);
      if (body.value("action", "") == "live_token") return tokenReply;
      if (body.value("action", "") == "live_start") return startReply;
      // Other actions, the pushes and the end marker among them, are simply accepted; the tests
      // look at them later through the recorded requests.
      return Reply{200, "{}"};
    });
    api = std::make_unique<TallywickAPI>(TallywickAPI::Config{.osBase = backend.base(),
                                                              .sessionFile = tmp / "session.json",
                                                              .version = "1.0",
                                                              .computerName = "Ada's Laptop"},
                                         http, main);
    // Starts need a signed-in session; the failure test clears it for its signed-out case.
    api->save(Session{"ada@example.com", "tok"});
  }

  void replies(Reply token, Reply start) {
    std::lock_guard lock(mutex);
    tokenReply = std::move(token);
    startReply = std::move(start);
  }

  // Replaces any transcriber from an earlier round of the same test. A null queue makes the
  // transcriber run on one of its own, which only the real-time test wants.
  void make(std::shared_ptr<Scheduler> queue, const std::string& base) {
    live = LiveTranscriber::create(*api, connector, main, {.speechBase = base, .queue = std::move(queue)});
    live->setOnChange([this] {
      // This is what lets `changes` be a plain int: it is only touched where the main scheduler
      // runs.
      EXPECT_TRUE(main.runsHere());
      ++changes;
    });
  }

  // Runs both schedulers' due work (virtual time stands still) until `done()` holds.
  bool pump(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
    // The queue's step comes before the main thread's, so a change notice posted by the queue can
    // run in the same round.
    return test::waitUntil(done, timeout, {.every = 1ms, .step = [&] {
                                             q->runPending();
                                             main.runPending();
                                           }});
  }

  // Moves only the queue's clock; the main scheduler just runs what is due. It doesn't wait for
  // the network, so follow it with a wait on the server concerned.
  void advance(Duration d) {
    q->advance(d);
    main.runPending();
  }

  // The callback given to start also comes when the start fails, so true means that the attempt is
  // over, not that it succeeded. Tests of failures look at failed() afterwards.
  bool startAndWait() {
    bool started = false;
    live->start([&] { started = true; });
    return pump([&] { return started; });
  }

  void startStreaming() {
    make(q, speech.base());
    ASSERT_TRUE(startAndWait());
    // The server counts the connection on its own side, perhaps later than the transcriber's
    // callback, and tests address connection 0 right after this.
    ASSERT_TRUE(speech.waitFor([&] { return speech.connectionCount() == 1; }));
  }

  // Sends one message from the service and waits until it has been handled (each handled result drains).
  void serve(const json& message) {
    // Read before sending, so a message handled very quickly isn't missed. Use this only for
    // messages that are handled as results: an ignored one raises no change, and the wait would
    // run into its time limit.
    int before = changes;
    speech.send(0, {Kind::Text, message.dump()});
    ASSERT_TRUE(pump([&] { return changes > before; })) << message.dump();
  }

  // Covers the whole life of the fixture, so a test that makes several transcribers must compare
  // with a count taken earlier.
  std::vector<json> backendBodies(const std::string& action) const {
    std::vector<json> out;
    for (const auto& r : backend.requests()) {
      json body = json::parse(r.body, nullptr, false);
      if (body.value("action", "") == action) out.push_back(body);
    }
    return out;
  }

  // Lets requests already started reach the backend (pushes run on threads of their own): waits until
  // there are `atLeast` bodies of `action` and every request made has been answered.
  void settleBackend(const std::string& action = "", size_t atLeast = 0) {
    // Zero requests in flight is not enough alone: it also holds before a push thread has begun
    // its request. Give `atLeast` when a request is expected; the default of 0 only waits for
    // those already counted.
    ASSERT_TRUE(test::waitUntil(
        [&] { return *http.inFlight == 0 && backendBodies(action).size() >= atLeast; }, 10s, {.every = 5ms}))
        << *http.inFlight << " requests in flight, " << backendBodies(action).size() << " " << action;
  }

  std::vector<WebSocketMessage> binaries(size_t connection = 0) const {
    std::vector<WebSocketMessage> out;
    for (auto& m : speech.received(connection)) {
      if (m.kind == Kind::Binary) out.push_back(m);
    }
    return out;
  }
};

TEST_F(TranscriberTest, StartOpensTheStreamWithTheFixedRequest) {
  startStreaming();
  auto req = speech.request(0);
  EXPECT_EQ(req.target, LISTEN_TARGET);
  EXPECT_EQ(req.header("authorization"), "Token " + KEY);
  EXPECT_EQ(live->liveId(), "L1");
  EXPECT_EQ(live->failed(), std::nullopt);
  auto token = backendBodies("live_token");
  auto start = backendBodies("live_start");
  ASSERT_EQ(token.size(), 1u);
  EXPECT_EQ(token[0], (json{{"action", "live_token"}}));
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0], (json{{"action", "live_start"}, {"computer", "Ada's Laptop"}}));
  // The keys for a partial and a failure are absent when there is none, while the list of lines is
  // there even when empty.
  EXPECT_EQ(live->viewPayload(), (json{{"liveId", "L1"}, {"lines", json::array()}}));
  live->start();  // a second start does nothing
  settleBackend();
  EXPECT_EQ(backendBodies("live_token").size(), 1u);
}

// A start asks for the key, then for the live identifier, and then connects, so each row shows how
// far it gets when one of these steps goes wrong.
TEST_F(TranscriberTest, StartFailuresAreKeptForTheViewAndNeverShowTheKey) {
  struct Case {
    const char* name;
    Reply token, start;
    bool signedIn;
    std::string base;  // empty: the test service
    // No value means that the start is expected to succeed.
    std::optional<std::string> failed;
    std::optional<std::string> liveId;
    bool connects;
  };
  const Reply keyOk{200, json{{"key", KEY}}.dump()};
  // A refused key or live_start ends the attempt, but a successful live_start without a usable
  // identifier does not: the stream opens and only the pushes are left out. In the last row the
  // identifier arrives before the address is refused, so both a failure and an identifier are
  // kept, and stopping still sends the end marker.
  const std::vector<Case> cases = {
      {"token refused",
       {500, R"({"error":"Quota exceeded"})"},
       {},
       true,
       "",
       "Quota exceeded",
       std::nullopt,
       false},
      {"no key", {200, R"({"token":"x"})"}, {}, true, "", "no live key", std::nullopt, false},
      {"backend unreachable",
       {200, "", "text/plain", std::chrono::milliseconds(0), true},
       {},
       true,
       "",
       "Couldn't reach Kestrio OS. The recording goes on and is safe on this computer.",
       std::nullopt,
       false},
      {"key not a string", {200, R"({"key":42})"}, {}, true, "", "no live key", std::nullopt, false},
      {"start refused", keyOk, {502, "<html/>"}, true, "", "Kestrio OS answered 502.", std::nullopt, false},
      {"signed out", keyOk, {}, false, "", "Sign in to Kestrio Tallywick first.", std::nullopt, false},
      {"no live id", keyOk, {200, "{}"}, true, "", std::nullopt, std::nullopt, true},
      {"live id not a string", keyOk, {200, R"({"live_id":7})"}, true, "", std::nullopt, std::nullopt, true},
      {"plain address elsewhere",
       keyOk,
       {200, R"({"live_id":"L2"})"},
       true,
       "ws://10.20.30.40:8787",
       "An unencrypted WebSocket address must point at this computer.",
       "L2",
       false},
  };
  for (const auto& c : cases) {
    replies(c.token, c.start);
    if (c.signedIn) {
      api->save(Session{"ada@example.com", "tok"});
    } else {
      api->save(std::nullopt);
    }
    // The server is shared by the rows and its count keeps growing, so each row is measured
    // against the count before it.
    const size_t connections = speech.connectionCount();
    make(q, c.base.empty() ? speech.base() : c.base);
    ASSERT_TRUE(startAndWait()) << c.name;
    EXPECT_EQ(live->failed(), c.failed) << c.name;
    EXPECT_EQ(live->liveId(), c.liveId) << c.name;
    if (c.connects) {
      EXPECT_TRUE(speech.waitFor([&] { return speech.connectionCount() == connections + 1; })) << c.name;
    } else {
      EXPECT_EQ(speech.connectionCount(), connections) << c.name;
    }
    json payload = live->viewPayload();
    EXPECT_EQ(payload["liveId"], c.liveId.value_or("")) << c.name;
    EXPECT_EQ(payload["lines"], json::array());
    EXPECT_EQ(payload.contains("failed"), c.failed.has_value()) << c.name;
    // Looks for the start of the key rather than the whole, so a shortened key would be noticed
    // too.
    EXPECT_EQ(payload.dump().find("sekret"), std::string::npos) << c.name;
    // Without a live identifier nothing is ever pushed, not even the end marker.
    const size_t ends = backendBodies("live_end").size();
    live->stop();
    // Longer than the 1.5 s that the stop sequence takes, so an end marker would have been sent by
    // now.
    advance(2s);
    live.reset();
    api->save(Session{"ada@example.com", "tok"});
    // Waits for the expected number, then the exact comparison below catches one too many.
    settleBackend("live_end", ends + (c.liveId ? 1 : 0));
    EXPECT_EQ(backendBodies("live_end").size(), ends + (c.liveId ? 1 : 0)) << c.name;
  }
}

TEST_F(TranscriberTest, AudioIsReducedInterleavedAndSentEvery100Milliseconds) {
  startStreaming();
  // Three input samples at 48000 Hz make one at 16000 Hz, so 1000 give 333 with one left. The next
  // feed's two samples complete another, which shows that the remainder is kept between feeds. The
  // value 1.5 is out of range on purpose and must be clipped.
  live->feed(0, std::vector<float>(1000, 1.5f), 48000, 0);  // 333 samples, one input sample left over
  live->feed(0, {1.5f, 1.5f}, 48000, 1000 / 48000.0);       // completes a 334th
  live->feed(1, std::vector<float>(600, -1.5f), 48000, 0);  // 200 samples
  live->feed(1, std::vector<float>(32, 0.5f), 15999, 0);    // rate too low: ignored
  // NaN compares false with everything, so a plain "less than the minimum" check would let it
  // through. If this feed or the one before were accepted, the microphone would have more than the
  // 200 frames expected below.
  live->feed(1, std::vector<float>(32, 0.5f), std::nan(""), 0);
  q->runPending();
  EXPECT_TRUE(binaries().empty()) << "nothing goes out before the send timer fires";

  advance(100ms);
  ASSERT_TRUE(speech.waitFor([&] { return binaries().size() == 1; }));
  std::string bytes = binaries()[0].data;
  // The system audio has 334 frames and the microphone 200, so 200 go out and 134 are held back.
  ASSERT_EQ(bytes.size(), 200u * 4) << "the system audio's small lead waits for the microphone";
  EXPECT_EQ(frameSample(bytes, 0, 0), 32767);
  EXPECT_EQ(frameSample(bytes, 199, 0), 32767);
  // Clipping is symmetric: the lowest value is -32767, not -32768.
  EXPECT_EQ(frameSample(bytes, 0, 1), -32767);
  EXPECT_EQ(frameSample(bytes, 199, 1), -32767);

  advance(100ms);  // only the lead buffered: nothing sent
  live->feed(1, std::vector<float>(4800 * 3, 0.5f), 48000,
             600 / 48000.0);  // the microphone now leads by 0.3 s
  advance(100ms);
  ASSERT_TRUE(speech.waitFor([&] { return binaries().size() == 2; }));
  bytes = binaries()[1].data;
  // The microphone has 4800 new frames against the 134 held for the system audio. A lead of up to
  // MAX_LEAD_FRAMES is held back and the rest is sent, with the shorter channel padded.
  ASSERT_EQ(bytes.size(), (4800u - LiveAudio::MAX_LEAD_FRAMES) * 4);
  EXPECT_EQ(frameSample(bytes, 133, 0), 32767) << "the held frames go out first";
  EXPECT_EQ(frameSample(bytes, 134, 0), 0) << "a channel that fell far behind is padded with silence";
  // Half of 32767 is 16383.5, and the fraction is cut off.
  EXPECT_EQ(frameSample(bytes, 3199, 1), 16383);
  // Virtual time stands still here; the real 300 ms only give a surplus message time to cross the
  // socket.
  EXPECT_FALSE(speech.waitFor([&] { return binaries().size() > 2; }, 300ms));
}

TEST_F(TranscriberTest, StopSendsTheAudioHeldBackBeforeClosingTheStream) {
  startStreaming();
  live->feed(0, std::vector<float>(4800, 0.5f), 48000, 0);   // 1600 frames
  live->feed(1, std::vector<float>(2400, -0.5f), 48000, 0);  // 800: the system audio's lead is held back
  advance(100ms);
  ASSERT_TRUE(speech.waitFor([&] { return binaries().size() == 1; }));
  EXPECT_EQ(binaries()[0].data.size(), 800u * 4);
  live->stop();
  // Time isn't advanced, so the held audio and the closing message must go out as part of the stop
  // itself and not at the next send timer.
  q->runPending();
  // Three messages are the 800 frames sent before, the 800 held back, and the closing message. The
  // order matters, since audio after CloseStream would come too late.
  ASSERT_TRUE(speech.waitFor([&] { return speech.received(0).size() == 3; }));
  const auto received = speech.received(0);
  ASSERT_EQ(received[1].kind, Kind::Binary);
  ASSERT_EQ(received[1].data.size(), 800u * 4) << "the last words of the meeting are in it";
  EXPECT_EQ(frameSample(received[1].data, 799, 0), 16383);
  EXPECT_EQ(frameSample(received[1].data, 799, 1), 0) << "the microphone, which has nothing for it, padded";
  EXPECT_EQ(received[2], (WebSocketMessage{Kind::Text, R"({"type":"CloseStream"})"}));
}

TEST_F(TranscriberTest, SilenceKeepsTheStreamAliveWhenCaptureDeliversNothing) {
  startStreaming();
  advance(2900ms);
  EXPECT_FALSE(speech.waitFor([&] { return !binaries().empty(); }, 300ms));
  advance(100ms);
  ASSERT_TRUE(speech.waitFor([&] { return binaries().size() == 1; }));
  // 6400 bytes are 1600 frames of 4 bytes, that is 100 ms of silence at 16000 Hz.
  EXPECT_EQ(binaries()[0].data, std::string(6400, '\0'));

  // Real audio starts the 3 s count again. 300 samples make 100 frames, hence the 400 bytes below.
  live->feed(0, std::vector<float>(300, 0.25f), 48000, 3);
  live->feed(1, std::vector<float>(300, 0.25f), 48000, 3);
  advance(100ms);
  ASSERT_TRUE(speech.waitFor([&] { return binaries().size() == 2; }));
  EXPECT_EQ(binaries()[1].data.size(), 400u);
  advance(2900ms);
  EXPECT_FALSE(speech.waitFor([&] { return binaries().size() > 2; }, 300ms))
      << "silence only after 3 s without audio";
  advance(100ms);
  ASSERT_TRUE(speech.waitFor([&] { return binaries().size() == 3; }));
  EXPECT_EQ(binaries()[2].data, std::string(6400, '\0'));
}

// A paused recording feeds nothing; the stream makes up no silence (its time line counts recorded time)
// and keeps the connection with the service's keep-alive message every 3 s, for as long as the pause
// lasts; after the resume audio flows on the same connection.
TEST_F(TranscriberTest, APauseKeepsTheConnectionWithKeepAliveMessagesAndNoAudio) {
  startStreaming();
  for (int ch : {0, 1}) live->feed(ch, std::vector<float>(4800, 0.25f), 48000, 0);
  advance(100ms);
  ASSERT_TRUE(speech.waitFor([&] { return binaries().size() == 1; }));
  live->setPaused(true);
  auto keepAlives = [&] {
    size_t n = 0;
    for (const auto& m : speech.received(0)) n += m.kind == Kind::Text && m.data == R"({"type":"KeepAlive"})";
    return n;
  };
  advance(2900ms);
  EXPECT_FALSE(speech.waitFor([&] { return keepAlives() > 0; }, 300ms)) << "not before 3 s without audio";
  advance(100ms);
  ASSERT_TRUE(speech.waitFor([&] { return keepAlives() == 1; }));
  // Twelve minutes, a keep-alive every 3 s of them.
  for (int minute = 0; minute < 12; ++minute) advance(60s);
  // One keep-alive from before the loop, and 20 a minute for 12 minutes, make 241. Each 60 s step
  // must therefore fire all the timers that fall inside it, not just one.
  ASSERT_TRUE(speech.waitFor([&] { return keepAlives() == 1 + 12 * 20; })) << keepAlives();
  EXPECT_EQ(binaries().size(), 1u) << "no audio, no silence while paused";
  EXPECT_FALSE(speech.ended(0));

  live->setPaused(false);
  // The recorder's time stamps count recorded time: the pause is not in them.
  for (int ch : {0, 1}) live->feed(ch, std::vector<float>(4800, 0.25f), 48000, 0.1);
  advance(100ms);
  ASSERT_TRUE(speech.waitFor([&] { return binaries().size() == 2; }));
  EXPECT_EQ(binaries()[1].data.size(), 6400u);
  EXPECT_EQ(speech.connectionCount(), 1u);
}

// The program's own connector, counting what the transcriber has handed over and what has been written.
class CountingConnector final : public WebSocketConnector {
 public:
  explicit CountingConnector(WebSocketConnector& real) : real_(real) {}
  Result<std::shared_ptr<WebSocket>> connect(const WebSocketRequest& request) override {
    auto ws = real_.connect(request);
    if (!ws) return ws.error();
    // Each socket gets the same counter, so unsent() is the total over the connections made.
    return std::shared_ptr<WebSocket>(std::make_shared<Counting>(*ws, unsent_));
  }
  size_t unsent() const { return unsent_->load(); }

 private:
  struct Counting final : WebSocket {
    Counting(std::shared_ptr<WebSocket> real, std::shared_ptr<std::atomic<size_t>> unsent)
        : real(std::move(real)), unsent(std::move(unsent)) {}
    void send(WebSocketMessage message, Callback<void> done) override {
      // Taken before the message is moved away, and kept so that the same number is subtracted
      // later.
      const size_t size = message.data.size();
      // Added before the real send: if the completion ran first, the unsigned counter would wrap
      // below zero and read as a huge backlog.
      unsent->fetch_add(size);
      real->send(std::move(message), [unsent = unsent, size, done = std::move(done)](Result<void> r) {
        // Counted down on failure as well as success, since the message no longer waits in either
        // case.
        unsent->fetch_sub(size);
        if (done) done(std::move(r));
      });
    }
    void receive(Callback<WebSocketMessage> done) override { real->receive(std::move(done)); }
    void close(uint16_t code) override { real->close(code); }
    std::shared_ptr<WebSocket> real;
    std::shared_ptr<std::atomic<size_t>> unsent;
  };
  WebSocketConnector& real_;
  // Shared with the sockets and their pending callbacks, which may finish after the connector is
  // gone.
  std::shared_ptr<std::atomic<size_t>> unsent_ = std::make_shared<std::atomic<size_t>>(0);
};

TEST_F(TranscriberTest, AServiceThatStopsTakingAudioInIsNotSentMoreThanABoundedBacklog) {
  // Set before the connection is made, so the service takes in nothing from the start.
  speech.setReading(false);
  CountingConnector counting(connector);
  live = LiveTranscriber::create(*api, counting, main, {speech.base(), q});
  ASSERT_TRUE(startAndWait());
  ASSERT_TRUE(speech.waitFor([&] { return speech.connectionCount() == 1; }));
  // Ten minutes of audio (38 MB of stream) into a service that reads none of it: the sockets' buffers
  // take a few megabytes, the rest would wait in memory for the rest of the recording.
  const std::vector<float> tenth(4800, 0.25f);
  for (int i = 0; i < 6000; ++i) {
    live->feed(0, tenth, 48000, i * 0.1);
    live->feed(1, tenth, 48000, i * 0.1);
    // Ten minutes of virtual time pass as fast as the loop runs, and each step lets one block of
    // 100 ms be sent.
    advance(100ms);
  }
  // The margin of 6400 bytes is one block of 100 ms, for a send that starts just under the limit
  // and passes it.
  EXPECT_LE(counting.unsent(), LiveTranscriber::MAX_UNSENT_BYTES + 6400);
  // The stop sequence still ends the live session at the backend.
  const size_t ends = backendBodies("live_end").size();
  live->stop();
  advance(2s);
  settleBackend("live_end", ends + 1);
  EXPECT_EQ(backendBodies("live_end").size(), ends + 1);
  live.reset();  // before the counting connector goes
}

TEST_F(TranscriberTest, AudioFedBeforeTheConnectionOrAfterStopIsDropped) {
  make(q, speech.base());
  // No connection exists yet, so this must not turn up in the stream once one does; the 100 ms
  // advanced below would send it.
  live->feed(0, std::vector<float>(4800, 0.5f), 48000, 0);
  ASSERT_TRUE(startAndWait());
  ASSERT_TRUE(speech.waitFor([&] { return speech.connectionCount() == 1; }));
  advance(100ms);
  live->stop();
  live->feed(0, std::vector<float>(4800, 0.5f), 48000, 0.1);  // fed after the stop: dropped
  // The feed above came after stop() but before the queue had run; the one below comes after it
  // has run. Both orders must drop the audio.
  q->runPending();
  live->feed(1, std::vector<float>(4800, 0.5f), 48000, 0.1);
  advance(200ms);
  ASSERT_TRUE(speech.waitFor([&] { return !speech.received(0).empty(); }));
  // Together with the 200 ms before, this makes the 1500 ms after which the stop sequence closes
  // the connection.
  advance(1300ms);
  ASSERT_TRUE(speech.waitFor([&] { return speech.closeCode(0).has_value(); }));
  // Comparing the whole list also proves that no audio went out at all.
  EXPECT_EQ(speech.received(0), (std::vector<WebSocketMessage>{{Kind::Text, R"({"type":"CloseStream"})"}}));
}

TEST_F(TranscriberTest, ResultsBecomePartialsAndHeldLinesThenPushes) {
  startStreaming();
  // A no-break space and a tab count as white space to trim, like the plain space.
  serve(result(1, false, " \u00a0hel\t"));
  EXPECT_EQ(live->snapshot().partial, (Line{"you", "hel", std::nullopt}));
  serve(result(0, false, "so"));
  EXPECT_EQ(live->snapshot().partial, (Line{"you", "hel", std::nullopt}))
      << "the microphone is preferred at first";
  // The final clears the microphone's partial, so the system audio's "so" is shown next. Two of
  // the three words belong to speaker 1, which makes that the line's speaker.
  serve(result(1, true, "Hello there.", words({{"Hello", 1.0, 0}, {"there.", 1.3, 1}, {"x", 1.5, 1}})));
  auto s = live->snapshot();
  EXPECT_EQ(s.partial, (Line{"them", "so", std::nullopt}));
  EXPECT_TRUE(s.lines.empty()) << "a final waits two seconds";

  advance(1500ms);  // push timer: nothing decided yet, but a partial is shown
  advance(1500ms);  // the final is two seconds old now
  settleBackend("live_push", 2);
  auto pushes = backendBodies("live_push");
  ASSERT_EQ(pushes.size(), 2u);
  // Pushes run on threads of their own and may arrive in either order, so they are told apart by
  // their lines and not by position.
  json first = pushes[0]["lines"].empty() ? pushes[0] : pushes[1];
  json second = pushes[0]["lines"].empty() ? pushes[1] : pushes[0];
  EXPECT_EQ(first, (json{{"action", "live_push"},
                         {"live_id", "L1"},
                         {"lines", json::array()},
                         {"partial", {{"who", "them"}, {"text", "so"}}}}));
  // A line's time is its first word's in the stream.
  EXPECT_EQ(second["lines"],
            (json{{{"who", "you"}, {"text", "Hello there."}, {"speaker", "1"}, {"at_ms", 1000}}}));
  EXPECT_EQ(live->viewPayload(),
            (json{{"liveId", "L1"},
                  {"lines", {{{"who", "you"}, {"text", "Hello there."}, {"speaker", 1}}}},
                  {"partial", {{"who", "them"}, {"text", "so"}}}}));

  serve(result(0, false, ""));  // an empty interim removes the channel's partial
  EXPECT_EQ(live->snapshot().partial, std::nullopt);
  serve(result(1, true, "   "));  // an empty final adds nothing
  // Longer than a final is held, so an empty line wrongly kept would have joined the list by now.
  advance(3s);
  EXPECT_EQ(live->snapshot().lines.size(), 1u);
}

TEST_F(TranscriberTest, EchoOfTheMicrophoneInTheSystemAudioIsDroppedAndJudged) {
  startStreaming();
  for (int i = 0; i < 10; ++i) {
    // The system audio hears what the microphone heard 0.2 s later.
    double t = 2.0 * i;
    // For i = 1 the microphone's words start at 2.0, 2.3 and 2.6 s and the system audio's at 2.2,
    // 2.5 and 2.8 s. The texts of the words differ in case and punctuation, which must not hide
    // the match.
    serve(result(1, true, "We ship Friday.",
                 words({{"We", t, 0}, {"ship", t + 0.3, 0}, {"Friday.", t + 0.6, 0}})));
    serve(result(0, true, "We ship Friday.",
                 words({{"we", t + 0.2, 1}, {"ship", t + 0.5, 1}, {"friday", t + 0.8, 1}})));
    // Nine pairs have been served at this point; the tenth is what tips the judgement.
    if (i == 8) {
      advance(3s);
      EXPECT_FALSE(live->systemIsMicEcho()) << "nine microphone leads are not enough";
    }
  }
  advance(3s);
  auto lines = live->snapshot().lines;
  // Twenty finals went in, and the ten from the system audio must all be gone.
  ASSERT_EQ(lines.size(), 10u);
  for (const auto& l : lines) EXPECT_EQ(l.who, "you");
  EXPECT_TRUE(live->systemIsMicEcho());
}

TEST_F(TranscriberTest, MalformedMessagesAreIgnoredAndTheLoopGoesOn) {
  startStreaming();
  // Each bad message but the plain non-object ones is this valid one with a single thing spoilt,
  // so a failure points at one check.
  json good = result(1, false, "still here");
  auto without = [&](const char* key) {
    json m = good;
    m.erase(key);
    return m.dump();
  };
  auto with = [&](const json::json_pointer& at, json value) {
    json m = good;
    m[at] = std::move(value);
    return m.dump();
  };
  const std::vector<WebSocketMessage> bad = {
      {Kind::Text, "not json"},
      {Kind::Text, "[1,2]"},
      {Kind::Text, "42"},
      {Kind::Text, R"("Results")"},
      {Kind::Text, with("/type"_json_pointer, "Metadata")},
      {Kind::Text, without("type")},
      {Kind::Text, without("channel_index")},
      {Kind::Text, with("/channel_index"_json_pointer, json::array())},
      {Kind::Text, with("/channel_index"_json_pointer, json::array({"1"}))},
      {Kind::Text, with("/channel_index"_json_pointer, json::array({1.0}))},
      {Kind::Text, with("/channel_index"_json_pointer, json::array({2}))},
      {Kind::Text, with("/channel_index"_json_pointer, json::array({-1}))},
      {Kind::Text, with("/channel"_json_pointer, json::array())},
      {Kind::Text, with("/channel/alternatives"_json_pointer, json::array())},
      {Kind::Text, with("/channel/alternatives"_json_pointer, json::array({1}))},
      {Kind::Text, with("/channel/alternatives/0/transcript"_json_pointer, 5)},
      {Kind::Binary, std::string("\xff\xfe") + good.dump()},
  };
  // Sent directly, because serve() would wait for a change that an ignored message doesn't bring.
  for (const auto& m : bad) speech.send(0, m);
  json binaryGood = good;
  // Also shows that a binary frame holding valid JSON is handled like a text one.
  binaryGood["is_final"] = "true";  // not a boolean: an interim result
  speech.send(0, {Kind::Binary, binaryGood.dump()});
  // The valid message is sent last on the same connection, so once its partial shows, the bad ones
  // before it have been taken in.
  ASSERT_TRUE(pump([&] { return live->snapshot().partial.has_value(); }));
  EXPECT_EQ(live->snapshot().partial, (Line{"you", "still here", std::nullopt}));
  EXPECT_EQ(changes, 1) << "only the valid message was handled";
}

TEST_F(TranscriberTest, StopClosesTheStreamAfterTakingInLateResults) {
  startStreaming();
  live->feed(0, std::vector<float>(4800, 0.5f), 48000, 0);
  live->feed(1, std::vector<float>(4800, 0.5f), 48000, 0);
  advance(100ms);
  ASSERT_TRUE(speech.waitFor([&] { return binaries().size() == 1; }));
  // The service answers the end of audio with its last results.
  speech.setMessageHandler([&](size_t conn, const WebSocketMessage& m) {
    if (m.kind != Kind::Text) return;
    speech.send(conn, {Kind::Text,
                       result(0, true, "Late words.", words({{"late", 5, 3}, {"words", 5.4, 3}})).dump()});
    speech.send(conn, {Kind::Text, result(1, false, "unfinish").dump()});
  });
  live->stop();
  live->stop();
  // The partial is sent after the final, so seeing it means that "Late words." has been taken in
  // as well.
  ASSERT_TRUE(pump([&] { return live->snapshot().partial.has_value(); }));
  live->feed(0, std::vector<float>(4800, 0.5f), 48000, 0.1);
  // One millisecond short of the 1500 ms wait; the connection must still be open for late results,
  // and the end marker not yet sent.
  advance(1499ms);
  settleBackend();
  EXPECT_FALSE(speech.closeCode(0).has_value());
  EXPECT_TRUE(backendBodies("live_end").empty());

  advance(1ms);
  ASSERT_TRUE(speech.waitFor([&] { return speech.closeCode(0).has_value(); }));
  EXPECT_EQ(speech.closeCode(0), 1000);
  settleBackend("live_end", 1);
  auto ends = backendBodies("live_end");
  ASSERT_EQ(ends.size(), 1u);
  // The final is less than two seconds old, yet the end marker carries it: stopping decides what
  // is still held. The unfinished partial is dropped and becomes null.
  EXPECT_EQ(ends[0],
            (json{{"action", "live_end"},
                  {"live_id", "L1"},
                  {"lines", {{{"who", "them"}, {"text", "Late words."}, {"speaker", "3"}, {"at_ms", 5000}}}},
                  {"partial", nullptr}}));
  EXPECT_EQ(
      live->viewPayload(),
      (json{{"liveId", "L1"}, {"lines", {{{"who", "them"}, {"text", "Late words."}, {"speaker", 3}}}}}));

  live->stop();
  advance(5s);
  settleBackend();
  EXPECT_EQ(backendBodies("live_end").size(), 1u);
  std::vector<WebSocketMessage> texts;
  for (auto& m : speech.received(0)) {
    if (m.kind == Kind::Text) texts.push_back(m);
  }
  EXPECT_EQ(texts, (std::vector<WebSocketMessage>{{Kind::Text, R"({"type":"CloseStream"})"}}));
  EXPECT_EQ(binaries().size(), 1u) << "no audio after the stop";
}

TEST_F(TranscriberTest, StopSequenceFinishesWhenTheOwnerLetsGoAtOnce) {
  startStreaming();
  serve(result(1, true, "Bye now.", words({{"bye", 1, 0}, {"now", 1.2, 0}})));
  live->stop();
  // A weak pointer watches the object without keeping it alive. After the reset only the
  // transcriber's own pending work can hold it, and that must let go when the stop sequence ends.
  std::weak_ptr<LiveTranscriber> weak = live;
  live.reset();
  advance(1500ms);
  EXPECT_TRUE(weak.expired());
  ASSERT_TRUE(speech.waitFor([&] { return speech.closeCode(0).has_value(); }));
  settleBackend("live_end", 1);
  auto ends = backendBodies("live_end");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0]["lines"],
            (json{{{"who", "you"}, {"text", "Bye now."}, {"speaker", "0"}, {"at_ms", 1000}}}));
}

TEST_F(TranscriberTest, StopBeforeTheBackendAnswersOpensNoStream) {
  // Stopped while the key is on its way: no live session, no connection.
  replies(Reply{200, json{{"key", KEY}}.dump(), "application/json", 300ms},
          Reply{200, R"({"live_id":"L1"})"});
  make(q, speech.base());
  bool started = false;
  live->start([&] { started = true; });
  live->stop();
  // The start callback must come even though the stop overtook it, or a caller waiting for it
  // would hang.
  ASSERT_TRUE(pump([&] { return started; }));
  advance(2s);
  settleBackend();
  EXPECT_TRUE(backendBodies("live_start").empty());
  EXPECT_EQ(speech.connectionCount(), 0u);

  // Stopped, and the stop sequence over, while the live identifier is on its way: the live session it
  // names is ended at once.
  replies(Reply{200, json{{"key", KEY}}.dump()},
          Reply{200, R"({"live_id":"L7"})", "application/json", 500ms});
  make(q, speech.base());
  started = false;
  live->start([&] { started = true; });
  // Makes sure that live_start has reached the backend before the stop; otherwise this would
  // repeat the first case.
  ASSERT_TRUE(pump([&] { return backendBodies("live_start").size() == 1; }));
  live->stop();
  q->runPending();
  // The 1500 ms are virtual and pass at once, while the reply's 500 ms are real, so the stop
  // sequence is over before the identifier arrives.
  advance(1500ms);
  ASSERT_TRUE(pump([&] { return started; }));
  EXPECT_EQ(live->liveId(), "L7");
  settleBackend("live_end", 1);
  auto ends = backendBodies("live_end");
  // The first half of the test sent no end marker, so the only one recorded belongs to L7.
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(
      ends[0],
      (json{{"action", "live_end"}, {"live_id", "L7"}, {"lines", json::array()}, {"partial", nullptr}}));
  EXPECT_EQ(speech.connectionCount(), 0u);
}

// On its own serial queue, with audio fed from a capture thread while the main thread reads the view:
// the thread contract under real time (run under ThreadSanitizer too).
TEST_F(TranscriberTest, RealQueueWithConcurrentFeedViewAndStop) {
  // Numbers the audio blocks received, not just the finals: blocks 0, 4, 8 and so on are answered
  // with a final for the microphone, the others with an interim for the system audio.
  std::atomic<int> finals{0};
  speech.setMessageHandler([&](size_t conn, const WebSocketMessage& m) {
    if (m.kind != Kind::Binary) return;
    int n = finals++;
    if (n % 4 == 0) {
      double t = n * 0.1;
      speech.send(conn,
                  {Kind::Text, result(1, true, "line " + std::to_string(n), words({{"line", t, 0}})).dump()});
    } else {
      speech.send(conn, {Kind::Text, result(0, false, "partial " + std::to_string(n)).dump()});
    }
  });
  make(nullptr, speech.base());
  bool started = false;
  live->start([&] { started = true; });
  ASSERT_TRUE(main.waitUntil([&] { return started; }));

  std::atomic<bool> capturing{true};
  // Input samples per channel at 48000 Hz; the value before each addition gives the buffer's time
  // stamp.
  std::atomic<size_t> fed{0};
  std::thread capture([&] {
    std::vector<float> buffer(480, 0.1f);
    while (capturing) {
      // counted first: the stop may take in a buffer before it is counted otherwise
      const double time = double(fed.fetch_add(buffer.size())) / 48000;
      live->feed(0, buffer, 48000, time);
      live->feed(1, buffer, 48000, time);
      std::this_thread::sleep_for(5ms);
    }
  });
  auto until = std::chrono::steady_clock::now() + 1200ms;
  while (std::chrono::steady_clock::now() < until) {
    // Change notices run here, on the main thread, between reads of the view that compete with the
    // queue and the capture thread.
    main.runPending();
    (void)live->viewPayload();
    (void)live->systemIsMicEcho();
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_TRUE(live->waitForStop(0ms)) << "nothing to wait for before a stop";
  std::thread stopper([&] { live->stop(); });
  stopper.join();
  // The wait ends with the stop sequence: its partial is decided by then.
  ASSERT_TRUE(live->waitForStop(10s));
  EXPECT_FALSE(live->snapshot().partial.has_value());
  // Capture goes on until after the stop sequence on purpose, so feeds overlap with stopping.
  capturing = false;
  capture.join();
  ASSERT_TRUE(speech.waitFor([&] { return speech.closeCode(0).has_value(); }, 10s));
  settleBackend("live_end", 1);
  ASSERT_EQ(backendBodies("live_end").size(), 1u);
  size_t frames = 0;
  for (auto& m : binaries()) {
    EXPECT_EQ(m.data.size() % 4, 0u);
    frames += m.data.size() / 4;
  }
  EXPECT_GT(frames, 0u);
  // Three input samples make one frame, so the stream can't hold more than a third of what was
  // fed.
  EXPECT_LE(frames, fed / 3);
  main.runPending();
  auto lines = live->snapshot().lines;
  EXPECT_GE(lines.size(), 1u);
  // Only the microphone gets finals here, and the system audio's interims never become lines.
  for (auto& l : lines) EXPECT_EQ(l.who, "you");
  EXPECT_GT(changes, 0);
  EXPECT_FALSE(live->snapshot().partial.has_value());
}

}  // namespace
}  // namespace kt

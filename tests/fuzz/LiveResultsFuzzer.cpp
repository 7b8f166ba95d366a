// The live transcriber fed with arbitrary speech-service messages, end to end in virtual time: the
// backend answers through an in-process HTTP client and the messages arrive through an in-process
// connection, both speaking the real wire forms. Whatever arrives:
// - every line is "you" or "them" with trimmed, non-empty, valid UTF-8 text and a numeric speaker;
// - every line reaches the backend exactly once, in order, and "live_end" is the last push;
// - the page's "live" event has a JSON form and carries at most the last VIEW_LINES lines;
// - the stop sequence ends the stream once ({"type":"CloseStream"}, then close 1000).
//
// Input: lines. "+<n>" moves virtual time on by n milliseconds (at most 5 s), "~<text>" arrives as a
// binary message, any other line as a text message.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "backend/TallywickAPI.h"
#include "fuzz/FuzzCheck.h"
#include "live/LiveTranscriber.h"
#include "live/UnicodeText.h"
#include "platform/ManualScheduler.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using kt::fuzz::check;

// The backend of the desktop actions, answering on a worker scheduler (never on the caller's stack).
struct Backend : kt::HttpClient {
  kt::ManualScheduler* worker = nullptr;
  std::vector<json> bodies;

  void send(kt::HttpRequest request, kt::Callback<kt::HttpResponse> done) override {
    json body = json::parse(request.body, nullptr, false);
    check(body.is_object());
    bodies.push_back(body);
    std::string action = body.value("action", "");
    std::string answer = action == "live_token"   ? R"({"key":"fuzz-key"})"
                         : action == "live_start" ? R"({"live_id":"L1"})"
                                                  : R"({"ok":true})";
    worker->post([done = std::move(done), answer] { done(kt::HttpResponse{200, answer}); });
  }
};

struct Connection : kt::WebSocket {
  kt::Callback<kt::WebSocketMessage> receiver;
  std::vector<kt::WebSocketMessage> sent;
  int closes = 0;
  uint16_t closeCode = 0;

  void send(kt::WebSocketMessage message, kt::Callback<void> done) override {
    sent.push_back(std::move(message));
    if (done) done(kt::Result<void>());
  }
  void receive(kt::Callback<kt::WebSocketMessage> done) override {
    check(!receiver);  // at most one receive outstanding
    receiver = std::move(done);
  }
  void close(uint16_t code) override {
    ++closes;
    closeCode = code;
  }
  // Hands `message` to the outstanding receive, as the connection's thread would.
  void deliver(kt::WebSocketMessage message) {
    if (auto r = std::move(receiver)) {
      receiver = nullptr;
      r(std::move(message));
    }
  }
};

struct Connector : kt::WebSocketConnector {
  std::shared_ptr<Connection> last;
  kt::Result<std::shared_ptr<kt::WebSocket>> connect(const kt::WebSocketRequest&) override {
    last = std::make_shared<Connection>();
    return std::shared_ptr<kt::WebSocket>(last);
  }
};

struct World {
  World() {
    backend.worker = &worker;
    api.save(kt::Session{"ada@example.com", "tok"});
  }
  kt::test::TempDir tmp;  // holds session.json
  kt::ManualScheduler main;
  kt::ManualScheduler worker;
  Backend backend;
  Connector connector;
  kt::TallywickAPI api{kt::TallywickAPI::Config{"http://127.0.0.1:9", tmp / "session.json", "1", "Fuzz"},
                       backend, main};
};

void checkLine(const json& line, bool numericSpeaker) {
  check(line.is_object());
  const std::string who = line.at("who").get<std::string>();
  check(who == "you" || who == "them");
  const std::string text = line.at("text").get<std::string>();
  check(!text.empty() && kt::text::isValidUtf8(text) && kt::text::trimSpaces(text) == text);
  if (auto s = line.find("speaker"); s != line.end()) {
    if (numericSpeaker) {
      check(s->is_number_integer());
    } else {
      std::string digits = s->get<std::string>();
      check(!digits.empty() && digits.find_first_not_of("-0123456789") == std::string::npos);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World w;
  auto q = std::make_shared<kt::ManualScheduler>();
  w.backend.bodies.clear();
  w.connector.last.reset();
  auto pump = [&] {
    while (w.worker.runPending() + q->runPending() + w.main.runPending() > 0) {
    }
  };

  auto live = kt::LiveTranscriber::create(w.api, w.connector, w.main, {"wss://speech.invalid", q});
  live->start();
  pump();
  check(w.connector.last != nullptr && live->liveId() == std::string("L1"));
  std::shared_ptr<Connection> ws = w.connector.last;

  std::string input(reinterpret_cast<const char*>(data), size);
  size_t finals = 0;
  for (size_t at = 0; at <= input.size();) {
    size_t end = input.find('\n', at);
    if (end == std::string::npos) end = input.size();
    std::string line = input.substr(at, end - at);
    at = end + 1;
    if (line.empty()) continue;
    if (line[0] == '+') {
      long ms = std::strtol(line.c_str() + 1, nullptr, 10);
      q->advance(std::chrono::milliseconds(std::clamp(ms, 0L, 5000L)));
    } else {
      const bool binary = line[0] == '~';
      std::string text = binary ? line.substr(1) : line;
      json m = json::parse(text, nullptr, false);
      if (m.is_object() && m.value("is_final", json()) == true) ++finals;
      ws->deliver({binary ? kt::WebSocketMessage::Kind::Binary : kt::WebSocketMessage::Kind::Text, text});
    }
    pump();
    // While streaming, the page's event has a JSON form.
    json view = live->viewPayload();
    check(view["lines"].size() <= kt::LiveLines::VIEW_LINES);
    (void)view.dump();
  }

  live->stop();
  pump();
  q->advance(kt::LiveTranscriber::STOP_GRACE);
  pump();

  // The stream ended exactly once, in order.
  check(ws->closes == 1 && ws->closeCode == kt::LiveTranscriber::NORMAL_CLOSURE);
  size_t closeStreams = 0;
  for (const auto& m : ws->sent) {
    if (m.kind == kt::WebSocketMessage::Kind::Text) {
      check(m.data == kt::LiveTranscriber::CLOSE_STREAM);
      ++closeStreams;
    }
  }
  check(closeStreams == 1);

  // Every line reached the backend once, in order; "live_end" came last.
  kt::LiveSnapshot all = live->snapshot(SIZE_MAX);
  check(all.lines.size() <= finals);
  std::vector<json> pushed;
  size_t ends = 0;
  for (const json& body : w.backend.bodies) {
    const std::string action = body.at("action").get<std::string>();
    if (action != "live_push" && action != "live_end") continue;
    check(ends == 0);  // nothing after live_end
    if (action == "live_end") ++ends;
    check(body.at("live_id") == "L1");
    for (const json& line : body.at("lines")) {
      checkLine(line, false);
      pushed.push_back(line);
    }
    const json& partial = body.at("partial");
    check(partial.is_null() || (partial.at("who") == "you" || partial.at("who") == "them"));
  }
  check(ends == 1 && w.backend.bodies.back().at("action") == "live_end");
  check(pushed.size() == all.lines.size());
  for (size_t i = 0; i < pushed.size(); ++i) {
    check(pushed[i]["who"] == all.lines[i].who && pushed[i]["text"] == all.lines[i].text);
    check(pushed[i].contains("speaker") == all.lines[i].speaker.has_value());
  }
  json view = live->viewPayload();
  for (const json& line : view.at("lines")) checkLine(line, true);
  check(!view.contains("partial"));
  live.reset();
  pump();
  return 0;
}

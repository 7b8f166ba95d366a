#include "live/LiveTranscriber.h"

#include <limits>
#include <map>
#include <thread>
#include <utility>

#include "backend/BackendContract.h"
#include "live/UnicodeText.h"
#include "platform/SerialQueue.h"

namespace kt {

using nlohmann::json;

namespace {

// The query of the opening request, in this order.
constexpr std::pair<const char*, const char*> LISTEN_QUERY[] = {
    {"model", "nova-3"},      {"encoding", "linear16"},    {"sample_rate", "16000"}, {"channels", "2"},
    {"multichannel", "true"}, {"interim_results", "true"}, {"smart_format", "true"}, {"punctuate", "true"},
    {"endpointing", "300"},   {"diarize", "true"},
};

std::string listenUrl(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string url = base + LiveTranscriber::LISTEN_PATH;
  char sep = '?';
  for (const auto& [name, value] : LISTEN_QUERY) {
    url += sep;
    url += name;
    url += '=';
    url += value;
    sep = '&';
  }
  return url;
}

// A JSON integer that fits in int64, or none.
std::optional<int64_t> asInt64(const json& j) {
  if (j.is_number_unsigned()) {
    auto v = j.get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(v);
  }
  if (j.is_number_integer()) return j.get<int64_t>();
  return std::nullopt;
}

template <class Pred>
bool nonEmptyArrayOf(const json& j, Pred pred) {
  if (!j.is_array() || j.empty()) return false;
  for (const json& e : j) {
    if (!pred(e)) return false;
  }
  return true;
}

}  // namespace

std::shared_ptr<LiveTranscriber> LiveTranscriber::create(TallywickAPI& api, WebSocketConnector& connector,
                                                         Scheduler& main, Options options) {
  return std::shared_ptr<LiveTranscriber>(new LiveTranscriber(api, connector, main, std::move(options)));
}

LiveTranscriber::LiveTranscriber(TallywickAPI& api, WebSocketConnector& connector, Scheduler& main,
                                 Options options)
    : api_(api),
      connector_(connector),
      main_(main),
      speechBase_(std::move(options.speechBase)),
      q_(options.queue ? std::move(options.queue) : std::make_shared<SerialQueue>("live transcriber")),
      t0_(q_->now()) {}

LiveTranscriber::~LiveTranscriber() {
  sendTimer_.cancel();
  pushTimer_.cancel();
  stopTimer_.cancel();
  ws_.reset();
  // The last reference may go away inside a task on `q` itself; a queue cannot wait for its own thread,
  // so the main thread lets go of it.
  if (q_->runsHere()) main_.post([q = std::move(q_)] {});
}

void LiveTranscriber::setOnChange(Task onChange) {
  std::lock_guard lock(mutex_);
  onChange_ = std::move(onChange);
}

std::optional<std::string> LiveTranscriber::liveId() const {
  std::lock_guard lock(mutex_);
  return liveId_;
}

std::optional<std::string> LiveTranscriber::failed() const {
  std::lock_guard lock(mutex_);
  return failed_;
}

void LiveTranscriber::setFailed(const std::string& reason) {
  std::lock_guard lock(mutex_);
  if (!failed_) failed_ = reason;
}

double LiveTranscriber::elapsedSeconds() const {
  return std::chrono::duration<double>(q_->now() - t0_).count();
}

// ---- start ----

void LiveTranscriber::start(Task started) {
  if (startCalled_.exchange(true)) return;
  auto self = shared_from_this();
  api_.recorderBackendCall(json{{"action", contract::LIVE_TOKEN.action}},
                           resumeOn<json>(*q_, [self, started = std::move(started)](Result<json> r) mutable {
                             self->onToken(std::move(r), std::move(started));
                           }));
}

void LiveTranscriber::onToken(Result<json> answer, Task started) {
  if (!answer) {
    setFailed(answer.error().description);
    return finishStart(std::move(started));
  }
  auto key = answer->find("key");
  if (key == answer->end() || !key->is_string()) {
    setFailed("no live key");
    return finishStart(std::move(started));
  }
  // Stopped before the key came: no live session is opened for a recording that has already ended.
  if (stopped_) return finishStart(std::move(started));
  api_.recorderBackendCall(json{{"action", contract::LIVE_START.action}},
                           resumeOn<json>(*q_, [self = shared_from_this(), key = key->get<std::string>(),
                                                started = std::move(started)](Result<json> r) mutable {
                             self->onLiveStart(std::move(r), key, std::move(started));
                           }));
}

void LiveTranscriber::onLiveStart(Result<json> answer, const std::string& key, Task started) {
  if (!answer) {
    setFailed(answer.error().description);
    return finishStart(std::move(started));
  }
  if (auto id = answer->find("live_id"); id != answer->end() && id->is_string()) {
    std::lock_guard lock(mutex_);
    liveId_ = id->get<std::string>();
  }
  if (ended_) {
    // The stop sequence ran while the identifier was on its way and could not end the live session
    // then; end it now. No connection is opened for a stopped recording.
    push(true);
    return finishStart(std::move(started));
  }
  if (!stopped_) connect(key);
  finishStart(std::move(started));
}

void LiveTranscriber::connect(const std::string& key) {
  WebSocketRequest request{listenUrl(speechBase_), {{"Authorization", "Token " + key}}, CONNECT_TIMEOUT};
  auto ws = connector_.connect(request);
  if (!ws) {
    setFailed(ws.error().description);
    return;
  }
  ws_ = std::move(*ws);
  streaming_ = true;
  lastSendAt_ = q_->now();
  receiveNext();
  std::weak_ptr<LiveTranscriber> weak = weak_from_this();
  sendTimer_ = q_->every(SEND_INTERVAL, [weak] {
    if (auto self = weak.lock()) self->sendChunk();
  });
  pushTimer_ = q_->every(PUSH_INTERVAL, [weak] {
    if (auto self = weak.lock()) self->drain(false);
    if (auto self = weak.lock()) self->push(false);
  });
}

void LiveTranscriber::finishStart(Task started) {
  if (started) main_.post(std::move(started));
}

// ---- audio ----

void LiveTranscriber::feed(int channel, const std::vector<float>& samples, double sampleRate) {
  if (!streaming_.load() || stopped_.load()) return;
  int factor = LiveAudio::factorFor(sampleRate);
  if (factor == 0) return;
  q_->post([self = shared_from_this(), channel, factor, samples] {
    if (self->stopped_) return;
    self->audio_.add(channel, samples.data(), samples.size(), factor);
  });
}

void LiveTranscriber::sendChunk() {
  if (!ws_ || stopped_) return;
  std::string frames = audio_.takeFrames();
  const Clock::time_point now = q_->now();
  if (frames.empty()) {
    if (now - lastSendAt_ < KEEP_ALIVE_AFTER) return;
    frames = LiveAudio::silence(KEEP_ALIVE_FRAMES);
  }
  lastSendAt_ = now;
  if (unsent_->load() > MAX_UNSENT_BYTES) return;
  const size_t size = frames.size();
  unsent_->fetch_add(size);
  ws_->send(WebSocketMessage{WebSocketMessage::Kind::Binary, std::move(frames)},
            [unsent = unsent_, size](Result<void>) { unsent->fetch_sub(size); });
}

// ---- results ----

void LiveTranscriber::receiveNext() {
  std::weak_ptr<LiveTranscriber> weak = weak_from_this();
  ws_->receive([weak](Result<WebSocketMessage> r) {
    auto self = weak.lock();
    if (!self || !r) return;  // a failed receive ends the loop; nothing is reported
    self->q_->post([self, message = std::move(r).value()] { self->onMessage(message); });
  });
}

void LiveTranscriber::onMessage(const WebSocketMessage& message) {
  // After the stop sequence closed the connection nothing more is taken in.
  if (!ws_) return;
  if (message.kind == WebSocketMessage::Kind::Text || text::isValidUtf8(message.data)) {
    json parsed = json::parse(message.data, nullptr, false);
    if (parsed.is_object()) handle(parsed);
  }
  if (ws_) receiveNext();
}

void LiveTranscriber::handle(const json& message) {
  auto type = message.find("type");
  if (type == message.end() || !type->is_string() || *type != "Results") return;
  auto index = message.find("channel_index");
  if (index == message.end() || !nonEmptyArrayOf(*index, [](const json& e) { return e.is_number_integer(); }))
    return;
  // A two-channel stream has no other channels: a result for one is ignored like any malformed message.
  std::optional<int64_t> channel = asInt64(index->front());
  if (!channel || (*channel != 0 && *channel != 1)) return;
  const int ch = static_cast<int>(*channel);
  auto chan = message.find("channel");
  if (chan == message.end() || !chan->is_object()) return;
  auto alternatives = chan->find("alternatives");
  if (alternatives == chan->end() ||
      !nonEmptyArrayOf(*alternatives, [](const json& e) { return e.is_object(); })) {
    return;
  }
  const json& alt = alternatives->front();
  auto transcript = alt.find("transcript");
  if (transcript == alt.end() || !transcript->is_string()) return;
  std::string text = text::trimSpaces(transcript->get_ref<const std::string&>());
  auto isFinal = message.find("is_final");
  if (isFinal != message.end() && isFinal->is_boolean() && isFinal->get<bool>()) {
    lines_.clearInterim(ch);
    if (!text.empty()) merge_.add(final(ch, alt, std::move(text), elapsedSeconds()));
  } else {
    lines_.setInterim(ch, std::move(text));
  }
  drain(false);
}

Final LiveTranscriber::final(int ch, const json& alt, std::string text, double arrived) {
  Final f{ch, std::move(text), {}, std::nullopt, arrived};
  auto words = alt.find("words");
  if (words == alt.end() || !words->is_array()) return f;
  std::map<int64_t, size_t> counts;
  for (const json& w : *words) {
    if (!w.is_object()) continue;
    if (auto speaker = w.find("speaker"); speaker != w.end()) {
      if (auto v = asInt64(*speaker)) ++counts[*v];
    }
    auto start = w.find("start");
    auto word = w.find("word");
    if (start == w.end() || !start->is_number() || word == w.end() || !word->is_string()) continue;
    f.words.push_back(Word{LiveMerge::norm(word->get_ref<const std::string&>()), start->get<double>()});
  }
  size_t best = 0;
  for (const auto& [speaker, count] : counts) {
    if (count > best) {
      best = count;
      f.speaker = speaker;
    }
  }
  return f;
}

// ---- lines ----

void LiveTranscriber::drain(bool all) {
  lines_.append(merge_.commit(elapsedSeconds(), all));
  lines_.choosePartial(merge_.micUsuallyFirst());
  Task onChange;
  {
    std::lock_guard lock(mutex_);
    onChange = onChange_;
  }
  if (onChange) main_.post(std::move(onChange));
}

void LiveTranscriber::push(bool final) {
  auto body = lines_.takePush(liveId(), final);
  // The outcome is not looked at: a failed push is not retried.
  if (body) api_.recorderBackendCall(std::move(*body), [](Result<json>) {});
}

// ---- stop ----

void LiveTranscriber::stop() {
  q_->post([self = shared_from_this()] { self->beginStop(); });
}

void LiveTranscriber::beginStop() {
  if (stopped_) return;
  stopped_ = true;
  sendTimer_.cancel();
  if (ws_) ws_->send(WebSocketMessage{WebSocketMessage::Kind::Text, CLOSE_STREAM});
  // The task holds the transcriber, so the sequence ends even if its owner lets go of it now.
  stopTimer_ = q_->after(STOP_GRACE, [self = shared_from_this()] { self->finishStop(); });
}

void LiveTranscriber::finishStop() {
  pushTimer_.cancel();
  drain(true);
  lines_.clearPartial();
  push(true);
  if (ws_) {
    ws_->close(NORMAL_CLOSURE);
    ws_.reset();
  }
  streaming_ = false;
  ended_ = true;
}

bool LiveTranscriber::waitForStop(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    bool done = false;
    q_->sync([&] { done = !stopped_ || ended_; });
    if (done) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// ---- view ----

bool LiveTranscriber::systemIsMicEcho() {
  bool echo = false;
  q_->sync([&] { echo = merge_.systemIsMicEcho(); });
  return echo;
}

LiveSnapshot LiveTranscriber::snapshot(size_t maxLines) {
  LiveSnapshot s;
  q_->sync([&] {
    s.liveId = liveId();
    s.lines = lines_.lastLines(maxLines);
    s.partial = lines_.partial();
    s.failed = failed();
  });
  return s;
}

json LiveTranscriber::viewPayload() {
  return LiveLines::viewPayload(snapshot());
}

}  // namespace kt

#include "live/LiveTranscriber.h"

#include <cmath>
#include <cstdio>
#include <thread>
#include <utility>

#include "backend/BackendContract.h"
#include "live/ListenProtocol.h"
#include "live/UnicodeText.h"
#include "platform/SerialQueue.h"

namespace kt {

using nlohmann::json;

std::shared_ptr<LiveTranscriber> LiveTranscriber::create(TallywickAPI& api, WebSocketConnector& connector,
                                                         Scheduler& main, Options options) {
  // The constructor is private, which rules out make_shared, and shared_from_this() works only
  // once a shared_ptr owns the object.
  return std::shared_ptr<LiveTranscriber>(new LiveTranscriber(api, connector, main, std::move(options)));
}

LiveTranscriber::LiveTranscriber(TallywickAPI& api, WebSocketConnector& connector, Scheduler& main,
                                 Options options)
    : api_(api),
      connector_(connector),
      main_(main),
      speechBase_(std::move(options.speechBase)),
      q_(options.queue ? std::move(options.queue) : std::make_shared<SerialQueue>("live transcriber")),
      t0_(q_->now()) {
  if (options.echoCanceller) {
    if (auto canceller = options.echoCanceller()) echo_.emplace(std::move(canceller));
  }
}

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
  // The first reason stays; later failures do not replace it.
  if (!failed_) failed_ = reason;
}

void LiveTranscriber::setFailed(const Error& error) {
  // Errors of this domain are shown with their own description; others are logged and shown as
  // UNREACHABLE.
  if (error.domain == ERROR_DOMAIN) return setFailed(error.description);
  std::fprintf(stderr, "kestrio-tallywick: live transcript: %s (%s %ld)\n", error.description.c_str(),
               error.domain.c_str(), error.code);
  setFailed(UNREACHABLE);
}

double LiveTranscriber::elapsedSeconds() const {
  return std::chrono::duration<double>(q_->now() - t0_).count();
}

// ---- start ----

void LiveTranscriber::start(Task started) {
  // The exchange lets exactly one caller through, even when two threads call at once. A later
  // call's `started` is never run.
  if (startCalled_.exchange(true)) return;
  auto self = shared_from_this();
  api_.recorderBackendCall(json{{"action", contract::LIVE_TOKEN.action}},
                           resumeOn<json>(*q_, [self, started = std::move(started)](Result<json> r) mutable {
                             self->onToken(std::move(r), std::move(started));
                           }));
}

void LiveTranscriber::onToken(Result<json> answer, Task started) {
  if (!answer) {
    setFailed(answer.error());
    return finishStart(std::move(started));
  }
  auto key = answer->find("key");
  // find() also gives end() for JSON that is not an object, so such an answer ends here too.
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
    setFailed(answer.error());
    return finishStart(std::move(started));
  }
  // A missing identifier is not recorded as a failure: the connection is still opened, but
  // takePush() then sends nothing and leaves the lines unpushed. The lock ends with this block,
  // since push() locks the same mutex again through liveId().
  if (auto id = answer->find("live_id"); id != answer->end() && id->is_string()) {
    std::lock_guard lock(mutex_);
    liveId_ = id->get<std::string>();
  }
  if (ended_) {
    // The stop sequence ran while the identifier was on its way and could not end the live session
    // then; end it now. No connection is opened for a stopped recording.
    push(Push::Final);
    return finishStart(std::move(started));
  }
  // Stopped but still within the grace period: nothing is done here, because finishStop() will
  // find the identifier and send the closing push.
  if (!stopped_) connect(key);
  finishStart(std::move(started));
}

void LiveTranscriber::connect(const std::string& key) {
  WebSocketRequest request{.url = listen::url(speechBase_, api_.customWords()),
                           .headers = {{"Authorization", listen::authorization(key)}},
                           .timeout = CONNECT_TIMEOUT};
  auto ws = connector_.connect(request);
  if (!ws) {
    setFailed(ws.error());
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
    if (auto self = weak.lock()) self->drain(Drain::Due);
    if (auto self = weak.lock()) self->push(Push::Progress);
  });
}

void LiveTranscriber::finishStart(Task started) {
  if (started) main_.post(std::move(started));
}

// ---- audio ----

void LiveTranscriber::feed(int channel, const std::vector<float>& samples, double sampleRate,
                           double captureTime) {
  if (stopCalled_.load()) return;
  std::lock_guard lock(incomingMutex_);
  if (!firstCapture_ || captureTime < *firstCapture_) firstCapture_ = captureTime;
  if (!streaming_.load()) return;
  int factor = LiveAudio::factorFor(sampleRate);
  if (factor == 0 || samples.empty()) return;
  auto& gathered = incoming_[channel == 0 ? 0 : 1];
  // A buffer that continues the last one (same rate, its time where the last one ends) joins it.
  auto continues = [&](const Gathered& g) {
    const double end = g.time + double(g.samples.size()) / g.rate;
    return g.factor == factor && g.rate == sampleRate &&
           std::abs(captureTime - end) * LiveAudio::STREAM_RATE < 1;
  };
  if (gathered.empty() || !continues(gathered.back())) {
    if (gathered.empty() || !gathered.back().samples.empty()) gathered.emplace_back();
    Gathered& g = gathered.back();
    g.factor = factor;
    g.rate = sampleRate;
    g.time = captureTime;
  }
  gathered.back().samples.insert(gathered.back().samples.end(), samples.begin(), samples.end());
}

void LiveTranscriber::takeIncoming() {
  {
    std::lock_guard lock(incomingMutex_);
    // Only the swap happens under the lock. Conversion follows outside it, so the capture thread
    // never waits for that work.
    for (int channel : {0, 1}) taken_[channel].swap(incoming_[channel]);
  }
  for (int channel : {0, 1}) {
    auto& taken = taken_[channel];
    for (const Gathered& g : taken) audio_.add(channel, g.samples.data(), g.samples.size(), g.factor, g.time);
    // The last list goes back to feed() emptied but with its room, so a steady capture gathers without
    // allocating.
    if (taken.size() > 1) taken.erase(taken.begin(), taken.end() - 1);
    for (Gathered& g : taken) g.samples.clear();
  }
}

void LiveTranscriber::sendChunk() {
  takeIncoming();
  if (!ws_ || stopped_) return;
  std::string frames = audio_.takeFrames();
  const Clock::time_point now = q_->now();
  if (frames.empty()) {
    if (now - lastSendAt_ < KEEP_ALIVE_AFTER) return;
    if (paused_) {
      lastSendAt_ = now;
      ws_->send(WebSocketMessage{WebSocketMessage::Kind::Text, listen::KEEP_ALIVE});
      return;
    }
    frames = audio_.takeAll(KEEP_ALIVE_FRAMES);
  }
  lastSendAt_ = now;
  // The canceller runs here, on `q`, off the capture thread; it holds back under 20 ms of frames.
  if (echo_) frames = echo_->process(frames);
  if (frames.empty() || unsent_->load() > MAX_UNSENT_BYTES) return;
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
    // The result is handled on the queue, and the task keeps the transcriber alive until then.
    self->q_->post([self, message = std::move(r).value()] { self->onMessage(message); });
  });
}

void LiveTranscriber::onMessage(const WebSocketMessage& message) {
  // After the stop sequence closed the connection nothing more is taken in.
  if (!ws_) return;
  // A binary message is parsed too, provided its bytes are valid UTF-8.
  if (message.kind == WebSocketMessage::Kind::Text || text::isValidUtf8(message.data)) {
    if (auto heard = listen::parseResult(message.data)) take(std::move(*heard));
  }
  // The next receive is requested only after this message is handled, so one is outstanding at a
  // time.
  if (ws_) receiveNext();
}

void LiveTranscriber::take(listen::Heard heard) {
  Final& f = heard.result;
  if (f.ch == 0) callInterim_ = !heard.isFinal && !f.text.empty();
  if (heard.isFinal) {
    lines_.clearInterim(f.ch);
    f.arrived = elapsedSeconds();
    if (!f.text.empty()) merge_.add(std::move(f));
  } else {
    lines_.setInterim(f.ch, std::move(f.text));
  }
  drain(Drain::Due);
}

// ---- lines ----

void LiveTranscriber::drain(Drain which) {
  // Word times are stream times; the stream began where the first frame sent was captured.
  if (auto origin = audio_.origin()) {
    std::lock_guard lock(incomingMutex_);
    if (firstCapture_) lines_.setStreamStart(*origin - *firstCapture_);
  }
  // With the far end heard in the microphone, the user's finals wait for the far end's sentence under way:
  // their repeats of it can only be found once its final has come.
  merge_.setCallAudioUnderWay(callInterim_ && echo_ && echo_->delayMs().has_value());
  lines_.append(merge_.commit(elapsedSeconds(), which));
  lines_.choosePartial(merge_.micUsuallyFirst());
  Task onChange;
  {
    std::lock_guard lock(mutex_);
    onChange = onChange_;
  }
  if (onChange) main_.post(std::move(onChange));
}

void LiveTranscriber::push(Push kind) {
  auto body = lines_.takePush(liveId(), kind);
  // The outcome is not looked at: a failed push is not retried.
  if (body) api_.recorderBackendCall(std::move(*body), [](Result<json>) {});
}

// ---- stop ----

void LiveTranscriber::stop() {
  // Set on the caller's thread, so feed() refuses audio at once, before the queue gets to
  // beginStop().
  stopCalled_ = true;
  q_->post([self = shared_from_this()] { self->beginStop(); });
}

void LiveTranscriber::beginStop() {
  if (stopped_) return;
  stopped_ = true;
  sendTimer_.cancel();
  if (ws_) {
    // What was held back for the other channel goes out first: the last words of the meeting are in it.
    takeIncoming();
    std::string frames = audio_.takeAll();
    if (echo_) frames = echo_->process(frames) + echo_->flush();
    if (!frames.empty()) ws_->send(WebSocketMessage{WebSocketMessage::Kind::Binary, std::move(frames)});
    ws_->send(WebSocketMessage{WebSocketMessage::Kind::Text, CLOSE_STREAM});
  }
  // The task holds the transcriber, so the sequence ends even if its owner lets go of it now.
  stopTimer_ = q_->after(STOP_GRACE, [self = shared_from_this()] { self->finishStop(); });
}

void LiveTranscriber::finishStop() {
  pushTimer_.cancel();
  drain(Drain::All);
  // drain() has just chosen an interim line again, so it is cleared afterwards; the closing push
  // then carries a null partial.
  lines_.clearPartial();
  push(Push::Final);
  if (ws_) {
    ws_->close(NORMAL_CLOSURE);
    // With the pointer gone, onMessage() ignores messages still queued.
    ws_.reset();
  }
  streaming_ = false;
  // Tells onLiveStart() that the closing push has had its turn, so an identifier arriving later
  // must send its own, and lets waitForStop() return true.
  ended_ = true;
}

bool LiveTranscriber::waitForStop(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    bool done = false;
    // Each check is a short task of its own. finishStop() needs the same queue, so waiting inside
    // one task would block the very step being waited for.
    q_->sync([&] { done = !stopped_ || ended_; });
    if (done) return true;
    // Tested after the check, so even a zero timeout looks at the state once.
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
  // One task reads everything, so no drain can fall between the lines and the interim line.
  q_->sync([&] {
    s.liveId = liveId();
    s.lines = lines_.lastLines(maxLines);
    s.partial = lines_.partial();
    s.failed = failed();
  });
  return s;
}

json LiveTranscriber::viewPayload() {
  // Only the copying runs on the queue; the JSON is built on the caller's thread.
  return LiveLines::viewPayload(snapshot());
}

}  // namespace kt

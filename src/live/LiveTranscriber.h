#pragma once
// The live transcriber of one recording: streams both audio channels to the streaming speech service,
// turns its results into transcript lines through the two-channel merge, and delivers the lines to the
// backend (every 1.5 s, and once more at the end) and to the page (through the controller).
//
// Threads and ownership:
// - Made with create() and held by shared_ptr (the controller's `live`). Its timers and its receive loop
//   hold it weakly; queued work of feed(), of the message handling and of stop() holds it until it ran,
//   so the stop sequence always finishes (final drain, "live_end" push, close) even when the owner lets
//   go of the transcriber at once.
// - Everything that changes its state runs on its serial queue `q`: audio conversion, sending (0.1 s
//   timer), result handling, the merge, drain and push (1.5 s timer), the stop sequence. Only there are
//   the audio buffers, the merge, the lines and the connection touched.
// - feed() runs on the capture thread and only copies the buffer into a queued task: it never waits on
//   conversion, the network or a lock held by them.
// - start(), stop(), setOnChange() may be called from any thread; systemIsMicEcho() and snapshot() hop
//   synchronously onto `q` (call them from the main thread, never from a thread `q` could be waiting
//   on); liveId() and failed() may be read from any thread.
// - `onChange` and the `started` continuation run on the main scheduler.
// - Backend calls run on the HTTP client's threads and resume on `q`; WebSocket completions run on the
//   connection's thread and resume on `q`.
//
// The service key is sent only in the opening request's "Authorization" header; it never reaches a
// message, the view or a file.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "backend/TallywickAPI.h"
#include "live/ListenProtocol.h"
#include "live/LiveAudio.h"
#include "live/LiveEcho.h"
#include "live/LiveLines.h"
#include "live/LiveMerge.h"
#include "platform/Scheduler.h"
#include "platform/WebSocket.h"

namespace kt {

class LiveTranscriber : public std::enable_shared_from_this<LiveTranscriber> {
 public:
  using Line = kt::Line;

  static constexpr auto SEND_INTERVAL = std::chrono::milliseconds(100);
  static constexpr auto PUSH_INTERVAL = std::chrono::milliseconds(1500);
  // After stop(), results are still taken in for this long before the last drain and push.
  static constexpr auto STOP_GRACE = std::chrono::milliseconds(1500);
  // The service drops a connection that gets no audio for about 10 s. When capture delivers nothing for
  // this long, a short stretch of silence keeps the stream (and the transcript) alive.
  static constexpr auto KEEP_ALIVE_AFTER = std::chrono::seconds(3);
  static constexpr size_t KEEP_ALIVE_FRAMES = LiveAudio::STREAM_RATE / 10;
  static constexpr auto CONNECT_TIMEOUT = std::chrono::seconds(60);
  // Audio handed to the connection and not yet written to the network. Past this much (10 s of stream
  // audio) the service is not taking audio in, and further audio is dropped rather than piled up for the
  // rest of the recording.
  static constexpr size_t MAX_UNSENT_BYTES = size_t(LiveAudio::STREAM_RATE) * 2 * 2 * 10;
  static constexpr const char* CLOSE_STREAM = listen::CLOSE_STREAM;
  static constexpr uint16_t NORMAL_CLOSURE = 1000;
  inline static const std::string UNREACHABLE =
      "Couldn't reach Kestrio OS. The recording goes on and is safe on this computer.";

  struct Options {
    std::string speechBase;            // SPEECH_BASE: scheme and host of the speech service, e.g. wss://host
    std::shared_ptr<Scheduler> queue;  // the serial queue `q`; a new SerialQueue when empty
    // Takes the call audio's echo out of the microphone channel on its way to the service (LiveEcho);
    // empty: the microphone goes as captured.
    EchoCancellerFactory echoCanceller;
  };

  // `api`, `connector` and `main` must outlive the transcriber and its stop sequence.
  static std::shared_ptr<LiveTranscriber> create(TallywickAPI& api, WebSocketConnector& connector,
                                                 Scheduler& main, Options options);
  ~LiveTranscriber();
  LiveTranscriber(const LiveTranscriber&) = delete;
  LiveTranscriber& operator=(const LiveTranscriber&) = delete;

  // Called on the main thread after every drain (whether or not anything changed). Any thread.
  void setOnChange(Task onChange);

  // Asks the backend for a service key and a live identifier, then connects and starts both timers.
  // Never fails: a failure is kept in failed(). `started` runs on the main thread once the sequence has
  // ended (connected, failed, or given up because stop() came first). Only the first call does anything.
  void start(Task started = nullptr);

  // One captured mono buffer: channel 0 system audio, 1 microphone; samples nominally -1...1;
  // `captureTime` the capture time of its first sample in seconds, on one clock for both channels (the
  // capture service's time stamps). The two channels are lined up in the stream by these times (see
  // LiveAudio). Ignored before the connection exists, after stop(), and for a rate below 16 kHz or not a
  // number. Any thread.
  void feed(int channel, const std::vector<float>& samples, double sampleRate, double captureTime);

  // While the recording is paused no audio comes (the recorder feeds none) and none is made up: the
  // connection is kept with {"type":"KeepAlive"} every KEEP_ALIVE_AFTER instead of silence, so the
  // stream's time line, and the transcript's, count recorded time only. Any thread.
  void setPaused(bool paused) { paused_.store(paused); }

  // Ends the stream: the audio still held back goes out (the shorter channel padded), then no more audio
  // is sent, {"type":"CloseStream"} goes out, results still arriving in the
  // next 1.5 s are taken in, then everything pending is decided, the "live_end" push is sent and the
  // connection is closed with code 1000. Returns at once; calling it again does nothing.
  void stop();

  // Blocks until the stop sequence that stop() began has run to its end (true), at most `timeout` (false);
  // true at once when stop() was never called. For the owner on its way out, whose `api`, `connector` and
  // `main` go next: from the main thread, with nothing on `q` waiting for that thread.
  bool waitForStop(std::chrono::milliseconds timeout);

  // The merge's judgement that the system audio is an echo of the microphone. Hops onto `q`.
  bool systemIsMicEcho();
  // liveId, the last `maxLines` lines, partial and failed, taken together on `q`.
  LiveSnapshot snapshot(size_t maxLines = LiveLines::VIEW_LINES);
  // The "live" event payload built from one snapshot.
  nlohmann::json viewPayload();

  std::optional<std::string> liveId() const;
  std::optional<std::string> failed() const;

 private:
  LiveTranscriber(TallywickAPI& api, WebSocketConnector& connector, Scheduler& main, Options options);

  // All of the following run on `q`.
  void onToken(Result<nlohmann::json> answer, Task started);
  void onLiveStart(Result<nlohmann::json> answer, const std::string& key, Task started);
  void connect(const std::string& key);
  void finishStart(Task started);
  void receiveNext();
  void onMessage(const WebSocketMessage& message);
  void take(listen::Heard heard);
  void takeIncoming();
  void sendChunk();
  void drain(Drain which);
  void push(Push kind);
  void beginStop();
  void finishStop();
  double elapsedSeconds() const;
  void setFailed(const std::string& reason);
  // A platform's failure (the network's) as one plain sentence; its own text goes to the log.
  void setFailed(const Error& error);

  TallywickAPI& api_;
  WebSocketConnector& connector_;
  Scheduler& main_;
  std::string speechBase_;
  std::shared_ptr<Scheduler> q_;
  Clock::time_point t0_;

  // Read from any thread.
  std::atomic<bool> startCalled_{false};
  std::atomic<bool> streaming_{false};  // a connection is present (mirrors `ws_` for feed())
  std::atomic<bool> stopped_{false};
  std::atomic<bool> paused_{false};
  std::atomic<bool> stopCalled_{false};  // stop() was called: audio fed from then on is not sent
  mutable std::mutex mutex_;             // guards liveId_, failed_, onChange_
  std::optional<std::string> liveId_;
  std::optional<std::string> failed_;
  Task onChange_;

  // Captured buffers of each channel (0 system audio, 1 microphone) waiting for the next send: feed()
  // gathers them here without waking `q` for every buffer; `q` converts them just before it sends.
  struct Gathered {
    int factor = 0;
    double rate = 0;
    double time = 0;  // capture time of the first sample
    std::vector<float> samples;
  };
  std::mutex incomingMutex_;
  std::vector<Gathered> incoming_[2];
  // The earliest capture time fed, from before the connection too: where the recording starts, from which
  // line times are counted. Under incomingMutex_.
  std::optional<double> firstCapture_;
  std::vector<Gathered> taken_[2];  // only on `q`: the lists last taken, kept for their room

  // Only on `q`.
  std::shared_ptr<WebSocket> ws_;
  Timer sendTimer_;
  Timer pushTimer_;
  Timer stopTimer_;
  Clock::time_point lastSendAt_{};
  // Bytes sent and not yet written; counted down by the connection's thread.
  std::shared_ptr<std::atomic<size_t>> unsent_ = std::make_shared<std::atomic<size_t>>(0);
  bool ended_ = false;  // the stop sequence has run to its end
  LiveAudio audio_;
  std::optional<LiveEcho> echo_;
  bool callInterim_ = false;  // the call audio's channel has an interim result (a sentence under way)
  LiveMerge merge_;
  LiveLines lines_;
};

}  // namespace kt

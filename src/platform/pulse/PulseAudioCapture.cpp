#include "platform/pulse/PulseAudioCapture.h"

#include <pulse/pulseaudio.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

#include "core/Constants.h"

namespace kt {

namespace {

constexpr uint32_t CAPTURE_RATE = 48000;
constexpr uint32_t SYSTEM_CHANNELS = 2;
// One delivery every 80 ms: each costs the sound server and this program a wakeup and a dozen system calls,
// and nothing here needs them sooner (the meters and the live transcript take audio every 100 ms). A
// source's timeline is measured from the data's end at each delivery, so the size does not move it.
constexpr pa_usec_t FRAGMENT_USEC = 80000;
// How long a source's start estimate keeps improving (see onRead); short enough that the drift between
// the sound card's clock and the system's stays far below a millisecond.
constexpr double ESTIMATE_SECONDS = 5;
// While a source has no stream delivering, silence keeps its time in steps of this length.
constexpr pa_usec_t TICK_USEC = 100000;
// How long the call audio may go without any output device before the capture ends: a device that goes
// away is often followed at once by the next default (the server's own choice takes a moment).
constexpr double NO_SINK_GRACE_SECONDS = 2;
// Streams of one device that fail before delivering anything, in a row, before we give up on it.
constexpr int MAX_FAILURES = 3;
constexpr size_t SILENCE_CHUNK = 4800;
// How far a stream's data may be off its source's timeline (behind: written as silence; ahead: frames
// left out) before the timeline is corrected: well above the jitter of deliveries, well below what a
// listener would notice between the two sources.
constexpr double MAX_LAG_SECONDS = 0.05;

struct LoopFree {
  void operator()(pa_threaded_mainloop* m) const { pa_threaded_mainloop_free(m); }
};
struct ContextUnref {
  void operator()(pa_context* c) const { pa_context_unref(c); }
};
struct StreamUnref {
  void operator()(pa_stream* s) const { pa_stream_unref(s); }
};
struct OperationUnref {
  void operator()(pa_operation* o) const { pa_operation_unref(o); }
};
using Operation = std::unique_ptr<pa_operation, OperationUnref>;

double monotonicSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// PipeWire's own socket beside the pulse socket tells which server the user runs.
bool pipeWireRuns() {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  if (!dir || !*dir) return false;
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::path(dir) / "pipewire-0", ec);
}

void forget(pa_operation* op) {
  if (op) pa_operation_unref(op);
}

}  // namespace

struct PulseAudioCapture::Impl {
  // One source's timeline. Its streams come and go with the devices; the frame count keeps CLOCK_MONOTONIC
  // time from the first frame on, so a gap between two streams is delivered as silence.
  struct Source {
    Impl* owner = nullptr;
    AudioSource source = AudioSource::System;
    bool active = false;  // takes part in this capture (the microphone only when there was one at start)
    std::unique_ptr<pa_stream, StreamUnref> stream;  // the stream delivering, if any
    // The stream of the device to change to: the current one goes on delivering until this one has data
    // (a change of default costs no audio), then gives way to it.
    std::unique_ptr<pa_stream, StreamUnref> next;
    double nextSince = 0;  // CLOCK_MONOTONIC time `next` was connected: none of its data is older
    std::string device;    // the server source `stream` records: a sink's monitor, or the microphone
    std::string sink;      // call audio: the sink whose monitor `device` is
    std::string nextDevice, nextSink;  // the same for `next`
    uint32_t channels = 0;   // kept for every device: the server converts another device's format to it
    bool seenFirst = false;  // the timeline has begun
    bool refining = false;   // the first stream, within ESTIMATE_SECONDS: the start estimate improves
    double firstTime = 0;    // estimated CLOCK_MONOTONIC time of the source's first frame
    uint64_t framesDelivered = 0;
    int failures = 0;              // streams failed in a row before delivering
    std::optional<double> lostAt;  // call audio without a device since then
    std::vector<float> silence;    // stands in for holes and gaps
  };

  std::string server;
  std::unique_ptr<pa_threaded_mainloop, LoopFree> loop;
  std::unique_ptr<pa_context, ContextUnref> context;
  Source sys;
  Source mic;
  // Guarded by the main loop's lock.
  Listener* listener = nullptr;  // set while buffers are delivered
  bool running = false;          // both streams connected, stop() not yet called: an end is reported
  bool endReported = false;
  std::string serverName = "PulseAudio";
  pa_time_event* tick = nullptr;

  // Following the defaults: one look-up at a time; an event during one asks for another.
  bool following = false, followAgain = false;
  int lookups = 0;

  // Server facts gathered while starting or following (guarded by the lock).
  struct ServerFacts {
    bool done = false;
    std::string serverName, defaultSink, defaultSource;
  } facts;
  struct SinkFacts {
    bool done = false, found = false;
    std::string name, monitor;
  } sinkFacts;
  struct SourceFacts {
    bool done = false, found = false, isMonitor = false;
    std::string name;
    uint32_t channels = 0;
  } sourceFacts;

  std::string contextError() const { return pa_strerror(pa_context_errno(context.get())); }
  bool contextGood() const { return context && PA_CONTEXT_IS_GOOD(pa_context_get_state(context.get())); }

  Error unreachable() const {
    std::string why = context ? contextError() : std::string("no connection");
    if (pipeWireRuns())
      return recorderError(
          "The PipeWire sound server is running, but its PulseAudio service (pipewire-pulse) "
          "cannot be reached: " +
          why + ".");
    return recorderError(
        "No sound server is reachable (neither PulseAudio nor PipeWire's PulseAudio service): " + why + ".");
  }

  std::string noSinkMessage() const {
    return "The sound server (" + serverName + ") has no output device, so there is no call audio to record.";
  }

  void wait(pa_operation* raw) {
    Operation op(raw);
    if (!op) return;
    while (pa_operation_get_state(op.get()) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop.get());
  }

  void reportEnd(const std::string& message) {
    if (!running || endReported || !listener) return;
    endReported = true;
    listener->ended(recorderError(message));
  }

  // --- delivery (main loop thread, lock held) ---

  void deliver(Source& src, const void* data, size_t frames) {
    if (listener && frames > 0) {
      const void* block = data;
      CaptureBuffer buf;
      buf.source = src.source;
      buf.pcm.format = PcmFormat{double(CAPTURE_RATE), src.channels, SampleFormat::Float32, true};
      buf.pcm.blocks = std::span<const void* const>(&block, 1);
      buf.pcm.frames = frames;
      buf.time = src.firstTime + double(src.framesDelivered) / CAPTURE_RATE;
      listener->captured(buf);
    }
    src.framesDelivered += frames;
  }

  // Silence from the end of the source's timeline up to `now`.
  void fillTo(Source& src, double now) {
    if (!src.seenFirst) return;
    const double target = std::floor((now - src.firstTime) * CAPTURE_RATE);
    while (double(src.framesDelivered) < target) {
      const size_t frames = size_t(std::min<double>(target - double(src.framesDelivered), SILENCE_CHUNK));
      src.silence.assign(frames * src.channels, 0.0f);
      deliver(src, src.silence.data(), frames);
    }
  }

  // --- callbacks (main loop thread, lock held) ---

  static void onContextState(pa_context* c, void* self) {
    auto* impl = static_cast<Impl*>(self);
    pa_context_state_t st = pa_context_get_state(c);
    if (!PA_CONTEXT_IS_GOOD(st))
      impl->reportEnd("The connection to the sound server (" + impl->serverName +
                      ") was lost: " + std::string(pa_strerror(pa_context_errno(c))) + ".");
    pa_threaded_mainloop_signal(impl->loop.get(), 0);
  }

  static void onStreamState(pa_stream* s, void* userdata) {
    auto* src = static_cast<Source*>(userdata);
    Impl* impl = src->owner;
    pa_threaded_mainloop_signal(impl->loop.get(), 0);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(s)) || !impl->running || !impl->contextGood()) return;
    // The device went away (its stream is never moved elsewhere) or the server refused the stream: the
    // source goes on from the default device, whatever it is now.
    const std::string why = impl->contextError();
    const bool wasNext = s == src->next.get();
    release(wasNext ? src->next : src->stream);
    if (src->source == AudioSource::System && !src->stream && !src->lostAt) src->lostAt = monotonicSeconds();
    if (!wasNext && src->next) return;  // the stream of the next device is on its way already
    if (++src->failures >= MAX_FAILURES) {
      // While the old device's stream still delivers, the source stays on it.
      if (src->source == AudioSource::System && !src->stream)
        impl->reportEnd(std::string("The sound server (") + impl->serverName +
                        ") stopped the call audio stream: " + why + ".");
      return;  // the microphone waits for the next change of devices
    }
    impl->follow();
  }

  // Time stamps: the source's first frame is placed at the entry of its first read callback, and every
  // later frame by the count of frames before it. Data that reaches a callback early relative to that
  // schedule shows the first callback came late (a backlog delivered at once): for the first
  // ESTIMATE_SECONDS the estimate moves back to the earliest such arrival. Holes are delivered as silence
  // so that the frame count keeps time.
  //
  // A change of device: the new stream's first data takes over from the old stream (whose last data is
  // delivered first). That data was captured over the time it spans up to now, so the timeline is
  // brought to its first frame: silence for a gap, and where the old stream's frames already cover part
  // of that time, the new stream's frames for it are left out.
  static void onRead(pa_stream* s, size_t, void* userdata) {
    auto* src = static_cast<Source*>(userdata);
    Impl* impl = src->owner;
    const double now = monotonicSeconds();
    const size_t frameBytes = sizeof(float) * src->channels;
    size_t skip = 0;  // frames of this stream's data already covered by the timeline
    // The time this callback's data began to be captured: it ends about now.
    const double dataStart = now - double(pa_stream_readable_size(s) / frameBytes) / CAPTURE_RATE;
    auto catchUp = [&] {
      // Silence for a gap; the frames for time the timeline already covers are left out.
      impl->fillTo(*src, dataStart);
      const double covered = double(src->framesDelivered) - (dataStart - src->firstTime) * CAPTURE_RATE;
      skip = covered > 0 ? size_t(std::lround(covered)) : 0;
    };
    if (s == src->next.get()) {
      if (src->stream) impl->drain(*src, src->stream.get(), 0);
      release(src->stream);
      src->stream = std::move(src->next);
      src->device = std::move(src->nextDevice);
      src->sink = std::move(src->nextSink);
      src->failures = 0;
      src->lostAt.reset();
      if (!src->seenFirst) {
        src->seenFirst = true;
        src->refining = true;
        src->firstTime = now;
      } else {
        src->refining = false;
        catchUp();
      }
    } else if (s != src->stream.get()) {
      return;
    } else if (const double scheduled = double(src->framesDelivered) / CAPTURE_RATE;
               src->refining && scheduled < ESTIMATE_SECONDS) {
      if (now - scheduled < src->firstTime) src->firstTime = now - scheduled;
    } else if (std::abs(dataStart - (src->firstTime + scheduled)) > MAX_LAG_SECONDS) {
      // The stream's data is off the timeline: the server delivered nothing for a while without marking
      // a hole (PipeWire does so while it relinks its graph), or delivered what it owed all at once
      // after a stall (PulseAudio's null sinks do) once that time had been written as silence.
      catchUp();
    }
    impl->drain(*src, s, skip);
  }

  // Delivers what `s` holds, leaving out its first `skip` frames.
  void drain(Source& src, pa_stream* s, size_t skip) {
    const size_t frameBytes = sizeof(float) * src.channels;
    while (pa_stream_readable_size(s) > 0) {
      const void* data = nullptr;
      size_t bytes = 0;
      if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
      size_t frames = bytes / frameBytes;
      const size_t left = std::min(skip, frames);
      skip -= left;
      frames -= left;
      if (!data) {
        src.silence.assign(frames * src.channels, 0.0f);
        data = src.silence.data();
      } else {
        data = static_cast<const float*>(data) + left * src.channels;
      }
      deliver(src, data, frames);
      pa_stream_drop(s);
    }
  }

  // Every TICK_USEC while capturing: a source without a delivering stream keeps its time with silence;
  // call audio without any device for NO_SINK_GRACE_SECONDS ends the capture.
  static void onTick(pa_mainloop_api*, pa_time_event* e, const struct timeval*, void* self) {
    auto* impl = static_cast<Impl*>(self);
    if (!impl->running || impl->endReported) return;
    const double now = monotonicSeconds();
    // Up to the time the next stream was connected at most: its data comes after that and must find the
    // timeline no further on.
    for (Source* src : {&impl->sys, &impl->mic})
      if (src->active && !src->stream) impl->fillTo(*src, src->next ? std::min(now, src->nextSince) : now);
    if (impl->sys.lostAt && !impl->sys.stream && now - *impl->sys.lostAt >= NO_SINK_GRACE_SECONDS) {
      impl->reportEnd(impl->noSinkMessage());
      return;
    }
    pa_context_rttime_restart(impl->context.get(), e, pa_rtclock_now() + TICK_USEC);
  }

  static void onEvent(pa_context*, pa_subscription_event_type_t type, uint32_t, void* self) {
    auto* impl = static_cast<Impl*>(self);
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    // The defaults change with SERVER; devices come and go with SINK/SOURCE new and remove (a change of
    // a device is only its volume or state).
    if (facility == PA_SUBSCRIPTION_EVENT_SERVER || kind != PA_SUBSCRIPTION_EVENT_CHANGE) impl->follow();
  }

  static void onServerInfo(pa_context*, const pa_server_info* info, void* self) {
    auto* impl = static_cast<Impl*>(self);
    if (info) {
      impl->facts.serverName = info->server_name ? info->server_name : "";
      impl->facts.defaultSink = info->default_sink_name ? info->default_sink_name : "";
      impl->facts.defaultSource = info->default_source_name ? info->default_source_name : "";
    }
    impl->facts.done = true;
    pa_threaded_mainloop_signal(impl->loop.get(), 0);
    if (impl->following) impl->afterServerInfo();
  }

  static void onSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* self) {
    auto* impl = static_cast<Impl*>(self);
    if (eol == 0 && info && !impl->sinkFacts.found) {
      impl->sinkFacts.found = true;
      impl->sinkFacts.name = info->name ? info->name : "";
      impl->sinkFacts.monitor = info->monitor_source_name ? info->monitor_source_name : "";
    }
    if (eol == 0) return;
    impl->sinkFacts.done = true;
    pa_threaded_mainloop_signal(impl->loop.get(), 0);
    if (impl->following) impl->afterSinkInfo();
  }

  static void onSourceInfo(pa_context*, const pa_source_info* info, int eol, void* self) {
    auto* impl = static_cast<Impl*>(self);
    if (eol == 0 && info && !impl->sourceFacts.found) {
      impl->sourceFacts.found = true;
      impl->sourceFacts.name = info->name ? info->name : "";
      impl->sourceFacts.isMonitor = info->monitor_of_sink != PA_INVALID_INDEX;
      impl->sourceFacts.channels = info->sample_spec.channels;
    }
    if (eol == 0) return;
    impl->sourceFacts.done = true;
    pa_threaded_mainloop_signal(impl->loop.get(), 0);
    if (impl->following) impl->afterSourceInfo();
  }

  // --- following the default devices (main loop thread, lock held) ---

  // Looks the defaults up again and moves each source whose device is no longer the default (or has
  // gone) to the default's: the call audio to the default sink's monitor, the microphone to the default
  // source unless that is a monitor. A source whose stream still works stays where it is while there is
  // no usable default.
  void follow() {
    if (!running || endReported) return;
    if (following) {
      followAgain = true;
      return;
    }
    facts = {};
    following = started(pa_context_get_server_info(context.get(), &Impl::onServerInfo, this));
  }

  // True when the operation is under way (its callback will come); it runs on without us.
  static bool started(pa_operation* op) {
    if (!op) return false;
    pa_operation_unref(op);
    return true;
  }

  bool mustMove(const Source& src, const std::string& wanted) const {
    if (!src.active || wanted.empty()) return false;
    if (src.next) return (src.source == AudioSource::System ? src.nextSink : src.nextDevice) != wanted;
    return !src.stream || (src.source == AudioSource::System ? src.sink : src.device) != wanted;
  }

  void afterServerInfo() {
    if (!running || endReported) return finishFollowing();
    lookups = 0;
    if (mustMove(sys, facts.defaultSink)) {
      sinkFacts = {};
      lookups += started(pa_context_get_sink_info_by_name(context.get(), facts.defaultSink.c_str(),
                                                          &Impl::onSinkInfo, this));
    }
    if (mustMove(mic, facts.defaultSource)) {
      sourceFacts = {};
      lookups += started(pa_context_get_source_info_by_name(context.get(), facts.defaultSource.c_str(),
                                                            &Impl::onSourceInfo, this));
    }
    if (lookups == 0) finishFollowing();
  }

  void afterSinkInfo() {
    if (running && !endReported && sinkFacts.found && !sinkFacts.monitor.empty())
      connect(sys, sinkFacts.monitor, sinkFacts.name);
    if (--lookups <= 0) finishFollowing();
  }

  void afterSourceInfo() {
    if (running && !endReported && sourceFacts.found && !sourceFacts.isMonitor)
      connect(mic, sourceFacts.name, sourceFacts.name);
    if (--lookups <= 0) finishFollowing();
  }

  void finishFollowing() {
    following = false;
    if (followAgain) {
      followAgain = false;
      follow();
    }
  }

  // --- streams ---

  // Starts a record stream of `device` in the source's format as the source's next one (in place of a
  // next one not yet delivering); lock held. Returns false when the stream could not even be set up (the
  // state callback reports later failures).
  bool connect(Source& src, const std::string& device, const std::string& sink) {
    release(src.next);
    src.nextDevice = device;
    src.nextSink = sink;
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, CAPTURE_RATE, uint8_t(src.channels)};
    pa_channel_map map;
    pa_channel_map_init_extend(&map, uint8_t(src.channels), PA_CHANNEL_MAP_DEFAULT);
    const char* name = src.source == AudioSource::System ? "Call audio" : "Microphone";
    src.next.reset(pa_stream_new(context.get(), name, &spec, &map));
    if (!src.next) return false;
    src.nextSince = monotonicSeconds();
    pa_stream_set_state_callback(src.next.get(), &Impl::onStreamState, &src);
    pa_stream_set_read_callback(src.next.get(), &Impl::onRead, &src);
    pa_buffer_attr attr{};
    attr.maxlength = uint32_t(-1);
    attr.tlength = attr.prebuf = attr.minreq = uint32_t(-1);
    attr.fragsize = uint32_t(pa_usec_to_bytes(FRAGMENT_USEC, &spec));
    // Never moved by the server: a device that disappears must not hand the call audio's stream to
    // another source (which could be the microphone); we choose the next device ourselves.
    auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(src.next.get(), device.c_str(), &attr, flags) == 0) return true;
    release(src.next);
    if (src.source == AudioSource::System && !src.stream && !src.lostAt) src.lostAt = monotonicSeconds();
    return false;
  }

  // The first stream of a source, waited for until it records; lock held.
  std::optional<Error> connectFirst(Source& src, const std::string& device, const std::string& sink,
                                    uint32_t channels) {
    src.owner = this;
    src.active = true;
    src.channels = channels;
    src.seenFirst = false;
    src.framesDelivered = 0;
    src.failures = 0;
    src.lostAt.reset();
    const std::string what = src.source == AudioSource::System ? "the call audio" : "the microphone";
    if (connect(src, device, sink)) {
      for (;;) {
        if (src.stream) return std::nullopt;  // it has delivered already
        if (!src.next) break;
        pa_stream_state_t st = pa_stream_get_state(src.next.get());
        if (st == PA_STREAM_READY) return std::nullopt;
        if (!PA_STREAM_IS_GOOD(st)) break;
        pa_threaded_mainloop_wait(loop.get());
      }
    }
    return recorderError("Could not record " + what + " from the sound server (" + serverName +
                         "): " + contextError() + ".");
  }

  static void release(std::unique_ptr<pa_stream, StreamUnref>& stream) {
    if (!stream) return;
    pa_stream_set_state_callback(stream.get(), nullptr, nullptr);
    pa_stream_set_read_callback(stream.get(), nullptr, nullptr);
    pa_stream_disconnect(stream.get());
    stream.reset();
  }

  // At a stop asked for at `until`: a source whose stream has fallen silent without a hole (a server
  // stalled until then) is brought up to that time with silence, so that its file ends at the stop like
  // the other's.
  void fillTails(double until) {
    if (!loop) return;
    pa_threaded_mainloop_lock(loop.get());
    for (Source* src : {&sys, &mic})
      if (running && src->active && src->seenFirst &&
          until - (src->firstTime + double(src->framesDelivered) / CAPTURE_RATE) > MAX_LAG_SECONDS)
        fillTo(*src, until);
    pa_threaded_mainloop_unlock(loop.get());
  }

  // Ends everything; after it returns the main loop thread is gone.
  void teardown() {
    if (!loop) return;
    pa_threaded_mainloop_lock(loop.get());
    running = false;
    listener = nullptr;
    following = followAgain = false;
    if (tick) {
      pa_threaded_mainloop_get_api(loop.get())->time_free(tick);
      tick = nullptr;
    }
    for (Source* src : {&sys, &mic}) {
      release(src->stream);
      release(src->next);
    }
    sys.active = mic.active = false;
    if (context) {
      pa_context_set_subscribe_callback(context.get(), nullptr, nullptr);
      pa_context_set_state_callback(context.get(), nullptr, nullptr);
      pa_context_disconnect(context.get());
      context.reset();
    }
    pa_threaded_mainloop_unlock(loop.get());
    pa_threaded_mainloop_stop(loop.get());
    loop.reset();
  }

  Result<Started> start(Listener& l) {
    loop.reset(pa_threaded_mainloop_new());
    if (!loop) return recorderError("Could not start the sound capture: out of memory.");
    context.reset(pa_context_new(pa_threaded_mainloop_get_api(loop.get()), RECORDER_APP_NAME));
    if (!context) {
      loop.reset();
      return recorderError("Could not start the sound capture: out of memory.");
    }
    pa_context_set_state_callback(context.get(), &Impl::onContextState, this);
    if (pa_context_connect(context.get(), server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOAUTOSPAWN,
                           nullptr) < 0) {
      Error e = unreachable();
      teardown();
      return e;
    }
    if (pa_threaded_mainloop_start(loop.get()) < 0) {
      teardown();
      return recorderError("Could not start the sound capture thread.");
    }
    pa_threaded_mainloop_lock(loop.get());
    auto fail = [&](Error e) -> Result<Started> {
      pa_threaded_mainloop_unlock(loop.get());
      teardown();
      return e;
    };
    for (;;) {
      pa_context_state_t st = pa_context_get_state(context.get());
      if (st == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(st)) return fail(unreachable());
      pa_threaded_mainloop_wait(loop.get());
    }

    facts = {};
    wait(pa_context_get_server_info(context.get(), &Impl::onServerInfo, this));
    if (!facts.done) return fail(unreachable());
    serverName = facts.serverName.find("PipeWire") != std::string::npos ? "PipeWire" : "PulseAudio";

    if (facts.defaultSink.empty()) return fail(recorderError(noSinkMessage()));
    sinkFacts = {};
    wait(pa_context_get_sink_info_by_name(context.get(), facts.defaultSink.c_str(), &Impl::onSinkInfo, this));
    if (!sinkFacts.found || sinkFacts.monitor.empty()) return fail(recorderError(noSinkMessage()));

    sourceFacts = {};
    if (!facts.defaultSource.empty())
      wait(pa_context_get_source_info_by_name(context.get(), facts.defaultSource.c_str(), &Impl::onSourceInfo,
                                              this));
    const bool micMissing = !sourceFacts.found || sourceFacts.isMonitor || sourceFacts.channels == 0;

    listener = &l;
    endReported = false;
    following = followAgain = false;
    sys.source = AudioSource::System;
    mic.source = AudioSource::Microphone;
    mic.active = false;
    if (auto e = connectFirst(sys, sinkFacts.monitor, sinkFacts.name, SYSTEM_CHANNELS)) return fail(*e);
    if (!micMissing) {
      // The microphone keeps the channel count of the device it starts on.
      uint32_t channels = std::min<uint32_t>(sourceFacts.channels, PA_CHANNELS_MAX);
      if (auto e = connectFirst(mic, sourceFacts.name, sourceFacts.name, channels)) return fail(*e);
    }
    pa_context_set_subscribe_callback(context.get(), &Impl::onEvent, this);
    forget(
        pa_context_subscribe(context.get(),
                             pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK |
                                                    PA_SUBSCRIPTION_MASK_SOURCE),
                             nullptr, nullptr));
    tick = pa_context_rttime_new(context.get(), pa_rtclock_now() + TICK_USEC, &Impl::onTick, this);
    running = true;
    pa_threaded_mainloop_unlock(loop.get());
    return Started{micMissing};
  }
};

PulseAudioCapture::PulseAudioCapture(std::string server) : impl_(std::make_unique<Impl>()) {
  impl_->server = std::move(server);
}

PulseAudioCapture::~PulseAudioCapture() {
  impl_->teardown();
}

Result<AudioCapture::Started> PulseAudioCapture::start(Listener& listener) {
  impl_->teardown();
  return impl_->start(listener);
}

void PulseAudioCapture::stop() {
  impl_->fillTails(monotonicSeconds());
  impl_->teardown();
}

}  // namespace kt

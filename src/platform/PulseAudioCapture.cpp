/*
 * Records the default output's monitor and the default microphone as two float streams through the
 * PulseAudio client library. start() connects a context, asks for the server, sink and source
 * facts in turn, then connects the streams; after that the main loop's thread hands blocks to the
 * listener in onRead, and the state callbacks report an end. Both threads share Impl under the
 * main loop's lock, and start() blocks by waiting for the callbacks' signals. teardown() undoes
 * everything and joins the loop thread, so start() and stop() must not be called from a listener
 * callback.
 */
#include "platform/PulseAudioCapture.h"

#include <pulse/pulseaudio.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

#include "core/Constants.h"

namespace kt {

namespace {

constexpr uint32_t CAPTURE_RATE = 48000;
constexpr uint32_t SYSTEM_CHANNELS = 2;
// At 48000 Hz this is 480 frames, or 3840 bytes of stereo float.
constexpr pa_usec_t FRAGMENT_USEC = 10000;  // one delivery every 10 ms
// How long a source's start estimate keeps improving (see onRead); short enough that the drift between
// the sound card's clock and the system's stays far below a millisecond.
constexpr double ESTIMATE_SECONDS = 5;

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
  // The answer only chooses the wording of an error; an unset variable or a failed lookup counts
  // as no.
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  if (!dir || !*dir) return false;
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::path(dir) / "pipewire-0", ec);
}

}  // namespace

// The loop is declared before the context and the context before the streams, so destruction in
// reverse order releases each object before the one it depends on.
struct PulseAudioCapture::Impl {
  // One record stream and its clock. Its address is the callbacks' userdata, so it must stay in
  // place while the stream exists.
  struct Source {
    Impl* owner = nullptr;
    AudioSource source = AudioSource::System;
    std::unique_ptr<pa_stream, StreamUnref> stream;
    uint32_t channels = 0;
    bool seenFirst = false;
    double firstTime = 0;  // estimated CLOCK_MONOTONIC time of the source's first frame
    // Counts holes as well as sound, since the time stamp of the next block is derived from it.
    uint64_t framesDelivered = 0;
    std::vector<float> silence;  // stands in for holes
  };

  std::string server;
  std::unique_ptr<pa_threaded_mainloop, LoopFree> loop;
  std::unique_ptr<pa_context, ContextUnref> context;
  Source sys;
  Source mic;
  // Guarded by the main loop's lock.
  Listener* listener = nullptr;  // set while buffers are delivered
  bool running = false;          // both streams connected, stop() not yet called: an end is reported
  // A single failure can reach several callbacks; only the first is passed on until the next
  // start().
  bool endReported = false;
  std::string serverName = "PulseAudio";

  // Server facts gathered while starting (guarded by the lock).
  struct ServerFacts {
    // Stays false when the query ended without its callback, which start() treats as an
    // unreachable server.
    bool done = false;
    std::string serverName, defaultSink, defaultSource;
  } facts;
  struct SinkFacts {
    bool done = false, found = false;
    std::string monitor;
  } sinkFacts;
  struct SourceFacts {
    bool done = false, found = false, isMonitor = false;
    uint32_t channels = 0;
  } sourceFacts;

  std::string contextError() const { return pa_strerror(pa_context_errno(context.get())); }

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

  // Makes an asynchronous query blocking. The caller holds the lock, which the wait releases so
  // that the callback can run and signal. A signal may belong to something else, hence the loop on
  // the state. A null operation, a request that could not be made, returns at once and leaves the
  // facts as they were reset.
  void wait(pa_operation* raw) {
    Operation op(raw);
    if (!op) return;
    while (pa_operation_get_state(op.get()) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop.get());
  }

  // Runs with the lock held, and so does the listener's ended(). While start() is still
  // connecting, running is false and nothing is reported from here.
  void reportEnd(const std::string& message) {
    if (!running || endReported || !listener) return;
    endReported = true;
    listener->ended(recorderError(message));
  }

  // --- callbacks (main loop thread, lock held) ---

  static void onContextState(pa_context* c, void* self) {
    auto* impl = static_cast<Impl*>(self);
    pa_context_state_t st = pa_context_get_state(c);
    if (!PA_CONTEXT_IS_GOOD(st))
      impl->reportEnd("The connection to the sound server (" + impl->serverName +
                      ") was lost: " + std::string(pa_strerror(pa_context_errno(c))) + ".");
    // Wakes start() in its connection loop, which then reads the new state itself.
    pa_threaded_mainloop_signal(impl->loop.get(), 0);
  }

  static void onStreamState(pa_stream* s, void* userdata) {
    auto* src = static_cast<Source*>(userdata);
    Impl* impl = src->owner;
    pa_stream_state_t st = pa_stream_get_state(s);
    // A lost connection fails the streams too. Checking the context leaves that case to
    // onContextState, so this message is kept for a stream that ended by itself.
    if (!PA_STREAM_IS_GOOD(st) && impl->context &&
        PA_CONTEXT_IS_GOOD(pa_context_get_state(impl->context.get())))
      impl->reportEnd(std::string("The sound server (") + impl->serverName + ") stopped the " +
                      (src->source == AudioSource::System ? "call audio" : "microphone") +
                      " stream: " + impl->contextError() + ".");
    pa_threaded_mainloop_signal(impl->loop.get(), 0);
  }

  // Time stamps: the source's first frame is placed at the entry of its first read callback, and every
  // later frame by the count of frames before it. Data that reaches a callback early relative to that
  // schedule shows the first callback came late (a backlog delivered at once): for the first
  // ESTIMATE_SECONDS the estimate moves back to the earliest such arrival. Holes are delivered as silence
  // so that the frame count keeps time.
  static void onRead(pa_stream* s, size_t, void* userdata) {
    auto* src = static_cast<Source*>(userdata);
    Impl* impl = src->owner;
    const double now = monotonicSeconds();
    const double scheduled = double(src->framesDelivered) / CAPTURE_RATE;
    if (!src->seenFirst) {
      src->seenFirst = true;
      src->firstTime = now;
    } else if (scheduled < ESTIMATE_SECONDS && now - scheduled < src->firstTime) {
      // Example: the first callback came at 100.000 s and brought 480 frames, which is 0.010 s. If
      // the next comes at 100.004 s, the first frame cannot be later than 99.994 s, so the
      // estimate moves there. A late arrival gives a larger value and changes nothing.
      src->firstTime = now - scheduled;
    }
    const size_t frameBytes = sizeof(float) * src->channels;
    while (pa_stream_readable_size(s) > 0) {
      const void* data = nullptr;
      size_t bytes = 0;
      // With zero bytes the buffer is empty and there is no fragment to drop, so returning here
      // skips pa_stream_drop.
      if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
      const size_t frames = bytes / frameBytes;
      // Null data with a non-zero size is a hole in the recording: 3840 bytes of it in stereo
      // become 480 frames of zeros.
      if (!data) {
        src->silence.assign(frames * src->channels, 0.0f);
        data = src->silence.data();
      }
      if (impl->listener && frames > 0) {
        const void* block = data;
        CaptureBuffer buf;
        buf.source = src->source;
        buf.pcm.format = PcmFormat{double(CAPTURE_RATE), src->channels, SampleFormat::Float32, true};
        // The span points at a local variable, and the samples belong to the library until
        // pa_stream_drop. A listener that needs them after captured() returns must copy them.
        buf.pcm.blocks = std::span<const void* const>(&block, 1);
        buf.pcm.frames = frames;
        // Counted from the first frame rather than read from the clock, so callback jitter does
        // not show: after 96000 frames the block is stamped firstTime + 2 s.
        buf.time = src->firstTime + double(src->framesDelivered) / CAPTURE_RATE;
        impl->listener->captured(buf);
      }
      // Advances even when no listener took the block, otherwise later time stamps would fall
      // behind.
      src->framesDelivered += frames;
      pa_stream_drop(s);
    }
  }

  // The library's strings are valid only during the callback, so they are copied. A failed query
  // gives null info: the names stay empty but the query counts as done.
  static void onServerInfo(pa_context*, const pa_server_info* info, void* self) {
    auto* impl = static_cast<Impl*>(self);
    if (info) {
      impl->facts.serverName = info->server_name ? info->server_name : "";
      impl->facts.defaultSink = info->default_sink_name ? info->default_sink_name : "";
      impl->facts.defaultSource = info->default_source_name ? info->default_source_name : "";
    }
    impl->facts.done = true;
    pa_threaded_mainloop_signal(impl->loop.get(), 0);
  }

  // Called with eol 0 for an entry and once more with eol non-zero at the end of the list or on an
  // error. An unknown sink therefore ends with done set and found still false.
  static void onSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* self) {
    auto* impl = static_cast<Impl*>(self);
    if (eol == 0 && info && !impl->sinkFacts.found) {
      impl->sinkFacts.found = true;
      impl->sinkFacts.monitor = info->monitor_source_name ? info->monitor_source_name : "";
    }
    if (eol != 0) impl->sinkFacts.done = true;
    pa_threaded_mainloop_signal(impl->loop.get(), 0);
  }

  static void onSourceInfo(pa_context*, const pa_source_info* info, int eol, void* self) {
    auto* impl = static_cast<Impl*>(self);
    if (eol == 0 && info && !impl->sourceFacts.found) {
      impl->sourceFacts.found = true;
      // A source that monitors a sink carries output sound, so start() does not accept it as a
      // microphone.
      impl->sourceFacts.isMonitor = info->monitor_of_sink != PA_INVALID_INDEX;
      impl->sourceFacts.channels = info->sample_spec.channels;
    }
    if (eol != 0) impl->sourceFacts.done = true;
    pa_threaded_mainloop_signal(impl->loop.get(), 0);
  }

  // --- start / stop (caller's thread) ---

  // Connects one record stream; lock held.
  std::optional<Error> connect(Source& src, const std::string& device, uint32_t channels, const char* name,
                               pa_stream_flags_t extraFlags) {
    src.owner = this;
    src.channels = channels;
    src.seenFirst = false;
    src.framesDelivered = 0;
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, CAPTURE_RATE, uint8_t(channels)};
    pa_channel_map map;
    // The extending variant also gives a map for channel counts without a standard layout, which
    // some microphone interfaces have.
    pa_channel_map_init_extend(&map, uint8_t(channels), PA_CHANNEL_MAP_DEFAULT);
    const std::string what = src.source == AudioSource::System ? "the call audio" : "the microphone";
    src.stream.reset(pa_stream_new(context.get(), name, &spec, &map));
    if (!src.stream)
      return recorderError("Could not record " + what + " from the sound server (" + serverName +
                           "): " + contextError() + ".");
    // Both callbacks are set before connecting, so that no state change or first block is missed.
    pa_stream_set_state_callback(src.stream.get(), &Impl::onStreamState, &src);
    pa_stream_set_read_callback(src.stream.get(), &Impl::onRead, &src);
    pa_buffer_attr attr{};
    // The value -1 leaves a size to the server. Only maxlength and fragsize matter for recording;
    // the other three concern playback.
    attr.maxlength = uint32_t(-1);
    attr.tlength = attr.prebuf = attr.minreq = uint32_t(-1);
    attr.fragsize = uint32_t(pa_usec_to_bytes(FRAGMENT_USEC, &spec));
    // PA_STREAM_ADJUST_LATENCY asks the server to fit the device's latency to fragsize; without it
    // blocks could come in larger, rarer lumps.
    auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | extraFlags);
    if (pa_stream_connect_record(src.stream.get(), device.c_str(), &attr, flags) == 0) {
      // onStreamState signals each change, and the wait releases the lock meanwhile. The state is
      // read before waiting, so a change that already happened is not waited for.
      for (;;) {
        pa_stream_state_t st = pa_stream_get_state(src.stream.get());
        if (st == PA_STREAM_READY) return std::nullopt;
        if (!PA_STREAM_IS_GOOD(st)) break;
        pa_threaded_mainloop_wait(loop.get());
      }
    }
    return recorderError("Could not record " + what + " from the sound server (" + serverName +
                         "): " + contextError() + ".");
  }

  void dropStream(Source& src) {
    if (!src.stream) return;
    // Callbacks are removed first, so that the disconnect made here is not taken for a stream the
    // server stopped.
    pa_stream_set_state_callback(src.stream.get(), nullptr, nullptr);
    pa_stream_set_read_callback(src.stream.get(), nullptr, nullptr);
    pa_stream_disconnect(src.stream.get());
    src.stream.reset();
  }

  // Ends everything; after it returns the main loop thread is gone.
  void teardown() {
    // No loop means never started or already torn down, so repeated calls do nothing.
    if (!loop) return;
    pa_threaded_mainloop_lock(loop.get());
    // Having the lock means no callback is in progress, and with the listener cleared no later one
    // can reach it.
    running = false;
    listener = nullptr;
    dropStream(sys);
    dropStream(mic);
    if (context) {
      pa_context_set_state_callback(context.get(), nullptr, nullptr);
      pa_context_disconnect(context.get());
      context.reset();
    }
    // Stopping joins the loop thread, which needs the lock to finish; holding it here would
    // deadlock.
    pa_threaded_mainloop_unlock(loop.get());
    pa_threaded_mainloop_stop(loop.get());
    loop.reset();
  }

  // The loop thread starts only after the context has begun to connect, so the first steps need no
  // lock. From then on the lock is held until return, except inside waits, and every failure must
  // leave through fail(), which unlocks before teardown().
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
      // Built before teardown(), because the message reads the error from the context that
      // teardown() releases.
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
    // PipeWire's service presents itself as PulseAudio on PipeWire, so the name is searched rather
    // than compared.
    serverName = facts.serverName.find("PipeWire") != std::string::npos ? "PipeWire" : "PulseAudio";

    const std::string noSink =
        "The sound server (" + serverName + ") has no output device, so there is no call audio to record.";
    if (facts.defaultSink.empty()) return fail(recorderError(noSink));
    // Reset so that an answer from an earlier start() cannot pass for this one's.
    sinkFacts = {};
    wait(pa_context_get_sink_info_by_name(context.get(), facts.defaultSink.c_str(), &Impl::onSinkInfo, this));
    if (!sinkFacts.found || sinkFacts.monitor.empty()) return fail(recorderError(noSink));

    sourceFacts = {};
    if (!facts.defaultSource.empty())
      wait(pa_context_get_source_info_by_name(context.get(), facts.defaultSource.c_str(), &Impl::onSourceInfo,
                                              this));
    // A missing microphone is not an error: the call audio is recorded alone and the result says
    // so. A monitor as default source would only record output sound a second time.
    const bool micMissing = !sourceFacts.found || sourceFacts.isMonitor || sourceFacts.channels == 0;

    // Set before connecting because the call audio can already flow while start() waits for the
    // microphone; captured() may therefore run before start() returns.
    listener = &l;
    endReported = false;
    sys.source = AudioSource::System;
    mic.source = AudioSource::Microphone;
    // A monitor that disappears must end the capture rather than move to another source (which could
    // be the microphone).
    if (auto e = connect(sys, sinkFacts.monitor, SYSTEM_CHANNELS, "Call audio", PA_STREAM_DONT_MOVE))
      return fail(*e);
    if (!micMissing) {
      uint32_t channels = std::min<uint32_t>(sourceFacts.channels, PA_CHANNELS_MAX);
      // Without PA_STREAM_DONT_MOVE the server may move this stream to another source, so the
      // microphone can change during a recording.
      if (auto e = connect(mic, facts.defaultSource, channels, "Microphone", PA_STREAM_NOFLAGS))
        return fail(*e);
    }
    // Set under the lock once the wanted streams are connected; from here an end goes to the
    // listener.
    running = true;
    pa_threaded_mainloop_unlock(loop.get());
    return Started{micMissing};
  }
};

PulseAudioCapture::PulseAudioCapture(std::string server) : impl_(std::make_unique<Impl>()) {
  impl_->server = std::move(server);
}

// The loop thread holds raw pointers into Impl, so it must be gone before the members are
// destroyed.
PulseAudioCapture::~PulseAudioCapture() {
  impl_->teardown();
}

Result<AudioCapture::Started> PulseAudioCapture::start(Listener& listener) {
  // A capture still running is ended first, so a second start() replaces it and its old listener
  // hears nothing more.
  impl_->teardown();
  return impl_->start(listener);
}

// Blocks until the loop thread has ended; no listener call is in progress or follows once it
// returns.
void PulseAudioCapture::stop() {
  impl_->teardown();
}

}  // namespace kt

#pragma once
// The capture service: the system's mixed playback and the default microphone as time-stamped PCM.
//
// One implementation per sound system, chosen by CMake (PulseAudioCapture serves PulseAudio and PipeWire's
// pulse server); tests use FakeAudioCapture (tests/support), which speaks the same buffer format.
//
// Threads and locks:
// - start() and stop() block (they talk to the sound server). Call them off the main thread, from one
//   thread at a time, never from inside a listener callback.
// - Every Listener callback of both sources runs on one thread of the service, the capture thread, one
//   at a time and in delivery order. A callback must hand its data off without blocking for long: while
//   it runs, the next buffer of either source waits.
// - Callbacks may begin before start() returns. Once stop() has returned, no callback runs or is running.
//
// Devices: a service follows the user's default devices for the whole capture (the system audio the
// default output, the microphone the default input). Whatever device it records from, the buffers of one
// source keep the format of its first buffer, and their time stamps stay contiguous (time of a buffer =
// time of the previous one + its frames / rate): a gap while the service changes devices is delivered as
// silence.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/Result.h"

namespace kt {

// Sample layouts a capture service may deliver. Int24 is packed three-byte little-endian PCM: it can be
// stored, but it is neither measured nor reduced to mono.
enum class SampleFormat : uint8_t { Float32, Int16, Int32, Int24 };

// Channel 0 is the system audio (the other side of the call), channel 1 the microphone (the user).
enum class AudioSource : int { System = 0, Microphone = 1 };

struct PcmFormat {
  double sampleRate = 0;  // frames per second
  uint32_t channels = 0;
  SampleFormat sample = SampleFormat::Float32;
  bool interleaved = true;  // one block with the channels of a frame side by side, else one block per channel

  bool operator==(const PcmFormat&) const = default;
};

// One buffer of PCM, little-endian, native sample alignment. `blocks` holds one pointer when interleaved
// (frames × channels samples) and one per channel otherwise (frames samples each). Borrowed: valid only
// during the callback that passes it.
struct PcmBuffer {
  PcmFormat format;
  std::span<const void* const> blocks;
  size_t frames = 0;
};

struct CaptureBuffer {
  AudioSource source = AudioSource::System;
  PcmBuffer pcm;
  // Seconds on CLOCK_MONOTONIC of the buffer's first frame: the service's estimate of when the source's
  // first frame was captured, plus the frames delivered before this one divided by the rate. Comparable
  // between the two sources of one capture. A service may improve its estimate during the first seconds
  // (never later than before); a consumer takes, per source, the earliest `time - frames before / rate`.
  double time = 0;
};

class AudioCapture {
 public:
  class Listener {
   public:
    virtual ~Listener() = default;
    // A buffer of one source (capture thread).
    virtual void captured(const CaptureBuffer& buffer) = 0;
    // The capture ended without stop() being called: the sound server went away or a stream failed
    // (capture thread, at most once per start). The error's description says what happened.
    virtual void ended(const Error& error) = 0;
  };

  struct Started {
    bool micMissing = false;  // no real default source: the capture runs with system audio only
  };

  virtual ~AudioCapture() = default;

  // Connects to the sound server and starts both sources (the microphone only when there is one).
  // Fails with a message for the user: no sound server reachable, nothing to record from, a stream that
  // cannot be connected. On failure nothing is left running.
  virtual Result<Started> start(Listener& listener) = 0;
  // Stops both sources. A no-op when not running.
  virtual void stop() = 0;
};

}  // namespace kt

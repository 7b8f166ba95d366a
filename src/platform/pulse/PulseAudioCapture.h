#pragma once
// AudioCapture over the PulseAudio client API, which serves PulseAudio and PipeWire's pulse server.
//
// System audio is the monitor of the default sink, resolved through the server info (never through a
// "@DEFAULT_...@" alias, which PipeWire may resolve to a microphone); the microphone is the default
// source, unless that is itself a monitor, in which case there is no microphone. Both are 32-bit float
// at 48 kHz: the system stream stereo, the microphone with the channel count of the device it starts on.
//
// Both follow the defaults for the whole capture: when the default sink or source changes, or the device
// in use goes away, the source's stream is replaced by one on the new default's device, which the server
// converts to the source's format. The old stream goes on until the new one delivers, so a change of
// default loses no audio; only a device that disappears leaves a gap. Each source keeps one timeline: a
// gap between two streams is delivered as silence, counted on CLOCK_MONOTONIC, and the new stream's data
// is placed at the time it was captured. Streams are never moved by the server (a monitor that
// disappears must not be followed by the microphone). A microphone without a usable default goes on as
// silence; call audio without any output device for two seconds, a stream that keeps failing, or a lost
// server connection ends the capture.
//
// Threads: one pa_threaded_mainloop thread serves both record streams; it is the capture thread of the
// AudioCapture contract. Listener callbacks run on it with the main loop's lock held.
#include <memory>
#include <string>

#include "platform/AudioCapture.h"

namespace kt {

class PulseAudioCapture final : public AudioCapture {
 public:
  // `server` as in PULSE_SERVER ("unix:/run/user/1000/pulse/native"); empty: the user's default server.
  explicit PulseAudioCapture(std::string server = {});
  ~PulseAudioCapture() override;
  PulseAudioCapture(const PulseAudioCapture&) = delete;
  PulseAudioCapture& operator=(const PulseAudioCapture&) = delete;

  Result<Started> start(Listener& listener) override;
  void stop() override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kt

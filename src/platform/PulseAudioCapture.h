#pragma once
// AudioCapture over the PulseAudio client API, which serves PulseAudio and PipeWire's pulse server.
//
// System audio is the monitor of the default sink, resolved through the server info (never through a
// "@DEFAULT_...@" alias, which PipeWire may resolve to a microphone); the microphone is the default
// source, unless that is itself a monitor, in which case there is no microphone. Both are 32-bit float
// at 48 kHz: the system stream stereo, the microphone with its own channel count.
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

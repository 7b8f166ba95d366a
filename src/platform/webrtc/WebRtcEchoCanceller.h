#pragma once
// EchoCanceller on the WebRTC audio processing library (Debian's libwebrtc-audio-processing, 0.3): its
// echo canceller with the extended filter, at 16 kHz mono, told the echo delay by the caller; nothing else
// of the library (no gain control, no noise suppression) touches the signal.
#include <memory>

#include "platform/EchoCanceller.h"

namespace webrtc {
class AudioProcessing;
}

namespace kt {

class WebRtcEchoCanceller final : public EchoCanceller {
 public:
  static std::unique_ptr<EchoCanceller> create();
  ~WebRtcEchoCanceller() override;

  void process(const float* reference, const float* mic, float* out, int echoDelayMs) override;
  size_t latencyFrames() const override { return LATENCY_FRAMES; }

  // The library's canceller hands its output back this late: it works in 64-frame parts of 80-frame
  // frames (measured: a microphone signal without any reference comes out 112 frames later).
  static constexpr size_t LATENCY_FRAMES = 112;

 private:
  WebRtcEchoCanceller();
  std::unique_ptr<webrtc::AudioProcessing> apm_;
};

}  // namespace kt

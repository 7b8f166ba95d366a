#include "platform/webrtc/WebRtcEchoCanceller.h"

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace kt {

std::unique_ptr<EchoCanceller> WebRtcEchoCanceller::create() {
  return std::unique_ptr<EchoCanceller>(new WebRtcEchoCanceller());
}

WebRtcEchoCanceller::WebRtcEchoCanceller() {
  webrtc::Config config;
  // The longer filter and its steadier handling of the delay (meant for devices whose delay is not
  // exactly known); the delay comes from the caller, not from the library's own search, which found a
  // 200 ms echo only after about ten seconds.
  config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
  config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(false));
  apm_.reset(webrtc::AudioProcessing::Create(config));
  auto* aec = apm_->echo_cancellation();
  aec->Enable(true);
  aec->set_suppression_level(webrtc::EchoCancellation::kLowSuppression);
}

WebRtcEchoCanceller::~WebRtcEchoCanceller() = default;

void WebRtcEchoCanceller::process(const float* reference, const float* mic, float* out, int echoDelayMs) {
  const webrtc::StreamConfig mono(RATE, 1);
  float reversed[BLOCK_FRAMES];
  const float* reverseIn[1] = {reference};
  float* reverseOut[1] = {reversed};
  const float* micIn[1] = {mic};
  float* micOut[1] = {out};
  int failed = apm_->ProcessReverseStream(reverseIn, mono, mono, reverseOut);
  apm_->set_stream_delay_ms(std::clamp(echoDelayMs, 0, MAX_DELAY_MS));
  if (failed == 0) failed = apm_->ProcessStream(micIn, mono, mono, micOut);
  // The library fails only on a wrong format, which the fixed one here never is; should it fail all the
  // same, the microphone goes on as it came rather than as silence.
  if (failed != 0) std::memcpy(out, mic, BLOCK_FRAMES * sizeof(float));
}

}  // namespace kt

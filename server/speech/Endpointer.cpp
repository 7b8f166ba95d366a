/*
 * Measures each frame's level against a moving noise floor and runs a two-state machine over the
 * verdicts. A frame is judged before it moves the floor, so it is compared with what its
 * predecessors left. The run counts persist between calls, so frames must come in stream order.
 */
#include "server/speech/Endpointer.h"

#include <algorithm>
#include <cmath>

namespace kt::server {

namespace {
constexpr double MARGIN_DB = 12;
// Decides when the floor is very low: after digital silence the floor is -100, and the margin
// alone would let a frame at -88 dB count as voiced.
constexpr double MIN_VOICED_DB = -50;
constexpr double FLOOR_RISE = 0.002;  // per frame: ~5 s time constant at 100 frames per second
constexpr double FLOOR_MAX_DB = -20;
}  // namespace

Endpointer::Endpointer(Settings settings)
    : settings_(settings), frameSamples_(static_cast<size_t>(settings.sampleRate / (1000 / FRAME_MS))) {}

double Endpointer::levelDb(const int16_t* samples, size_t count) {
  if (count == 0) return -100;
  double sum = 0;
  for (size_t i = 0; i < count; ++i) sum += static_cast<double>(samples[i]) * samples[i];
  double meanSquare = sum / static_cast<double>(count) / (32768.0 * 32768.0);
  if (meanSquare <= 1e-10) return -100;
  return 10 * std::log10(meanSquare);
}

void Endpointer::reset() {
  state_ = State::Idle;
  voicedRun_ = 0;
  silentRun_ = 0;
  utteranceFrames_ = 0;
}

Endpointer::Cut Endpointer::frame(const int16_t* samples) {
  double level = levelDb(samples, frameSamples_);
  bool voiced = level >= floorDb_ + MARGIN_DB && level >= MIN_VOICED_DB;
  lastVoiced_ = voiced;
  if (level < floorDb_) {
    floorDb_ = level;
  } else {
    floorDb_ = std::min(FLOOR_MAX_DB, floorDb_ + (level - floorDb_) * FLOOR_RISE);
  }

  if (state_ == State::Idle) {
    voicedRun_ = voiced ? voicedRun_ + 1 : 0;
    if (voicedRun_ < ONSET_FRAMES) return Cut::None;
    state_ = State::Speaking;
    silentRun_ = 0;
    utteranceFrames_ = ONSET_FRAMES;
    voicedRun_ = 0;
    return Cut::Start;
  }

  ++utteranceFrames_;
  silentRun_ = voiced ? 0 : silentRun_ + 1;
  if (settings_.silenceMs > 0 && silentRun_ * FRAME_MS >= settings_.silenceMs) {
    state_ = State::Idle;
    voicedRun_ = 0;
    return Cut::End;
  }
  if (utteranceFrames_ * FRAME_MS >= settings_.maxUtteranceMs) {
    // The state stays Speaking, so no Start follows a Split: the caller has to open the next
    // utterance itself.
    utteranceFrames_ = 0;
    silentRun_ = 0;
    return Cut::Split;
  }
  return Cut::None;
}

}  // namespace kt::server

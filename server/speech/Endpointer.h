#pragma once
// Cuts one channel's audio into utterances by its loudness, so that each utterance can be recognised and
// answered as a final result while the speaker goes on.
//
// The audio is judged in frames of 10 ms. A frame is voiced when its level is at least 12 dB over the
// channel's noise floor and above -50 dBFS. The floor follows quiet frames at once and loud ones slowly
// (time constant ~5 s), so steady noise is learnt and stops counting as speech.
// - An utterance starts after 50 ms of voiced frames (the caller adds its pre-roll of earlier audio);
// - it ends after `silenceMs` of unvoiced frames (0: never by silence);
// - one that reaches `maxUtteranceMs` is split: it ends and the next one starts with the next frame.
//
// Threads: none of its own; one owner feeds it.
#include <cstddef>
#include <cstdint>

namespace kt::server {

class Endpointer {
 public:
  static constexpr int FRAME_MS = 10;

  struct Settings {
    int sampleRate = 16000;
    int silenceMs = 300;
    int maxUtteranceMs = 15000;
  };
  enum class Cut {
    None,   // nothing changes
    Start,  // an utterance starts with this frame (after its onset frames, which the caller keeps)
    End,    // the utterance ends with this frame: enough silence
    Split,  // the utterance ends with this frame because it is too long; the next one starts at the next
            // frame
  };

  explicit Endpointer(Settings settings);

  size_t frameSamples() const { return frameSamples_; }
  // Number of frames of onset that precede a Start (voiced frames the caller must include).
  static constexpr int ONSET_FRAMES = 5;

  // Judges one frame of frameSamples() samples.
  Cut frame(const int16_t* samples);

  bool inUtterance() const { return state_ == State::Speaking; }
  // Whether the last frame judged was voiced.
  bool lastVoiced() const { return lastVoiced_; }
  // Forgets a running utterance (the stream was flushed); the noise floor stays.
  void reset();
  double noiseFloorDb() const { return floorDb_; }
  // Level of a frame in dB relative to full scale; -100 for digital silence.
  static double levelDb(const int16_t* samples, size_t count);

 private:
  enum class State { Idle, Speaking };
  Settings settings_;
  size_t frameSamples_;
  State state_ = State::Idle;
  int voicedRun_ = 0;
  int silentRun_ = 0;
  int utteranceFrames_ = 0;
  double floorDb_ = -60;
  bool lastVoiced_ = false;
};

}  // namespace kt::server

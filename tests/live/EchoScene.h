#pragma once
// A call heard through the speakers without a headset, made of real read speech: the far end's voice
// (the call audio), its echo in the microphone (delayed, quieter, with a few reflections of the room),
// and the user's own voice, a recording of other speakers. For the echo canceller's test and benchmark.
//
// The speech is Debian's pocketsphinx-testdata (LibriVox lines, and two other speakers' recordings).
#include <cstddef>
#include <string>
#include <vector>

namespace kt::test {

constexpr int SCENE_RATE = 16000;

// The five LibriVox lines one after another, twice (about 50 s), 16 kHz mono in -1...1. Empty when the
// files are missing.
std::vector<float> farEndSpeech();
// The two other speakers' recordings one after another (about 7 s).
std::vector<float> userSpeech();
// One LibriVox line by its number ("0870" ... "0930"), and what is said in it.
std::vector<float> librivoxLine(const std::string& id);
std::string librivoxText(const std::string& id);

struct EchoPath {
  double gainDb = -6;    // of the direct path
  double delayMs = 80;   // the direct path's delay behind the call audio
  double changeAt = -1;  // seconds: from here on the path below (a device change); negative: never
  double laterDelayMs = 0;
};

// What the microphone picks up of `far` through `path`: the direct path and eight reflections over the
// 50 ms after it, each weaker, plus a faint noise floor.
std::vector<float> echoOf(const std::vector<float>& far, const EchoPath& path);

// The live stream's 4-byte frames of a reference (channel 0) and a microphone (channel 1) signal.
std::string framesOf(const std::vector<float>& reference, const std::vector<float>& mic);
// One channel out of stream frames, in -1...1.
std::vector<float> channelOf(const std::string& frames, int channel);

// Energy of v[from, to) (seconds), and the ratio of two energies in dB.
double energyOf(const std::vector<float>& v, double fromSeconds, double toSeconds);
double decibels(double numerator, double denominator);
// Normalised correlation of a and b over [from, to) seconds, at lag 0.
double correlation(const std::vector<float>& a, const std::vector<float>& b, double fromSeconds,
                   double toSeconds);

}  // namespace kt::test

/*
 * Builds echo scenes from recorded speech and measures them. Recordings are loaded as float
 * samples, echoOf turns the far end into a microphone signal, and framesOf packs both into a
 * two-channel byte stream that channelOf can split again. The measuring functions then compare
 * signals over a time window. Unreadable audio adds no samples and raises no error, so a caller
 * that needs speech has to check for an empty result.
 */
#include "live/EchoScene.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>

namespace kt::test {

namespace {

const std::string DATA = "/usr/share/pocketsphinx/test/data/";

// A file of another rate or channel count is skipped like a missing one, since nothing here
// resamples or mixes down.
void appendWav(std::vector<float>& to, const std::string& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) return;
  if (info.samplerate == SCENE_RATE && info.channels == 1) {
    std::vector<float> v(size_t(info.frames));
    // Trims the buffer to the samples really read, so a short read leaves no trailing zeros.
    v.resize(size_t(sf_read_float(f, v.data(), info.frames)));
    to.insert(to.end(), v.begin(), v.end());
  }
  sf_close(f);
}

// Raw files have no header, so rate and sample format are taken on trust; -32768 maps to exactly
// -1.
void appendRaw(std::vector<float>& to, const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return;
  int16_t s;
  while (std::fread(&s, sizeof s, 1, f) == 1) to.push_back(float(s) / 32768.0f);
  std::fclose(f);
}

// Clamping comes first because an out-of-range float cannot be cast to int16_t: 1.5 gives 32767,
// -1.5 gives -32767. The low byte goes first, so 0.5 gives 16383 (0x3FFF), stored as FF 3F.
void putSample(char* at, float v) {
  const auto s = static_cast<int16_t>(std::clamp(v, -1.0f, 1.0f) * 32767.0f);
  const auto u = static_cast<uint16_t>(s);
  at[0] = static_cast<char>(u & 0xff);
  at[1] = static_cast<char>(u >> 8);
}

}  // namespace

std::vector<float> farEndSpeech() {
  std::vector<float> v;
  for (int round = 0; round < 2; ++round)
    for (const char* line : {"0870", "0880", "0890", "0920", "0930"})
      appendWav(v, DATA + "librivox/sense_and_sensibility_01_austen_64kb-" + line + ".wav");
  return v;
}

std::vector<float> librivoxLine(const std::string& id) {
  std::vector<float> v;
  appendWav(v, DATA + "librivox/sense_and_sensibility_01_austen_64kb-" + id + ".wav");
  return v;
}

std::string librivoxText(const std::string& id) {
  // Lines of the form "<s> words </s> (name-0870)".
  std::ifstream in(DATA + "librivox/transcription");
  for (std::string line; std::getline(in, line);) {
    if (line.find("-" + id + ")") == std::string::npos) continue;
    const size_t from = line.find("<s>"), to = line.find("</s>");
    if (from == std::string::npos || to == std::string::npos) return {};
    // Skips "<s> " and the space before "</s>": in "<s> so we </s>" from is 0 and to is 10, so
    // five characters from index 4 give "so we".
    return line.substr(from + 4, to - from - 5);
  }
  return {};
}

std::vector<float> userSpeech() {
  std::vector<float> v;
  appendRaw(v, DATA + "numbers.raw");
  appendRaw(v, DATA + "goforward.raw");
  return v;
}

std::vector<float> echoOf(const std::vector<float>& far, const EchoPath& path) {
  // The fixed seed makes repeated calls draw the same reflections and noise, so results are
  // repeatable.
  std::mt19937 random(7);
  std::uniform_real_distribution<double> within(1, 50), sign(-1, 1);
  std::normal_distribution<float> noise(0, 1);
  struct Tap {
    size_t at;
    double gain;
  };
  // The direct path has gain 1; a reflection 20 ms later has at most 0.5 / e, about 0.18, with
  // either sign. At 16 kHz a delay of 80 ms is 1280 samples.
  auto tapsFor = [&](double delayMs) {
    std::vector<Tap> taps{{size_t(delayMs * SCENE_RATE / 1000), 1.0}};
    for (int i = 0; i < 8; ++i) {
      const double after = within(random);
      taps.push_back(
          {size_t((delayMs + after) * SCENE_RATE / 1000), 0.5 * std::exp(-after / 20) * sign(random)});
    }
    return taps;
  };
  const std::vector<Tap> first = tapsFor(path.delayMs);
  const std::vector<Tap> later = path.changeAt >= 0 ? tapsFor(path.laterDelayMs) : first;
  const size_t change = path.changeAt >= 0 ? size_t(path.changeAt * SCENE_RATE) : far.size();
  const double gain = std::pow(10.0, path.gainDb / 20);
  std::vector<float> mic(far.size());
  for (size_t i = 0; i < far.size(); ++i) {
    double s = 0;
    // After the change the later taps still reach back into earlier far samples. Skipping taps
    // beyond i keeps the unsigned index from wrapping.
    for (const Tap& t : i < change ? first : later)
      if (t.at <= i) s += t.gain * far[i - t.at];
    mic[i] = float(gain * s) + 0.0003f * noise(random);
  }
  return mic;
}

std::string framesOf(const std::vector<float>& reference, const std::vector<float>& mic) {
  const size_t n = std::max(reference.size(), mic.size());
  std::string bytes(n * 4, '\0');
  for (size_t i = 0; i < n; ++i) {
    putSample(&bytes[i * 4], i < reference.size() ? reference[i] : 0.0f);
    putSample(&bytes[i * 4 + 2], i < mic.size() ? mic[i] : 0.0f);
  }
  return bytes;
}

// Inverts putSample, hence 32767 as divisor; an incomplete frame at the end is dropped.
std::vector<float> channelOf(const std::string& frames, int channel) {
  std::vector<float> v(frames.size() / 4);
  for (size_t i = 0; i < v.size(); ++i) {
    const size_t at = i * 4 + size_t(channel) * 2;
    const auto s =
        static_cast<int16_t>(uint16_t(uint8_t(frames[at])) | uint16_t(uint8_t(frames[at + 1]) << 8));
    v[i] = float(s) / 32767.0f;
  }
  return v;
}

// A window past the end is cut short, or gives 0; fromSeconds must not be negative, as it becomes
// an unsigned index.
double energyOf(const std::vector<float>& v, double fromSeconds, double toSeconds) {
  const size_t end = std::min(v.size(), size_t(toSeconds * SCENE_RATE));
  double e = 0;
  for (size_t i = size_t(fromSeconds * SCENE_RATE); i < end; ++i) e += double(v[i]) * v[i];
  return e;
}

// The floor avoids dividing by zero or taking its logarithm: two silent signals give 0 dB, silence
// against energy 1 gives -200 dB.
double decibels(double numerator, double denominator) {
  return 10 * std::log10(std::max(numerator, 1e-20) / std::max(denominator, 1e-20));
}

// Scaling either signal by a positive gain leaves the result unchanged; a silent window gives 0
// instead of dividing by zero.
double correlation(const std::vector<float>& a, const std::vector<float>& b, double fromSeconds,
                   double toSeconds) {
  const size_t end = std::min({a.size(), b.size(), size_t(toSeconds * SCENE_RATE)});
  double ab = 0, aa = 0, bb = 0;
  for (size_t i = size_t(fromSeconds * SCENE_RATE); i < end; ++i) {
    ab += double(a[i]) * b[i];
    aa += double(a[i]) * a[i];
    bb += double(b[i]) * b[i];
  }
  return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0;
}

}  // namespace kt::test

#include <gtest/gtest.h>

#include <cmath>

#include "AudioFiles.h"
#include "backend/MediaInfo.h"
#include "backend/RecordingStore.h"
#include "capture/MeetingRecorder.h"
#include "capture/Mixdown.h"
#include "capture/MonoResampler.h"
#include "capture/SourceStarts.h"
#include "core/Files.h"
#include "core/RecordingFolders.h"
#include "support/TempDir.h"

namespace kt {
namespace {

namespace fs = std::filesystem;

// At 0.25 each, the two tones sum to a peak of at most 0.5, so adding them unscaled does not clip.
constexpr double SYS_HZ = 440, MIC_HZ = 1000;
constexpr float AMP = 0.25f;
// The RMS of a sine is its peak divided by the square root of 2, here about 0.177.
const double TONE_RMS = AMP / std::sqrt(2.0);

// meeting.m4a decoded, with checks that hold for every mix.
test::Decoded mixed(const fs::path& folder) {
  // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function returning void. After
  // a failure the caller goes on with an empty result.
  auto d = test::decode(folder / recfiles::MEETING);
  EXPECT_TRUE(d) << "meeting.m4a does not decode";
  if (!d) return {};
  EXPECT_EQ(d->codec, "aac");
  EXPECT_EQ(d->channels, 1);
  return *d;
}

// The length the container gives (what players and the recording list show).
double lengthOf(const fs::path& folder) {
  // An unknown duration becomes -0.001 s, which misses every length expected here by far more than
  // the 2 ms tolerance.
  return double(mediaDurationMs(folder / recfiles::MEETING).value_or(-1)) / 1000.0;
}

// What a mixdown left in `folder` besides the sources and "meeting.m4a" (its own temporary files, the
// folder lock's file).
std::vector<std::string> leftovers(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    if (name != "system.caf" && name != "mic.caf" && name != "meeting.m4a" && name != "mix.json")
      out.push_back(name);
  }
  return out;
}

TEST(Mixdown, TakesTheSourcesThatLastLongerThanTheLimit) {
  const struct {
    const char* name;
    double sysSeconds, micSeconds;  // 0: no file
    bool micOnly;
    bool sysHeard, micHeard;  // both false: "Nothing was recorded"
    double length;
  } cases[] = {
      {"both", 1.0, 1.5, false, true, true, 1.5},
      {"system only", 1.0, 0, false, true, false, 1.0},
      {"microphone only", 0, 1.0, false, false, true, 1.0},
      {"mic-only with both", 1.5, 1.0, true, false, true, 1.0},
      {"mic-only without mic.caf", 1.0, 0, true, true, false, 1.0},
      {"0.2 s is left out, 0.21 s taken", 0.2, 0.21, false, false, true, 0.21},
      {"mic-only with a short mic.caf", 1.0, 0.1, true, false, false, 0},
      {"both too short", 0.2, 0.15, false, false, false, 0},
      {"no files", 0, 0, false, false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    if (c.sysSeconds > 0)
      test::writeSource(tmp / "system.caf", c.sysSeconds, 48000, 2, test::tone(SYS_HZ, AMP));
    if (c.micSeconds > 0) test::writeSource(tmp / "mic.caf", c.micSeconds, 48000, 1, test::tone(MIC_HZ, AMP));
    auto r = MeetingRecorder::mix(tmp.path(), 10.0, 10.0, c.micOnly ? MixSources::MicOnly : MixSources::Both);
    if (!c.sysHeard && !c.micHeard) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), recorderError("Nothing was recorded (no audio came in)."));
      EXPECT_FALSE(fs::exists(tmp / "meeting.m4a"));
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().description;
    auto d = mixed(tmp.path());
    EXPECT_NEAR(lengthOf(tmp.path()), c.length, 0.002);
    double mid = c.length / 2;
    EXPECT_EQ(test::toneLevel(d.audio, SYS_HZ, mid, 0.05) > TONE_RMS / 2, c.sysHeard);
    EXPECT_EQ(test::toneLevel(d.audio, MIC_HZ, mid, 0.05) > TONE_RMS / 2, c.micHeard);
    // The sources stay; the folder records which of them the mix holds; nothing else is left behind.
    EXPECT_EQ(fs::exists(tmp / "system.caf"), c.sysSeconds > 0);
    std::vector<std::string> held;
    if (c.sysHeard) held.push_back("system.caf");
    if (c.micHeard) held.push_back("mic.caf");
    EXPECT_EQ(recfolders::keptMixed(tmp.path()), held);
    EXPECT_EQ(recfolders::keptMicOnly(tmp.path()), c.micOnly);
    EXPECT_EQ(leftovers(tmp.path()), std::vector<std::string>{});
  }
}

TEST(Mixdown, PlacesEachSourceAtItsOffsetAtUnchangedVolume) {
  const struct {
    const char* name;
    std::optional<double> sysStart, micStart;
    bool keptStamps;  // stamps only in starts.json, none passed
    double sysAt, micAt;
  } cases[] = {
      {"mic 1.5 s later", 1000.0, 1001.5, false, 0, 1.5},
      {"system 0.75 s later", 50.25, 49.5, false, 0.75, 0},
      {"only one start: both at 0", std::nullopt, 7.0, false, 0, 0},
      {"stamps kept in the folder", std::nullopt, std::nullopt, true, 0, 1.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    test::writeSource(tmp / "system.caf", 3.0, 48000, 2, test::tone(SYS_HZ, AMP));
    test::writeSource(tmp / "mic.caf", 2.0, 48000, 1, test::tone(MIC_HZ, AMP));
    if (c.keptStamps) {
      SourceStarts::write(tmp.path(), AudioSource::System, 1000.0);
      SourceStarts::write(tmp.path(), AudioSource::Microphone, 1001.5);
    }
    ASSERT_TRUE(MeetingRecorder::mix(tmp.path(), c.sysStart, c.micStart, MixSources::Both).ok());
    auto d = mixed(tmp.path());
    auto sysOnset = test::toneOnset(d.audio, SYS_HZ), micOnset = test::toneOnset(d.audio, MIC_HZ);
    ASSERT_TRUE(sysOnset && micOnset);
    EXPECT_NEAR(*sysOnset, c.sysAt, 0.01);
    EXPECT_NEAR(*micOnset, c.micAt, 0.01);
    // The codec's pre-echo lifts the sound just before an onset (up to 4 ms at 32 kHz), and not before
    // one at the very start: the onsets place the sources to a few milliseconds, the phase of each
    // steady tone to a tenth of one.
    EXPECT_NEAR(*micOnset - *sysOnset, c.micAt - c.sysAt, 0.005);
    double both = std::max(c.sysAt, c.micAt) + 0.25;
    EXPECT_NEAR(test::toneShift(d.audio, SYS_HZ, c.sysAt, both, 0.2), 0, 1e-4);
    EXPECT_NEAR(test::toneShift(d.audio, MIC_HZ, c.micAt, both, 0.2), 0, 1e-4);
    EXPECT_NEAR(lengthOf(tmp.path()), std::max(c.sysAt + 3.0, c.micAt + 2.0), 0.002);
    // Summed, not scaled: where both sound, each keeps its level (within 1 dB of the codec).
    EXPECT_NEAR(20 * std::log10(test::toneLevel(d.audio, SYS_HZ, both, 0.2) / TONE_RMS), 0, 1);
    EXPECT_NEAR(20 * std::log10(test::toneLevel(d.audio, MIC_HZ, both, 0.2) / TONE_RMS), 0, 1);
  }
}

TEST(Mixdown, ResamplesWhenTheRatesDiffer) {
  const struct {
    int sysRate, micRate, outRate;
  } cases[] = {{44100, 48000, Mixdown::OUTPUT_RATE},
               {48000, 16000, Mixdown::OUTPUT_RATE},
               {44100, 44100, Mixdown::OUTPUT_RATE},
               {16000, 16000, 16000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.sysRate) + "/" + std::to_string(c.micRate));
    test::TempDir tmp;
    test::writeSource(tmp / "system.caf", 2.0, c.sysRate, 2, test::tone(SYS_HZ, AMP));
    test::writeSource(tmp / "mic.caf", 1.0, c.micRate, 1, test::tone(MIC_HZ, AMP));
    ASSERT_TRUE(MeetingRecorder::mix(tmp.path(), 0.0, 0.5, MixSources::Both).ok());
    auto d = mixed(tmp.path());
    EXPECT_EQ(d.audio.rate, c.outRate);
    EXPECT_NEAR(lengthOf(tmp.path()), 2.0, 0.002);
    EXPECT_NEAR(*test::toneOnset(d.audio, MIC_HZ), 0.5, 0.005);
    EXPECT_NEAR(test::toneLevel(d.audio, MIC_HZ, 1.0, 0.2), TONE_RMS, TONE_RMS * 0.12);
    EXPECT_LT(test::toneLevel(d.audio, MIC_HZ, 1.6, 0.2), TONE_RMS * 0.05) << "the microphone ends at 1.5 s";
  }
}

TEST(Mixdown, WritesAFastStartM4aAndReplacesAnOldOne) {
  test::TempDir tmp;
  // A dense spectrum (tones 370 Hz apart up to 15 kHz) takes all of the bit rate: the encoder spends less on
  // a lone tone.
  test::writeSource(tmp / "system.caf", 2.0, 48000, 2, [](double t, int) {
    float v = 0;
    for (int k = 1; k * 370.0 < 15000; ++k) v += float(std::sin(2 * M_PI * (k * 370.0 + 0.37 * k * k) * t));
    return v * AMP / 12;
  });
  test::writeFile(tmp / "meeting.m4a", "an old mix");
  ASSERT_TRUE(MeetingRecorder::mix(tmp.path(), std::nullopt, std::nullopt, MixSources::Both).ok());
  auto d = mixed(tmp.path());
  EXPECT_EQ(d.audio.rate, Mixdown::OUTPUT_RATE);
  EXPECT_NEAR(double(d.bitRate), 64000, 8000);
  std::string bytes = test::readFile(tmp / "meeting.m4a");
  EXPECT_EQ(bytes.substr(4, 8), "ftypM4A ");
  EXPECT_LT(bytes.find("moov"), bytes.find("mdat")) << "index before the data";
}

TEST(Mixdown, UnreadableSourcesAreLeftOutAndKept) {
  test::TempDir tmp;
  test::writeSource(tmp / "mic.caf", 1.0, 48000, 1, test::tone(MIC_HZ, AMP));
  // A file the capture created but never filled holds no audio, and one that is not audio at all cannot
  // be read: the mix goes on without either and leaves it where it is.
  for (const std::string& system : {std::string(), std::string(4096, 'z')}) {
    test::writeFile(tmp / "system.caf", system);
    auto r = MeetingRecorder::mix(tmp.path(), std::nullopt, std::nullopt, MixSources::Both);
    ASSERT_TRUE(r.ok()) << r.error().description;
    EXPECT_NEAR(*r, 1.0, 0.002);
    EXPECT_EQ(test::readFile(tmp / "system.caf"), system);
    EXPECT_EQ(recfolders::keptMixed(tmp.path()), std::vector<std::string>{"mic.caf"});
    EXPECT_EQ(leftovers(tmp.path()), std::vector<std::string>{});
  }
  // The microphone-only choice with an unreadable mic.caf takes what there is to hear.
  test::writeSource(tmp / "system.caf", 1.0, 48000, 2, test::tone(SYS_HZ, AMP));
  test::writeFile(tmp / "mic.caf", std::string(4096, 'z'));
  ASSERT_TRUE(MeetingRecorder::mix(tmp.path(), std::nullopt, std::nullopt, MixSources::MicOnly).ok());
  EXPECT_EQ(recfolders::keptMixed(tmp.path()), std::vector<std::string>{"system.caf"});
}

}  // namespace
}  // namespace kt

namespace kt {
namespace {

// A long mix is encoded in two halves at once: the halves join without a seam
// and the whole follows the sources sample for sample.
TEST(Mixdown, ALongMixEncodedInTwoHalvesJoinsWithoutASeam) {
  // Sources at the mix's own rate, and captured ones that are resampled: each half reads its own.
  for (const int sourceRate : {Mixdown::OUTPUT_RATE, 48000}) {
    SCOPED_TRACE(sourceRate);
    constexpr int RATE = Mixdown::OUTPUT_RATE;
    test::TempDir tmp;
    const double seconds = Mixdown::SPLIT_SECONDS + 3.3;
    auto swell = [](double hz, float amp) {
      return [=](double t, int) {
        return float(amp * std::sin(2 * M_PI * hz * t) * (0.6 + 0.4 * std::sin(2 * M_PI * 1.3 * t)));
      };
    };
    test::writeSource(tmp / "system.caf", seconds, sourceRate, 2, swell(SYS_HZ, AMP));
    test::writeSource(tmp / "mic.caf", seconds - 0.7, sourceRate, 1, swell(MIC_HZ, AMP));
    auto r = MeetingRecorder::mix(tmp.path(), 10.0, 10.7, MixSources::Both);
    ASSERT_TRUE(r.ok()) << r.error().description;
    auto d = mixed(tmp.path());
    // The container says how long; the decoder hands out the last packet whole.
    EXPECT_NEAR(lengthOf(tmp.path()), seconds, 0.002);
    ASSERT_GE(d.audio.samples.size(), size_t(std::llround(seconds * RATE)));
    auto sys = test::readSound(tmp / "system.caf"), mic = test::readSound(tmp / "mic.caf");
    ASSERT_TRUE(sys && mic);
    // The mix as it should sound, at the sources' rate, then at the mix's.
    const size_t micAt = size_t(0.7 * sourceRate);
    std::vector<float> expected(size_t(std::llround(seconds * sourceRate)), 0.0f);
    for (size_t i = 0; i < expected.size(); ++i) {
      expected[i] = (sys->samples[2 * i] + sys->samples[2 * i + 1]) * 0.5f;
      if (i >= micAt && i - micAt < mic->samples.size()) expected[i] += mic->samples[i - micAt];
    }
    if (sourceRate != RATE) {
      auto resampler = MonoResampler::create(sourceRate, RATE);
      ASSERT_TRUE(resampler);
      std::vector<float> at;
      (*resampler)->push(expected.data(), expected.size(), at);
      (*resampler)->flush(at);
      expected = std::move(at);
    }
    ASSERT_GE(d.audio.samples.size(), expected.size());
    // Correlation over the whole mix, and over 0.1 s around the join in the middle.
    auto correlation = [&](size_t from, size_t n) {
      double sab = 0, saa = 0, sbb = 0;
      for (size_t i = from; i < from + n; ++i) {
        sab += double(d.audio.samples[i]) * expected[i];
        saa += double(d.audio.samples[i]) * d.audio.samples[i];
        sbb += double(expected[i]) * expected[i];
      }
      return sab / std::sqrt(saa * sbb);
    };
    const size_t window = RATE / 10, half = (expected.size() / 2) / 1024 * 1024;
    EXPECT_GT(correlation(half - window / 2, window), 0.99) << "at the join";
    EXPECT_GT(correlation(0, expected.size()), 0.99);
  }
}

}  // namespace
}  // namespace kt

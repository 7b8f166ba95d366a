// The mix made while recording against the mixdown of the same files: buffers go to the source files the
// way the recorder writes them and to a ProgressiveMix, whose worker is given its rounds as a recording
// would give them; then the stop's result is set beside the offline mixdown and loudness series.
#include <gtest/gtest.h>

#include <cmath>

#include "AudioFiles.h"
#include "capture/CafWriter.h"
#include "capture/MeetingRecorder.h"
#include "capture/Mixdown.h"
#include "capture/OwnerLevels.h"
#include "capture/ProgressiveMix.h"
#include "core/Files.h"
#include "core/RecordingFolders.h"
#include "support/TempDir.h"

namespace kt {
namespace {

namespace fs = std::filesystem;

constexpr int RATE = 48000;
constexpr size_t FRAMES = 480;  // 10 ms buffers

// When a source delivers, in seconds of the meeting (wall time from the first buffer of either source).
struct Span {
  double from, to;
};

struct SourcePlan {
  std::vector<Span> spans;  // empty: the source never delivers
  uint32_t channels;
  double hz;
  double lateStamp = 0;  // the first buffer is stamped this much later than the schedule says
};

// Writes the source files as MeetingRecorder does and feeds the same buffers to the mix.
class Recording {
 public:
  Recording(const fs::path& folder, ProgressiveMix::Options options)
      : folder_(folder), mix_(ProgressiveMix::create(folder, options)) {}

  void deliver(int i, const SourcePlan& plan, double wall) {
    State& s = state_[i];
    std::vector<float> samples(FRAMES * plan.channels);
    for (size_t f = 0; f < FRAMES; ++f) {
      const double t = double(s.frames + f) / RATE;
      const float v =
          float(0.2 * std::sin(2 * M_PI * plan.hz * t) * (0.6 + 0.4 * std::sin(2 * M_PI * 0.7 * t)));
      for (uint32_t c = 0; c < plan.channels; ++c) samples[f * plan.channels + c] = v + 0.02f * noise();
    }
    const void* block = samples.data();
    PcmBuffer pcm{{double(RATE), plan.channels, SampleFormat::Float32, true}, {&block, 1}, FRAMES};
    const double stamp = 1000.0 + wall + (s.frames == 0 ? plan.lateStamp : 0);
    if (!s.file) {
      s.start = stamp;
      s.file = CafWriter::create(folder_ / (i == 0 ? "system.caf" : "mic.caf"), pcm.format).value();
    } else if (double first = stamp - double(s.frames) / RATE; first < *s.start - 0.0005) {
      s.start = first;
    }
    ASSERT_TRUE(s.file->write(pcm).ok());
    s.frames += FRAMES;
    mix_->feed(AudioSource(i), pcm, *s.start, ProgressiveMix::Written::Yes);
  }

  // Plays both plans in 10 ms steps, giving the mix a round every second.
  void play(const SourcePlan plans[2], double seconds) {
    for (int step = 0; step < int(std::lround(seconds * 100)); ++step) {
      const double wall = step / 100.0;
      for (int i = 0; i < 2; ++i)
        for (const Span& span : plans[i].spans)
          if (wall >= span.from - 1e-9 && wall < span.to - 1e-9) deliver(i, plans[i], wall);
      if (step % 100 == 99) mix_->waitIdle();
    }
  }

  ProgressiveMix::Finished stop(bool micOnly) {
    for (auto& s : state_) s.file.reset();
    auto done = mix_->finish(start(0), start(1), micOnly);
    mix_.reset();
    return done;
  }
  std::optional<double> start(int i) const { return state_[i].start; }
  ProgressiveMix* mix() { return mix_.get(); }

 private:
  struct State {
    std::unique_ptr<CafWriter> file;
    std::optional<double> start;
    uint64_t frames = 0;
  };
  fs::path folder_;
  std::unique_ptr<ProgressiveMix> mix_;
  State state_[2];
  uint32_t seed_ = 7;
  float noise() {  // uniform in -1..1
    seed_ = seed_ * 1664525u + 1013904223u;
    return float(int32_t(seed_)) * 0x1p-31f;
  }
};

double correlation(const std::vector<float>& a, const std::vector<float>& b) {
  const size_t n = std::min(a.size(), b.size());
  double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
  for (size_t i = 0; i < n; ++i) {
    sa += a[i];
    sb += b[i];
    saa += double(a[i]) * a[i];
    sbb += double(b[i]) * b[i];
    sab += double(a[i]) * b[i];
  }
  const double cov = sab - sa * sb / double(n), va = saa - sa * sa / double(n),
               vb = sbb - sb * sb / double(n);
  return cov / std::sqrt(va * vb);
}

TEST(ProgressiveMix, AgreesWithTheMixdownOfTheFiles) {
  const struct {
    const char* name;
    SourcePlan sys, mic;
    double seconds;
    bool micOnly;
  } cases[] = {
      {"both sources", {{{0, 30}}, 2, 440}, {{{0.3, 30}}, 1, 1000}, 30, false},
      {"mic only", {{{0, 30}}, 2, 440}, {{{0.3, 30}}, 1, 1000}, 30, true},
      // The microphone comes in long after the encoder has started on the call audio.
      {"late second source", {{{0, 30}}, 2, 440}, {{{12.5, 28}}, 1, 1000}, 30, false},
      // The microphone stops delivering for 4 s and resumes: the file, and so the mix, close the gap.
      {"a gap in one source", {{{0, 30}}, 2, 440}, {{{0, 10}, {14, 30}}, 1, 1000}, 30, false},
      // The first buffer came late; later ones show the source began 0.2 s earlier.
      {"a start that settles early", {{{0, 30}}, 2, 440}, {{{1, 30}}, 1, 1000, 0.2}, 30, false},
      {"no microphone", {{{0, 25}}, 2, 440}, {{}, 1, 1000}, 25, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    const fs::path folder = tmp.path();
    Recording rec(folder, {.micOnly = c.micOnly ? ProgressiveMix::MicOnlyStream::Keep
                                                : ProgressiveMix::MicOnlyStream::None});
    const SourcePlan plans[2] = {c.sys, c.mic};
    rec.play(plans, c.seconds);
    auto done = rec.stop(c.micOnly);
    ASSERT_TRUE(done.mixed) << "the mix made while recording stands for the mixdown";
    EXPECT_FALSE(fs::exists(folder / "meeting.m4a.part"));
    EXPECT_FALSE(fs::exists(folder / "meeting.m4a.part.data"));
    EXPECT_FALSE(fs::exists(folder / "meeting.mic.part.data"));
    ASSERT_TRUE(done.levelsKnown);

    fs::rename(folder / "meeting.m4a", folder / "progressive.m4a");
    auto offline = MeetingRecorder::mix(folder, rec.start(0), rec.start(1),
                                        c.micOnly ? MixSources::MicOnly : MixSources::Both);
    ASSERT_TRUE(offline.ok()) << offline.error().description;
    auto ours = test::decode(folder / "progressive.m4a"), theirs = test::decode(folder / "meeting.m4a");
    ASSERT_TRUE(ours && theirs);
    EXPECT_EQ(ours->codec, "aac");
    EXPECT_EQ(ours->channels, 1);
    EXPECT_EQ(ours->audio.rate, Mixdown::OUTPUT_RATE);
    EXPECT_NEAR(double(ours->audio.samples.size()), double(theirs->audio.samples.size()), 1024);
    EXPECT_NEAR(done.seconds, theirs->audio.seconds(), 1024.0 / Mixdown::OUTPUT_RATE);
    EXPECT_GT(correlation(ours->audio.samples, theirs->audio.samples), 0.99);

    std::optional<nlohmann::json> levels =
        c.micOnly ? std::nullopt : OwnerLevels::compute(folder, rec.start(0), rec.start(1));
    EXPECT_EQ(done.levels, levels);
    if (!c.micOnly && plans[1].spans.size()) {
      ASSERT_TRUE(levels);
      EXPECT_GE((*levels)["sys"].size(), 50u);
    }
  }
}

TEST(ProgressiveMix, LeavesToTheMixdownWhatItCannotStandFor) {
  const struct {
    const char* name;
    SourcePlan sys, mic;
    double seconds;
    bool micOnly;
    ProgressiveMix::MicOnlyStream micStream;
    bool levelsKnown;
  } cases[] = {
      {"a source of 0.2 s",
       {{{0, 15}}, 2, 440},
       {{{5, 5.2}}, 1, 1000},
       15,
       false,
       ProgressiveMix::MicOnlyStream::Keep,
       true},
      {"a start that moved into encoded time",
       {{{0, 30}}, 2, 440},
       {{{12, 30}}, 1, 1000},
       30,
       false,
       ProgressiveMix::MicOnlyStream::Keep,
       true},
      {"mic only without its stream",
       {{{0, 12}}, 2, 440},
       {{{0, 12}}, 1, 1000},
       12,
       true,
       ProgressiveMix::MicOnlyStream::None,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    Recording rec(tmp.path(), {.micOnly = c.micStream});
    const SourcePlan plans[2] = {c.sys, c.mic};
    rec.play(plans, c.seconds);
    if (std::string(c.name) == "a start that moved into encoded time") {
      // After 18 s of the microphone, a buffer stamped as if it had begun 4 s before its first stamp,
      // when the call audio has been encoded up to about 22 s.
      rec.deliver(1, c.mic, 12 + 18 - 4);
    }
    auto done = rec.stop(c.micOnly);
    EXPECT_FALSE(done.mixed);
    EXPECT_FALSE(fs::exists(tmp / "meeting.m4a"));
    EXPECT_EQ(done.levelsKnown, c.levelsKnown);
    // Nothing of the abandoned mix is left for the mixdown to trip over.
    for (const auto& e : fs::directory_iterator(tmp.path()))
      EXPECT_TRUE(e.path().extension() == ".caf") << e.path();
  }
}

TEST(ProgressiveMix, ABufferTheFilesAndTheMixWouldNotAgreeOnSpoilsBoth) {
  test::TempDir tmp;
  auto mix = ProgressiveMix::create(tmp.path());
  ASSERT_TRUE(mix);
  std::vector<int16_t> samples(FRAMES, 1000);
  const void* block = samples.data();
  PcmBuffer int16{{double(RATE), 1, SampleFormat::Int16, true}, {&block, 1}, FRAMES};
  std::vector<float> floats(FRAMES * 2, 0.1f);
  const void* fblock = floats.data();
  PcmBuffer stereo{{double(RATE), 2, SampleFormat::Float32, true}, {&fblock, 1}, FRAMES};
  for (int i = 0; i < 1500; ++i) mix->feed(AudioSource::System, stereo, 1000, ProgressiveMix::Written::Yes);
  mix->feed(AudioSource::Microphone, int16, 1000, ProgressiveMix::Written::Yes);
  auto done = mix->finish(1000.0, 1000.0, false);
  EXPECT_FALSE(done.mixed);
  EXPECT_FALSE(done.levelsKnown);

  auto failed = ProgressiveMix::create(tmp.path());
  for (int i = 0; i < 1500; ++i) failed->feed(AudioSource::System, stereo, 1000, ProgressiveMix::Written::No);
  EXPECT_FALSE(failed->finish(1000.0, std::nullopt, false).mixed);
}

}  // namespace
}  // namespace kt

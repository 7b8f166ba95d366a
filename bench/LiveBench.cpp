// Figures of the live transcript's hot paths:
// - the audio path: one second of 48 kHz mono audio per channel reduced to 16 kHz and packed into frames,
//   as the transcriber's queue does between two sends;
// - the merge: the cost of deciding one final of ten words against 30 seconds of words heard on the
//   other channel (about 2.5 words per second of speech, and a dense 5 per second).
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

#include "live/LiveAudio.h"
#include "live/LiveMerge.h"

namespace kt {
namespace {

// "w0" ... "w96": a vocabulary of 97 words.
std::string word(int i) {
  std::string w = "w";
  w += std::to_string(i % 97);
  return w;
}

std::vector<float> tone(size_t n, double rate) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i)
    v[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / rate));
  return v;
}

// One second of both channels, fed as the capture delivers it (10 ms buffers), then packed.
void BM_FeedOneSecondPerChannel(benchmark::State& state) {
  const auto buffer = tone(480, 48000);
  const int factor = LiveAudio::factorFor(48000);
  LiveAudio audio;
  double time = 0;
  for (auto _ : state) {
    for (int i = 0; i < 100; ++i, time += 0.01) {
      audio.add(0, buffer.data(), buffer.size(), factor, time);
      audio.add(1, buffer.data(), buffer.size(), factor, time);
      if (i % 10 == 9) benchmark::DoNotOptimize(audio.takeFrames());  // a send every 0.1 s
    }
  }
  state.counters["audio_s_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetItemsProcessed(state.iterations() * 48000 * 2);
}
BENCHMARK(BM_FeedOneSecondPerChannel)->Unit(benchmark::kMicrosecond);

// Decides one final of 10 words whose words the other channel heard, with 30 s of words on that channel.
void BM_CommitFinalAgainst30Seconds(benchmark::State& state) {
  const double wordsPerSecond = static_cast<double>(state.range(0)) / 10.0;
  LiveMerge merge;
  const int heard = static_cast<int>(30 * wordsPerSecond);
  Final other{0, "other", {}, std::nullopt, 0};
  for (int i = 0; i < heard; ++i) other.words.push_back(Word{word(i), i / wordsPerSecond});
  merge.add(other);
  (void)merge.commit(0, Drain::All);
  Final mine{1, "mine", {}, 0, 0};
  for (int i = heard - 10; i < heard; ++i) mine.words.push_back(Word{word(i), i / wordsPerSecond - 0.1});
  for (auto _ : state) {
    state.PauseTiming();
    LiveMerge m = merge;
    state.ResumeTiming();
    m.add(mine);
    benchmark::DoNotOptimize(m.commit(0, Drain::All));
  }
  state.counters["heard_words"] = heard;
}
BENCHMARK(BM_CommitFinalAgainst30Seconds)->Arg(25)->Arg(50)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kt

BENCHMARK_MAIN();

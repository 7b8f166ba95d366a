// The diarizer's cost: CPU time per second of one channel's speech, as the recogniser drives it (10 ms
// frames, a provisional number every 0.5 s for the interim results, the utterance's turns at its end).
// The counter "cpu_per_channel_second" is the CPU time one second of a channel's audio takes: the share of
// one core that one real-time channel needs (0.01 s: 1 %).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "server/speech/Diarizer.h"
#include "support/Speech.h"
#include "support/TempDir.h"

namespace kt {
namespace {

// Utterances of three voices taking turns.
const std::vector<std::vector<int16_t>>& utterances() {
  static const auto made = [] {
    test::TempDir scratch;
    std::vector<std::vector<int16_t>> out;
    const char* voices[] = {"slt", "awb", "rms"};
    const char* sentences[] = {"the quarterly numbers look strong and the team shipped the release on time",
                               "can we talk about the budget for next year",
                               "please send me the notes after the meeting"};
    for (const char* sentence : sentences) {
      for (const char* voice : voices) {
        out.push_back(test::synthesizeSpeech(sentence, scratch.path(), server::Diarizer::SAMPLE_RATE, voice));
        if (out.back().empty()) {
          std::fprintf(stderr, "flite/sox failed\n");
          std::exit(1);
        }
      }
    }
    return out;
  }();
  return made;
}

void BM_DiarizeOneChannel(benchmark::State& state) {
  const auto& speech = utterances();
  size_t samples = 0;
  for (const auto& u : speech) samples += u.size();
  const size_t frame = server::Diarizer::HOP;
  for (auto _ : state) {
    server::Diarizer diarizer;
    for (const auto& u : speech) {
      diarizer.startUtterance();
      for (size_t at = 0, n = 0; at < u.size(); at += frame, ++n) {
        diarizer.feed(u.data() + at, std::min(frame, u.size() - at));
        if (n % 50 == 49) benchmark::DoNotOptimize(diarizer.provisional());
      }
      benchmark::DoNotOptimize(diarizer.endUtterance());
    }
  }
  const double seconds = static_cast<double>(samples) / server::Diarizer::SAMPLE_RATE;
  state.counters["audio_s"] = seconds;
  // CPU seconds per iteration divided by the audio's seconds.
  state.counters["cpu_per_channel_second"] = benchmark::Counter(
      seconds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DiarizeOneChannel)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kt

BENCHMARK_MAIN();

// The capture write path per 10 ms buffer (480 frames of 48 kHz float stereo): the recorder's whole
// handling of one buffer (file write with crash-safe header, mono reduction, level, listener), and the
// file write alone under three header policies.
#include <benchmark/benchmark.h>
#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>

#include "capture/CafWriter.h"
#include "capture/MeetingRecorder.h"
#include "capture/Pcm.h"
#include "capture/ProgressiveMix.h"
#include "platform/ManualScheduler.h"

namespace fs = std::filesystem;

namespace {

struct Scratch {
  Scratch() {
    std::string tmpl = (fs::temp_directory_path() / "kt-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data())) path = tmpl;
  }
  ~Scratch() { fs::remove_all(path); }
  fs::path path;
};

// Starts at once and never delivers: the benchmark hands the buffers over itself.
class IdleCapture final : public kt::AudioCapture {
 public:
  kt::Result<Started> start(Listener&) override { return Started{}; }
  void stop() override {}
};

std::vector<float> tenMilliseconds() {
  std::vector<float> s(480 * 2);
  for (size_t i = 0; i < 480; ++i) s[2 * i] = s[2 * i + 1] = 0.3f * std::sin(float(i) * 0.0576f);
  return s;
}

void BM_RecorderBuffer(benchmark::State& state) {
  Scratch dir;
  kt::ManualScheduler main;
  IdleCapture capture;
  kt::MeetingRecorder recorder(main, capture, dir.path / "recordings");
  size_t fed = 0;
  recorder.setOnAudio([&](int, const std::vector<float>& samples, double, double) { fed += samples.size(); });
  recorder.start([](kt::Result<void>) {});
  main.waitUntil([&] { return recorder.isRecording(); });
  auto samples = tenMilliseconds();
  const void* block = samples.data();
  kt::CaptureBuffer buffer{
      kt::AudioSource::System, {{48000, 2, kt::SampleFormat::Float32, true}, {&block, 1}, 480}, 0};
  for (auto _ : state) {
    recorder.captured(buffer);
    buffer.time += 0.01;
  }
  benchmark::DoNotOptimize(fed);
  state.SetLabel("per 10 ms buffer");
}
BENCHMARK(BM_RecorderBuffer)->Unit(benchmark::kMicrosecond);

// 0: CafWriter (header every 100 ms); 1: libsndfile, header updated on every write; 2: never.
void BM_FileWrite(benchmark::State& state) {
  Scratch dir;
  auto samples = tenMilliseconds();
  const fs::path file = dir.path / "w.caf";
  if (state.range(0) == 0) {
    kt::PcmFormat format{48000, 2, kt::SampleFormat::Float32, true};
    auto w = kt::CafWriter::create(file, format);
    const void* block = samples.data();
    kt::PcmBuffer buffer{format, {&block, 1}, 480};
    for (auto _ : state) benchmark::DoNotOptimize((*w)->write(buffer).ok());
    state.SetLabel("CafWriter, header every 100 ms");
    return;
  }
  SF_INFO info{};
  info.samplerate = 48000;
  info.channels = 2;
  info.format = SF_FORMAT_CAF | SF_FORMAT_FLOAT | SF_ENDIAN_LITTLE;
  SNDFILE* f = sf_open(file.c_str(), SFM_WRITE, &info);
  if (!f) {
    state.SkipWithError("cannot create the file");
    return;
  }
  if (state.range(0) == 1) sf_command(f, SFC_SET_UPDATE_HEADER_AUTO, nullptr, SF_TRUE);
  for (auto _ : state) benchmark::DoNotOptimize(sf_writef_float(f, samples.data(), 480));
  sf_close(f);
  state.SetLabel(state.range(0) == 1 ? "libsndfile, header on every write" : "libsndfile, no header updates");
}
BENCHMARK(BM_FileWrite)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

void BM_MonoAndLevel(benchmark::State& state) {
  auto samples = tenMilliseconds();
  const void* block = samples.data();
  kt::PcmBuffer buffer{{48000, 2, kt::SampleFormat::Float32, true}, {&block, 1}, 480};
  std::vector<float> mono;
  for (auto _ : state) {
    kt::pcm::monoSamplesInto(buffer, mono);
    benchmark::DoNotOptimize(kt::pcm::level(mono));
  }
}
BENCHMARK(BM_MonoAndLevel)->Unit(benchmark::kMicrosecond);

// What the mix made while recording adds: on the capture thread, the hand-over of one 10 ms buffer
// (arg 0); on its own worker, the mono reduction, series and encoding (both streams) of one 10 ms
// buffer of each source (arg 1). The worker is given its rounds every second of audio, as in a
// recording.
void BM_ProgressiveMix(benchmark::State& state) {
  Scratch dir;
  auto mix = kt::ProgressiveMix::create(dir.path);
  auto samples = tenMilliseconds();
  std::vector<float> mono(480);
  for (size_t i = 0; i < 480; ++i) mono[i] = samples[2 * i];
  const void* block = samples.data();
  const void* monoBlock = mono.data();
  kt::PcmBuffer sys{{48000, 2, kt::SampleFormat::Float32, true}, {&block, 1}, 480};
  kt::PcmBuffer mic{{48000, 1, kt::SampleFormat::Float32, true}, {&monoBlock, 1}, 480};
  const bool worker = state.range(0) == 1;
  size_t n = 0;
  for (auto _ : state) {
    if (!worker) {
      mix->feed(kt::AudioSource::System, sys, 100.0, kt::ProgressiveMix::Written::Yes);
      if (++n % 100 == 0) {
        state.PauseTiming();
        mix->waitIdle();
        state.ResumeTiming();
      }
      continue;
    }
    // Timed per 100 buffers of both sources: the hand-over and the worker's round.
    for (int i = 0; i < 100; ++i) {
      mix->feed(kt::AudioSource::System, sys, 100.0, kt::ProgressiveMix::Written::Yes);
      mix->feed(kt::AudioSource::Microphone, mic, 100.0, kt::ProgressiveMix::Written::Yes);
    }
    mix->waitIdle();
  }
  if (worker) state.SetItemsProcessed(int64_t(state.iterations()) * 100);
  state.SetLabel(worker ? "per 100 buffers of each source, hand-over + worker (wall)"
                        : "hand-over of one buffer on the capture thread");
}
// Fixed rounds: the library would otherwise grow the count until the timed part alone (the hand-over,
// microseconds) fills its minimum time, while every 100 buffers the paused worker encodes a second of audio.
BENCHMARK(BM_ProgressiveMix)->Arg(0)->Iterations(30000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProgressiveMix)->Arg(1)->Iterations(100)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

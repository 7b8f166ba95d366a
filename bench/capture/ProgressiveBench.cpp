// The mix made while recording, in figures:
//   1. stop latency: a recording of each length goes through the source files and the progressive mix
//      (the worker given its rounds as a recording gives them, so it keeps up; this phase is not the
//      figure), then the stop is timed: files closed, the held-back seconds encoded, the index written,
//      "meeting.m4a" and "levels.json" in place. Beside it the offline path on the same files: the
//      mixdown and the loudness series, as a stop ran them before.
//      For the 10-minute recording, the offline mixdown against the ffmpeg program making the same
//      mix (adelay + amix=normalize=0, AAC-LC mono 32 kHz 64 kb/s), side by side.
//   2. CPU while recording: 10 ms buffers of both sources handed over in real time (a thread sleeping
//      to each 10 ms mark, as the capture thread would be woken) for N seconds, the process's CPU time
//      over that span as a share of one core: the recorder's whole write path (files, levels, listener,
//      the progressive mix as the recorder makes it, without a microphone-only stream), and the
//      progressive mix alone with and without the microphone-only stream.
//   kt_bench_progressive [--lengths-min 10,60,240] [--offline-max-min 60] [--cpu-seconds 30] [--dir D]
// Lengths above --offline-max-min skip the offline figure, and their source files are not written
// (the stop never reads them); the offline figure needs about 2.1 GB per hour of audio under D.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture/BenchSupport.h"
#include "capture/CafWriter.h"
#include "capture/MeetingRecorder.h"
#include "capture/Mixdown.h"
#include "capture/OwnerLevels.h"
#include "capture/ProgressiveMix.h"
#include "core/Files.h"
#include "core/RecordingFolders.h"
#include "platform/ManualScheduler.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int RATE = 48000;
constexpr size_t FRAMES = 480;

double since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Sources {
  std::vector<float> sys = kt::bench::oneSecond(440, 2), mic = kt::bench::oneSecond(1000, 1);
  kt::PcmBuffer buffer(int i, size_t slice, const void** block) const {
    const uint32_t ch = i == 0 ? 2 : 1;
    const std::vector<float>& s = i == 0 ? sys : mic;
    *block = s.data() + (slice % (RATE / FRAMES)) * FRAMES * ch;
    return {{double(RATE), ch, kt::SampleFormat::Float32, true}, {block, 1}, FRAMES};
  }
};

void stopLatency(const fs::path& dir, double minutes, bool offline, bool compareFfmpeg) {
  const fs::path folder = dir / ("rec-" + std::to_string(int(minutes)));
  fs::create_directories(folder);
  const Sources src;
  const double micLate = 1.5;
  const double start[2] = {100.0, 100.0 + micLate};
  std::unique_ptr<kt::CafWriter> files[2];
  auto mix = kt::ProgressiveMix::create(folder);
  const size_t slices = size_t(std::llround(minutes * 60 * 100));
  const size_t lateSlices = size_t(micLate * 100);
  const auto fed0 = Clock::now();
  const double cpu0 = cpuSeconds();
  for (size_t n = 0; n < slices; ++n) {
    for (int i = 0; i < 2; ++i) {
      if (i == 1 && n < lateSlices) continue;
      const void* block;
      kt::PcmBuffer pcm = src.buffer(i, n, &block);
      if (offline) {
        if (!files[i])
          files[i] = kt::CafWriter::create(folder / (i ? "mic.caf" : "system.caf"), pcm.format).value();
        (void)files[i]->write(pcm);
      }
      mix->feed(kt::AudioSource(i), pcm, start[i], kt::ProgressiveMix::Written::Yes);
    }
    if (n % 1000 == 999) mix->waitIdle();  // every 10 s of audio
  }
  mix->waitIdle();
  const double feedWall = since(fed0), feedCpu = cpuSeconds() - cpu0;

  const auto t0 = Clock::now();
  for (auto& f : files) f.reset();
  auto done = mix->finish(start[0], start[1], false);
  if (done.levels) (void)kt::files::writeAtomic(folder / kt::recfiles::LEVELS, done.levels->dump(), 0644);
  const double after = since(t0);
  mix.reset();
  std::printf("  %5.0f min  stop with the progressive mix: %6.3f s (mixed %s, %.1f s long, levels %s)\n",
              minutes, after, done.mixed ? "yes" : "NO", done.seconds, done.levels ? "yes" : "none");
  std::printf(
      "             feeding it while recording: %.1f s wall, %.1f s CPU for %.0f s of audio (%.0fx)\n",
      feedWall, feedCpu, minutes * 60, minutes * 60 / feedCpu);
  if (offline) {
    fs::rename(folder / kt::recfiles::MEETING, folder / "progressive.m4a");
    const auto t1 = Clock::now();
    auto r = kt::Mixdown::run(folder, start[0], start[1], false);
    const double mixSeconds = since(t1);
    auto levels = kt::OwnerLevels::compute(folder, start[0], start[1]);
    if (levels) (void)kt::files::writeAtomic(folder / kt::recfiles::LEVELS, levels->dump(), 0644);
    const double before = since(t1);
    std::printf("             stop with the offline path:     %6.3f s (mixdown %.3f s, levels %.3f s)%s\n",
                before, mixSeconds, before - mixSeconds, r ? "" : " FAILED");
    std::printf("             same levels.json: %s\n", levels == done.levels ? "yes" : "NO");
    if (compareFfmpeg) {
      // The offline mixdown alone against the ffmpeg program doing the same mix, side by side.
      const double cpu1 = cpuSeconds();
      const auto t2 = Clock::now();
      (void)kt::Mixdown::run(folder, start[0], start[1], false);
      const double ours = since(t2), oursCpu = cpuSeconds() - cpu1;
      kt::bench::ProcessFigures cli = kt::bench::measure(
          kt::bench::ffmpegMix((folder / "system.caf").string(), (folder / "mic.caf").string(),
                               int(micLate * 1000), (folder / "ffmpeg.m4a").string()));
      std::printf(
          "             offline mixdown %.2f s wall %.2f s CPU; ffmpeg CLI %.2f s wall %.2f s CPU%s\n", ours,
          oursCpu, cli.seconds, cli.cpuSeconds, cli.status == 0 ? "" : " (ffmpeg FAILED)");
      std::printf("             speed ratio (ffmpeg / ours): %.2fx wall, %.2fx CPU\n", cli.seconds / ours,
                  cli.cpuSeconds / oursCpu);
    }
  }
  fs::remove_all(folder);
}

// Hands 10 ms buffers of both sources to `hand` at each 10 ms mark for `seconds`; the process's CPU.
template <class Hand>
double realTime(double seconds, const Sources& src, Hand hand) {
  const double cpu0 = cpuSeconds();
  const auto t0 = Clock::now();
  const size_t slices = size_t(seconds * 100);
  for (size_t n = 0; n < slices; ++n) {
    std::this_thread::sleep_until(t0 + std::chrono::milliseconds(10 * n));
    for (int i = 0; i < 2; ++i) {
      const void* block;
      kt::PcmBuffer pcm = src.buffer(i, n, &block);
      hand(i, pcm);
    }
  }
  const double wall = since(t0);
  return (cpuSeconds() - cpu0) / wall * 100;
}

class IdleCapture final : public kt::AudioCapture {
 public:
  kt::Result<Started> start(Listener&) override { return Started{}; }
  void stop() override {}
};

void cpuWhileRecording(const fs::path& dir, double seconds) {
  const Sources src;
  {
    kt::ManualScheduler main;
    IdleCapture capture;
    kt::MeetingRecorder recorder(main, capture, dir / "recordings");
    size_t fed = 0;
    recorder.setOnAudio([&](int, const std::vector<float>& s, double, double) { fed += s.size(); });
    recorder.start([](kt::Result<void>) {});
    main.waitUntil([&] { return recorder.isRecording(); });
    double t = 100;
    const double share = realTime(seconds, src, [&](int i, const kt::PcmBuffer& pcm) {
      recorder.captured({kt::AudioSource(i), pcm, t + (i ? 0.0 : 0.0)});
      if (i == 1) t += 0.01;
    });
    std::printf("  recorder write path (files, levels, listener, progressive mix): %5.2f %% of one core\n",
                share);
    bool stopped = false;
    recorder.stop(kt::MixSources::Both, [&](kt::Result<kt::StopResult>) { stopped = true; });
    main.waitUntil([&] { return stopped; });
  }
  for (auto mode : {kt::ProgressiveMix::MicOnlyStream::Keep, kt::ProgressiveMix::MicOnlyStream::None}) {
    const fs::path folder = dir / "cpu";
    fs::create_directories(folder);
    auto mix = kt::ProgressiveMix::create(folder, {.micOnly = mode});
    const double share = realTime(seconds, src, [&](int i, const kt::PcmBuffer& pcm) {
      mix->feed(kt::AudioSource(i), pcm, 100.0, kt::ProgressiveMix::Written::Yes);
    });
    mix.reset();
    fs::remove_all(folder);
    std::printf("  progressive mix alone, %s:%s %5.2f %% of one core\n",
                mode == kt::ProgressiveMix::MicOnlyStream::Keep ? "with the mic-only stream" : "one stream",
                mode == kt::ProgressiveMix::MicOnlyStream::Keep ? "" : "              ", share);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<double> lengths = {10, 60, 240};
  double offlineMax = 60, cpuSeconds = 30;
  fs::path base = fs::temp_directory_path();
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--lengths-min")) {
      lengths.clear();
      std::stringstream in(argv[i + 1]);
      for (std::string part; std::getline(in, part, ',');) lengths.push_back(std::stod(part));
    } else if (!std::strcmp(argv[i], "--offline-max-min")) {
      offlineMax = std::stod(argv[i + 1]);
    } else if (!std::strcmp(argv[i], "--cpu-seconds")) {
      cpuSeconds = std::stod(argv[i + 1]);
    } else if (!std::strcmp(argv[i], "--dir")) {
      base = argv[i + 1];
    }
  }
  std::string tmpl = (base / "kt-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const fs::path dir = tmpl;
  std::printf("Stop latency: system stereo + microphone mono (1.5 s later), 48 kHz float, 10 ms buffers\n");
  for (double m : lengths) stopLatency(dir, m, m <= offlineMax, m == 10);
  if (cpuSeconds > 0) {
    std::printf("\nCPU while recording, %.0f s fed in real time (10 ms buffers of both sources):\n",
                cpuSeconds);
    cpuWhileRecording(dir, cpuSeconds);
  }
  fs::remove_all(dir);
  return 0;
}

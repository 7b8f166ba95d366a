// A long recording through the capture write path as fast as it goes: four hours (by default) of
// synthetic call audio (stereo) and microphone (mono), 32-bit float at 48 kHz in 10 ms buffers, handed to
// MeetingRecorder the way the capture thread hands them over; then the stop (mixdown to meeting.m4a and
// the loudness series). Prints the wall times and the process's peak RSS after 10 minutes, 1 hour and
// 4 hours of pushed audio and after the stop, how long a start issued right after the stop takes, and
// checks the source files' lengths and the mix's length.
//   kt_bench_long_recording [--hours H] [--dir D]
// The scratch folder under D (default: the temporary folder) needs about 2.1 GB per hour of audio; it is
// removed at the end. Exit status 1 when a check fails.
#include <sndfile.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "backend/MediaInfo.h"
#include "capture/BenchSupport.h"
#include "capture/MeetingRecorder.h"
#include "platform/ManualScheduler.h"

namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;

namespace {

constexpr int RATE = 48000;
constexpr size_t FRAMES = 480;  // 10 ms
constexpr int BUFFERS_PER_SECOND = RATE / FRAMES;

// Starts at once and never delivers: the benchmark hands the buffers over itself.
class IdleCapture final : public kt::AudioCapture {
 public:
  kt::Result<Started> start(Listener&) override { return Started{}; }
  void stop() override {}
};

long peakRssKb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

std::optional<sf_count_t> cafFrames(const fs::path& file) {
  SF_INFO info{};
  SNDFILE* f = sf_open(file.c_str(), SFM_READ, &info);
  if (!f) return std::nullopt;
  sf_close(f);
  return info.frames;
}

double elapsed(std::chrono::steady_clock::time_point since) {
  return Seconds(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
  double hours = 4;
  fs::path base = fs::temp_directory_path();
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--hours")) {
      hours = std::stod(argv[i + 1]);
    } else if (!std::strcmp(argv[i], "--dir")) {
      base = argv[i + 1];
    } else {
      std::fprintf(stderr, "usage: %s [--hours H] [--dir D]\n", argv[0]);
      return 2;
    }
  }
  std::string tmpl = (base / "kt-long-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 2;
  }
  const fs::path scratch = tmpl;
  const int64_t seconds = std::llround(hours * 3600);

  int failures = 0;
  auto check = [&](bool ok, const std::string& what) {
    std::printf("  %-58s %s\n", what.c_str(), ok ? "ok" : "FAILED");
    if (!ok) ++failures;
  };
  {
    kt::ManualScheduler main;
    IdleCapture capture;
    kt::MeetingRecorder recorder(main, capture, scratch / "recordings");
    std::optional<kt::Result<void>> started;
    recorder.start([&](kt::Result<void> r) { started = std::move(r); });
    if (!main.waitUntil([&] { return started.has_value(); }) || !*started) {
      std::fprintf(stderr, "the recorder did not start\n");
      return 1;
    }
    const fs::path folder = *recorder.folder();

    const std::vector<float> call = kt::bench::oneSecond(440, 2), voice = kt::bench::oneSecond(1000, 1);
    const kt::PcmFormat stereo{RATE, 2, kt::SampleFormat::Float32, true};
    const kt::PcmFormat mono{RATE, 1, kt::SampleFormat::Float32, true};
    const double t0 = 1000.0;
    const std::vector<int64_t> marks = {600, 3600, 14400};
    size_t mark = 0;

    std::printf("Pushing %.2f h of audio (two sources, 10 ms buffers) into %s\n", hours, folder.c_str());
    std::printf("  %-16s %10s %14s %14s\n", "pushed", "wall s", "x realtime", "peak RSS MB");
    auto pushStart = std::chrono::steady_clock::now();
    for (int64_t s = 0; s < seconds; ++s) {
      for (int b = 0; b < BUFFERS_PER_SECOND; ++b) {
        const double time = t0 + double(s) + double(b) / BUFFERS_PER_SECOND;
        const void* sysBlock = call.data() + size_t(b) * FRAMES * 2;
        const void* micBlock = voice.data() + size_t(b) * FRAMES;
        recorder.captured({kt::AudioSource::System, {stereo, {&sysBlock, 1}, FRAMES}, time});
        recorder.captured({kt::AudioSource::Microphone, {mono, {&micBlock, 1}, FRAMES}, time});
      }
      const int64_t pushed = s + 1;
      const bool atMark = mark < marks.size() && pushed == marks[mark];
      if (atMark || pushed == seconds) {
        double wall = elapsed(pushStart);
        char label[32];
        std::snprintf(label, sizeof label, "%.2f h", double(pushed) / 3600);
        std::printf("  %-16s %10.1f %14.1f %14.1f\n", label, wall, double(pushed) / wall,
                    double(peakRssKb()) / 1024);
        std::fflush(stdout);
        if (atMark) ++mark;
      }
      // The main thread's due tasks (none are expected while recording) run as they would in the app.
      if (pushed % 60 == 0) main.runPending();
    }
    const double pushWall = elapsed(pushStart);

    auto stopStart = std::chrono::steady_clock::now();
    std::optional<kt::Result<kt::StopResult>> stopped;
    double stopWall = 0;
    recorder.stop(kt::MixSources::Both, [&](kt::Result<kt::StopResult> r) {
      stopped = std::move(r);
      stopWall = elapsed(stopStart);
    });
    // The next meeting is started at once, as a user going from one call to the next would.
    std::optional<kt::Result<void>> restarted;
    std::optional<double> restartWall;
    recorder.start([&](kt::Result<void> r) {
      restarted = std::move(r);
      restartWall = elapsed(stopStart);
    });
    main.waitUntil([&] { return stopped.has_value() && restarted.has_value(); }, std::chrono::hours(4));
    std::printf("Start right after the stop: recording again after %.3f s (%s)\n", restartWall.value_or(-1),
                restarted && *restarted ? "started" : "failed");
    if (!stopped || !*stopped) {
      std::fprintf(stderr, "the stop failed: %s\n",
                   stopped ? (*stopped).error().description.c_str() : "no answer");
      fs::remove_all(scratch);
      return 1;
    }
    std::printf(
        "Stop (mixdown to meeting.m4a and loudness series): %.1f s wall (%.0fx realtime), peak RSS %.1f MB\n",
        stopWall, double(seconds) / stopWall, double(peakRssKb()) / 1024);
    std::printf("Push: %.1f s wall for %.2f h (%.0fx realtime)\n", pushWall, hours,
                double(seconds) / pushWall);

    const sf_count_t wantFrames = sf_count_t(seconds) * RATE;
    auto sysFrames = cafFrames(folder / kt::recfiles::SYSTEM_CAF);
    auto micFrames = cafFrames(folder / kt::recfiles::MIC_CAF);
    auto mixMs = kt::mediaDurationMs(folder / kt::recfiles::MEETING);
    std::printf("Checks:\n");
    check(sysFrames == wantFrames, "system.caf holds " + std::to_string(wantFrames) + " frames (" +
                                       std::to_string(sysFrames.value_or(-1)) + ")");
    check(micFrames == wantFrames, "mic.caf holds " + std::to_string(wantFrames) + " frames (" +
                                       std::to_string(micFrames.value_or(-1)) + ")");
    check(mixMs && std::llabs(*mixMs - seconds * 1000) <= 100, "meeting.m4a lasts " +
                                                                   std::to_string(seconds * 1000) + " ms (" +
                                                                   std::to_string(mixMs.value_or(-1)) + ")");
    check(fs::exists(folder / kt::recfiles::LEVELS), "levels.json written");
    std::error_code ec;
    std::printf("Sizes: system.caf %.2f GB, mic.caf %.2f GB, meeting.m4a %.1f MB\n",
                double(fs::file_size(folder / kt::recfiles::SYSTEM_CAF, ec)) / 1e9,
                double(fs::file_size(folder / kt::recfiles::MIC_CAF, ec)) / 1e9,
                double(fs::file_size(folder / kt::recfiles::MEETING, ec)) / 1e6);
  }
  fs::remove_all(scratch);
  return failures ? 1 : 0;
}

/*
 * Makes the inputs and takes the measurements for the capture benchmarks. One pair of writers
 * builds a recording folder from generated sound, the other from silence that is mostly a hole in
 * the file; both go through CafWriter, so the files carry its header. The rest gives a second of
 * tone held in memory, an ffmpeg argument list, and a runner that starts such a list as a child
 * process and reads its time and memory. The writers throw when a file can't be created, while the
 * runner reports failure through its status.
 */
#include "capture/BenchSupport.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <random>
#include <stdexcept>

#include "capture/CafWriter.h"
#include "capture/Mixdown.h"

namespace kt::bench {

namespace fs = std::filesystem;

static void writeSpeechLike(const fs::path& file, double seconds, uint32_t channels, double f0,
                            unsigned seed) {
  PcmFormat format{48000, channels, SampleFormat::Float32, true};
  auto w = CafWriter::create(file, format);
  if (!w) throw std::runtime_error(w.error().description);
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0, 0.01f);
  const size_t total = size_t(seconds * 48000), chunk = 4800;
  std::vector<float> samples(chunk * channels);
  // The last block may be short: 1.05 s is 50400 frames, ten blocks of 4800 and one of 2400.
  for (size_t at = 0; at < total; at += chunk) {
    const size_t n = std::min(chunk, total - at);
    for (size_t i = 0; i < n; ++i) {
      const double t = double(at + i) / 48000;
      const double envelope = 0.5 + 0.5 * std::sin(2 * std::numbers::pi * 4 * t);  // ~4 syllables a second
      const float v = float(envelope * 0.2 *
                            (std::sin(2 * std::numbers::pi * f0 * t) +
                             0.5 * std::sin(2 * std::numbers::pi * 3 * f0 * t))) +
                      noise(rng);
      for (uint32_t c = 0; c < channels; ++c) samples[i * channels + c] = v;
    }
    // Interleaved samples form a single block whatever the channel count, and n counts frames, not
    // samples.
    const void* block = samples.data();
    if (auto r = (*w)->write(PcmBuffer{format, {&block, 1}, n}); !r)
      throw std::runtime_error(r.error().description);
  }
}

// With 600 s and micLate 1.5 the microphone file holds 598.5 s. Different pitches and seeds keep
// the two tracks from being copies of each other.
void writeRecording(const fs::path& folder, double seconds, double micLate) {
  fs::create_directories(folder);
  writeSpeechLike(folder / "system.caf", seconds, 2, 180, 1);
  writeSpeechLike(folder / "mic.caf", seconds - micLate, 1, 120, 2);
}

static void writeSparse(const fs::path& file, double seconds, uint32_t channels) {
  PcmFormat format{48000, channels, SampleFormat::Float32, true};
  {
    // The inner scope destroys the writer before the file's size is read and changed below.
    auto w = CafWriter::create(file, format);
    if (!w) throw std::runtime_error(w.error().description);
    std::vector<float> one(channels, 0.0f);
    const void* block = one.data();
    (void)(*w)->write(PcmBuffer{format, {&block, 1}, 1});
  }
  // Growing the file leaves a hole that reads as zero bytes, which are 0.0f samples. The product
  // is taken in 64 bits: 240 minutes of stereo is 14400 * 48000 * 8 = 5529600000 bytes, beyond 32
  // bits.
  const auto length = fs::file_size(file) + uint64_t(seconds * 48000) * channels * sizeof(float);
  fs::resize_file(file, length);
  // Resizing doesn't touch the header, so this has to follow it.
  repairCafDataSize(file);
}

void writeSilentRecording(const fs::path& folder, double seconds) {
  fs::create_directories(folder);
  writeSparse(folder / "system.caf", seconds, 2);
  writeSparse(folder / "mic.caf", seconds, 1);
}

ProcessFigures measure(const std::vector<std::string>& argv) {
  // execvp wants mutable char pointers and a closing null. The pointers lead into args, which must
  // not change after they are taken.
  std::vector<std::string> args = argv;
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  auto begin = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only the child gets here. _exit leaves without flushing the stdio buffers copied from the
    // parent, which would print pending text twice; 127 tells that the program could not be
    // started.
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execvp(cargs[0], cargs.data());
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  ProcessFigures f;
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  // A child ended by a signal has no exit code and gives -1, so a zero status means a normal,
  // successful exit.
  f.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // wait4 reports on this child, so a larger one measured earlier doesn't raise the figure. Linux
  // gives it in kilobytes.
  f.peakRssKb = usage.ru_maxrss;
  f.cpuSeconds = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
  return f;
}

// The join is seamless only for a whole number of hertz, since the tone must end on a full cycle
// as the 2 Hz swell does. The swell runs from 0.2 to 1.0, so the peak stays within 0.3.
std::vector<float> oneSecond(double hz, int channels) {
  constexpr int rate = 48000;
  std::vector<float> s(size_t(rate) * size_t(channels));
  for (int i = 0; i < rate; ++i) {
    double t = double(i) / rate;
    float v = float(0.3 * std::sin(2 * M_PI * hz * t) * (0.6 + 0.4 * std::sin(2 * M_PI * 2 * t)));
    for (int c = 0; c < channels; ++c) s[size_t(i) * size_t(channels) + size_t(c)] = v;
  }
  return s;
}

// Input order matters: [1:a] is the microphone, the one delayed. -y lets repeated runs overwrite
// the same output, and -nostdin keeps ffmpeg off the terminal input it inherits.
std::vector<std::string> ffmpegMix(const std::string& sys, const std::string& mic, int micLateMs,
                                   const std::string& out) {
  return {"ffmpeg",
          "-nostdin",
          "-y",
          "-loglevel",
          "error",
          "-i",
          sys,
          "-i",
          mic,
          "-filter_complex",
          "[1:a]adelay=" + std::to_string(micLateMs) +
              ":all=1[m];[0:a][m]amix=inputs=2:normalize=0:duration=longest",
          "-ac",
          "1",
          "-ar",
          std::to_string(kt::Mixdown::OUTPUT_RATE),
          "-c:a",
          "aac",
          "-aac_coder",
          "fast",  // the search the mixes use
          "-b:a",
          "64k",
          "-f",
          "ipod",
          "-movflags",
          "+faststart",
          out};
}

}  // namespace kt::bench

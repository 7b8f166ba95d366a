// Figures of the echo cancellation on the live stream (LiveEcho on the WebRTC canceller), on real read
// speech (pocketsphinx-testdata): the far end's voice in the microphone at -6 dB/80 ms and -12 dB/200 ms,
// and the user talking over it from 20 s on.
// - echo reduction: the echo's energy against what is left of it where only the far end talks (from 4 s
//   on, once the delay is found), and the echo's level in the microphone before and after;
// - double talk: how much of the user's level is kept, and how near the output is to the user's voice
//   (normalised correlation) against the microphone's own;
// - CPU: the stream's thread time per second of audio (canceller, delay search and framing together).
// Build it optimised (a Release build directory) before reading the CPU figure.
#include <time.h>

#include <cstdio>
#include <string>
#include <vector>

#include "live/EchoScene.h"
#include "live/LiveEcho.h"
#include "platform/webrtc/WebRtcEchoCanceller.h"

namespace {

using namespace kt::test;

double threadSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double dbfs(const std::vector<float>& v, double from, double to) {
  return decibels(energyOf(v, from, to) / ((to - from) * SCENE_RATE), 1.0);
}

}  // namespace

int main() {
  const std::vector<float> far = farEndSpeech(), user = userSpeech();
  if (far.empty() || user.empty()) {
    std::fprintf(stderr, "kt_bench_echo: pocketsphinx-testdata is not installed (scripts/setup)\n");
    return 1;
  }
  const double seconds = double(far.size()) / SCENE_RATE;
  const double talkFrom = 20, talkTo = talkFrom + double(user.size()) / SCENE_RATE;
  std::vector<float> voice(far.size());
  for (size_t i = 0; i < user.size(); ++i) voice[size_t(talkFrom * SCENE_RATE) + i] = user[i];
  std::printf(
      "%.1f s of LibriVox speech as the far end, %.1f s of other speakers as the user (%.1f-%.1f s)\n\n",
      seconds, talkTo - talkFrom, talkFrom, talkTo);
  std::printf("%-16s %8s %10s %10s %8s %12s %14s %12s\n", "echo path", "delay", "echo dBFS", "after", "ERLE",
              "DT level", "DT corr", "CPU ms/s");
  for (const EchoPath path :
       {EchoPath{.gainDb = -6, .delayMs = 80}, EchoPath{.gainDb = -12, .delayMs = 200}}) {
    const std::vector<float> echo = echoOf(far, path);
    std::vector<float> mic = echo;
    for (size_t i = 0; i < voice.size(); ++i) mic[i] += voice[i];
    const std::string in = framesOf(far, mic);

    kt::LiveEcho live(kt::WebRtcEchoCanceller::create());
    std::string out;
    const double start = threadSeconds();
    // As the transcriber sends: 0.1 s of frames at a time.
    for (size_t at = 0; at < in.size(); at += 1600 * 4) out += live.process(in.substr(at, 1600 * 4));
    out += live.flush();
    const double cpu = threadSeconds() - start;
    const std::vector<float> cancelled = channelOf(out, 1);

    const double echoEnergy = energyOf(echo, 4, talkFrom) + energyOf(echo, talkTo + 1, seconds);
    const double left = energyOf(cancelled, 4, talkFrom) + energyOf(cancelled, talkTo + 1, seconds);
    char name[32];
    std::snprintf(name, sizeof name, "%.0f dB, %.0f ms", path.gainDb, path.delayMs);
    std::printf("%-16s %5.0f ms %10.1f %10.1f %5.1f dB %9.1f dB %6.2f -> %4.2f %12.2f\n", name,
                live.delayMs().value_or(-1), dbfs(echo, 4, talkFrom), dbfs(cancelled, 4, talkFrom),
                decibels(echoEnergy, left),
                decibels(energyOf(cancelled, talkFrom, talkTo), energyOf(voice, talkFrom, talkTo)),
                correlation(mic, voice, talkFrom, talkTo), correlation(cancelled, voice, talkFrom, talkTo),
                cpu * 1000 / seconds);
  }
  std::printf(
      "\nCPU: thread time per second of audio on the one thread that runs it (the transcriber's "
      "queue): %% of one core = ms/s / 10\n");
  return 0;
}

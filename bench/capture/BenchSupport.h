#pragma once
// Helpers of the capture benchmarks: generated recordings and child processes measured for time and
// peak memory.
#include <filesystem>
#include <string>
#include <vector>

namespace kt::bench {

// A recording folder with system.caf (stereo) and mic.caf (mono), 32-bit float at 48 kHz, of a
// speech-like signal (tones under a syllable-rate envelope, with noise); the microphone `micLate`
// seconds shorter, as if it started that much later.
void writeRecording(const std::filesystem::path& folder, double seconds, double micLate);
// The same length, but digital silence stored as sparse files: costs no disk, reads fast, and gives
// the mixdown the same number of frames to encode and index as real audio of that length.
void writeSilentRecording(const std::filesystem::path& folder, double seconds);

// One second of a source at 48 kHz, `channels` interleaved: a tone under a slow swell, so that the
// encoder and the loudness series see a changing signal. Sliced into 10 ms buffers it repeats seamlessly
// every second.
std::vector<float> oneSecond(double hz, int channels);

// The ffmpeg program making the same mix as the mixdown: `mic` delayed by `micLateMs`, summed with `sys`
// at unchanged volume (adelay + amix=normalize=0), AAC-LC mono at the mix's rate and 64 kb/s with the
// encoder's fast search, fast start, into `out`.
std::vector<std::string> ffmpegMix(const std::string& sys, const std::string& mic, int micLateMs,
                                   const std::string& out);

struct ProcessFigures {
  int status = -1;
  double seconds = 0;     // wall time
  double cpuSeconds = 0;  // user + system time of the child
  long peakRssKb = 0;     // the child's own peak resident set
};
// Runs a program (no shell), stdout and stderr to /dev/null, and measures it.
ProcessFigures measure(const std::vector<std::string>& argv);

}  // namespace kt::bench

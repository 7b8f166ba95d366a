// Mixdown and loudness series, measured as whole programs (wall time and the process's own peak RSS):
//   1. a generated 10-minute two-source recording mixed by `tallywick mix` and by the ffmpeg program
//      making the same output (AAC-LC mono 32 kHz 64 kb/s, fast start; adelay + amix=normalize=0);
//   2. `tallywick levels` against one `sox ... -n stats` pass over each source;
//   3. peak RSS of `tallywick mix` over recordings of growing length (sparse silent sources), to show
//      that memory does not grow with the recording.
//   kt_bench_mixdown [--minutes M] [--lengths-min 10,60,240] [--runs N]
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "capture/BenchSupport.h"

namespace fs = std::filesystem;
using kt::bench::measure;
using kt::bench::ProcessFigures;

namespace {

// Wall and CPU minima are kept separately and may come from different runs, while the peak is the
// highest seen. With runs of 5 s at 40 MB and 4 s at 42 MB the result is 4 s and 42 MB. The first
// failing run ends the series and its own figures are returned, not the best so far.
ProcessFigures best(const std::vector<std::string>& argv, int runs) {
  ProcessFigures b;
  for (int i = 0; i < runs; ++i) {
    ProcessFigures f = measure(argv);
    if (f.status != 0) {
      std::fprintf(stderr, "%s failed (status %d)\n", argv[0].c_str(), f.status);
      return f;
    }
    if (i == 0 || f.seconds < b.seconds) b.seconds = f.seconds;
    if (i == 0 || f.cpuSeconds < b.cpuSeconds) b.cpuSeconds = f.cpuSeconds;
    b.peakRssKb = std::max(b.peakRssKb, f.peakRssKb);
    b.status = 0;
  }
  return b;
}

// The realtime factor is audio length over wall time: 600 s handled in 4 s shows as 150.0x.
// Kilobytes are divided by 1024 for the MB column.
void row(const char* what, const ProcessFigures& f, double audioSeconds) {
  std::printf("  %-34s %7.2f s wall %7.2f s CPU  %7.1fx realtime  peak RSS %6.1f MB\n", what, f.seconds,
              f.cpuSeconds, audioSeconds / f.seconds, double(f.peakRssKb) / 1024);
}

}  // namespace

// Runs the three comparisons one after another in a single scratch folder. The first two read the
// same generated recording, so it has to stay until the sox passes are done; the third makes its
// own silent one for each length.
int main(int argc, char** argv) {
  double minutes = 10;
  int runs = 2;
  std::vector<double> lengths = {10, 60, 240};
  // Arguments are taken in pairs. An unknown option is skipped along with its value, and a last
  // option without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--minutes"))
      minutes = std::stod(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--runs"))
      runs = std::stoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--lengths-min")) {
      // The list replaces the defaults instead of adding to them: "5,30" measures 5 and 30 minutes
      // only.
      lengths.clear();
      std::stringstream in(argv[i + 1]);
      for (std::string part; std::getline(in, part, ',');) lengths.push_back(std::stod(part));
    }
  }
  // mkdtemp writes the real name over the X's in place, so the string must be mutable and is read
  // again afterwards.
  std::string tmpl = (fs::temp_directory_path() / "kt-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const fs::path root = tmpl;
  const double seconds = minutes * 60, micLate = 1.5;
  const fs::path rec = root / "recording";
  kt::bench::writeRecording(rec, seconds, micLate);
  const std::string sys = (rec / "system.caf").string(), mic = (rec / "mic.caf").string();

  std::printf(
      "Mixdown of a %.0f-minute two-source recording (system stereo, microphone mono, 48 kHz float;\n"
      "microphone %.1f s later), output AAC-LC mono 32 kHz 64 kb/s .m4a with fast start; best of %d:\n",
      minutes, micLate, runs);
  // The start times given here and the 1500 ms given to ffmpeg repeat micLate as literals. They
  // have to change together, or the two programs no longer make the same mix.
  ProcessFigures ours =
      best({TALLYWICK_BIN, "mix", rec.string(), "--sys-start", "0", "--mic-start", "1.5"}, runs);
  ProcessFigures cli = best(kt::bench::ffmpegMix(sys, mic, 1500, (root / "ffmpeg.m4a").string()), runs);
  row("tallywick mix", ours, seconds);
  row("ffmpeg (adelay + amix=normalize=0)", cli, seconds);
  // The other program's time is on top, so a value above 1 means ours is faster: 6 s against 3 s
  // prints 2.00x.
  std::printf("  speed ratio (ffmpeg / ours): %.2fx wall, %.2fx CPU\n\n", cli.seconds / ours.seconds,
              cli.cpuSeconds / ours.cpuSeconds);

  std::printf("Loudness series of the same recording:\n");
  ProcessFigures levels =
      best({TALLYWICK_BIN, "levels", rec.string(), "--sys-start", "0", "--mic-start", "1.5"}, runs);
  ProcessFigures soxSys = best({"sox", sys, "-n", "stats"}, runs),
                 soxMic = best({"sox", mic, "-n", "stats"}, runs);
  // The two passes run in turn, so their times add up, but they never hold memory together and the
  // peak is the larger of the two. The leading 0 is the status.
  ProcessFigures sox{0, soxSys.seconds + soxMic.seconds, soxSys.cpuSeconds + soxMic.cpuSeconds,
                     std::max(soxSys.peakRssKb, soxMic.peakRssKb)};
  row("tallywick levels", levels, seconds);
  row("sox -n stats, one pass per source", sox, seconds);
  std::printf("  speed ratio (sox / ours): %.2fx wall, %.2fx CPU\n\n", sox.seconds / levels.seconds,
              sox.cpuSeconds / levels.cpuSeconds);
  // Frees the disk before the long recordings: ten minutes of float sources take about 345 MB.
  fs::remove_all(rec);

  std::printf("Peak RSS of tallywick mix by recording length (sparse silent sources, same frame count):\n");
  for (double m : lengths) {
    const fs::path silent = root / "silent";
    kt::bench::writeSilentRecording(silent, m * 60);
    // One run is enough here, as the figure of interest is the peak memory and not the best time.
    // Both sources start at 0 because the silent files are equally long.
    ProcessFigures f =
        measure({TALLYWICK_BIN, "mix", silent.string(), "--sys-start", "0", "--mic-start", "0"});
    char label[64];
    std::snprintf(label, sizeof label, "%6.0f min", m);
    if (f.status != 0)
      std::printf("  %s: failed (status %d)\n", label, f.status);
    else
      row(label, f, m * 60);
    // Every length uses the same folder name, so it is emptied before the next one.
    fs::remove_all(silent);
  }
  fs::remove_all(root);
  return 0;
}

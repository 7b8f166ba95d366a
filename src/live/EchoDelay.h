#pragma once
// Follows how far the call audio's echo in the microphone trails the call audio itself, on the live
// stream (both channels at 16 kHz, lined up by capture time).
//
// The delay is the output device's and the input device's buffering plus the way through the room: tens
// to hundreds of milliseconds, and it changes when either device changes or a source stalls. Twice a
// second, while the call audio carries sound, the last second of the microphone is compared with the
// call audio of the same time and the half second before it (both at 8 kHz): the lag of the peak of
// their phase-transform cross-correlation (each frequency weighted alike, so that the voice's pitch and
// the room's colour do not blur the peak) is the delay of the echo's direct path. A lag is taken only
// when its peak stands out from the rest of the correlation and two searches in a row agree on it, so a
// stretch of double talk or a coincidence does not move the delay (the first one is found sooner, see
// FIRST_WINDOW). After FORGET_AFTER_SEARCHES searches in
// a row (10 s of call audio) without the echo, there is taken to be none (a headset was put on).
//
// Pure logic; not thread-safe (one owner, one thread).
#include <complex>
#include <cstddef>
#include <optional>
#include <vector>

namespace kt {

class EchoDelay {
 public:
  static constexpr int RATE = 16000;
  // The signals are compared at half the rate (speech has most of its energy below 4 kHz).
  static constexpr int SEARCH_RATE = RATE / 2;
  // The microphone stretch compared at each search (1.024 s), and how often a search runs (0.5 s).
  static constexpr size_t WINDOW = 8192;
  static constexpr size_t SEARCH_EVERY = SEARCH_RATE / 2;
  // Until a delay is found, searches run twice as often, from this much of the stream on (0.256 s, the
  // window as long as the stream so far), and one whose peak stands out twice as far is taken at once: the
  // far end's first words are cancelled too.
  static constexpr size_t FIRST_WINDOW = WINDOW / 4;
  // The lags looked at: 0 to 480 ms.
  static constexpr size_t MAX_LAG = SEARCH_RATE * 480 / 1000;
  // Searches with a call audio quieter than this (RMS, about -50 dBFS) are not run.
  static constexpr double MIN_REFERENCE_RMS = 0.003;
  // The peak must stand this many times above the correlation's RMS over all lags.
  static constexpr double MIN_PEAK_RATIO = 8.0;
  // Two searches in a row whose peaks lie within this many lags (1 ms) of each other move the delay.
  static constexpr size_t AGREE = SEARCH_RATE / 1000;
  static constexpr size_t FORGET_AFTER_SEARCHES = 20;

  // Frames of both signals for the same moments, in -1...1; any count.
  void add(const float* reference, const float* mic, size_t frames);

  // The delay in milliseconds once found; none before, or when no echo has been heard for a while.
  std::optional<double> delayMs() const;

  // The last search that ran: its peak's lag and how far the peak stands out (for tests and figures).
  struct Search {
    double lagMs = 0;
    double peakRatio = 0;
  };
  std::optional<Search> lastSearch() const { return last_; }

 private:
  void search();

  // Halves of 16 kHz frame pairs waiting for their partner.
  bool odd_ = false;
  float refHalf_ = 0, micHalf_ = 0;
  // At SEARCH_RATE, oldest first: the reference keeps MAX_LAG more than the window.
  std::vector<float> ref_, mic_;
  size_t sinceSearch_ = 0;
  std::vector<std::complex<double>> a_, b_;  // work space of the transforms
  std::optional<Search> last_;
  std::optional<size_t> candidate_;
  std::optional<size_t> delay_;
  size_t missed_ = 0;  // searches in a row without a peak
};

}  // namespace kt

/*
 * Estimates the echo's delay by buffering both signals at half rate and correlating their latest
 * stretches at intervals. add pairs up the frames, trims the buffers and starts search, which
 * turns the correlation's peak into a lag and decides whether delay_ is set, moved or forgotten.
 * delayMs only converts that stored lag.
 */
#include "live/EchoDelay.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kt {

namespace {

// Transform length: room for the window, the lags before it, and no wrap-around of the correlation.
constexpr size_t FFT_SIZE = 16384;
static_assert(FFT_SIZE >= EchoDelay::WINDOW + EchoDelay::MAX_LAG);

// In-place radix-2 transform; `inverse` without the 1/n scaling (only the correlation's shape is used).
void transform(std::vector<std::complex<double>>& x, bool inverse) {
  // The length must be a power of two: the bit-reversal reordering and the doubling butterflies
  // below depend on it.
  const size_t n = x.size();
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(x[i], x[j]);
  }
  for (size_t len = 2; len <= n; len <<= 1) {
    const double angle = 2 * std::numbers::pi / double(len) * (inverse ? 1 : -1);
    const std::complex<double> unit(std::cos(angle), std::sin(angle));
    for (size_t i = 0; i < n; i += len) {
      std::complex<double> w(1);
      for (size_t k = 0; k < len / 2; ++k) {
        const std::complex<double> u = x[i + k], v = x[i + k + len / 2] * w;
        x[i + k] = u + v;
        x[i + k + len / 2] = u - v;
        w *= unit;
      }
    }
  }
}

}  // namespace

void EchoDelay::add(const float* reference, const float* mic, size_t frames) {
  const size_t keepRef = WINDOW + MAX_LAG;
  for (size_t i = 0; i < frames; ++i) {
    if (!odd_) {
      refHalf_ = reference[i];
      micHalf_ = mic[i];
      odd_ = true;
      continue;
    }
    odd_ = false;
    ref_.push_back(0.5f * (refHalf_ + reference[i]));
    mic_.push_back(0.5f * (micHalf_ + mic[i]));
    // Trimming waits until the buffer has doubled, so the move is rare. Only the front is cut, so
    // the newest samples of both buffers still belong to the same moment.
    if (ref_.size() >= 2 * keepRef) ref_.erase(ref_.begin(), ref_.end() - ptrdiff_t(keepRef));
    if (mic_.size() >= 2 * WINDOW) mic_.erase(mic_.begin(), mic_.end() - ptrdiff_t(WINDOW));
    const size_t every = delay_ ? SEARCH_EVERY : SEARCH_EVERY / 2;
    if (++sinceSearch_ >= every && mic_.size() >= FIRST_WINDOW && ref_.size() >= MAX_LAG + FIRST_WINDOW) {
      sinceSearch_ = 0;
      search();
    }
  }
}

void EchoDelay::search() {
  // ref[0 .. n + MAX_LAG) ends where mic[0 .. n) ends: mic[k] lines up with ref[k + MAX_LAG - lag].
  const size_t n = std::min({WINDOW, mic_.size(), ref_.size() - MAX_LAG});
  const float* ref = ref_.data() + (ref_.size() - n - MAX_LAG);
  const float* mic = mic_.data() + (mic_.size() - n);
  double refSquares = 0;
  for (size_t k = MAX_LAG; k < n + MAX_LAG; ++k) refSquares += double(ref[k]) * ref[k];
  // Quiet call audio leaves missed_, candidate_ and the delay untouched, so silence does not count
  // towards forgetting the echo.
  if (std::sqrt(refSquares / double(n)) < MIN_REFERENCE_RMS) return;

  a_.assign(FFT_SIZE, 0.0);
  b_.assign(FFT_SIZE, 0.0);
  for (size_t k = 0; k < n + MAX_LAG; ++k) a_[k] = ref[k];
  for (size_t k = 0; k < n; ++k) b_[k] = mic[k];
  transform(a_, false);
  transform(b_, false);
  for (size_t f = 0; f < FFT_SIZE; ++f) {
    const std::complex<double> cross = b_[f] * std::conj(a_[f]);
    const double magnitude = std::abs(cross);
    a_[f] = magnitude > 1e-12 ? cross / magnitude : 0.0;
  }
  transform(a_, true);
  // a_[s] is the correlation of mic[k] with ref[k - s] (a negative s wraps around to FFT_SIZE + s).
  auto at = [&](size_t lag) { return a_[(FFT_SIZE + lag - MAX_LAG) % FFT_SIZE].real(); };
  size_t best = 0;
  double peak = at(0), squares = 0;
  for (size_t lag = 0; lag <= MAX_LAG; ++lag) {
    const double c = at(lag);
    squares += c * c;
    if (c > peak) {
      peak = c;
      best = lag;
    }
  }
  const double rms = std::sqrt(squares / double(MAX_LAG + 1));
  last_ = Search{.lagMs = double(best) * 1000.0 / SEARCH_RATE, .peakRatio = rms > 0 ? peak / rms : 0};
  if (last_->peakRatio < MIN_PEAK_RATIO) {
    // Dropping the candidate means that two agreeing peaks with a failed search between them do
    // not count as consecutive.
    candidate_.reset();
    if (++missed_ >= FORGET_AFTER_SEARCHES) delay_.reset();
    return;
  }
  missed_ = 0;
  if (!delay_ && last_->peakRatio >= 2 * MIN_PEAK_RATIO) delay_ = best;
  // The larger lag comes first because size_t cannot go negative. Lags 800 and 806 differ by 6,
  // within AGREE (8), so the delay becomes 806, or 100.75 ms.
  if (candidate_ && (best > *candidate_ ? best - *candidate_ : *candidate_ - best) <= AGREE) delay_ = best;
  candidate_ = best;
}

std::optional<double> EchoDelay::delayMs() const {
  if (!delay_) return std::nullopt;
  return double(*delay_) * 1000.0 / SEARCH_RATE;
}

}  // namespace kt

/*
 * Tells the voices of a channel apart. Incoming audio is cut into overlapping windows, each
 * reduced to a few cepstral coefficients and a loudness; at the end of an utterance the loud
 * frames are split where the voice seems to change, and each stretch is matched to a known voice
 * or becomes a new one. Frames live for one utterance, while the voice models and the last speaker
 * last as long as the object, which keeps the numbers stable. Voices are compared through running
 * sums, so stretches can be joined or subtracted without revisiting their frames.
 */
#include "server/speech/Diarizer.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>

namespace kt::server {

namespace {

constexpr int D = Diarizer::DIMENSIONS;
// Must be a power of two for the FFT and no smaller than WINDOW; the samples beyond the window
// stay zero.
constexpr size_t FFT_SIZE = 512;
constexpr int MEL_FILTERS = 26;
constexpr double LOW_HZ = 100;
constexpr double HIGH_HZ = 7600;
constexpr double PRE_EMPHASIS = 0.97;
constexpr double LOUD_RANGE_DB = 30;  // frames within this of the utterance's loudest count
constexpr double MIN_LOUD_DB = -60;
// The BIC penalty weight and how much farther apart than two utterances the sides of a change inside one
// utterance must be: the sounds of one sentence differ too, and a wrong split cannot be taken back.
constexpr double BIC_PENALTY = 3.0;
constexpr double SPLIT_MARGIN = 1.5;
constexpr double VARIANCE_LOAD = 0.02;
constexpr double VARIANCE_FLOOR = 1e-3;
// Depths 0, 1 and 2 may cut, giving at most 1 + 2 + 4 = 7 cuts, or eight turns per utterance.
constexpr int MAX_SPLIT_DEPTH = 3;
constexpr size_t SPLIT_STEP = 5;  // frames between candidate change points

// The mel scale, on which 1000 Hz is about 1000 mel; hzOf() is its inverse.
double melOf(double hz) {
  return 2595 * std::log10(1 + hz / 700);
}
double hzOf(double mel) {
  return 700 * (std::pow(10, mel / 2595) - 1);
}

// The fixed tables of the feature front end, made once.
struct FrontEnd {
  std::array<double, Diarizer::WINDOW> hamming{};
  std::vector<std::complex<double>> twiddles;  // e^{-2πik/N}, k < N/2
  std::vector<size_t> reversed;                // bit reversal of indices
  // Triangular mel filters over the power spectrum: first bin and weights of each filter.
  std::array<size_t, MEL_FILTERS> firstBin{};
  std::array<std::vector<double>, MEL_FILTERS> weights;
  std::array<std::array<double, MEL_FILTERS>, D> dct{};  // rows c1..c12

  FrontEnd() : twiddles(FFT_SIZE / 2), reversed(FFT_SIZE) {
    for (size_t i = 0; i < Diarizer::WINDOW; ++i)
      hamming[i] = 0.54 - 0.46 * std::cos(2 * M_PI * static_cast<double>(i) / (Diarizer::WINDOW - 1));
    for (size_t k = 0; k < FFT_SIZE / 2; ++k)
      twiddles[k] = std::polar(1.0, -2 * M_PI * static_cast<double>(k) / FFT_SIZE);
    size_t bits = 0;
    while ((size_t{1} << bits) < FFT_SIZE) ++bits;
    for (size_t i = 0; i < FFT_SIZE; ++i) {
      size_t r = 0;
      // Mirrors the nine bits of the index: 1 becomes 256 and 3 becomes 384.
      for (size_t b = 0; b < bits; ++b) r |= ((i >> b) & 1) << (bits - 1 - b);
      reversed[i] = r;
    }
    const double binHz = static_cast<double>(Diarizer::SAMPLE_RATE) / FFT_SIZE;
    double lo = melOf(LOW_HZ), hi = melOf(HIGH_HZ);
    std::array<double, MEL_FILTERS + 2> edges{};
    // Edges are evenly spaced in mel. Filter f rises from edge f to its peak at f + 1 and falls to
    // f + 2, so neighbours overlap by half.
    for (int i = 0; i < MEL_FILTERS + 2; ++i) edges[i] = hzOf(lo + (hi - lo) * i / (MEL_FILTERS + 1));
    for (int f = 0; f < MEL_FILTERS; ++f) {
      // Only bins inside the triangle count: at 16 kHz a bin is 31.25 Hz wide, so the filter
      // starting at 100 Hz begins with bin 4 (125 Hz).
      size_t first = static_cast<size_t>(std::ceil(edges[f] / binHz));
      size_t last = static_cast<size_t>(std::floor(edges[f + 2] / binHz));
      firstBin[f] = first;
      for (size_t b = first; b <= last && b <= FFT_SIZE / 2; ++b) {
        double hz = static_cast<double>(b) * binHz;
        double w = hz <= edges[f + 1] ? (hz - edges[f]) / (edges[f + 1] - edges[f])
                                      : (edges[f + 2] - hz) / (edges[f + 2] - edges[f + 1]);
        weights[f].push_back(std::max(0.0, w));
      }
    }
    for (int c = 0; c < D; ++c) {
      // Rows start at c + 1, leaving out the constant term: a change of volume adds the same
      // amount to every log filter and nearly cancels out.
      for (int f = 0; f < MEL_FILTERS; ++f)
        dct[c][f] = std::cos(M_PI * (c + 1) * (f + 0.5) / MEL_FILTERS) * std::sqrt(2.0 / MEL_FILTERS);
    }
  }

  // In-place radix-2 transform; `a` must hold FFT_SIZE values.
  void fft(std::vector<std::complex<double>>& a) const {
    for (size_t i = 0; i < FFT_SIZE; ++i) {
      // Each pair is swapped once; without the comparison the second visit would swap it back.
      if (i < reversed[i]) std::swap(a[i], a[reversed[i]]);
    }
    for (size_t len = 2; len <= FFT_SIZE; len <<= 1) {
      // The table is made for the full size, so shorter stages stride through it: length 8 takes
      // every 64th factor.
      size_t step = FFT_SIZE / len;
      for (size_t i = 0; i < FFT_SIZE; i += len) {
        for (size_t k = 0; k < len / 2; ++k) {
          auto t = twiddles[k * step] * a[i + k + len / 2];
          a[i + k + len / 2] = a[i + k] - t;
          a[i + k] += t;
        }
      }
    }
  }
};

// A function-local static is initialised once even when several threads arrive together, and is
// only read afterwards.
const FrontEnd& frontEnd() {
  static const FrontEnd fe;
  return fe;
}

}  // namespace

void Diarizer::Stats::add(const Feature& x) {
  n += 1;
  for (int i = 0; i < D; ++i) {
    sum[i] += x[i];
    squares[i] += x[i] * x[i];
  }
}

void Diarizer::Stats::add(const Stats& other) {
  n += other.n;
  for (int i = 0; i < D; ++i) {
    sum[i] += other.sum[i];
    squares[i] += other.squares[i];
  }
}

// `other` must be a part of this stretch, or the count and squares mean nothing.
Diarizer::Stats Diarizer::Stats::minus(const Stats& other) const {
  Stats out = *this;
  out.n -= other.n;
  for (int i = 0; i < D; ++i) {
    out.sum[i] -= other.sum[i];
    out.squares[i] -= other.squares[i];
  }
  return out;
}

// Log determinant of a diagonal covariance, that is the sum of the log variances. Fewer than one
// frame gives 0, which avoids dividing by zero.
double Diarizer::Stats::logDet() const {
  if (n < 1) return 0;
  double out = 0;
  for (int i = 0; i < D; ++i) {
    double mean = sum[i] / n;
    // A little floor, so that a short stretch or a steady coefficient still has a spread.
    out += std::log(std::max(0.0, squares[i] / n - mean * mean) * (1 + VARIANCE_LOAD) + VARIANCE_FLOOR);
  }
  return out;
}

// Generalised likelihood ratio: how much better two Gaussians, one per side, fit the frames than a
// single shared one. It is 0 for equal statistics or an empty side and grows with the number of
// frames.
double Diarizer::glr(const Stats& a, const Stats& b) {
  Stats both = a;
  both.add(b);
  return 0.5 * (both.n * both.logDet() - a.n * a.logDet() - b.n * b.logDet());
}

// Per frame of the segment, so stretches of different length can be held to similar thresholds. It
// is not symmetric: the segment comes first.
double Diarizer::distance(const Stats& segment, const Stats& speaker) {
  if (segment.n < 1) return 0;
  return glr(segment, speaker) / segment.n;
}

Diarizer::Diarizer(Settings settings) : settings_(settings) {
  // Builds the shared tables now rather than during the first frame.
  frontEnd();
}

// speakers_ and last_ are left alone, since they carry the voice numbers over to the next
// utterance.
void Diarizer::startUtterance() {
  window_.clear();
  windowStart_ = 0;
  fed_ = 0;
  frames_.clear();
}

void Diarizer::feed(const int16_t* samples, size_t count) {
  window_.insert(window_.end(), samples, samples + count);
  fed_ += count;
  size_t at = 0;
  // Windows overlap when HOP is below WINDOW. With 400 and 160, 1000 samples would give frames at
  // 0, 160, 320 and 480, and the samples from 640 on would be kept.
  for (; at + WINDOW <= window_.size(); at += HOP) computeFrame(window_.data() + at, windowStart_ + at);
  window_.erase(window_.begin(), window_.begin() + static_cast<std::ptrdiff_t>(at));
  windowStart_ += at;
}

void Diarizer::computeFrame(const int16_t* samples, size_t start) {
  const FrontEnd& fe = frontEnd();
  std::vector<std::complex<double>> a(FFT_SIZE);
  double power = 0;
  for (size_t i = 0; i < WINDOW; ++i) {
    double s = samples[i] / 32768.0;
    // Loudness is measured on the raw samples, before pre-emphasis and the Hamming window change
    // them.
    power += s * s;
    double prev = i > 0 ? samples[i - 1] / 32768.0 : s;
    a[i] = (s - PRE_EMPHASIS * prev) * fe.hamming[i];
  }
  fe.fft(a);
  std::array<double, MEL_FILTERS> logMel{};
  for (int f = 0; f < MEL_FILTERS; ++f) {
    double e = 0;
    for (size_t k = 0; k < fe.weights[f].size(); ++k)
      e += fe.weights[f][k] * std::norm(a[fe.firstBin[f] + k]);
    // The small constant keeps the logarithm finite for digital silence.
    logMel[f] = std::log(e + 1e-10);
  }
  Frame frame{};
  for (int c = 0; c < D; ++c) {
    double v = 0;
    for (int f = 0; f < MEL_FILTERS; ++f) v += fe.dct[c][f] * logMel[f];
    frame.x[c] = v;
  }
  double meanSquare = power / WINDOW;
  // Decibels relative to full scale; the cut-off 1e-10 is itself -100 dB, so the scale has no jump
  // there.
  frame.energyDb = meanSquare > 1e-10 ? 10 * std::log10(meanSquare) : -100;
  frame.center = start + WINDOW / 2;
  frames_.push_back(frame);
}

std::vector<size_t> Diarizer::loudFrames() const {
  double loudest = -100;
  for (const auto& f : frames_) loudest = std::max(loudest, f.energyDb);
  // With the loudest frame at -20 dB the floor is -50; at -45 it is -60, not -75. An utterance
  // wholly below -60 dB has no loud frames.
  double floor = std::max(MIN_LOUD_DB, loudest - LOUD_RANGE_DB);
  std::vector<size_t> out;
  for (size_t i = 0; i < frames_.size(); ++i) {
    if (frames_[i].energyDb >= floor) out.push_back(i);
  }
  return out;
}

// Gives -1 when no voice is known, so callers check for that before using the index. On a tie the
// earlier voice wins.
std::pair<int, double> Diarizer::nearest(const Stats& segment) const {
  int best = -1;
  double bestDistance = std::numeric_limits<double>::infinity();
  for (size_t k = 0; k < speakers_.size(); ++k) {
    double d = distance(segment, speakers_[k]);
    if (d < bestDistance) {
      bestDistance = d;
      best = static_cast<int>(k);
    }
  }
  return {best, bestDistance};
}

// Few frames give noisy statistics, so a short stretch must lie farther away to count as a new
// voice.
double Diarizer::newSpeakerThreshold(double frames) const {
  return settings_.newSpeakerDistance + settings_.shortSpread / std::max(frames, 1.0);
}

// Decides much like assign() but learns nothing, so interims cannot alter the voices. speakers()
// is the number a new voice would receive.
int Diarizer::provisional() const {
  Stats segment;
  for (size_t i : loudFrames()) segment.add(frames_[i].x);
  if (speakers_.empty()) return 0;
  if (segment.n < static_cast<double>(settings_.minNewSpeakerFrames)) return last_;
  auto [best, d] = nearest(segment);
  return d < newSpeakerThreshold(segment.n) ? best : speakers();
}

int Diarizer::assign(const Stats& segment) {
  const bool enough = segment.n >= static_cast<double>(settings_.minNewSpeakerFrames);
  if (speakers_.empty()) {
    if (!enough) return 0;  // the first voice gets 0 either way; wait for a stretch worth learning from
    speakers_.push_back(segment);
    return last_ = 0;
  }
  auto [best, d] = nearest(segment);
  if (d < newSpeakerThreshold(segment.n)) {
    // A match also refines the model of that voice with the new frames.
    speakers_[static_cast<size_t>(best)].add(segment);
    return last_ = best;
  }
  // Far from every voice but too short to found one: it takes the nearest number, and its frames
  // are kept out of that model.
  if (!enough) return last_ = best;
  speakers_.push_back(segment);
  return last_ = speakers() - 1;
}

// Returns an index into `loud`, or 0 for no change; a real cut lies at least minSideFrames behind
// `from`.
size_t Diarizer::changePoint(const std::vector<size_t>& loud, size_t from, size_t to) const {
  const size_t side = settings_.minSideFrames;
  if (to - from < 2 * side) return 0;
  Stats all;
  for (size_t i = from; i < to; ++i) all.add(frames_[loud[i]].x);
  const double params = 2.0 * D;  // a mean and a variance per coefficient
  // A split always fits better, so it must beat this price: with 12 coefficients and 400 frames,
  // 36 * ln 400, about 216.
  const double penalty = BIC_PENALTY * 0.5 * params * std::log(all.n);
  Stats left;
  size_t next = from;
  double bestGain = 0;
  size_t best = 0;
  for (size_t cut = from + side; cut + side <= to; cut += SPLIT_STEP) {
    for (; next < cut; ++next) left.add(frames_[loud[next]].x);
    // The left side only grows and the right is the difference, so the frames are summed once
    // rather than again for each cut.
    Stats right = all.minus(left);
    double gain = glr(left, right) - penalty;
    if (gain > bestGain) {
      bestGain = gain;
      best = cut;
    }
  }
  if (best == 0) return 0;
  Stats l, r;
  for (size_t i = from; i < best; ++i) l.add(frames_[loud[i]].x);
  for (size_t i = best; i < to; ++i) r.add(frames_[loud[i]].x);
  // Only a change between voices counts, not one between sounds of the same voice.
  const Stats& shorter = l.n <= r.n ? l : r;
  const Stats& longer = l.n <= r.n ? r : l;
  return distance(shorter, longer) >= SPLIT_MARGIN * newSpeakerThreshold(shorter.n) ? best : 0;
}

void Diarizer::splitAt(const std::vector<size_t>& loud, size_t from, size_t to, int depth,
                       std::vector<size_t>& cuts) const {
  if (depth >= MAX_SPLIT_DEPTH) return;
  size_t cut = changePoint(loud, from, to);
  if (cut == 0) return;
  // Left part, cut, right part: this order leaves the cuts ascending, as endUtterance() needs.
  splitAt(loud, from, cut, depth + 1, cuts);
  cuts.push_back(cut);
  splitAt(loud, cut, to, depth + 1, cuts);
}

std::vector<Diarizer::Turn> Diarizer::endUtterance() {
  std::vector<Turn> turns;
  auto loud = loudFrames();
  std::vector<size_t> cuts;
  splitAt(loud, 0, loud.size(), 0, cuts);
  size_t from = 0, start = 0;
  // The end serves as a last cut, so the loop also closes the final stretch; without loud frames
  // it yields one turn over the whole utterance.
  cuts.push_back(loud.size());
  for (size_t cut : cuts) {
    Stats segment;
    for (size_t i = from; i < cut; ++i) segment.add(frames_[loud[i]].x);
    // A boundary lies midway between the centres of the loud frames on either side, so the turns
    // cover the audio without gaps.
    size_t end = cut < loud.size() ? (frames_[loud[cut - 1]].center + frames_[loud[cut]].center) / 2 : fed_;
    turns.push_back(Turn{start, end, assign(segment)});
    from = cut;
    start = end;
  }
  // Only now may the frames go, as the loop above reads them.
  startUtterance();
  return turns;
}

// Turns are contiguous and in order, so the first one ending after the sample contains it; a
// sample past the end gets the last speaker.
int Diarizer::speakerAt(const std::vector<Turn>& turns, size_t sample) {
  if (turns.empty()) return 0;
  for (const auto& t : turns) {
    if (sample < t.end) return t.speaker;
  }
  return turns.back().speaker;
}

}  // namespace kt::server

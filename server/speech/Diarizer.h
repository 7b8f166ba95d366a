#pragma once
// Tells the voices of one channel apart, without any trained model: each utterance the endpointer cuts is
// described by the statistics of its own cepstral features, and voices are found by comparing those
// statistics with each other while the stream goes on.
//
// - Features: 12 mel-frequency cepstral coefficients (c1..c12, without the energy term c0) every 10 ms
//   over 25 ms windows. Only the loud frames of an utterance count (within 30 dB of its loudest frame):
//   pauses and breath carry little of the voice.
// - A speaker is one Gaussian with diagonal covariance, kept as sufficient statistics (count, sum, sum of
// squares)
//   of every frame given to it.
// - Distance: the generalised likelihood ratio (GLR) of "one Gaussian for both" against "one each",
//   divided by the frames of the utterance: about the divergence of the utterance from the speaker,
//   in nats per frame.
// - Clustering, online: an utterance joins the nearest speaker when its distance is below
//   `newSpeakerDistance`, else it starts a new speaker. Numbers are handed out from 0 in order of first
//   appearance and never change: what was sent stays true. An utterance too short to judge a new voice
//   (under `minNewSpeakerFrames` loud frames) joins the nearest speaker.
// - Change inside an utterance: a long utterance is searched for the split point with the best BIC
//   (Bayesian information criterion) gain; it is split there when the gain is positive and the two sides
//   are far apart by the distance above. Each side is then clustered on its own.
//
// Threads: none of its own; one owner feeds it (the channel's recogniser, on the recognition pool).
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kt::server {

class Diarizer {
 public:
  static constexpr int SAMPLE_RATE = 16000;
  static constexpr size_t HOP = SAMPLE_RATE / 100;    // 10 ms
  static constexpr size_t WINDOW = SAMPLE_RATE / 40;  // 25 ms
  static constexpr int DIMENSIONS = 16;

  struct Settings {
    // An utterance of n loud frames is a new voice when its distance from every speaker is at least
    // newSpeakerDistance + shortSpread / n: short stretches look farther than they are.
    double newSpeakerDistance = 0.9;  // nats per frame
    double shortSpread = 60;
    size_t minNewSpeakerFrames = 60;
    size_t minSideFrames = 120;  // the least loud frames on each side of a change inside an utterance
  };
  // A stretch of the utterance and its speaker; samples from the start of the utterance, end excluded.
  struct Turn {
    size_t start = 0;
    size_t end = 0;
    int speaker = 0;
  };
  using Feature = std::array<double, DIMENSIONS>;

  // Sufficient statistics of a diagonal Gaussian over features.
  struct Stats {
    double n = 0;
    Feature sum{};
    Feature squares{};
    void add(const Feature& x);
    void add(const Stats& other);
    Stats minus(const Stats& other) const;
    // log det of the (lightly regularised) maximum-likelihood covariance: the sum of the log variances.
    double logDet() const;
  };
  // Generalised likelihood ratio of `a` and `b` (nats): how much better two Gaussians explain them than one.
  static double glr(const Stats& a, const Stats& b);
  // glr divided by the frames of `segment`.
  static double distance(const Stats& segment, const Stats& speaker);

  explicit Diarizer(Settings settings);
  Diarizer() : Diarizer(Settings{}) {}

  void startUtterance();
  // Samples of the running utterance, 16 kHz, in order.
  void feed(const int16_t* samples, size_t count);
  // Best guess for the utterance so far, committing nothing: the nearest speaker, the number a new one
  // would get, or the latest speaker while too little was heard.
  int provisional() const;
  // Ends the utterance: its turns, in order, covering it without gaps (one turn, or more where the voice
  // changed). The speakers learn from it.
  std::vector<Turn> endUtterance();
  // The speaker of the turn holding `sample` (the nearest turn when none holds it); 0 without turns.
  static int speakerAt(const std::vector<Turn>& turns, size_t sample);

  int speakers() const { return static_cast<int>(speakers_.size()); }

 private:
  struct Frame {
    Feature x;
    double energyDb;
    size_t center;  // sample from the start of the utterance
  };
  void computeFrame(const int16_t* samples, size_t start);
  std::vector<size_t> loudFrames() const;
  // Index in `loud` after which the voice changes, or 0 when it does not.
  size_t changePoint(const std::vector<size_t>& loud, size_t from, size_t to) const;
  void splitAt(const std::vector<size_t>& loud, size_t from, size_t to, int depth,
               std::vector<size_t>& cuts) const;
  // Nearest speaker and its distance; -1 without speakers.
  std::pair<int, double> nearest(const Stats& segment) const;
  int assign(const Stats& segment);
  double newSpeakerThreshold(double frames) const;

  Settings settings_;
  std::vector<Stats> speakers_;
  int last_ = 0;
  // The running utterance.
  std::vector<int16_t> window_;  // samples not yet past by the frames
  size_t windowStart_ = 0;       // utterance sample of window_[0]
  size_t fed_ = 0;
  std::vector<Frame> frames_;
};

}  // namespace kt::server

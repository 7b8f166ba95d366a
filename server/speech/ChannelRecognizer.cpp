/*
 * Turns a stream of samples into JSON results. Each chunk is posted to the strand, joined to the
 * remainder of the last one and cut into frames; the endpointer's verdict on a frame decides
 * whether it is kept as preroll or heard by the decoder and diarizer. Positions are counted in
 * samples of the stream and become seconds only when a message is built. An utterance must be
 * begun before audio is heard and ended before its final words are read.
 */
#include "server/speech/ChannelRecognizer.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cctype>
#include <cmath>

namespace kt::server {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr size_t PREROLL_SAMPLES = Decoder::SAMPLE_RATE / 4;  // 250 ms before the onset

double seconds(size_t samples) {
  return static_cast<double>(samples) / Decoder::SAMPLE_RATE;
}
// Takes and returns seconds, rounded to whole milliseconds: 1.23456 becomes 1.235.
double millis(double s) {
  return std::round(s * 1000) / 1000;
}

bool isFirstPerson(const std::string& w) {
  return w == "i" || w == "i'm" || w == "i'll" || w == "i've" || w == "i'd";
}

}  // namespace

// The constructor is private, out of reach of std::make_shared; feed() and flush() need a shared
// owner for shared_from_this().
std::shared_ptr<ChannelRecognizer> ChannelRecognizer::create(asio::any_io_executor executor,
                                                             DecoderPool& pool, Settings settings,
                                                             Callbacks callbacks) {
  return std::shared_ptr<ChannelRecognizer>(
      new ChannelRecognizer(std::move(executor), pool, settings, std::move(callbacks)));
}

ChannelRecognizer::ChannelRecognizer(asio::any_io_executor executor, DecoderPool& pool, Settings settings,
                                     Callbacks callbacks)
    : strand_(asio::make_strand(std::move(executor))),
      pool_(pool),
      settings_(settings),
      callbacks_(std::move(callbacks)),
      endpointer_(
          Endpointer::Settings{Decoder::SAMPLE_RATE, settings.endpointingMs, settings.maxUtteranceMs}) {
  if (settings_.diarize) diarizer_.emplace();
}

// Queued work holds a reference, so this runs only once none is left. The pool must still exist;
// it ignores a null decoder, as when no audio ever came.
ChannelRecognizer::~ChannelRecognizer() {
  pool_.release(std::move(decoder_));
}

void ChannelRecognizer::feed(std::vector<int16_t> samples) {
  backlog_ += samples.size();
  asio::post(strand_, [self = shared_from_this(), samples = std::move(samples)] {
    if (!self->cancelled_) self->process(samples);
    // Also lowered after a cancel, so the backlog still drains to zero.
    self->backlog_ -= samples.size();
  });
}

void ChannelRecognizer::flush(std::function<void()> done) {
  asio::post(strand_, [self = shared_from_this(), done = std::move(done)] {
    if (self->cancelled_) return;
    if (self->endpointer_.inUtterance()) {
      // The remainder is too short for the endpointer but may hold the end of a word, so the
      // decoder gets it directly.
      if (!self->pending_.empty() && self->decoder_) {
        self->hear(self->pending_.data(), self->pending_.size());
        self->utteranceSamples_ += self->pending_.size();
      }
      self->finishUtterance(true);
    }
    // The remainder counts as stream time even when nobody heard it, or later results would be
    // stamped too early.
    self->position_ += self->pending_.size();
    self->pending_.clear();
    self->endpointer_.reset();
    if (done) done();
  });
}

void ChannelRecognizer::cancel() {
  cancelled_ = true;
}

// Runs on the strand at the first audio, since acquiring may block on a model load. A failure is
// remembered: it is reported once and later audio is dropped.
bool ChannelRecognizer::ensureDecoder() {
  if (decoder_) return true;
  if (failed_) return false;
  auto d = pool_.acquire();
  if (!d) {
    failed_ = true;
    if (callbacks_.failed) callbacks_.failed(d.error().description);
    return false;
  }
  decoder_ = std::move(*d);
  return true;
}

void ChannelRecognizer::process(const std::vector<int16_t>& samples) {
  if (!ensureDecoder()) return;
  pending_.insert(pending_.end(), samples.begin(), samples.end());
  size_t n = endpointer_.frameSamples(), at = 0;
  // If a frame were 320 samples and 1000 were pending, three frames would run and 40 samples would
  // wait for the next chunk.
  for (; at + n <= pending_.size(); at += n) onFrame(pending_.data() + at);
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
}

void ChannelRecognizer::onFrame(const int16_t* frame) {
  size_t n = endpointer_.frameSamples();
  Endpointer::Cut cut = endpointer_.frame(frame);
  if (cut == Endpointer::Cut::Start) {
    // position_ is still the start of this frame and the preroll lies directly before it: at 48000
    // with 4000 samples of preroll, the utterance starts at 44000, or 2.75 s.
    beginUtterance(position_ - preroll_.size());
    hear(preroll_.data(), preroll_.size());
    // Must follow beginUtterance(), which sets the count to zero.
    utteranceSamples_ = preroll_.size();
    preroll_.clear();
  }
  // Frames that carry an End or Split still belong to the utterance, so the cut is tested as well
  // as the endpointer's state.
  if (cut == Endpointer::Cut::None && !endpointer_.inUtterance()) {
    preroll_.insert(preroll_.end(), frame, frame + n);
    if (preroll_.size() > PREROLL_SAMPLES) {
      preroll_.erase(preroll_.begin(),
                     preroll_.begin() + static_cast<std::ptrdiff_t>(preroll_.size() - PREROLL_SAMPLES));
    }
  } else {
    hear(frame, n);
    utteranceSamples_ += n;
    sinceInterim_ += n;
  }
  // Advanced before the switch, so that after a Split the next utterance starts at the first
  // sample behind this frame.
  position_ += n;
  switch (cut) {
    case Endpointer::Cut::End:
      finishUtterance(true);
      break;
    case Endpointer::Cut::Split:
      // Speech goes on across a Split, so the final is not marked speech_final and the next
      // utterance begins at once, without preroll.
      finishUtterance(false);
      beginUtterance(position_);
      break;
    default:
      if (endpointer_.inUtterance()) maybeInterim();
  }
}

// Both get the same samples, which keeps word times and speaker turns on one time base.
void ChannelRecognizer::hear(const int16_t* samples, size_t count) {
  decoder_->process(samples, count);
  if (diarizer_) diarizer_->feed(samples, count);
}

void ChannelRecognizer::beginUtterance(size_t startSample) {
  decoder_->startUtterance();
  if (diarizer_) diarizer_->startUtterance();
  utteranceStart_ = startSample;
  utteranceSamples_ = 0;
  sinceInterim_ = 0;
  lastInterim_.clear();
  interimShown_ = false;
}

// Moves word times from utterance to stream: 0.50 to 0.80 s in an utterance starting at 2.75 s
// becomes 3.25 to 3.55 s.
std::vector<Decoder::Word> ChannelRecognizer::streamWords() {
  auto words = decoder_->words();
  double offset = seconds(utteranceStart_);
  for (auto& w : words) {
    w.start += offset;
    w.end += offset;
  }
  return words;
}

void ChannelRecognizer::maybeInterim() {
  if (!settings_.interimResults ||
      sinceInterim_ < static_cast<size_t>(settings_.interimEveryMs) * Decoder::SAMPLE_RATE / 1000) {
    return;
  }
  // Reset even if nothing is sent below, so the hypothesis is read once per interval (8000 samples
  // at 500 ms) and not at every frame.
  sinceInterim_ = 0;
  auto words = streamWords();
  std::vector<int> speakers(words.size(), diarizer_ ? diarizer_->provisional() : 0);
  json message = resultMessage(settings_, words, speakers, seconds(utteranceStart_),
                               seconds(utteranceSamples_), false, false);
  std::string text = message["channel"]["alternatives"][0]["transcript"];
  if (text.empty() || text == lastInterim_) return;
  lastInterim_ = text;
  interimShown_ = true;
  if (callbacks_.result) callbacks_.result(std::move(message));
}

void ChannelRecognizer::finishUtterance(bool speechFinal) {
  // Comes before streamWords(), so that the words are those of the finished hypothesis.
  decoder_->endUtterance();
  auto words = streamWords();
  std::vector<int> speakers;
  if (diarizer_) {
    auto turns = diarizer_->endUtterance();
    for (const auto& w : words) {
      // Turns count samples from the start of the utterance, so the offset is taken off again: a
      // word at 3.25 to 3.55 s, utterance at 2.75 s, is looked up at 0.65 s, about sample 10400.
      double middle = (w.start + w.end) / 2 - seconds(utteranceStart_);
      speakers.push_back(
          Diarizer::speakerAt(turns, static_cast<size_t>(std::max(0.0, middle) * Decoder::SAMPLE_RATE)));
    }
  }
  // An utterance that turned out to hold no words still gets a final when an interim was shown, so the
  // client drops that interim.
  if ((!words.empty() || interimShown_) && callbacks_.result) {
    callbacks_.result(resultMessage(settings_, words, speakers, seconds(utteranceStart_),
                                    seconds(utteranceSamples_), true, speechFinal));
  }
  interimShown_ = false;
  lastInterim_.clear();
}

json ChannelRecognizer::resultMessage(const Settings& settings, const std::vector<Decoder::Word>& words,
                                      const std::vector<int>& speakers, double start, double duration,
                                      bool isFinal, bool speechFinal) {
  json list = json::array();
  std::string transcript;
  for (size_t i = 0; i < words.size(); ++i) {
    std::string shown = words[i].word;
    if (settings.punctuate) {
      if ((i == 0 || isFirstPerson(shown)) && !shown.empty()) {
        shown[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(shown[0])));
      }
      if (isFinal && i + 1 == words.size()) shown += ".";
    }
    json w{{"word", words[i].word},
           {"punctuated_word", shown},
           {"start", millis(words[i].start)},
           {"end", millis(words[i].end)}};
    if (settings.diarize) w["speaker"] = i < speakers.size() ? speakers[i] : 0;
    list.push_back(std::move(w));
    if (!transcript.empty()) transcript += ' ';
    transcript += settings.punctuate ? shown : words[i].word;
  }
  return json{
      {"type", "Results"},
      {"channel_index", {settings.channel, settings.channels}},
      {"start", millis(start)},
      {"duration", millis(duration)},
      {"is_final", isFinal},
      {"speech_final", speechFinal},
      {"channel", {{"alternatives", json::array({json{{"transcript", transcript}, {"words", list}}})}}}};
}

}  // namespace kt::server

/*
 * Turns one channel's incoming 16-bit audio into JSON messages of recognised words, interim while
 * someone is speaking and final once an utterance ends. Audio passed to feed() runs on strand_
 * through process() and onFrame(), where the endpointer decides which frames gather in utterance_
 * for a speech model to transcribe. Until the models are live the audio waits in waiting_, and a
 * flush() made meanwhile waits behind it. The positions are sample counts on one running clock,
 * position_, from which the times in the messages derive. backlog_ measures how far the work lags,
 * and a growing lag costs first the interims, then the better model for finals.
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

constexpr size_t PREROLL_SAMPLES = ChannelRecognizer::SAMPLE_RATE / 4;  // 250 ms before the onset
// Further behind than this, interims are left out; further than the second, finals use the fast model.
constexpr double SKIP_INTERIMS_BEHIND_S = 0.5;
constexpr double FAST_FINALS_BEHIND_S = 4.0;

double seconds(size_t samples) {
  return static_cast<double>(samples) / ChannelRecognizer::SAMPLE_RATE;
}
// Takes and returns seconds, rounded to whole milliseconds: 1.23456 becomes 1.235.
double millis(double s) {
  return std::round(s * 1000) / 1000;
}

// Lower case, letters, digits and inner apostrophes, hyphens, dots and commas ("don't", "e-mail", "3.5",
// "12,000"); punctuation around the word goes.
std::string plainWord(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    // Bytes from 0x80 up are kept so that multibyte UTF-8 letters stay whole.
    if (c >= 0x80 || std::isalnum(c)) {
      out += static_cast<char>(std::tolower(c));
    } else if ((c == '\'' || c == '-' || c == '.' || c == ',' || c == '%') && !out.empty()) {
      out += static_cast<char>(c);
    }
  }
  // Only trailing marks are stripped here, since the loop above never lets one in first. A percent
  // sign stays: "50%," becomes "50%", while "..." becomes empty.
  while (!out.empty() &&
         (out.back() == '\'' || out.back() == '-' || out.back() == '.' || out.back() == ',')) {
    out.pop_back();
  }
  return out;
}

bool isNote(const std::string& text) {
  if (text.empty()) return true;
  char first = text.front();
  return first == '[' || first == '(' || first == '*' || text.find("\xE2\x99\xAA") != std::string::npos;  // ♪
}

}  // namespace

// The object has to live in a shared_ptr, because feed(), flush() and modelsReady() take shared or
// weak references to it for their posted work.
std::shared_ptr<ChannelRecognizer> ChannelRecognizer::create(asio::any_io_executor executor,
                                                             models::SpeechModels& models, Settings settings,
                                                             Callbacks callbacks) {
  return std::shared_ptr<ChannelRecognizer>(
      new ChannelRecognizer(std::move(executor), models, settings, std::move(callbacks)));
}

// endpointer_ is built from settings_, not from the moved-from parameter, so settings_ must stay
// declared before it in the class.
ChannelRecognizer::ChannelRecognizer(asio::any_io_executor executor, models::SpeechModels& models,
                                     Settings settings, Callbacks callbacks)
    : strand_(asio::make_strand(std::move(executor))),
      models_(models),
      settings_(std::move(settings)),
      callbacks_(std::move(callbacks)),
      endpointer_(Endpointer::Settings{SAMPLE_RATE, settings_.endpointingMs, settings_.maxUtteranceMs}) {
  if (settings_.diarize) diarizer_.emplace();
}

ChannelRecognizer::~ChannelRecognizer() = default;

void ChannelRecognizer::feed(std::vector<int16_t> samples) {
  // Counted before posting and subtracted only after processing, so behind() includes the block
  // being worked on. The subtraction also happens after a cancel and for audio that merely moved
  // to waiting_.
  backlog_ += samples.size();
  asio::post(strand_, [self = shared_from_this(), samples = std::move(samples)] {
    if (!self->cancelled_) self->process(samples);
    self->backlog_ -= samples.size();
  });
}

// Ends the current utterance as if the speaker had stopped, then calls done on the strand. After
// cancel() done is not called.
void ChannelRecognizer::flush(std::function<void()> done) {
  auto run = [self = shared_from_this(), done = std::move(done)] {
    if (self->cancelled_) return;
    if (self->endpointer_.inUtterance()) {
      // Fewer samples than a frame may be left in pending_; they still belong to the utterance and
      // must be heard before it is finished.
      self->hear(self->pending_.data(), self->pending_.size());
      self->finishUtterance(true);
    }
    self->position_ += self->pending_.size();
    self->pending_.clear();
    self->endpointer_.reset();
    if (done) done();
  };
  // A flush while the audio waits for the models waits with it.
  asio::post(strand_, [self = shared_from_this(), run = std::move(run)]() mutable {
    if (!self->waitingForModels_) return run();
    // The held audio is processed by the callback modelsReady() registered earlier, so this relies
    // on callbacks running in the order they were registered.
    self->models_.whenSettled(
        [self, run = std::move(run)]() mutable { asio::post(self->strand_, std::move(run)); });
  });
}

void ChannelRecognizer::cancel() {
  // Queued work checks this flag before it starts, and a transcription already running sees it
  // through its abort callback.
  cancelled_ = true;
}

bool ChannelRecognizer::modelsReady() {
  if (models_.live()) return true;
  // A model that cannot be had yet is tried again by SpeechModels: the audio waits for it (up to the
  // session's backlog limit).
  if (!waitingForModels_) {
    waitingForModels_ = true;
    // The weak reference keeps a long wait for models from holding the recognizer alive.
    models_.whenSettled([weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self) return;
      asio::post(self->strand_, [self] {
        self->waitingForModels_ = false;
        std::vector<int16_t> held;
        // Emptied before process() runs, because process() puts the samples back into waiting_ and
        // registers again if the models are still not live.
        held.swap(self->waiting_);
        self->held_ = 0;
        if (!self->cancelled_ && !held.empty()) self->process(held);
      });
    });
  }
  return false;
}

void ChannelRecognizer::process(const std::vector<int16_t>& samples) {
  // The flag is tested first so that new audio queues behind the held audio even if the models
  // have just become live; otherwise it would overtake it.
  if (waitingForModels_ || !modelsReady()) {
    waiting_.insert(waiting_.end(), samples.begin(), samples.end());
    held_ = waiting_.size();
    return;
  }
  pending_.insert(pending_.end(), samples.begin(), samples.end());
  size_t n = endpointer_.frameSamples(), at = 0;
  for (; at + n <= pending_.size(); at += n) onFrame(pending_.data() + at);
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
}

void ChannelRecognizer::onFrame(const int16_t* frame) {
  size_t n = endpointer_.frameSamples();
  Endpointer::Cut cut = endpointer_.frame(frame);
  if (cut == Endpointer::Cut::Start) {
    // position_ is still the first sample of this frame and the preroll ends right before it, so
    // the utterance starts that many samples earlier. beginUtterance() clears utterance_ and must
    // come before hear().
    beginUtterance(position_ - preroll_.size());
    // The onset's voiced frames end with this one.
    speechStart_ = position_ - std::min<size_t>(position_, (Endpointer::ONSET_FRAMES - 1) * n);
    hear(preroll_.data(), preroll_.size());
    preroll_.clear();
  }
  if (endpointer_.inUtterance() && endpointer_.lastVoiced()) voicedEnd_ = position_ + n;
  // The cut is tested as well, so that a frame which ends an utterance goes into that utterance
  // and not into the next preroll.
  if (cut == Endpointer::Cut::None && !endpointer_.inUtterance()) {
    preroll_.insert(preroll_.end(), frame, frame + n);
    if (preroll_.size() > PREROLL_SAMPLES) {
      preroll_.erase(preroll_.begin(),
                     preroll_.begin() + static_cast<std::ptrdiff_t>(preroll_.size() - PREROLL_SAMPLES));
    }
  } else {
    hear(frame, n);
    sinceInterim_ += n;
  }
  // Advanced before the switch, because after a split the next utterance starts at the sample
  // following this frame.
  position_ += n;
  switch (cut) {
    case Endpointer::Cut::End:
      finishUtterance(true);
      break;
    case Endpointer::Cut::Split:
      finishUtterance(false);
      beginUtterance(position_);
      // Speech runs on across a split, so there is no onset to look back for. While both are
      // equal, protocolWords() leaves the model's times unstretched.
      speechStart_ = voicedEnd_ = position_;
      break;
    default:
      if (endpointer_.inUtterance()) maybeInterim();
  }
}

void ChannelRecognizer::hear(const int16_t* samples, size_t count) {
  // Scales to the range from -1 up to just below 1: 16384 becomes 0.5. The diarizer gets the same
  // samples, so its turns and utterance_ count from the same start.
  for (size_t i = 0; i < count; ++i) utterance_.push_back(static_cast<float>(samples[i]) / 32768.0f);
  if (diarizer_) diarizer_->feed(samples, count);
}

void ChannelRecognizer::beginUtterance(size_t startSample) {
  if (diarizer_) diarizer_->startUtterance();
  utterance_.clear();
  utteranceStart_ = startSample;
  sinceInterim_ = 0;
  lastInterim_.clear();
  interimShown_ = false;
}

bool ChannelRecognizer::behind(double s) const {
  return seconds(backlog_.load()) > s;
}

// Drops notes and bare punctuation, then stretches the model's times linearly so the first word
// starts at speechFrom and the last ends at speechTo, and finally adds offset. With words spanning
// 0 to 2 s, speech from 0.25 to 1.25 s and offset 10, the scale is 0.5 and a word at 1 to 2 s
// lands at 10.75 to 11.25 s.
std::vector<ChannelRecognizer::Word> ChannelRecognizer::protocolWords(const std::vector<models::Word>& words,
                                                                      double offset, double speechFrom,
                                                                      double speechTo) {
  std::vector<Word> out;
  for (const auto& w : words) {
    std::string text = w.text;
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    text.erase(0, std::min(text.size(), text.find_first_not_of(" \t\n")));
    if (isNote(text)) continue;
    std::string plain = plainWord(text);
    if (plain.empty()) continue;
    out.push_back(Word{plain, text, w.start, w.end});
  }
  if (!out.empty() && speechFrom >= 0 && speechTo > speechFrom) {
    // The minimum span of 0.01 s avoids dividing by zero when the model gives no duration.
    double w0 = out.front().start, w1 = std::max(out.back().end, w0 + 0.01);
    double scale = (speechTo - speechFrom) / (w1 - w0);
    for (auto& w : out) {
      w.start = speechFrom + (w.start - w0) * scale;
      w.end = speechFrom + (w.end - w0) * scale;
    }
  }
  for (auto& w : out) {
    w.start += offset;
    w.end += offset;
  }
  return out;
}

std::vector<ChannelRecognizer::Word> ChannelRecognizer::recognise(const models::SpeechModel& model,
                                                                  models::Urgency urgency) {
  models::TranscribeOptions options;
  options.threads = settings_.threads;
  options.urgency = urgency;
  // An interim is soon replaced by its final: it makes do with less context, which costs less.
  if (urgency == models::Urgency::Interim) options.minContext = 3;
  options.prompt = settings_.prompt;
  options.abort = [this] { return cancelled_.load(); };
  auto words = model.transcribe(utterance_.data(), utterance_.size(), options);
  // A failed transcription looks the same to the callers as one without words.
  if (!words) return {};
  return protocolWords(*words, seconds(utteranceStart_), seconds(speechStart_ - utteranceStart_),
                       seconds(voicedEnd_ - utteranceStart_));
}

void ChannelRecognizer::maybeInterim() {
  if (!settings_.interimResults ||
      sinceInterim_ < static_cast<size_t>(settings_.interimEveryMs) * SAMPLE_RATE / 1000) {
    return;
  }
  // Reset before the lag check, so an interim left out is not retried on the next frame but after
  // a full interval.
  sinceInterim_ = 0;
  if (behind(SKIP_INTERIMS_BEHIND_S)) return;  // the final matters more
  auto model = models_.fast();
  if (!model) return;
  auto words = recognise(*model, models::Urgency::Interim);
  // The turns are not settled until the utterance ends, so all words of an interim carry one
  // provisional speaker.
  std::vector<int> speakers(words.size(), diarizer_ ? diarizer_->provisional() : 0);
  json message = resultMessage(settings_, words, speakers, seconds(utteranceStart_),
                               seconds(utterance_.size()), false, false);
  std::string text = message["channel"]["alternatives"][0]["transcript"];
  if (text.empty() || text == lastInterim_) return;
  lastInterim_ = text;
  interimShown_ = true;
  if (callbacks_.result) callbacks_.result(std::move(message));
}

void ChannelRecognizer::finishUtterance(bool speechFinal) {
  auto model = behind(FAST_FINALS_BEHIND_S) ? models_.fast() : models_.live();
  std::vector<Word> words = model ? recognise(*model, models::Urgency::Final) : std::vector<Word>{};
  std::vector<int> speakers;
  if (diarizer_) {
    auto turns = diarizer_->endUtterance();
    for (const auto& w : words) {
      // Word times are absolute while turns count from the utterance's start. A word at 10.75 to
      // 11.25 s in an utterance starting at 10 s is looked up 1 s in.
      double middle = (w.start + w.end) / 2 - seconds(utteranceStart_);
      speakers.push_back(
          Diarizer::speakerAt(turns, static_cast<size_t>(std::max(0.0, middle) * SAMPLE_RATE)));
    }
  }
  // An utterance that turned out to hold no words still gets a final when an interim was shown, so the
  // client drops that interim.
  if ((!words.empty() || interimShown_) && callbacks_.result && !cancelled_) {
    callbacks_.result(resultMessage(settings_, words, speakers, seconds(utteranceStart_),
                                    seconds(utterance_.size()), true, speechFinal));
  }
  utterance_.clear();
  interimShown_ = false;
  lastInterim_.clear();
}

json ChannelRecognizer::resultMessage(const Settings& settings, const std::vector<Word>& words,
                                      const std::vector<int>& speakers, double start, double duration,
                                      bool isFinal, bool speechFinal) {
  json list = json::array();
  std::string transcript;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& shown = settings.punctuate ? words[i].punctuated : words[i].word;
    json w{{"word", words[i].word},
           {"punctuated_word", words[i].punctuated},
           {"start", millis(words[i].start)},
           {"end", millis(words[i].end)}};
    // Without a matching entry in speakers the word falls to speaker 0.
    if (settings.diarize) w["speaker"] = i < speakers.size() ? speakers[i] : 0;
    list.push_back(std::move(w));
    if (!transcript.empty()) transcript += ' ';
    transcript += shown;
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

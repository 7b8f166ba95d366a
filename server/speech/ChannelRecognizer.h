#pragma once
// Live recognition of one channel of a speech connection: cuts the channel's audio into utterances
// (Endpointer) and produces "Results" messages: interim ones while an utterance grows (the fast model on the
// utterance so far, at most once per `interimEveryMs` of audio), and a final one as soon as it ends (the live
// model on the whole utterance). When recognition falls behind the audio, interims are left out first; when
// it is further behind, finals are made with the fast model until it has caught up.
//
// Until the models are loaded, the audio waits (see ListenSession's backlog limit) and is recognised once
// they are there.
//
// Result message (JSON object):
//   {"type": "Results", "channel_index": [channel, channels], "start": s, "duration": d,
//    "is_final": bool, "speech_final": bool,
//    "channel": {"alternatives": [{"transcript": text,
//                 "words": [{"word", "punctuated_word", "start", "end", "speaker"?}...]}]}}
// Times are seconds from the start of the stream. "speaker" is present when diarize was asked: the number
// of the voice (see Diarizer), per channel from 0 in order of first appearance, the same for the whole
// connection. Words of a final carry the speaker of the stretch they were said in; words of an interim
// carry a provisional number, the best guess for the utterance so far.
//
// Threads: feed/flush/cancel may be called from any thread; the work runs in order on a strand of the
// recognition thread pool, and the callbacks run there. The object stays alive while work is queued.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "server/models/SpeechModels.h"
#include "server/speech/Diarizer.h"
#include "server/speech/Endpointer.h"

namespace kt::server {

class ChannelRecognizer : public std::enable_shared_from_this<ChannelRecognizer> {
 public:
  static constexpr int SAMPLE_RATE = 16000;
  struct Word {
    std::string word;        // lower case, without punctuation
    std::string punctuated;  // as the model wrote it
    double start = 0;        // seconds
    double end = 0;
  };
  struct Settings {
    int channel = 0;
    int channels = 1;
    bool interimResults = false;
    bool punctuate = false;
    bool diarize = false;
    int endpointingMs = 300;
    int maxUtteranceMs = 15000;
    int interimEveryMs = 1000;  // audio between two interim results of one utterance
    std::string prompt;         // custom words: names and jargon
    int threads = 0;            // the recognition library's threads per transcription (0: its default)
  };
  struct Callbacks {
    std::function<void(nlohmann::json)> result;
  };

  static std::shared_ptr<ChannelRecognizer> create(boost::asio::any_io_executor executor,
                                                   models::SpeechModels& models, Settings settings,
                                                   Callbacks callbacks);
  ~ChannelRecognizer();

  // Samples of this channel, 16 kHz, in stream order.
  void feed(std::vector<int16_t> samples);
  // Ends a running utterance (its final result is produced) and runs `done` after everything fed before.
  void flush(std::function<void()> done);
  // Drops work not yet done; no callback runs afterwards.
  void cancel();
  // Samples fed but not yet recognised.
  size_t backlog() const { return backlog_.load() + held_.load(); }

  // The model's words as the protocol gives them: "word" in lower case without punctuation; words that are
  // only a bracketed note ("[MUSIC]", "(laughs)") or a symbol are left out. Their times are the model's
  // (seconds into the utterance), stretched so that the first word starts where the utterance's voiced
  // frames start (`speechFrom`) and the last ends where they end (`speechTo`), then moved by `offset`:
  // the model's own times are rough (a first word often "starts" at the pre-roll), the endpointer's are
  // true to 10 ms, and lines of two channels are ordered by them.
  static std::vector<Word> protocolWords(const std::vector<models::Word>& words, double offset,
                                         double speechFrom = -1, double speechTo = -1);
  // Builds a result message from words whose times are already in stream seconds; `speakers` has one
  // number per word (used when diarizing; missing ones are 0).
  static nlohmann::json resultMessage(const Settings& settings, const std::vector<Word>& words,
                                      const std::vector<int>& speakers, double start, double duration,
                                      bool isFinal, bool speechFinal);

 private:
  ChannelRecognizer(boost::asio::any_io_executor executor, models::SpeechModels& models, Settings settings,
                    Callbacks callbacks);
  void process(const std::vector<int16_t>& samples);
  void onFrame(const int16_t* frame);
  void hear(const int16_t* samples, size_t count);  // audio of the running utterance
  void beginUtterance(size_t startSample);
  void finishUtterance(bool speechFinal);
  void maybeInterim();
  std::vector<Word> recognise(const models::SpeechModel& model, models::Urgency urgency);
  bool behind(double seconds) const;
  bool modelsReady();

  boost::asio::strand<boost::asio::any_io_executor> strand_;
  models::SpeechModels& models_;
  Settings settings_;
  Callbacks callbacks_;
  std::atomic<bool> cancelled_{false};
  std::atomic<size_t> backlog_{0};
  std::atomic<size_t> held_{0};  // samples waiting for the models

  // Owned by the strand.
  std::vector<int16_t> waiting_;  // audio that came before the models
  bool waitingForModels_ = false;
  std::optional<Diarizer> diarizer_;  // only when diarizing
  Endpointer endpointer_;
  std::vector<int16_t> pending_;  // samples of an incomplete frame
  std::vector<int16_t> preroll_;  // the latest frames before an utterance, oldest first
  std::vector<float> utterance_;  // the running utterance's audio
  size_t position_ = 0;           // stream position (samples) of the next frame
  size_t utteranceStart_ = 0;     // stream position of the running utterance
  size_t speechStart_ = 0;        // stream position where the running utterance's voiced frames begin
  size_t voicedEnd_ = 0;          // and where its last voiced frame so far ends
  size_t sinceInterim_ = 0;
  std::string lastInterim_;
  bool interimShown_ = false;  // an interim of this utterance was sent
};

}  // namespace kt::server

#pragma once
// Live recognition of one channel of a speech connection: cuts the channel's audio into utterances
// (Endpointer), runs them through a decoder while they arrive, and produces "Results" messages: interim ones
// while an utterance grows, and a final one as soon as it ends.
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

#include "server/speech/Decoder.h"
#include "server/speech/DecoderPool.h"
#include "server/speech/Diarizer.h"
#include "server/speech/Endpointer.h"

namespace kt::server {

class ChannelRecognizer : public std::enable_shared_from_this<ChannelRecognizer> {
 public:
  struct Settings {
    int channel = 0;
    int channels = 1;
    bool interimResults = false;
    bool punctuate = false;
    bool diarize = false;
    int endpointingMs = 300;
    int maxUtteranceMs = 15000;
    int interimEveryMs = 500;  // audio between two interim results of one utterance
  };
  struct Callbacks {
    std::function<void(nlohmann::json)> result;
    std::function<void(std::string)> failed;  // no decoder could be had; no results will follow
  };

  static std::shared_ptr<ChannelRecognizer> create(boost::asio::any_io_executor executor, DecoderPool& pool,
                                                   Settings settings, Callbacks callbacks);
  ~ChannelRecognizer();

  // Samples of this channel, 16 kHz, in stream order.
  void feed(std::vector<int16_t> samples);
  // Ends a running utterance (its final result is produced) and runs `done` after everything fed before.
  void flush(std::function<void()> done);
  // Drops work not yet done; no callback runs afterwards.
  void cancel();
  // Samples fed but not yet recognised.
  size_t backlog() const { return backlog_.load(); }

  // Builds a result message from words whose times are already in stream seconds; `speakers` has one
  // number per word (used when diarizing; missing ones are 0).
  static nlohmann::json resultMessage(const Settings& settings, const std::vector<Decoder::Word>& words,
                                      const std::vector<int>& speakers, double start, double duration,
                                      bool isFinal, bool speechFinal);

 private:
  ChannelRecognizer(boost::asio::any_io_executor executor, DecoderPool& pool, Settings settings,
                    Callbacks callbacks);
  void process(const std::vector<int16_t>& samples);
  void onFrame(const int16_t* frame);
  void hear(const int16_t* samples, size_t count);  // audio of the running utterance
  void beginUtterance(size_t startSample);
  void finishUtterance(bool speechFinal);
  void maybeInterim();
  std::vector<Decoder::Word> streamWords();
  bool ensureDecoder();

  boost::asio::strand<boost::asio::any_io_executor> strand_;
  DecoderPool& pool_;
  Settings settings_;
  Callbacks callbacks_;
  std::atomic<bool> cancelled_{false};
  std::atomic<size_t> backlog_{0};

  // Owned by the strand.
  std::unique_ptr<Decoder> decoder_;
  std::optional<Diarizer> diarizer_;  // only when diarizing
  bool failed_ = false;
  Endpointer endpointer_;
  std::vector<int16_t> pending_;  // samples of an incomplete frame
  std::vector<int16_t> preroll_;  // the latest frames before an utterance, oldest first
  size_t position_ = 0;           // stream position (samples) of the next frame
  size_t utteranceStart_ = 0;     // stream position of the running utterance
  size_t utteranceSamples_ = 0;
  size_t sinceInterim_ = 0;
  std::string lastInterim_;
  bool interimShown_ = false;  // an interim of this utterance was sent
};

}  // namespace kt::server

#pragma once
// The pre-recorded form of the speech service: a whole recording in one request ("POST /v1/listen?..."),
// answered with one JSON document once all of it is recognised.
//
// The body is either a WAV file (16-bit PCM at 16 kHz, 1 or 2 channels; its header decides the channels) or
// raw linear16 as the query describes it (encoding, sample_rate, channels), the same query as a streaming
// connection (multichannel, diarize, punctuate, keywords...).
//
// Each channel is cut into utterances by the Endpointer; utterances are joined, their pauses replaced by a
// short silence, into stretches of at most MAX_STRETCH_S seconds, and each stretch is recognised with beam
// search over the model's whole context. Times are given back in the recording's own time. With diarize, the
// channel's voices are clustered over the whole recording: a first pass over every utterance learns the
// voices, a second assigns each utterance (and each side of a change inside one) to the nearest of them, and
// the voices are numbered in order of first appearance among the words, without gaps.
//
// Answer:
//   {"metadata": {"request_id", "created", "duration", "channels", "models": [name]},
//    "results": {"channels": [{"alternatives": [{"transcript", "confidence",
//                 "words": [{"word", "punctuated_word", "start", "end", "confidence", "speaker"?}...]}]}]}}
// One entry of "channels" per recognised stream (see ListenParams::streams).
//
// Threads: none of its own; the caller runs it where it may take long (the server: one low-priority thread).
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/Result.h"
#include "server/models/SpeechModels.h"
#include "server/speech/ListenParams.h"

namespace kt::server {

struct PrerecordedAudio {
  std::vector<std::vector<int16_t>> streams;  // one per recognised stream, 16 kHz
  double duration = 0;                        // seconds
  int channels = 1;                           // of the audio sent
};

class Prerecorded {
 public:
  static constexpr int SAMPLE_RATE = 16000;
  static constexpr double MAX_STRETCH_S = 28;

  // Reads the request's body as `params` describe it (a WAV header overrides channels); `params.channels`
  // is set from the audio. Error 400 for audio it cannot take.
  static Result<PrerecordedAudio> readBody(const std::string& body, ListenParams& params);

  // A stretch of a channel that is recognised at once: pieces of the channel, joined by GAP_S of silence.
  struct Piece {
    size_t start = 0;  // channel samples, end excluded
    size_t end = 0;
    // Where its voiced frames start and end (within start..end): its words are stretched onto them, the
    // model's own times being rough. Unset (0, 0): the words keep the model's times.
    size_t speechFrom = 0;
    size_t speechTo = 0;
  };
  struct Stretch {
    std::vector<Piece> pieces;
  };
  static constexpr double GAP_S = 0.3;
  // The channel's utterances (with a little of the audio around each), in order.
  static std::vector<Piece> utterances(const std::vector<int16_t>& samples);
  // Consecutive utterances joined into stretches of at most `maxSeconds` (a longer utterance is a stretch
  // of its own, cut into pieces of at most that length).
  static std::vector<Stretch> plan(const std::vector<Piece>& utterances, double maxSeconds = MAX_STRETCH_S);
  // A time (seconds) in the joined audio of `stretch` as a time in the channel.
  static double channelTime(const Stretch& stretch, double t);

  struct Options {
    int threads = 0;  // of each transcription, see TranscribeOptions
    int workers = 1;  // stretches recognised at once, each on threads of its own (which inherit its priority)
    int beamSize = 5;
    std::function<bool()> abort;  // true: stop as soon as possible (the answer is an error)
    // True while live recognition is under way: no stretch starts then, and one running is stopped and
    // done again once it is over, so that the live results are never held up.
    std::function<bool()> liveBusy;
    std::function<void(double)>
        progress;  // 0..1, after each stretch (on any of the pass's threads, one at a time)
  };
  static Result<nlohmann::json> transcribe(const models::SpeechModel& model, const PrerecordedAudio& audio,
                                           const ListenParams& params, const Options& options,
                                           const std::string& requestId);
  // Speaker numbers made consecutive in order of first appearance.
  static std::vector<int> renumber(const std::vector<int>& speakers);
};

}  // namespace kt::server

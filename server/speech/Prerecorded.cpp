/*
 * Turns a whole recording held in memory into one JSON answer. The body is unpacked into one
 * sample vector per recognised stream; each is cut into utterances at silences, and these are
 * packed, with gaps of silence between them, into stretches for the model. Worker threads
 * recognise the stretches as independent jobs, and the calling thread then maps the words back to
 * the recording's time, assigns speakers and builds the answer channel by channel. readBody has to
 * come first, because a WAV header overrides the channel count in the parameters.
 */
#include "server/speech/Prerecorded.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>

#include "server/http/HttpError.h"
#include "server/speech/ChannelRecognizer.h"
#include "server/speech/Diarizer.h"
#include "server/speech/Endpointer.h"

namespace kt::server {

using nlohmann::json;

namespace {

// At 16000 samples a second this is 4800. It must cover the onset frames before the one that
// reports the start, or speechFrom would lie before start and the unsigned differences in
// transcribe would wrap.
constexpr size_t BEFORE_SAMPLES = Prerecorded::SAMPLE_RATE * 3 / 10;  // kept before an utterance's onset
constexpr int SILENCE_MS = 300;                                       // ends an utterance

double seconds(size_t samples) {
  return static_cast<double>(samples) / Prerecorded::SAMPLE_RATE;
}
double millis(double s) {
  return std::round(s * 1000) / 1000;
}
uint32_t le32(const std::string& b, size_t at) {
  auto u = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(b[at + i])); };
  return u(0) | u(1) << 8 | u(2) << 16 | u(3) << 24;
}
uint16_t le16(const std::string& b, size_t at) {
  auto u = [&](size_t i) { return static_cast<uint16_t>(static_cast<unsigned char>(b[at + i])); };
  return static_cast<uint16_t>(u(0) | u(1) << 8);
}

std::string nowIso() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

struct Located {
  size_t piece = 0;
  double offset = 0;  // where the piece starts in the joined audio, seconds
};

// Finds the piece that a time in the joined audio belongs to. Each gap is shared by halves: with
// pieces of 2 s and 3 s and a gap of 1 s, times below 2.5 belong to the first, the others to the
// second, whose offset is 3. The last piece also takes times past the end. For a stretch without
// pieces the result must not be used as an index.
Located locate(const Prerecorded::Stretch& stretch, double t) {
  double at = 0;
  for (size_t i = 0; i < stretch.pieces.size(); ++i) {
    double length = seconds(stretch.pieces[i].end - stretch.pieces[i].start);
    if (i + 1 == stretch.pieces.size() || t < at + length + Prerecorded::GAP_S / 2) return {i, at};
    at += length + Prerecorded::GAP_S;
  }
  return {};
}

// A time in a gap or past the end is pulled to the nearest edge of the piece, as the gap does not
// exist in the recording.
double inPiece(const Prerecorded::Piece& piece, double offset, double t) {
  return seconds(piece.start) + std::clamp(t - offset, 0.0, seconds(piece.end - piece.start));
}

}  // namespace

// Without a WAV header the body is taken as raw 16-bit samples, interleaved in the channel count
// that `params` already has.
Result<PrerecordedAudio> Prerecorded::readBody(const std::string& body, ListenParams& params) {
  size_t dataAt = 0, dataBytes = body.size();
  if (body.size() >= 12 && body.compare(0, 4, "RIFF") == 0 && body.compare(8, 4, "WAVE") == 0) {
    bool format = false;
    dataBytes = 0;
    size_t at = 12;
    while (at + 8 <= body.size()) {
      std::string id = body.substr(at, 4);
      size_t size = le32(body, at + 4);
      size_t content = at + 8;
      if (id == "fmt " && size >= 16 && content + 16 <= body.size()) {
        uint16_t tag = le16(body, content), channels = le16(body, content + 2),
                 bits = le16(body, content + 14);
        uint32_t rate = le32(body, content + 4);
        if ((tag != 1 && tag != 0xFFFE) || bits != 16) {
          return httpError(400, "Only WAV files of 16-bit PCM are supported.");
        }
        if (rate != SAMPLE_RATE) return httpError(400, "Only the sample rate 16000 is supported.");
        if (channels < 1 || channels > 2) return httpError(400, "Only 1 or 2 channels are supported.");
        // The file's own count replaces the query's, and with it the number of streams that
        // params.streams() gives below.
        params.channels = channels;
        format = true;
      } else if (id == "data") {
        if (!format) return httpError(400, "The WAV file has no format before its data.");
        dataAt = content;
        // A WAV written as a stream may not know its length: the data goes to the end of the body.
        dataBytes = std::min(size, body.size() - content);
        break;
      }
      // Chunks are padded to an even length: a size of 5 moves on by 6.
      at = content + size + (size & 1);
    }
    if (!format || dataAt == 0) return httpError(400, "The WAV file has no audio data.");
  } else if (!body.empty() && (body.front() == '{' || body.front() == '[')) {
    return httpError(400, "Send the audio itself as the request's body; audio at an address is not fetched.");
  }
  const size_t channels = static_cast<size_t>(params.channels);
  // Rounds down, so an incomplete last frame is dropped: 4003 bytes in stereo give 1000 frames.
  const size_t frames = dataBytes / (2 * channels);
  if (frames == 0) return httpError(400, "The request has no audio.");
  PrerecordedAudio audio;
  audio.channels = params.channels;
  audio.duration = seconds(frames);
  const size_t streams = static_cast<size_t>(params.streams());
  audio.streams.assign(streams, std::vector<int16_t>(frames));
  const auto* p = reinterpret_cast<const unsigned char*>(body.data() + dataAt);
  for (size_t f = 0; f < frames; ++f) {
    int sum = 0;
    for (size_t ch = 0; ch < channels; ++ch) {
      const unsigned char* s = p + (f * channels + ch) * 2;
      auto v = static_cast<int16_t>(static_cast<uint16_t>(s[0] | s[1] << 8));
      if (streams == channels) {
        audio.streams[ch][f] = v;
      } else {
        sum += v;
      }
    }
    if (streams != channels) audio.streams[0][f] = static_cast<int16_t>(sum / static_cast<int>(channels));
  }
  return audio;
}

// Runs the endpointer over whole frames and turns its cuts into pieces. speechFrom and speechTo
// mark the voiced part; start and end also take in the audio before the onset and the closing
// silence.
std::vector<Prerecorded::Piece> Prerecorded::utterances(const std::vector<int16_t>& samples) {
  // Cut by length a little under the stretch's limit, so that the audio kept before it still fits.
  Endpointer endpointer(
      Endpointer::Settings{SAMPLE_RATE, SILENCE_MS, static_cast<int>(MAX_STRETCH_S * 1000) - 1000});
  const size_t n = endpointer.frameSamples();
  std::vector<Piece> out;
  size_t start = 0, speechFrom = 0, speechTo = 0;
  auto close = [&](size_t end) {
    // Strictly less: after a Split the next piece starts exactly at the last end and stays a piece
    // of its own.
    if (!out.empty() && start < out.back().end) {
      // The audio kept before this one reaches into the last: one piece
      out.back().end = end;
      out.back().speechTo = speechTo;
    } else {
      out.push_back(Piece{start, end, speechFrom, speechTo});
    }
  };
  size_t at = 0;
  for (; at + n <= samples.size(); at += n) {
    Endpointer::Cut cut = endpointer.frame(samples.data() + at);
    // The start is reported on the last of the ONSET_FRAMES frames, so speech began that many less
    // one earlier, or at 0 near the beginning.
    if (cut == Endpointer::Cut::Start) {
      // The onset's voiced frames end with this one.
      speechFrom = at - std::min(at, static_cast<size_t>(Endpointer::ONSET_FRAMES - 1) * n);
      speechTo = at + n;
    }
    if (endpointer.inUtterance() && endpointer.lastVoiced()) speechTo = at + n;
    switch (cut) {
      case Endpointer::Cut::Start:
        start = at > BEFORE_SAMPLES ? at - BEFORE_SAMPLES : 0;
        break;
      case Endpointer::Cut::End:
        close(at + n);
        break;
      case Endpointer::Cut::Split:
        close(at + n);
        start = speechFrom = speechTo = at + n;
        break;
      case Endpointer::Cut::None:
        break;
    }
  }
  // Speech still running at the end: the last piece also takes the samples too few for a whole
  // frame.
  if (endpointer.inUtterance()) close(samples.size());
  return out;
}

// Packs utterances in order, as many to a stretch as fit with the gaps counted. With a limit of 30
// s and a gap of 1 s, utterances of 10, 12 and 9 s give a stretch of 23 s and one of 9 s, since 33
// would be too long.
std::vector<Prerecorded::Stretch> Prerecorded::plan(const std::vector<Piece>& utterances, double maxSeconds) {
  const auto max = static_cast<size_t>(maxSeconds * SAMPLE_RATE);
  const auto gap = static_cast<size_t>(GAP_S * SAMPLE_RATE);
  std::vector<Stretch> out;
  size_t length = 0;  // of the joined audio of the last stretch
  for (const Piece& u : utterances) {
    size_t size = u.end - u.start;
    // An utterance of 70 s at a limit of 30 becomes slices of 30, 30 and 10. Setting the length to
    // the maximum then keeps the next utterance from joining the last slice, however short.
    if (size > max) {
      for (size_t at = u.start; at < u.end; at += max)
        out.push_back(Stretch{{Piece{at, std::min(u.end, at + max)}}});
      length = max;
      continue;
    }
    if (out.empty() || length + gap + size > max) {
      out.push_back(Stretch{{u}});
      length = size;
    } else {
      out.back().pieces.push_back(u);
      length += gap + size;
    }
  }
  return out;
}

// Maps a time in the joined audio back to the channel. With pieces at 5 to 7 s and 20 to 23 s and
// a gap of 1 s, 3.5 lies 0.5 into the second and gives 20.5.
double Prerecorded::channelTime(const Stretch& stretch, double t) {
  if (stretch.pieces.empty()) return t;
  Located l = locate(stretch, t);
  return inPiece(stretch.pieces[l.piece], l.offset, t);
}

// Numbers speakers by first appearance: 4, 1, 4, 2 becomes 0, 1, 0, 2.
std::vector<int> Prerecorded::renumber(const std::vector<int>& speakers) {
  std::vector<int> order, out;
  for (int s : speakers) {
    auto it = std::find(order.begin(), order.end(), s);
    if (it == order.end()) it = order.insert(order.end(), s);
    out.push_back(static_cast<int>(it - order.begin()));
  }
  return out;
}

Result<json> Prerecorded::transcribe(const models::SpeechModel& model, const PrerecordedAudio& audio,
                                     const ListenParams& params, const Options& options,
                                     const std::string& requestId) {
  struct Work {
    std::vector<Piece> utterances;
    std::vector<Stretch> stretches;
  };
  std::vector<Work> work;
  struct Job {
    size_t channel, stretch;
    std::vector<models::Word> words;
    std::optional<Error> error;
  };
  std::vector<Job> jobs;
  for (size_t c = 0; c < audio.streams.size(); ++c) {
    Work w;
    w.utterances = utterances(audio.streams[c]);
    w.stretches = plan(w.utterances);
    // Jobs stand in order of channel, then stretch, and the assembly of the answer relies on it.
    for (size_t s = 0; s < w.stretches.size(); ++s) jobs.push_back(Job{c, s, {}, std::nullopt});
    work.push_back(std::move(w));
  }
  // Both callbacks are optional. Several workers may call them at once, so they must allow that.
  auto aborted = [&] { return options.abort && options.abort(); };
  auto busy = [&] { return options.liveBusy && options.liveBusy(); };

  // The stretches are recognised on `workers` threads at once (each a transcription of its own), in order.
  std::atomic<size_t> next{0}, done{0};
  std::atomic<bool> failed{false};
  std::mutex progressMutex;
  auto worker = [&] {
    // next++ hands each index to one worker, and a worker writes to its own job alone, so the jobs
    // need no lock. A failure keeps the others from taking more.
    for (size_t i; !failed && (i = next++) < jobs.size();) {
      Job& job = jobs[i];
      const auto& samples = audio.streams[job.channel];
      const Stretch& stretch = work[job.channel].stretches[job.stretch];
      std::vector<float> joined;
      for (size_t k = 0; k < stretch.pieces.size(); ++k) {
        // The gap must have the length that plan and locate count with, or the word times would
        // drift.
        if (k > 0) joined.resize(joined.size() + static_cast<size_t>(GAP_S * SAMPLE_RATE), 0.0f);
        for (size_t x = stretch.pieces[k].start; x < stretch.pieces[k].end; ++x) {
          joined.push_back(static_cast<float>(samples[x]) / 32768.0f);
        }
      }
      models::TranscribeOptions o;
      o.threads = options.threads;
      o.urgency = models::Urgency::Background;
      o.beamSize = options.beamSize;
      o.trimContext = false;
      o.prompt = params.prompt();
      // Lets a transcription under way end early; `failed` is part of it so that one worker's
      // error also stops the others.
      o.abort = [&] { return failed || aborted() || busy(); };
      for (;;) {
        while (busy() && !aborted()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (aborted()) {
          failed = true;
          return;
        }
        auto words = model.transcribe(joined.data(), joined.size(), o);
        // Comes before the look at `words`, so that an interruption is not recorded as an error of
        // the job.
        if (failed || aborted()) {
          failed = true;
          return;
        }
        if (busy()) continue;  // live recognition began meanwhile: this stretch is done again after it
        if (!words) {
          job.error = words.error();
          failed = true;
          return;
        }
        job.words = std::move(*words);
        break;
      }
      size_t finished = ++done;
      if (options.progress) {
        std::lock_guard lock(progressMutex);
        options.progress(static_cast<double>(finished) / static_cast<double>(jobs.size()));
      }
    }
  };
  {
    std::vector<std::thread> threads;
    // The calling thread works too: 4 workers and 3 jobs start 2 threads. Without jobs the width
    // is 0 and worker() returns at once.
    const size_t width = std::min(static_cast<size_t>(std::max(1, options.workers)), jobs.size());
    for (size_t k = 1; k < width; ++k) threads.emplace_back(worker);
    worker();
    for (auto& t : threads) t.join();
  }
  if (aborted()) return httpError(503, "The transcription was stopped.");
  for (const Job& job : jobs) {
    if (job.error) return *job.error;
  }
  // Reached when a worker saw the abort but the callback no longer reports it; some jobs then have
  // no words.
  if (failed) return httpError(503, "The transcription was stopped.");

  json channels = json::array();
  size_t at = 0;  // the first job of channel c
  for (size_t c = 0; c < audio.streams.size(); ++c) {
    const auto& samples = audio.streams[c];
    const Work& w = work[c];
    struct Said {
      ChannelRecognizer::Word word;
      float confidence;
    };
    std::vector<Said> said;
    for (; at < jobs.size() && jobs[at].channel == c; ++at) {
      const Stretch& stretch = w.stretches[jobs[at].stretch];
      // Each piece's words, in the piece's time, stretched onto its voiced frames.
      const auto& words = jobs[at].words;
      for (size_t i = 0; i < words.size();) {
        Located l = locate(stretch, words[i].start);
        const Piece& piece = stretch.pieces[l.piece];
        std::vector<models::Word> group;
        std::vector<float> confidence;
        for (; i < words.size() && locate(stretch, words[i].start).piece == l.piece; ++i) {
          // Tested word by word, so that `group` and `confidence` skip the same notes and stay in
          // step.
          if (ChannelRecognizer::protocolWords({words[i]}, 0).empty()) continue;  // a note, not a word
          models::Word w = words[i];
          // Back to the piece's own time, since its start is passed separately below. An end that
          // falls in a later piece is cut at the end of this one.
          w.start = inPiece(piece, l.offset, w.start) - seconds(piece.start);
          w.end = std::max(w.start, inPiece(piece, l.offset, w.end) - seconds(piece.start));
          group.push_back(std::move(w));
          confidence.push_back(words[i].probability);
        }
        const bool voiced = piece.speechTo > piece.speechFrom;
        auto made = ChannelRecognizer::protocolWords(group, seconds(piece.start),
                                                     voiced ? seconds(piece.speechFrom - piece.start) : -1,
                                                     voiced ? seconds(piece.speechTo - piece.start) : -1);
        for (size_t k = 0; k < made.size() && k < confidence.size(); ++k) {
          said.push_back(Said{std::move(made[k]), confidence[k]});
        }
      }
    }

    std::vector<int> speakers;
    if (params.diarize) {
      // Two passes over every utterance of the channel: the first learns the voices from the whole
      // recording, the second assigns each utterance to the nearest of them.
      Diarizer diarizer;
      std::vector<std::vector<Diarizer::Turn>> turns;
      for (int pass = 0; pass < 2; ++pass) {
        for (const Piece& u : w.utterances) {
          if (aborted()) return httpError(503, "The transcription was stopped.");
          diarizer.startUtterance();
          diarizer.feed(samples.data() + u.start, u.end - u.start);
          auto t = diarizer.endUtterance();
          if (pass == 1) turns.push_back(std::move(t));
        }
      }
      for (const auto& s : said) {
        auto middle = static_cast<size_t>((s.word.start + s.word.end) / 2 * SAMPLE_RATE);
        size_t best = 0;
        size_t bestDistance = SIZE_MAX;
        for (size_t i = 0; i < w.utterances.size(); ++i) {
          const Piece& u = w.utterances[i];
          // Distance in samples from the word's middle to the utterance, 0 inside: for 16000 to
          // 48000, a middle at 50000 gives 2001. The first of equally near utterances wins.
          size_t d = middle < u.start ? u.start - middle : middle >= u.end ? middle - u.end + 1 : 0;
          if (d < bestDistance) bestDistance = d, best = i;
        }
        size_t within = w.utterances.empty() ? 0 : middle - std::min(middle, w.utterances[best].start);
        speakers.push_back(turns.empty() ? 0 : Diarizer::speakerAt(turns[best], within));
      }
      // Each channel has its own diarizer, so numbers start at 0 in each and the same number in
      // two channels need not be the same voice.
      speakers = renumber(speakers);
    }

    json list = json::array();
    std::string transcript;
    double confidence = 0;
    for (size_t i = 0; i < said.size(); ++i) {
      const auto& word = said[i].word;
      json j{{"word", word.word},
             {"punctuated_word", word.punctuated},
             {"start", millis(word.start)},
             {"end", millis(word.end)},
             {"confidence", millis(said[i].confidence)}};
      if (params.diarize) j["speaker"] = speakers[i];
      list.push_back(std::move(j));
      if (!transcript.empty()) transcript += ' ';
      transcript += params.punctuate ? word.punctuated : word.word;
      confidence += said[i].confidence;
    }
    if (!said.empty()) confidence /= static_cast<double>(said.size());
    channels.push_back(json{{"alternatives", json::array({json{{"transcript", transcript},
                                                               {"confidence", millis(confidence)},
                                                               {"words", std::move(list)}}})}});
  }
  // The metadata counts the input's channels, while the results hold one entry per recognised
  // stream: stereo that was mixed gives 2 there and a single entry here.
  return json{{"metadata",
               {{"request_id", requestId},
                {"created", nowIso()},
                {"duration", millis(audio.duration)},
                {"channels", audio.channels},
                {"models", json::array({model.name()})}}},
              {"results", {{"channels", std::move(channels)}}}};
}

}  // namespace kt::server

#pragma once
// The two-channel merge of the live transcript.
//
// Channel 0 is the system audio (the other participants, "them"), channel 1 the microphone (the user,
// "you"). Every final result is held for `hold` seconds, its words are compared with the words the other
// channel heard around the same stream time, and it is then passed on as a line or dropped as an echo of
// the other channel. Four counters over the whole recording judge whether the system audio as a whole is
// only an echo of the microphone, and which channel usually hears speech first.
//
// A microphone final that repeats what the call audio said a moment before (the far end's voice picked up
// by the microphone, as the speech service heard it there: not always word for word, and sometimes in one
// final with the user's own words) loses those words: half of its words or more heard on the call audio
// up to ECHO_WINDOW_SECONDS earlier make it a repeat, and only the user's own stretches of three words or
// more stay (shorter ones are taken for the echo misheard); a run of three such words or more goes from any
// microphone final. What is left is passed on as the user's; a final with nothing left is dropped as an echo.
//
// Pure logic: no clock, no thread, no lock. The owner (LiveTranscriber) calls it only from its serial
// queue. Finals for a channel other than 0 or 1 are ignored by add(): they never become pending, change
// no counter and never touch `heard`.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kt {

// One recognised word: normalised text and start time in the stream, in seconds.
struct Word {
  std::string w;
  double t = 0;
  bool operator==(const Word&) const = default;
};

// One final result of one channel.
struct Final {
  int ch = 0;                      // 0 system audio, 1 microphone
  std::string text;                // trimmed, not empty
  std::vector<Word> words;         // in the order the service gave them; may be empty
  std::optional<int64_t> speaker;  // most frequent speaker among the words
  double arrived = 0;              // seconds since the transcriber was created
};

// One line that passed the merge.
struct Out {
  std::string who;  // "you" for channel 1, "them" for channel 0
  std::string text;
  std::optional<int64_t> speaker;
  std::optional<double> at;  // stream time of its first word, seconds; none without word times
  bool operator==(const Out&) const = default;
};

// "you" for channel 1 (microphone), "them" for any other channel.
const char* whoOfChannel(int ch);

// Due: the finals whose hold has passed are decided; All: every final still held (the end).
enum class Drain { Due, All };

class LiveMerge {
 public:
  static constexpr double DEFAULT_HOLD_SECONDS = 2.0;
  // How much of each channel's recent speech `heard` keeps, in stream seconds.
  static constexpr double HEARD_SECONDS = 30.0;
  // And at most this many of its newest words: far more than 30 seconds of speech, so it only bounds the
  // memory and the matching time when a speech service stamps many words with the same time.
  static constexpr size_t MAX_HEARD_WORDS = 2000;
  // Words of the two channels match when their start times differ by at most this much.
  static constexpr double MATCH_WINDOW_SECONDS = 0.5;
  // Leads within this much of zero count as "heard at the same moment" (the microphone wins).
  static constexpr double TIE_SECONDS = 0.03;
  // A microphone word repeats a call audio word of the same text heard up to this much earlier (the
  // echo's delay and the speech service's timing of the two copies).
  static constexpr double ECHO_WINDOW_SECONDS = 1.0;
  // Runs of this many repeated words go from any microphone final; the user's own stretches kept in a
  // repeat have at least USER_RUN_WORDS words.
  static constexpr size_t REPEAT_RUN_WORDS = 3;
  static constexpr size_t USER_RUN_WORDS = 3;
  // How long a microphone final waits at most for the call audio's sentence under way (the speech service
  // ends a sentence after 15 s at most).
  static constexpr double MAX_REPEAT_WAIT_SECONDS = 15.0;

  struct Counters {
    int64_t micLed = 0;
    int64_t sysLed = 0;
    int64_t micOnly = 0;
    int64_t sysOnly = 0;
    int64_t micTied = 0;  // of micLed: heard at the same moment on both channels
    bool operator==(const Counters&) const = default;
  };

  explicit LiveMerge(double holdSeconds = DEFAULT_HOLD_SECONDS);

  // Lower-cased letters and numbers of `s` only (see text::normalizeWord).
  static std::string norm(std::string_view s);

  // Queues `f` for a decision and records its words as heard on its channel, keeping only the last
  // HEARD_SECONDS of that channel (by the time of its last word) and at most MAX_HEARD_WORDS words.
  void add(Final f);
  // Seconds by which f.ch heard the final's words before the other channel (positive: f.ch first): the
  // median of the per-word time differences, or none when fewer than 60 % of its words were heard there.
  std::optional<double> lead(const Final& f) const;
  // Decides every pending final that arrived at least `hold` seconds before `nowSeconds` (all of them
  // with Drain::All), in arrival order, and returns the lines that pass.
  std::vector<Out> commit(double nowSeconds, Drain which);
  // The call audio has a sentence under way (the speech service's interim results) that the microphone
  // may be repeating (the microphone hears the speakers): microphone finals wait past their hold until it
  // has come as a final, at most MAX_REPEAT_WAIT_SECONDS after they arrived. Drain::All decides them at once.
  void setCallAudioUnderWay(bool underWay) { callUnderWay_ = underWay; }

  // The system audio is judged an echo of the microphone: at least 10 finals the microphone clearly heard
  // first (ties say nothing about which side is the echo), and the call side's own finals (sysLed +
  // sysOnly) at most 0.15 x as many. A call side that has once had clearly more speech of its own (three
  // finals or more, beyond that share) is never judged an echo afterwards: a run of finals that later reach
  // the microphone first (the channels out of step after a stall, one person talking for a while) must not
  // take the other side out of the recording.
  bool systemIsMicEcho() const;
  // The call side has had speech of its own (see systemIsMicEcho).
  bool systemHadOwnSpeech() const { return ownSpeech_; }
  // The microphone usually hears speech first: micLed >= sysLed.
  bool micUsuallyFirst() const;

  const Counters& counters() const { return counters_; }
  // What becomes of a microphone final's repeats of the call audio: nothing (Keep: the other rules
  // decide), Trim (`text` is what stays of it) or Drop.
  struct Repeats {
    enum class Outcome { Keep, Trim, Drop };
    Outcome outcome = Outcome::Keep;
    std::string text;
    std::optional<double> at;  // Trim: the time of the first word kept
  };
  Repeats repeats(const Final& f) const;

  const std::vector<Final>& pending() const { return pending_; }
  const std::vector<Word>& heard(int ch) const { return heard_.at(static_cast<size_t>(ch)); }
  double hold() const { return hold_; }

 private:
  std::vector<Final> pending_;
  std::array<std::vector<Word>, 2> heard_;
  Counters counters_;
  bool ownSpeech_ = false;
  bool callUnderWay_ = false;
  double hold_;
};

}  // namespace kt

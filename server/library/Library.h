#pragma once
// The signed-in user's Library: live transcripts pushed while recording, and the notes filed from uploads.
//
// A note is made by "finish" from a stored upload: its title, length, computer, loudness series, the live
// transcript named by its live identifier, and the audio file. Uploads shorter than the threshold are
// discarded instead ("too short"). Filing is idempotent: finishing the same path again answers the same
// outcome. Uploads of the same recording (the same audio content, sent again after the program died
// mid-filing) make one note: finishing another copy answers the note already made, and copies stored but
// never finished are folded into the note when it is made; only the note's own audio file is kept.
//
// Threads: every method may be called from any thread.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Result.h"
#include "server/WallClock.h"
#include "server/store/Database.h"

namespace kt::server {

class Library {
 public:
  struct Line {
    std::string who;
    std::string text;
    std::optional<std::string> speaker;
    std::optional<int64_t> atMs;  // when it was said, from the start of the recording, when known
  };
  struct Finish {
    std::string path;
    int64_t durationSec = 0;
    std::string computer;
    std::optional<nlohmann::json> levels;  // an object
    std::optional<std::string> liveId;
    // When the recording started; the note is dated and titled by it. Without it, the filing's time less
    // the recording's length. A time after the filing counts as the filing's time.
    std::optional<int64_t> startedAtMs;
    std::optional<std::string> meeting;  // the meeting app it recorded ("Google Meet"), when one was seen
  };
  struct Filed {
    std::optional<int64_t> noteId;  // none when too short
    std::string title;
    bool tooShort = false;
  };

  Library(Database& db, std::filesystem::path audioDir, WallClock clock, int64_t minSeconds);

  // Lines one live transcript may hold: four hours of talk are far fewer.
  static constexpr int64_t MAX_LIVE_LINES = 50000;

  Result<std::string> startLive(int64_t accountId, const std::string& computer);
  // Appends lines to a live transcript of this account; `end` marks it ended. Error 404 for a live
  // identifier that is unknown or belongs to someone else, 413 when the lines would take the transcript
  // past MAX_LIVE_LINES (nothing is added). Each line is stamped with when it was said: its own time when
  // it has one, else judged from its arrival (see saidAt).
  Result<void> pushLive(int64_t accountId, std::string_view liveId, const std::vector<Line>& lines, bool end);

  // Writes the note's lines anew (a pass over the whole recording after the meeting): the lines it had
  // go, these take their place, in this order; the user's corrections and names stay and land on the new
  // lines (see LineEdits); the search follows. Doing it again with the same lines changes nothing. Error
  // 404 when there is no such note of this account, 413 past MAX_LIVE_LINES. New lines ask for the
  // summary again (with summaries on), unless the user wrote it.
  Result<void> replaceLines(int64_t accountId, int64_t noteId, const std::vector<Line>& lines);

  // Error 404 when the path names no upload of this account, 409 when its upload has not completed.
  Result<Filed> finish(int64_t accountId, const Finish& request);

  // {"notes": [{"id", "title", "duration_sec", "computer", "created_at", "has_audio"}...]}, newest first.
  Result<nlohmann::json> list(int64_t accountId);
  // The notes whose title or transcript has every word of `text` (as a word or the start of one; case and
  // accents aside), best first and newest first among equals, at most SEARCH_LIMIT of them; each with
  // "snippet": HTML-escaped text around the hits, each hit in <mark>...</mark>. Blank text: list().
  // A word given again, or the start of another word given, adds nothing and is left out (every note
  // with the longer word has the shorter). Error 400 for a text longer than MAX_SEARCH_CHARS, for more
  // than MAX_SEARCH_WORDS words left, or more than MAX_SHORT_WORDS of them shorter than SHORT_WORD_CHARS
  // (a word of one or two letters starts a large part of every transcript's words).
  Result<nlohmann::json> search(int64_t accountId, std::string_view text);
  // One note: the members above plus "levels" (object or null), "transcript" (array of lines: "who",
  // "text", "label" (see text::speakerLabel, or the name the user gave that voice), and "speaker" and
  // "at_ms" when known; a call-side line has "voice", its label without a name; a corrected one has
  // "edited": true) and "speakers" (the call side's voices in the note: "voice", and "name" when named).
  // The user's corrections (see LineEdits) are applied.
  Result<nlohmann::json> note(int64_t accountId, int64_t noteId);

  // A correction of one line; what is not given stays.
  struct LineChange {
    std::optional<std::string> text;
    std::optional<std::string> who;                     // "you" or "them"
    std::optional<std::optional<std::string>> speaker;  // a call-side voice: "0", "1", ... or none
  };
  // Corrects line `index` of the note as note() shows it, whose text the user saw as `shown` (else error
  // 409: the note changed meanwhile). A text is trimmed, 1 to MAX_LINE_CHARS characters, one line; a
  // speaker is "you", or "them" with a voice number below 1000 (else error 400). Error 404 when there is
  // no such note or line. Answers the note.
  Result<nlohmann::json> editLine(int64_t accountId, int64_t noteId, size_t index, std::string_view shown,
                                  const LineChange& change);
  // Names a call-side voice of the note (its label: "Them", "Them 2", ...) on every line, in search and in
  // exports; a blank name gives it back its label. A name is trimmed, at most MAX_NAME_CHARS characters,
  // one line (else error 400). Answers the note.
  Result<nlohmann::json> nameSpeaker(int64_t accountId, int64_t noteId, std::string_view voice,
                                     std::string_view name);
  struct Audio {
    std::filesystem::path file;
    std::string title;  // of the note
  };
  // The note's audio file. Error 404 when there is no such note or it has no audio.
  Result<Audio> audio(int64_t accountId, int64_t noteId);
  // A new secret by which a media player (which sends no bearer token) fetches the note's audio, for
  // MEDIA_LINK_LIFETIME; error 404 as audio(). Links that expired are forgotten here.
  Result<std::string> audioLink(int64_t accountId, int64_t noteId);
  // The audio a link's secret names. Error 404 for an unknown or expired secret, or a note gone since.
  Result<Audio> audioByLink(std::string_view secret);
  static constexpr std::chrono::hours MEDIA_LINK_LIFETIME{12};
  // Gives the note a new title (trimmed; 1 to MAX_TITLE_CHARS characters, no control characters, else
  // error 400) and answers its summary.
  Result<nlohmann::json> rename(int64_t accountId, int64_t noteId, std::string_view title);
  // Removes the note with its transcript, its audio file and its place in the search index. Error 404
  // when there is no such note of this account.
  Result<void> remove(int64_t accountId, int64_t noteId);

  // ---- Summaries (LibrarySummary.cpp) ----
  // A note's summary is written by a model after its transcript is final. note() shows it as "summary":
  // {"status": "pending"|"ready"|"failed", "text", "decisions": [text], "action_items": [{"text", "owner"?,
  // "due"?, "at_ms"?}], "covered_ms", "progress" (0..1, while pending), "edited" (the user changed it),
  // "error" (when failed)}, or null when none was asked for. Its text, decisions and items are searched.

  // Whether filing a note with a transcript asks for its summary (a summarizer runs).
  void setSummaries(bool on) { summaries_ = on; }
  // Asks for the note's summary to be written (again): pending, the user's edits given up. Error 404.
  Result<nlohmann::json> rewriteSummary(int64_t accountId, int64_t noteId);
  // The user's change of the summary: any of "text", "decisions", "action_items" (as note() shows them;
  // error 400 for anything else or too long). Kept as the user wrote it: a summary written later for
  // the same request does not replace it. Error 404, 409 while no summary was written or asked for.
  Result<nlohmann::json> editSummary(int64_t accountId, int64_t noteId, const nlohmann::json& change);
  struct SummaryWork {
    int64_t accountId = 0;
    int64_t noteId = 0;
  };
  // The note whose summary was asked for longest ago and is still pending, if any.
  Result<std::optional<SummaryWork>> nextSummary();
  Result<void> summaryProgress(int64_t noteId, double progress);
  // The model's summary (text, decisions, action_items) of a pending note, and its title, which the note
  // takes unless the user renamed it. False when the note is no longer waiting for it (removed, edited,
  // asked for again: then the answer is dropped).
  Result<bool> saveSummary(int64_t noteId, const nlohmann::json& summary, int64_t coveredMs,
                           const std::string& title);
  Result<void> failSummary(int64_t noteId, const std::string& error);
  // Whether a recording is being captured: a live transcript started in the last CAPTURE_HOURS that has
  // not ended. The summarizer waits meanwhile, so as not to slow the capture or its live transcript.
  Result<bool> captureUnderWay();
  static constexpr int64_t CAPTURE_HOURS = 6;
  static constexpr size_t MAX_SUMMARY_CHARS = 8000;
  static constexpr size_t MAX_SUMMARY_ITEMS = 100;

  // "Meeting on 4 March 2025 at 09:15" in the server's local time; "Google Meet call on ..." for a meeting
  // app's recording.
  static std::string titleFor(int64_t epochMs, const std::optional<std::string>& meeting = std::nullopt);
  static constexpr size_t MAX_MEETING_NAME_BYTES = 60;

  // When a pushed line was said, in milliseconds from the start of its recording (taken as the live
  // transcript's start), judged from its arrival `arrivedMs` after that start: the desktop program holds
  // each final result LiveMerge's hold before it becomes a line, pushes lines every push interval (half
  // of one on average), and the result came after the speech ended, which took about as long as its words
  // take to say. `ending`: the last push, sent at the stop without waiting for the hold. Never before
  // `notBefore` (the line before it) nor before 0.
  static int64_t saidAt(int64_t arrivedMs, std::string_view text, bool ending, int64_t notBefore);

  static constexpr size_t MAX_TITLE_CHARS = 200;
  static constexpr size_t MAX_LINE_CHARS = 4000;
  static constexpr size_t MAX_NAME_CHARS = 60;
  static constexpr size_t MAX_SEARCH_CHARS = 200;
  static constexpr size_t MAX_SEARCH_WORDS = 8;
  static constexpr size_t MAX_SHORT_WORDS = 2;
  static constexpr size_t SHORT_WORD_CHARS = 3;
  static constexpr int SEARCH_LIMIT = 100;

 private:
  struct Transcript;
  // The note's lines with the user's corrections and names; under the lock.
  Result<Transcript> transcript(int64_t noteId, std::optional<int64_t> live);
  // Puts the corrected transcript into the search index; in a transaction.
  Result<void> reindex(int64_t noteId, const Transcript& transcript);
  // search() on PostgreSQL, `query` in its text search syntax, `words` the words it was made from.
  Result<nlohmann::json> searchShared(int64_t accountId, const std::string& query, std::string_view words);
  // The summary as note() shows it, or null; under the lock.
  Result<nlohmann::json> summaryOf(int64_t noteId);
  // The summary's words as the search reads them.
  Result<std::string> summaryIndexed(int64_t noteId);
  Result<void> reindexNote(int64_t noteId);
  Database& db_;
  std::filesystem::path audioDir_;
  WallClock clock_;
  int64_t minSeconds_;
  bool summaries_ = false;
};

}  // namespace kt::server

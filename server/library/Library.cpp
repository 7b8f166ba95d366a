#include "server/library/Library.h"

#include <algorithm>
#include <chrono>
#include <map>

#include "core/HtmlText.h"
#include "live/LiveMerge.h"
#include "live/LiveTranscriber.h"
#include "server/accounts/Crypto.h"
#include "server/http/HttpError.h"
#include "server/library/LineEdits.h"
#include "server/library/NoteText.h"

namespace kt::server {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr size_t LIVE_ID_BYTES = 16;
constexpr size_t MEDIA_LINK_SECRET_BYTES = 32;

json summary(const Statement& q) {
  // Columns: id, title, duration_sec, computer, created_ms, audio
  return json{{"id", q.integer(0)},           {"title", q.text(1)},
              {"duration_sec", q.integer(2)}, {"computer", q.text(3)},
              {"created_at", q.integer(4)},   {"has_audio", q.optionalText(5).has_value()}};
}

constexpr const char* SUMMARY_COLUMNS = "SELECT id, title, duration_sec, computer, created_ms, audio";

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

size_t characters(std::string_view utf8) {
  return static_cast<size_t>(std::count_if(
      utf8.begin(), utf8.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The user's words as a query for the starts of every word: each word between `quote` and `close`, the
// characters in `doubled` doubled, the words joined by `joiner`. None of the user's text is read as query
// syntax. Empty when there is no word.
std::string prefixQuery(std::string_view text, std::string_view joiner, char quote, std::string_view doubled,
                        std::string_view close) {
  std::string query;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isSpace(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !isSpace(text[i])) ++i;
    if (i == start) break;
    if (!query.empty()) query += joiner;
    query += quote;
    for (char c : text.substr(start, i - start)) {
      if (doubled.find(c) != std::string_view::npos) query += c;
      query += c;
    }
    query += close;
  }
  return query;
}

// The words of a search that count: blanks separate them; one that is folded the same as another word, or
// as its start, is left out (the notes with the longer word all have it). Error 400 past the limits.
Result<std::string> searchWords(std::string_view text) {
  struct Given {
    std::string_view word;
    std::string key;  // folded
  };
  std::vector<Given> given;
  for (size_t i = 0; i < text.size();) {
    while (i < text.size() && isSpace(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !isSpace(text[i])) ++i;
    if (i == start) break;
    std::string_view word = text.substr(start, i - start);
    given.push_back({word, text::foldedWords(word)});
  }
  auto startsWith = [](const std::string& s, const std::string& prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
  };
  std::string kept;
  size_t words = 0, shortWords = 0;
  for (size_t i = 0; i < given.size(); ++i) {
    const Given& g = given[i];
    bool covered = false;
    for (size_t j = 0; j < given.size() && !covered; ++j) {
      if (j == i || !startsWith(given[j].key, g.key)) continue;
      // Two that fold the same: the first is kept.
      covered = given[j].key.size() > g.key.size() || j < i;
    }
    if (covered) continue;
    ++words;
    if (characters(g.key) < Library::SHORT_WORD_CHARS) ++shortWords;
    if (!kept.empty()) kept += ' ';
    kept += g.word;
  }
  if (words > Library::MAX_SEARCH_WORDS) {
    return httpError(400, "Search for at most " + std::to_string(Library::MAX_SEARCH_WORDS) + " words.");
  }
  if (shortWords > Library::MAX_SHORT_WORDS) {
    return httpError(400, "Search for at most " + std::to_string(Library::MAX_SHORT_WORDS) +
                              " words shorter than " + std::to_string(Library::SHORT_WORD_CHARS) +
                              " letters.");
  }
  return kept;
}

// As an FTS5 query: each word a quoted string (its quotes doubled), a prefix, every word required.
std::string ftsQuery(std::string_view text) {
  return prefixQuery(text, " ", '"', "\"", "\"*");
}

// As a PostgreSQL text search query: each word a quoted lexeme (quotes and backslashes doubled), a prefix,
// every word required.
std::string tsQuery(std::string_view text) {
  return prefixQuery(text, " & ", '\'', "'\\", "':*");
}

// PostgreSQL's search: the stored vector of each note (title weighs more than transcript; case and accents
// folded by the tallywick_search configuration) through its index, the best notes first; the title and
// the transcript the snippet is made from.
constexpr const char* POSTGRES_SEARCH = R"sql(
SELECT n.id, n.title, n.duration_sec, n.computer, n.created_ms, n.audio, coalesce(n.corrected, n.transcript)
FROM notes n, to_tsquery('tallywick_search', ?) q
WHERE n.account_id = ? AND n.search_vector @@ q
ORDER BY ts_rank(n.search_vector, q) DESC, n.created_ms DESC, n.id DESC
LIMIT ?
)sql";

// The snippet of both engines: the piece of the transcript, else of the title, around the hits of `words`
// (characters 2 and 3 mark them, so any in the text are blanked first). Empty when neither has a hit as
// text::searchSnippet reads words.
std::string snippetOf(std::string title, std::string transcript, std::string_view words) {
  for (std::string* text : {&title, &transcript}) {
    std::replace(text->begin(), text->end(), '\x02', ' ');
    std::replace(text->begin(), text->end(), '\x03', ' ');
  }
  std::string raw = text::searchSnippet(transcript, words);
  return raw.empty() ? text::searchSnippet(title, words) : raw;
}

// FTS5's snippet with the hits between characters 2 and 3 (which the index never holds) as escaped HTML
// with <mark> around the hits.
std::string markedSnippet(std::string_view raw) {
  std::string out;
  for (char c : htmlEscape(raw)) {
    if (c == '\x02') {
      out += "<mark>";
    } else if (c == '\x03') {
      out += "</mark>";
    } else {
      out += c;
    }
  }
  return out;
}

// How the desktop program delays a line (see Library::saidAt).
constexpr int64_t HOLD_MS = static_cast<int64_t>(LiveMerge::DEFAULT_HOLD_SECONDS * 1000);
constexpr int64_t PUSH_INTERVAL_MS =
    std::chrono::duration_cast<std::chrono::milliseconds>(LiveTranscriber::PUSH_INTERVAL).count();
constexpr int64_t STOP_GRACE_MS =
    std::chrono::duration_cast<std::chrono::milliseconds>(LiveTranscriber::STOP_GRACE).count();
// From the end of speech to its final result: the program asks for 300 ms of silence to end an utterance,
// then the utterance is recognised.
constexpr int64_t RESULT_AFTER_SPEECH_MS = 500;
// Speech runs at about 180 words a minute; the speech service splits utterances longer than 15 s.
constexpr int64_t MS_PER_WORD = 330;
constexpr int64_t LONGEST_UTTERANCE_MS = 15000;

// Trimmed, one line, 1 to `most` characters; else error 400 with `what` in the message. `blankOk`: an
// empty text is taken.
Result<std::string> oneLine(std::string_view text, size_t most, const std::string& what, bool blankOk) {
  std::string_view trimmed = trim(text);
  if (trimmed.empty() && !blankOk) return httpError(400, "Give the " + what + " some words.");
  if (characters(trimmed) > most) {
    return httpError(400, "A " + what + " has at most " + std::to_string(most) + " characters.");
  }
  if (std::any_of(trimmed.begin(), trimmed.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return httpError(400, "A " + what + " is one line of text.");
  }
  return std::string(trimmed);
}

// The number of a call-side label: "Them" 1, "Them 2" 2, ...; 0 for anything else.
int voiceNumber(std::string_view voice) {
  if (voice == "Them") return 1;
  if (voice.substr(0, 5) != "Them " || voice.size() > 8 || voice.size() < 6 || voice[5] == '0') return 0;
  int n = 0;
  for (char c : voice.substr(5)) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n >= 2 && n <= 1000 ? n : 0;
}

}  // namespace

struct Library::Transcript {
  std::vector<StoredLine> stored;
  std::vector<ShownLine> lines;
  std::vector<LineEdit> edits;
  std::map<std::string, std::string> names;  // voice -> name

  std::string voiceOf(const StoredLine& line) const {
    return line.who == "you" ? std::string() : text::speakerLabel(line.who, line.speaker);
  }
  std::string labelOf(const StoredLine& line) const {
    std::string voice = voiceOf(line);
    if (voice.empty()) return text::speakerLabel(line.who, line.speaker);
    auto named = names.find(voice);
    return named == names.end() ? voice : named->second;
  }
  // The text the search reads: the lines in order, each of a named voice after its name.
  std::string indexed() const {
    std::string out;
    for (const auto& shown : lines) {
      if (!out.empty()) out += '\n';
      std::string voice = voiceOf(shown.line);
      if (!voice.empty() && names.count(voice)) out += names.at(voice) + ": ";
      for (char c : shown.line.text) out += c == '\x02' || c == '\x03' ? ' ' : c;
    }
    return out;
  }
};

int64_t Library::saidAt(int64_t arrivedMs, std::string_view text, bool ending, int64_t notBefore) {
  int64_t words = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (!isSpace(text[i]) && (i == 0 || isSpace(text[i - 1]))) ++words;
  }
  int64_t spoken = std::min(words * MS_PER_WORD, LONGEST_UTTERANCE_MS);
  // At the stop the held results go out after the grace, having waited part of the hold already.
  int64_t waited = ending ? STOP_GRACE_MS + HOLD_MS / 4 : HOLD_MS + PUSH_INTERVAL_MS / 2;
  return std::max({arrivedMs - waited - RESULT_AFTER_SPEECH_MS - spoken, notBefore, int64_t{0}});
}

Library::Library(Database& db, fs::path audioDir, WallClock clock, int64_t minSeconds)
    : db_(db), audioDir_(std::move(audioDir)), clock_(std::move(clock)), minSeconds_(minSeconds) {}

std::string Library::titleFor(int64_t epochMs, const std::optional<std::string>& meeting) {
  std::string_view app = meeting ? trim(*meeting) : std::string_view();
  return (app.empty() ? std::string("Meeting") : std::string(app) + " call") + " on " +
         text::dateText(epochMs);
}

Result<std::string> Library::startLive(int64_t accountId, const std::string& computer) {
  auto id = crypto::randomHex(LIVE_ID_BYTES);
  if (!id) return id.error();
  std::string liveId = "live_" + *id;
  auto held = db_.lock();
  auto q = db_.query("INSERT INTO lives(live_id, account_id, computer, started_ms) VALUES(?, ?, ?, ?)");
  q.bind(liveId, accountId, computer, clock_());
  if (auto r = q.run(); !r) return r.error();
  return liveId;
}

Result<void> Library::pushLive(int64_t accountId, std::string_view liveId, const std::vector<Line>& lines,
                               bool end) {
  return db_.transaction<void>([&]() -> Result<void> {
    auto find = db_.query("SELECT id, started_ms FROM lives WHERE live_id = ? AND account_id = ?");
    find.bind(liveId, accountId);
    if (!find.next()) {
      if (auto s = find.status(); !s) return s;
      return httpError(404, "Unknown live transcript.");
    }
    int64_t live = find.integer(0);
    if (!lines.empty()) {
      auto count = db_.query("SELECT COUNT(*) FROM live_lines WHERE live = ?");
      count.bind(live);
      int64_t held = count.next() ? count.integer(0) : 0;
      if (auto s = count.status(); !s) return s;
      if (held + static_cast<int64_t>(lines.size()) > MAX_LIVE_LINES) {
        return httpError(413, "This live transcript is full.");
      }
    }
    int64_t arrived = clock_() - find.integer(1);
    int64_t last = 0;
    auto previous = db_.query("SELECT at_ms FROM live_lines WHERE live = ? ORDER BY id DESC LIMIT 1");
    previous.bind(live);
    if (previous.next()) last = previous.optionalInteger(0).value_or(0);
    if (auto s = previous.status(); !s) return s;
    for (const auto& line : lines) {
      last = line.atMs ? *line.atMs : saidAt(arrived, line.text, end, last);
      auto insert =
          db_.query("INSERT INTO live_lines(live, who, text, speaker, at_ms) VALUES(?, ?, ?, ?, ?)");
      insert.bind(live, line.who, line.text, line.speaker, last);
      if (auto r = insert.run(); !r) return r;
    }
    if (end) {
      auto mark = db_.query("UPDATE lives SET ended = 1 WHERE id = ?");
      mark.bind(live);
      if (auto r = mark.run(); !r) return r;
    }
    return {};
  });
}

Result<void> Library::replaceLines(int64_t accountId, int64_t noteId, const std::vector<Line>& lines) {
  if (static_cast<int64_t>(lines.size()) > MAX_LIVE_LINES) return httpError(413, "Too many lines.");
  return db_.transaction<void>([&]() -> Result<void> {
    auto find = db_.query("SELECT live, computer, created_ms FROM notes WHERE id = ? AND account_id = ?");
    find.bind(noteId, accountId);
    if (!find.next()) {
      if (auto s = find.status(); !s) return s;
      return httpError(404, "No such note.");
    }
    std::optional<int64_t> live = find.optionalInteger(0);
    if (!live) {
      // A note filed without a live transcript gets one to hold its lines.
      auto id = crypto::randomHex(LIVE_ID_BYTES);
      if (!id) return id.error();
      std::string liveId = "live_" + *id;
      auto insert = db_.query(
          "INSERT INTO lives(live_id, account_id, computer, started_ms, ended) VALUES(?, ?, ?, ?, 1)");
      if (auto r = insert.bind(liveId, accountId, find.text(1), find.integer(2)).run(); !r) return r;
      auto made = db_.query("SELECT id FROM lives WHERE live_id = ?");
      made.bind(liveId);
      if (!made.next()) {
        if (auto s = made.status(); !s) return s;
        return httpError(500, "The transcript was not made.");
      }
      live = made.integer(0);
      auto link = db_.query("UPDATE notes SET live = ? WHERE id = ?");
      if (auto r = link.bind(*live, noteId).run(); !r) return r;
    }
    // Whether the lines change: a summary of the old ones is written again, unless the user wrote it.
    bool changed = false;
    {
      auto old = db_.query("SELECT who, text, speaker, at_ms FROM live_lines WHERE live = ? ORDER BY id");
      old.bind(*live);
      size_t i = 0;
      while (old.next()) {
        if (i >= lines.size() || old.text(0) != lines[i].who || old.text(1) != lines[i].text ||
            old.optionalText(2) != lines[i].speaker || old.optionalInteger(3) != lines[i].atMs) {
          changed = true;
        }
        ++i;
      }
      if (auto s = old.status(); !s) return s;
      changed = changed || i != lines.size();
    }
    if (changed && summaries_) {
      auto again = db_.query(
          "UPDATE summaries SET status = 'pending', progress = 0, error = NULL, requested_ms = ? "
          "WHERE note_id = ? AND edited = 0");
      if (auto r = again.bind(clock_(), noteId).run(); !r) return r;
      auto ask = db_.query(
          "INSERT INTO summaries(note_id, status, requested_ms) SELECT ?, 'pending', ? "
          "WHERE NOT EXISTS (SELECT 1 FROM summaries WHERE note_id = ?)");
      if (auto r = ask.bind(noteId, clock_(), noteId).run(); !r) return r;
    }
    auto clear = db_.query("DELETE FROM live_lines WHERE live = ?");
    if (auto r = clear.bind(*live).run(); !r) return r;
    for (const auto& line : lines) {
      auto insert =
          db_.query("INSERT INTO live_lines(live, who, text, speaker, at_ms) VALUES(?, ?, ?, ?, ?)");
      if (auto r = insert.bind(*live, line.who, line.text, line.speaker, line.atMs).run(); !r) return r;
    }
    auto now = transcript(noteId, live);
    if (!now) return now.error();
    return reindex(noteId, *now);
  });
}

Result<Library::Filed> Library::finish(int64_t accountId, const Finish& request) {
  std::vector<fs::path> discard;
  auto filed = db_.transaction<Filed>([&]() -> Result<Filed> {
    auto upload =
        db_.query("SELECT id, file, state, note_id, sha256 FROM uploads WHERE path = ? AND account_id = ?");
    upload.bind(request.path, accountId);
    if (!upload.next()) {
      if (auto s = upload.status(); !s) return s.error();
      return httpError(404, "No upload at that path.");
    }
    int64_t uploadId = upload.integer(0);
    std::string file = upload.text(1);
    std::string state = upload.text(2);
    std::optional<int64_t> noteId = upload.optionalInteger(3);
    std::optional<std::string> sha256 = upload.optionalText(4);

    if (state == "filed" && noteId) {
      auto note = db_.query("SELECT title FROM notes WHERE id = ?");
      note.bind(*noteId);
      std::string title = note.next() ? note.text(0) : std::string();
      if (auto s = note.status(); !s) return s.error();
      return Filed{noteId, title, false};
    }
    if (state == "discarded") return Filed{std::nullopt, "", true};
    if (state == "expired") return httpError(410, "The upload waited too long to be filed and was removed.");
    if (state != "stored") return httpError(409, "The upload for that path has not completed.");

    // Taken from 'stored' only: the purge of uploads that waited too long (or another filing of this one)
    // may have changed it since it was read, on another instance; its row is held until that ends.
    auto mark = db_.query("UPDATE uploads SET state = ?, note_id = ? WHERE id = ? AND state = 'stored'");
    auto taken = [&]() -> Result<void> {
      if (auto r = mark.run(); !r) return r;
      if (db_.changes() == 1) return {};
      auto now = db_.query("SELECT state FROM uploads WHERE id = ?");
      now.bind(uploadId);
      const bool expired = now.next() && now.text(0) == "expired";
      if (auto s = now.status(); !s) return s;
      if (expired) return httpError(410, "The upload waited too long to be filed and was removed.");
      return httpError(409, "That recording is being filed.");
    };
    if (request.durationSec < minSeconds_) {
      mark.bind("discarded", std::nullopt, uploadId);
      if (auto r = taken(); !r) return r.error();
      discard.push_back(audioDir_ / file);
      return Filed{std::nullopt, "", true};
    }

    // The same recording sent again (its program stopped before it heard an answer) is known by its audio
    // content. Every stored copy not yet filed (this one included) becomes part of the note: the note made
    // the first time, or the one made now. Their files go; the note keeps its own.
    // One statement folds the copies and names their files: a copy stored between a separate reading
    // and the update (by another instance) would be folded with its file left behind.
    auto foldCopies = [&](int64_t note) -> Result<void> {
      if (!sha256) return {};
      auto fold = db_.query(
          "UPDATE uploads SET state = 'filed', note_id = ? WHERE account_id = ? AND sha256 = ? AND state = "
          "'stored' RETURNING file");
      fold.bind(note, accountId, sha256);
      while (fold.next()) discard.push_back(audioDir_ / fold.text(0));
      return fold.status();
    };
    // The content is claimed by inserting its row: the unique key lets one filing make the note, whichever
    // server instance runs it; another one filing the same content waits here until that transaction ends,
    // then finds the row and the note.
    if (sha256) {
      auto claim = db_.query("INSERT INTO contents(account_id, sha256) VALUES(?, ?) ON CONFLICT DO NOTHING");
      if (auto r = claim.bind(accountId, sha256).run(); !r) return r.error();
      if (db_.changes() == 0) {
        // The note is held while its copies are folded into it: a removal of it under way on another
        // instance ends first (and this finds no note), or waits for this filing and takes the copies too.
        // (SQLite runs one transaction at a time.)
        const bool shared = db_.engine() == Database::Engine::Postgres;
        auto same =
            db_.query(std::string("SELECT n.id, n.title FROM contents c JOIN notes n ON n.id = c.note_id "
                                  "WHERE c.account_id = ? AND c.sha256 = ?") +
                      (shared ? " FOR SHARE OF n" : ""));
        same.bind(accountId, sha256);
        if (!same.next()) {
          if (auto s = same.status(); !s) return s.error();
          return httpError(409, "That recording is being filed.");
        }
        Filed earlier{same.integer(0), same.text(1), false};
        if (auto r = foldCopies(*earlier.noteId); !r) return r.error();
        return earlier;
      }
    }

    std::optional<int64_t> live;
    if (request.liveId) {
      // A live identifier that is unknown here (or another account's) is left out rather than refused, so
      // that a recording can still be filed after its live transcript was lost.
      auto find = db_.query("SELECT id FROM lives WHERE live_id = ? AND account_id = ?");
      find.bind(*request.liveId, accountId);
      if (find.next()) live = find.integer(0);
      if (auto s = find.status(); !s) return s.error();
    }
    // Dated by the recording's start, not by its filing (which may come at a later launch).
    int64_t now = clock_();
    int64_t started = std::min(request.startedAtMs.value_or(now - request.durationSec * 1000), now);
    std::string title = titleFor(started, request.meeting);
    std::optional<std::string> levels;
    if (request.levels) levels = request.levels->dump();
    auto insert = db_.query(
        "INSERT INTO notes(account_id, title, duration_sec, computer, levels, live, audio, created_ms) "
        "VALUES(?, ?, ?, ?, ?, ?, ?, ?)");
    insert.bind(accountId, title, request.durationSec, request.computer, levels, live, file, started);
    if (auto r = insert.run(); !r) return r.error();
    int64_t id = db_.lastInsertId();
    mark.bind("filed", id, uploadId);
    if (auto r = taken(); !r) return r.error();
    if (sha256) {
      auto owned = db_.query("UPDATE contents SET note_id = ? WHERE account_id = ? AND sha256 = ?");
      if (auto r = owned.bind(id, accountId, sha256).run(); !r) return r.error();
    }
    if (auto r = foldCopies(id); !r) return r.error();
    if (summaries_ && live) {
      auto ask = db_.query("INSERT INTO summaries(note_id, status, requested_ms) VALUES(?, 'pending', ?)");
      if (auto r = ask.bind(id, now).run(); !r) return r.error();
    }
    return Filed{id, title, false};
  });
  if (filed.ok()) {
    std::error_code ec;
    for (const auto& f : discard) fs::remove(f, ec);
  }
  return filed;
}

Result<json> Library::list(int64_t accountId) {
  auto reader = db_.reader();
  auto q = reader->query(std::string(SUMMARY_COLUMNS) +
                         " FROM notes WHERE account_id = ? ORDER BY created_ms DESC, id DESC");
  q.bind(accountId);
  json notes = json::array();
  while (q.next()) notes.push_back(summary(q));
  if (auto s = q.status(); !s) return s.error();
  return json{{"notes", std::move(notes)}};
}

Result<json> Library::search(int64_t accountId, std::string_view given) {
  if (characters(given) > MAX_SEARCH_CHARS) {
    return httpError(400, "Search for at most " + std::to_string(MAX_SEARCH_CHARS) + " characters.");
  }
  auto words = searchWords(given);
  if (!words) return words.error();
  const std::string& text = *words;
  std::string match = ftsQuery(text);
  if (match.empty()) return list(accountId);
  if (db_.engine() == Database::Engine::Postgres) return searchShared(accountId, tsQuery(text), text);
  // On a connection of its own: a long search holds up no write.
  auto reader = db_.reader();
  Database& db = *reader;
  // The best notes first; their snippets are made only for the notes answered.
  auto q = db.query(
      "SELECT n.id, n.title, n.duration_sec, n.computer, n.created_ms, n.audio "
      "FROM notes_fts JOIN notes n ON n.id = notes_fts.rowid "
      "WHERE notes_fts MATCH ? AND n.account_id = ? "
      "ORDER BY bm25(notes_fts, 4.0, 1.0), n.created_ms DESC, n.id DESC LIMIT ?");
  q.bind(match, accountId, SEARCH_LIMIT);
  json notes = json::array();
  while (q.next()) notes.push_back(summary(q));
  if (auto s = q.status(); !s) return s.error();
  for (auto& note : notes) {
    // The piece of the transcript (else the title) around the hits, read from the indexed text; the index's
    // own snippet only when that finds no hit: it scores every hit against every other, which for a word
    // said hundreds of times in a meeting costs milliseconds a note.
    const int64_t id = note["id"].get<int64_t>();
    auto stored = db.query("SELECT title, transcript FROM notes_fts WHERE rowid = ?");
    stored.bind(id);
    std::string raw;
    if (stored.next()) raw = snippetOf(stored.text(0), stored.text(1), text);
    if (auto s = stored.status(); !s) return s.error();
    if (raw.empty()) {
      auto snippet = db.query(
          "SELECT snippet(notes_fts, -1, char(2), char(3), '…', 12) FROM notes_fts "
          "WHERE notes_fts MATCH ? AND rowid = ?");
      snippet.bind(match, id);
      if (snippet.next()) raw = snippet.text(0);
      if (auto s = snippet.status(); !s) return s.error();
    }
    note["snippet"] = markedSnippet(raw);
  }
  return json{{"notes", std::move(notes)}};
}

Result<json> Library::searchShared(int64_t accountId, const std::string& query, std::string_view words) {
  auto reader = db_.reader();
  auto q = reader->query(POSTGRES_SEARCH);
  q.bind(query, accountId, SEARCH_LIMIT);
  json notes = json::array();
  while (q.next()) {
    json note = summary(q);
    std::string raw = snippetOf(q.text(1), q.text(6), words);
    // No hit as the snippet reads words (the search's own folding found one): the title as it is.
    note["snippet"] = markedSnippet(raw.empty() ? q.text(1) : raw);
    notes.push_back(std::move(note));
  }
  if (auto s = q.status(); !s) return s.error();
  return json{{"notes", std::move(notes)}};
}

Result<json> Library::rename(int64_t accountId, int64_t noteId, std::string_view title) {
  std::string_view trimmed = trim(title);
  if (trimmed.empty()) return httpError(400, "Give the note a title.");
  if (characters(trimmed) > MAX_TITLE_CHARS) {
    return httpError(400, "A title has at most " + std::to_string(MAX_TITLE_CHARS) + " characters.");
  }
  if (std::any_of(trimmed.begin(), trimmed.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return httpError(400, "A title is one line of text.");
  }
  return db_.transaction<json>([&]() -> Result<json> {
    auto update = db_.query("UPDATE notes SET title = ?, titled = 1 WHERE id = ? AND account_id = ?");
    update.bind(trimmed, noteId, accountId);
    if (auto r = update.run(); !r) return r.error();
    if (db_.changes() == 0) return httpError(404, "No such note.");
    auto q = db_.query(std::string(SUMMARY_COLUMNS) + " FROM notes WHERE id = ?");
    q.bind(noteId);
    if (!q.next()) return q.status().ok() ? httpError(404, "No such note.") : q.status().error();
    return summary(q);
  });
}

Result<void> Library::remove(int64_t accountId, int64_t noteId) {
  std::optional<std::string> file;
  auto removed = db_.transaction<void>([&]() -> Result<void> {
    // Held from here on: a filing folding a copy into this note waits, or is waited for (see finish).
    auto q = db_.query(std::string("SELECT audio, live FROM notes WHERE id = ? AND account_id = ?") +
                       (db_.engine() == Database::Engine::Postgres ? " FOR UPDATE" : ""));
    q.bind(noteId, accountId);
    if (!q.next()) {
      if (auto s = q.status(); !s) return s;
      return httpError(404, "No such note.");
    }
    file = q.optionalText(0);
    std::optional<int64_t> live = q.optionalInteger(1);
    // Its uploads go with it: the same recording sent again later makes a new note.
    auto uploads = db_.query("DELETE FROM uploads WHERE note_id = ? AND account_id = ?");
    uploads.bind(noteId, accountId);
    if (auto r = uploads.run(); !r) return r;
    auto note = db_.query("DELETE FROM notes WHERE id = ?");
    note.bind(noteId);
    if (auto r = note.run(); !r) return r;
    if (live) {
      // The lines go with their live transcript, unless another note still shows it.
      auto lines =
          db_.query("DELETE FROM lives WHERE id = ? AND NOT EXISTS (SELECT 1 FROM notes WHERE live = ?)");
      lines.bind(*live, *live);
      if (auto r = lines.run(); !r) return r;
    }
    return {};
  });
  if (removed.ok() && file) {
    std::error_code ec;
    fs::remove(audioDir_ / *file, ec);
  }
  return removed;
}

Result<json> Library::note(int64_t accountId, int64_t noteId) {
  auto held = db_.lock();
  auto q =
      db_.query(std::string(SUMMARY_COLUMNS) + ", levels, live FROM notes WHERE id = ? AND account_id = ?");
  q.bind(noteId, accountId);
  if (!q.next()) {
    if (auto s = q.status(); !s) return s.error();
    return httpError(404, "No such note.");
  }
  json note = summary(q);
  json levels = nullptr;
  if (auto text = q.optionalText(6)) levels = json::parse(*text, nullptr, false);
  note["levels"] = levels.is_discarded() ? json(nullptr) : levels;
  auto lines = transcript(noteId, q.optionalInteger(7));
  if (!lines) return lines.error();
  json transcript = json::array();
  std::map<int, std::string> voices;  // by number
  for (const auto& shown : lines->lines) {
    const StoredLine& l = shown.line;
    json line{{"who", l.who}, {"text", l.text}, {"label", lines->labelOf(l)}};
    if (l.speaker) line["speaker"] = *l.speaker;
    if (l.atMs) line["at_ms"] = *l.atMs;
    if (std::string voice = lines->voiceOf(l); !voice.empty()) {
      line["voice"] = voice;
      voices.emplace(voiceNumber(voice), voice);
    }
    if (shown.edit) line["edited"] = true;
    transcript.push_back(std::move(line));
  }
  for (const auto& [voice, name] : lines->names) voices.emplace(voiceNumber(voice), voice);
  json speakers = json::array();
  for (const auto& [number, voice] : voices) {
    json speaker{{"voice", voice}};
    if (auto named = lines->names.find(voice); named != lines->names.end()) speaker["name"] = named->second;
    speakers.push_back(std::move(speaker));
  }
  note["transcript"] = std::move(transcript);
  note["speakers"] = std::move(speakers);
  auto summary = summaryOf(noteId);
  if (!summary) return summary.error();
  if (auto c = summary->find("covered_ms"); c != summary->end() && c->is_number_integer()) {
    // Read less than the whole meeting (a second's slack for the last line's end).
    (*summary)["partial"] = c->get<int64_t>() + 1000 < note["duration_sec"].get<int64_t>() * 1000;
  }
  note["summary"] = std::move(*summary);
  return note;
}

Result<Library::Transcript> Library::transcript(int64_t noteId, std::optional<int64_t> live) {
  Transcript out;
  std::vector<StoredLine>& stored = out.stored;
  if (live) {
    auto lines = db_.query("SELECT who, text, speaker, at_ms FROM live_lines WHERE live = ? ORDER BY id");
    lines.bind(*live);
    while (lines.next()) {
      stored.push_back(
          StoredLine{lines.text(0), lines.text(1), lines.optionalText(2), lines.optionalInteger(3)});
    }
    if (auto s = lines.status(); !s) return s.error();
  }
  auto edits = db_.query(
      "SELECT id, position, original, at_ms, who, text, speaker FROM line_edits WHERE note_id = ? ORDER BY "
      "id");
  edits.bind(noteId);
  while (edits.next()) {
    out.edits.push_back(
        LineEdit{edits.integer(0), edits.integer(1), edits.text(2), edits.optionalInteger(3),
                 StoredLine{edits.text(4), edits.text(5), edits.optionalText(6), std::nullopt}});
  }
  if (auto s = edits.status(); !s) return s.error();
  auto names = db_.query("SELECT voice, name FROM speaker_names WHERE note_id = ?");
  names.bind(noteId);
  while (names.next()) out.names.emplace(names.text(0), names.text(1));
  if (auto s = names.status(); !s) return s.error();
  out.lines = applyLineEdits(stored, out.edits);
  return out;
}

Result<void> Library::reindex(int64_t noteId, const Transcript& transcript) {
  auto update = db_.engine() == Database::Engine::Postgres
                    ? db_.query("UPDATE notes SET corrected = ? WHERE id = ?")
                    : db_.query("UPDATE notes_fts SET transcript = ? WHERE rowid = ?");
  auto summary = summaryIndexed(noteId);
  if (!summary) return summary.error();
  std::string text = transcript.indexed();
  if (!summary->empty()) text += (text.empty() ? "" : "\n") + *summary;
  return update.bind(text, noteId).run();
}

Result<void> Library::reindexNote(int64_t noteId) {
  auto find = db_.query("SELECT live FROM notes WHERE id = ?");
  find.bind(noteId);
  if (!find.next()) return find.status();
  auto lines = transcript(noteId, find.optionalInteger(0));
  if (!lines) return lines.error();
  return reindex(noteId, *lines);
}

Result<json> Library::editLine(int64_t accountId, int64_t noteId, size_t index, std::string_view shown,
                               const LineChange& change) {
  std::optional<std::string> text;
  if (change.text) {
    auto checked = oneLine(*change.text, MAX_LINE_CHARS, "line", false);
    if (!checked) return checked.error();
    text = *checked;
  }
  if (change.who && *change.who != "you" && *change.who != "them") {
    return httpError(400, "A line is said by \"you\" or \"them\".");
  }
  if (change.speaker && *change.speaker) {
    const std::string& s = **change.speaker;
    if (s.empty() || s.size() > 3 || (s.size() > 1 && s[0] == '0') ||
        !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return httpError(400, "A voice is a number from 0 to 999.");
    }
  }
  auto edited = db_.transaction<void>([&]() -> Result<void> {
    auto find = db_.query("SELECT live FROM notes WHERE id = ? AND account_id = ?");
    find.bind(noteId, accountId);
    if (!find.next()) {
      if (auto s = find.status(); !s) return s;
      return httpError(404, "No such note.");
    }
    auto lines = transcript(noteId, find.optionalInteger(0));
    if (!lines) return lines.error();
    if (index >= lines->lines.size()) return httpError(404, "No such line.");
    const ShownLine& at = lines->lines[index];
    if (at.line.text != shown) return httpError(409, "The note has changed. Open it again.");
    StoredLine made = at.line;
    if (text) made.text = *text;
    if (change.who) made.who = *change.who;
    if (change.speaker) made.speaker = *change.speaker;
    if (made.who == "you") made.speaker.reset();
    auto sameAs = [&](const StoredLine& l) {
      return l.who == made.who && l.text == made.text && l.speaker == made.speaker;
    };
    if (at.edit) {
      // Made as it is stored again, the line has no correction any more.
      const int64_t edit = lines->edits[*at.edit].id;
      if (at.raw && sameAs(lines->stored[*at.raw])) {
        auto remove = db_.query("DELETE FROM line_edits WHERE id = ?");
        if (auto r = remove.bind(edit).run(); !r) return r;
      } else {
        auto update = db_.query("UPDATE line_edits SET who = ?, text = ?, speaker = ? WHERE id = ?");
        if (auto r = update.bind(made.who, made.text, made.speaker, edit).run(); !r) return r;
      }
    } else if (!sameAs(at.line)) {
      auto insert = db_.query(
          "INSERT INTO line_edits(note_id, position, original, at_ms, who, text, speaker) "
          "VALUES(?, ?, ?, ?, ?, ?, ?)");
      insert.bind(noteId, static_cast<int64_t>(*at.raw), at.line.text, at.line.atMs, made.who, made.text,
                  made.speaker);
      if (auto r = insert.run(); !r) return r;
    }
    auto now = transcript(noteId, find.optionalInteger(0));
    if (!now) return now.error();
    return reindex(noteId, *now);
  });
  if (!edited) return edited.error();
  return note(accountId, noteId);
}

Result<json> Library::nameSpeaker(int64_t accountId, int64_t noteId, std::string_view voice,
                                  std::string_view name) {
  if (voiceNumber(voice) == 0) return httpError(400, "Name a voice of the call: \"Them\", \"Them 2\", ...");
  auto checked = oneLine(name, MAX_NAME_CHARS, "name", true);
  if (!checked) return checked.error();
  auto named = db_.transaction<void>([&]() -> Result<void> {
    auto find = db_.query("SELECT live FROM notes WHERE id = ? AND account_id = ?");
    find.bind(noteId, accountId);
    if (!find.next()) {
      if (auto s = find.status(); !s) return s;
      return httpError(404, "No such note.");
    }
    std::optional<int64_t> live = find.optionalInteger(0);
    auto clear = db_.query("DELETE FROM speaker_names WHERE note_id = ? AND voice = ?");
    if (auto r = clear.bind(noteId, voice).run(); !r) return r;
    if (!checked->empty()) {
      auto insert = db_.query("INSERT INTO speaker_names(note_id, voice, name) VALUES(?, ?, ?)");
      if (auto r = insert.bind(noteId, voice, *checked).run(); !r) return r;
    }
    auto now = transcript(noteId, live);
    if (!now) return now.error();
    return reindex(noteId, *now);
  });
  if (!named) return named.error();
  return note(accountId, noteId);
}

Result<Library::Audio> Library::audio(int64_t accountId, int64_t noteId) {
  auto held = db_.lock();
  auto q = db_.query("SELECT audio, title FROM notes WHERE id = ? AND account_id = ?");
  q.bind(noteId, accountId);
  std::optional<std::string> file;
  std::string title;
  if (q.next()) {
    file = q.optionalText(0);
    title = q.text(1);
  }
  if (auto s = q.status(); !s) return s.error();
  if (!file) return httpError(404, "No audio for that note.");
  return Audio{audioDir_ / *file, title};
}

}  // namespace kt::server

namespace kt::server {

Result<std::string> Library::audioLink(int64_t accountId, int64_t noteId) {
  if (auto file = audio(accountId, noteId); !file) return file.error();
  auto secret = crypto::randomHex(MEDIA_LINK_SECRET_BYTES);
  if (!secret) return secret.error();
  const int64_t now = clock_();
  auto made = db_.transaction<void>([&]() -> Result<void> {
    auto purge = db_.query("DELETE FROM media_links WHERE expires_ms <= ?");
    if (auto r = purge.bind(now).run(); !r) return r;
    auto insert =
        db_.query("INSERT INTO media_links(hash, account_id, note_id, expires_ms) VALUES(?, ?, ?, ?)");
    const int64_t expires =
        now + std::chrono::duration_cast<std::chrono::milliseconds>(MEDIA_LINK_LIFETIME).count();
    return insert.bind(crypto::sha256Hex(*secret), accountId, noteId, expires).run();
  });
  if (!made) return made.error();
  return *secret;
}

Result<Library::Audio> Library::audioByLink(std::string_view secret) {
  std::optional<std::pair<int64_t, int64_t>> owner;
  {
    auto held = db_.lock();
    auto q = db_.query("SELECT account_id, note_id FROM media_links WHERE hash = ? AND expires_ms > ?");
    q.bind(crypto::sha256Hex(secret), clock_());
    if (q.next()) owner.emplace(q.integer(0), q.integer(1));
    if (auto s = q.status(); !s) return s.error();
  }
  if (!owner) return httpError(404, "This link to the recording has expired. Open the note again.");
  return audio(owner->first, owner->second);
}

}  // namespace kt::server

/*
 * Stores live transcripts and turns finished uploads into notes, with rows in the database and
 * audio as files under `audioDir_`. A recording passes through `startLive`, `pushLive` and
 * `finish`, which ties the transcript and the audio to a note; `list`, `note` and `audio` read it
 * back. Lookups by an identifier from the caller also match the account, so another account's row
 * is answered as if it did not exist. Writes of several steps share a transaction, and the other
 * methods hold the database lock while they use the connection.
 */
#include "server/Library.h"

#include <ctime>

#include "server/Crypto.h"
#include "server/HttpError.h"

namespace kt::server {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr size_t LIVE_ID_BYTES = 16;

// Reads by position, so the order here must follow `SUMMARY_COLUMNS`. Only the presence of audio
// is told, not its file name.
json summary(const Statement& q) {
  // Columns: id, title, duration_sec, computer, created_ms, audio
  return json{{"id", q.integer(0)},           {"title", q.text(1)},
              {"duration_sec", q.integer(2)}, {"computer", q.text(3)},
              {"created_at", q.integer(4)},   {"has_audio", q.optionalText(5).has_value()}};
}

// Left open at the end so that a caller can add columns: `note` appends two, which become columns
// 6 and 7.
constexpr const char* SUMMARY_COLUMNS = "SELECT id, title, duration_sec, computer, created_ms, audio";

}  // namespace

Library::Library(Database& db, fs::path audioDir, WallClock clock, int64_t minSeconds)
    : db_(db), audioDir_(std::move(audioDir)), clock_(std::move(clock)), minSeconds_(minSeconds) {}

std::string Library::titleFor(int64_t epochMs) {
  std::time_t t = static_cast<std::time_t>(epochMs / 1000);
  std::tm local{};
  // `localtime_r` fills the caller's own struct, so threads do not share a result. The day is
  // added as a plain number below because `%d` would pad 4 to "04".
  localtime_r(&t, &local);
  char buf[96];
  std::strftime(buf, sizeof buf, "%B %Y at %H:%M", &local);
  return "Meeting on " + std::to_string(local.tm_mday) + " " + buf;
}

Result<std::string> Library::startLive(int64_t accountId, const std::string& computer) {
  auto id = crypto::randomHex(LIVE_ID_BYTES);
  if (!id) return id.error();
  std::string liveId = "live_" + *id;
  // Held until the insert has run, since the connection is shared between threads.
  auto held = db_.lock();
  auto q = db_.query("INSERT INTO lives(live_id, account_id, computer, started_ms) VALUES(?, ?, ?, ?)");
  q.bind(liveId, accountId, computer, clock_());
  if (auto r = q.run(); !r) return r.error();
  return liveId;
}

Result<void> Library::pushLive(int64_t accountId, std::string_view liveId, const std::vector<Line>& lines,
                               bool end) {
  return db_.transaction<void>([&]() -> Result<void> {
    auto find = db_.query("SELECT id FROM lives WHERE live_id = ? AND account_id = ?");
    find.bind(liveId, accountId);
    if (!find.next()) {
      // `next` returns false both for no row and for a failed query; `status` tells them apart.
      // Without this check a database error would be answered as a 404.
      if (auto s = find.status(); !s) return s;
      return httpError(404, "Unknown live transcript.");
    }
    int64_t live = find.integer(0);
    // `note` orders lines by row id, so the order of insertion is the order of the transcript.
    // With no lines and `end` set, the call only marks the end.
    for (const auto& line : lines) {
      auto insert = db_.query("INSERT INTO live_lines(live, who, text, speaker) VALUES(?, ?, ?, ?)");
      insert.bind(live, line.who, line.text, line.speaker);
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

Result<Library::Filed> Library::finish(int64_t accountId, const Finish& request) {
  // Files to delete are only collected during the transaction and removed once it has succeeded. A
  // deleted file could not be brought back if a later database step failed.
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

    // A repeated request is answered from what the first one recorded, without writing anything.
    // If the note's row is gone, the title is empty.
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

    auto mark = db_.query("UPDATE uploads SET state = ?, note_id = ? WHERE id = ?");
    // The threshold itself is long enough: with a minimum of 10, a length of 9 is discarded and 10
    // is filed. The upload's row stays as "discarded", which lets a repeated request get the same
    // answer.
    if (request.durationSec < minSeconds_) {
      mark.bind("discarded", std::nullopt, uploadId);
      if (auto r = mark.run(); !r) return r.error();
      discard.push_back(audioDir_ / file);
      return Filed{std::nullopt, "", true};
    }

    // The same recording sent again (its program stopped before it heard an answer) is known by its audio
    // content. Every stored copy not yet filed (this one included) becomes part of the note: the note made
    // the first time, or the one made now. Their files go; the note keeps its own.
    auto foldCopies = [&](int64_t note) -> Result<void> {
      // Without a content hash nothing can be recognised as a copy.
      if (!sha256) return {};
      // The file names must be read before the update below, which takes the rows out of the
      // "stored" state they are found by.
      auto copies =
          db_.query("SELECT file FROM uploads WHERE account_id = ? AND sha256 = ? AND state = 'stored'");
      copies.bind(accountId, sha256);
      while (copies.next()) discard.push_back(audioDir_ / copies.text(0));
      if (auto s = copies.status(); !s) return s;
      auto fold = db_.query(
          "UPDATE uploads SET state = 'filed', note_id = ? WHERE account_id = ? AND sha256 = ? AND state = "
          "'stored'");
      fold.bind(note, accountId, sha256);
      return fold.run();
    };
    // If several notes match, the one with the lowest id answers. The join passes over uploads
    // whose note no longer exists.
    auto same = db_.query(
        "SELECT n.id, n.title FROM uploads u JOIN notes n ON n.id = u.note_id "
        "WHERE u.account_id = ? AND u.sha256 = ? AND u.state = 'filed' ORDER BY n.id LIMIT 1");
    same.bind(accountId, sha256);
    if (sha256 && same.next()) {
      Filed earlier{same.integer(0), same.text(1), false};
      // This upload is still "stored" here, so `foldCopies` also marks it as filed and queues its
      // file for removal. The earlier note has its own audio.
      if (auto r = foldCopies(*earlier.noteId); !r) return r.error();
      return earlier;
    }
    if (auto s = same.status(); !s) return s.error();

    std::optional<int64_t> live;
    if (request.liveId) {
      // A live identifier that is unknown here (or another account's) is left out rather than refused, so
      // that a recording can still be filed after its live transcript was lost.
      auto find = db_.query("SELECT id FROM lives WHERE live_id = ? AND account_id = ?");
      find.bind(*request.liveId, accountId);
      if (find.next()) live = find.integer(0);
      if (auto s = find.status(); !s) return s.error();
    }
    // Read once, so that the title and `created_ms` come from the same moment.
    int64_t now = clock_();
    std::string title = titleFor(now);
    std::optional<std::string> levels;
    if (request.levels) levels = request.levels->dump();
    auto insert = db_.query(
        "INSERT INTO notes(account_id, title, duration_sec, computer, levels, live, audio, created_ms) "
        "VALUES(?, ?, ?, ?, ?, ?, ?, ?)");
    insert.bind(accountId, title, request.durationSec, request.computer, levels, live, file, now);
    if (auto r = insert.run(); !r) return r.error();
    // Must be read before any other insert on this connection.
    int64_t id = db_.lastInsertId();
    // This upload has to leave the "stored" state before `foldCopies` runs. Otherwise its file,
    // which the new note now uses, would be queued for deletion with the copies.
    mark.bind("filed", id, uploadId);
    if (auto r = mark.run(); !r) return r.error();
    if (auto r = foldCopies(id); !r) return r.error();
    return Filed{id, title, false};
  });
  if (filed.ok()) {
    // With an error code `remove` does not throw for a file that is missing or cannot be deleted.
    // The filing is already recorded, so its answer stands either way.
    std::error_code ec;
    for (const auto& f : discard) fs::remove(f, ec);
  }
  return filed;
}

Result<json> Library::list(int64_t accountId) {
  auto held = db_.lock();
  // The id decides between notes created in the same millisecond, which keeps the order stable.
  auto q = db_.query(std::string(SUMMARY_COLUMNS) +
                     " FROM notes WHERE account_id = ? ORDER BY created_ms DESC, id DESC");
  q.bind(accountId);
  json notes = json::array();
  while (q.next()) notes.push_back(summary(q));
  if (auto s = q.status(); !s) return s.error();
  return json{{"notes", std::move(notes)}};
}

Result<json> Library::note(int64_t accountId, int64_t noteId) {
  // Held over both queries, so no other holder of the lock can change the lines between them.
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
  // With exceptions turned off, unreadable JSON gives a discarded value, which is reported as null
  // on the next line instead of failing the whole note.
  if (auto text = q.optionalText(6)) levels = json::parse(*text, nullptr, false);
  note["levels"] = levels.is_discarded() ? json(nullptr) : levels;
  json transcript = json::array();
  if (auto live = q.optionalInteger(7)) {
    auto lines = db_.query("SELECT who, text, speaker FROM live_lines WHERE live = ? ORDER BY id");
    lines.bind(*live);
    while (lines.next()) {
      json line{{"who", lines.text(0)}, {"text", lines.text(1)}};
      if (auto speaker = lines.optionalText(2)) line["speaker"] = *speaker;
      transcript.push_back(std::move(line));
    }
    if (auto s = lines.status(); !s) return s.error();
  }
  note["transcript"] = std::move(transcript);
  return note;
}

Result<fs::path> Library::audio(int64_t accountId, int64_t noteId) {
  auto held = db_.lock();
  auto q = db_.query("SELECT audio FROM notes WHERE id = ? AND account_id = ?");
  q.bind(noteId, accountId);
  std::optional<std::string> file;
  if (q.next()) file = q.optionalText(0);
  if (auto s = q.status(); !s) return s.error();
  // A missing note, another account's note and a note without audio all get this answer.
  if (!file) return httpError(404, "No audio for that note.");
  return audioDir_ / *file;
}

}  // namespace kt::server

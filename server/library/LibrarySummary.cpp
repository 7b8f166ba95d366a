// The notes' summaries: asked for when a note is filed (or by the user), written by the summarizer,
// corrected by the user.
#include <cmath>

#include "server/http/HttpError.h"
#include "server/library/Library.h"

namespace kt::server {

using nlohmann::json;

namespace {

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx): "é" is the two bytes C3 A9,
// of which only C3 counts, so it is 1.
size_t characters(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// A piece of the summary as given: a string of at most `most` characters, trimmed, with no control
// characters but line breaks.
Result<std::string> piece(const json& v, size_t most, const std::string& what, bool blankOk) {
  // The checks run in order: type, trim, blank, length, control characters. Trimming comes first,
  // so surrounding white space neither makes a blank text pass nor counts toward the limit.
  if (!v.is_string()) return httpError(400, "The summary's " + what + " is text.");
  std::string s = v.get<std::string>();
  size_t b = s.find_first_not_of(" \t\r\n"), e = s.find_last_not_of(" \t\r\n");
  // For "  ab " b is 2 and e is 3, which keeps 2 bytes. A text of white space alone has no first
  // character to keep and becomes empty.
  s = b == std::string::npos ? "" : s.substr(b, e - b + 1);
  if (s.empty() && !blankOk) return httpError(400, "Give the summary's " + what + " some words.");
  if (characters(s) > most) {
    return httpError(400, "The summary's " + what + " has at most " + std::to_string(most) + " characters.");
  }
  // Read as unsigned, so that the bytes of non-ASCII characters (0x80 and up) are not taken for
  // negative values below 0x20. A tab inside the text is refused.
  for (unsigned char c : s) {
    if ((c < 0x20 && c != '\n') || c == 0x7f)
      return httpError(400, "The summary's " + what + " is plain text.");
  }
  return s;
}

// The summary's body as stored: {"text", "decisions", "action_items"}, each checked.
Result<json> checkedBody(const json& in, const json& base) {
  // A key that is given replaces its whole value and one that is not keeps the base's, so a change
  // of "decisions" alone leaves the text and the items as they were. A null or unparsable base
  // starts from an empty summary, so all three keys are present in the result.
  json out = base.is_object()
                 ? base
                 : json{{"text", ""}, {"decisions", json::array()}, {"action_items", json::array()}};
  for (const auto& [key, value] : in.items()) {
    if (key == "text") {
      auto t = piece(value, Library::MAX_SUMMARY_CHARS, "text", true);
      if (!t) return t.error();
      out["text"] = *t;
    } else if (key == "decisions") {
      if (!value.is_array() || value.size() > Library::MAX_SUMMARY_ITEMS) {
        return httpError(
            400, "Decisions are a list of at most " + std::to_string(Library::MAX_SUMMARY_ITEMS) + " texts.");
      }
      json list = json::array();
      for (const auto& d : value) {
        auto t = piece(d, 1000, "decision", false);
        if (!t) return t.error();
        list.push_back(*t);
      }
      out["decisions"] = std::move(list);
    } else if (key == "action_items") {
      if (!value.is_array() || value.size() > Library::MAX_SUMMARY_ITEMS) {
        return httpError(400, "Action items are a list of at most " +
                                  std::to_string(Library::MAX_SUMMARY_ITEMS) + " items.");
      }
      json list = json::array();
      for (const auto& a : value) {
        if (!a.is_object()) return httpError(400, "An action item is an object with its text.");
        json item;
        for (const auto& [k, v] : a.items()) {
          if (k == "text" || k == "owner" || k == "due") {
            // A null owner or due counts as not given. A null text goes on to piece(), which
            // refuses it as not being a string.
            if (k != "text" && v.is_null()) continue;
            auto t = piece(v, k == "text" ? 1000 : 100, k == "text" ? "action item" : k, k != "text");
            if (!t) return t.error();
            // A blank owner or due is accepted but left out of the item, which is how one is
            // cleared.
            if (!t->empty()) item[k] = *t;
          } else if (k == "at_ms") {
            if (v.is_null()) continue;
            if (!v.is_number_integer() || v.get<int64_t>() < 0) {
              return httpError(400, "An action item's at_ms is a time in milliseconds.");
            }
            item[k] = v.get<int64_t>();
          } else {
            return httpError(400, "An action item has text, owner, due and at_ms, not \"" + k + "\".");
          }
        }
        // The loop above sees only the keys that are there, so a missing text has to be caught
        // here.
        if (!item.contains("text")) return httpError(400, "Give each action item its text.");
        list.push_back(std::move(item));
      }
      out["action_items"] = std::move(list);
    } else {
      return httpError(400, "A summary has text, decisions and action_items, not \"" + key + "\".");
    }
  }
  return out;
}

}  // namespace

Result<json> Library::summaryOf(int64_t noteId) {
  auto q =
      db_.query("SELECT status, body, covered_ms, edited, progress, error FROM summaries WHERE note_id = ?");
  q.bind(noteId);
  // No row may mean no summary or a failed query; only the status tells them apart, and only the
  // first is answered with null.
  if (!q.next()) {
    if (auto s = q.status(); !s) return s.error();
    return json(nullptr);
  }
  // Starts with empty values, so a summary still waiting for its first body has the same keys as a
  // written one.
  json out{
      {"status", q.text(0)}, {"text", ""}, {"decisions", json::array()}, {"action_items", json::array()}};
  if (auto body = q.optionalText(1)) {
    // With exceptions off, a body that does not parse gives a discarded value, which is not an
    // object, and the empty values stay.
    json b = json::parse(*body, nullptr, false);
    if (b.is_object()) {
      for (const char* k : {"text", "decisions", "action_items"}) {
        if (b.contains(k)) out[k] = b[k];
      }
    }
  }
  out["covered_ms"] = q.optionalInteger(2) ? json(*q.optionalInteger(2)) : json(nullptr);
  out["edited"] = q.integer(3) != 0;
  // Progress is stored in thousandths: 425 is shown as 0.425.
  if (q.text(0) == "pending") out["progress"] = static_cast<double>(q.integer(4)) / 1000.0;
  if (auto e = q.optionalText(5)) out["error"] = *e;
  return out;
}

// Joins the text, the decisions and the items' texts, one after another on lines of their own;
// owners and due times are not included. Without a body the result is empty.
Result<std::string> Library::summaryIndexed(int64_t noteId) {
  auto q = db_.query("SELECT body FROM summaries WHERE note_id = ? AND body IS NOT NULL");
  q.bind(noteId);
  std::string out;
  if (q.next()) {
    json b = json::parse(q.text(0), nullptr, false);
    auto add = [&](const json& v) {
      if (!v.is_string()) return;
      if (!out.empty()) out += '\n';
      // The control bytes 2 and 3 become spaces, so neither occurs in what is indexed.
      for (char c : v.get<std::string>()) out += c == '\x02' || c == '\x03' ? ' ' : c;
    };
    if (b.is_object()) {
      add(b.value("text", json()));
      for (const auto& d : b.value("decisions", json::array())) add(d);
      for (const auto& a : b.value("action_items", json::array())) {
        if (a.is_object()) add(a.value("text", json()));
      }
    }
  }
  // Checked after the reading, since a failed query also ends up with no row and would otherwise
  // pass for an empty summary.
  if (auto s = q.status(); !s) return s.error();
  return out;
}

Result<json> Library::rewriteSummary(int64_t accountId, int64_t noteId) {
  return db_.transaction<json>([&]() -> Result<json> {
    // The account is part of the condition, so another account's note gives the same 404 as one
    // that does not exist.
    auto find = db_.query("SELECT 1 FROM notes WHERE id = ? AND account_id = ?");
    find.bind(noteId, accountId);
    if (!find.next()) return find.status().ok() ? httpError(404, "No such note.") : find.status().error();
    // The body is not touched: summaryOf() goes on showing the former text, now as pending, until
    // a new one is saved. The new request time puts the note behind those already waiting in
    // nextSummary().
    auto update = db_.query(
        "UPDATE summaries SET status = 'pending', edited = 0, progress = 0, error = NULL, requested_ms = ? "
        "WHERE note_id = ?");
    if (auto r = update.bind(clock_(), noteId).run(); !r) return r.error();
    // Nothing updated means the note has no summary row yet. The count belongs to the last
    // statement, so no other write may come between.
    if (db_.changes() == 0) {
      auto insert = db_.query("INSERT INTO summaries(note_id, status, requested_ms) VALUES(?, 'pending', ?)");
      if (auto r = insert.bind(noteId, clock_()).run(); !r) return r.error();
    }
    return summaryOf(noteId);
  });
}

Result<json> Library::editSummary(int64_t accountId, int64_t noteId, const json& change) {
  if (!change.is_object() || change.empty()) {
    return httpError(400, "Send the summary's text, decisions or action_items.");
  }
  return db_.transaction<json>([&]() -> Result<json> {
    // The left join tells two cases apart: no row is a missing note (404), while a row with a null
    // body is a note with no summary text, whose change is laid over an empty one.
    auto find = db_.query(
        "SELECT s.body FROM notes n LEFT JOIN summaries s ON s.note_id = n.id WHERE n.id = ? AND "
        "n.account_id = ?");
    find.bind(noteId, accountId);
    if (!find.next()) return find.status().ok() ? httpError(404, "No such note.") : find.status().error();
    auto stored = find.optionalText(0);
    json base = stored ? json::parse(*stored, nullptr, false) : json();
    auto body = checkedBody(change, base);
    if (!body) return body.error();
    // Setting 'ready' also takes the note out of the queue: saveSummary(), failSummary() and
    // summaryProgress() touch only pending rows, so a model's answer still under way cannot
    // overwrite the user's words.
    auto update = db_.query(
        "UPDATE summaries SET body = ?, status = 'ready', edited = 1, error = NULL, "
        "covered_ms = coalesce(covered_ms, 0) WHERE note_id = ?");
    if (auto r = update.bind(body->dump(), noteId).run(); !r) return r.error();
    if (db_.changes() == 0) {
      auto insert = db_.query(
          "INSERT INTO summaries(note_id, status, body, covered_ms, edited, requested_ms) "
          "VALUES(?, 'ready', ?, 0, 1, ?)");
      if (auto r = insert.bind(noteId, body->dump(), clock_()).run(); !r) return r.error();
    }
    if (auto r = reindexNote(noteId); !r) return r.error();
    return summaryOf(noteId);
  });
}

// Only looks and claims nothing: the row stays pending, so the same note is answered again until
// its summary is saved, failed or edited. Equal request times are ordered by note id.
Result<std::optional<Library::SummaryWork>> Library::nextSummary() {
  auto held = db_.lock();
  auto q = db_.query(
      "SELECT n.account_id, n.id FROM summaries s JOIN notes n ON n.id = s.note_id WHERE s.status = "
      "'pending' "
      "ORDER BY s.requested_ms, n.id LIMIT 1");
  if (!q.next()) {
    if (auto s = q.status(); !s) return s.error();
    return std::optional<SummaryWork>();
  }
  return std::optional<SummaryWork>(SummaryWork{q.integer(0), q.integer(1)});
}

Result<void> Library::summaryProgress(int64_t noteId, double progress) {
  auto held = db_.lock();
  auto q = db_.query("UPDATE summaries SET progress = ? WHERE note_id = ? AND status = 'pending'");
  // Limited to 0..1 and rounded to thousandths: 0.4256 is stored as 426, and 1.7 as 1000.
  return q.bind(static_cast<int64_t>(std::lround(std::clamp(progress, 0.0, 1.0) * 1000)), noteId).run();
}

Result<bool> Library::saveSummary(int64_t noteId, const json& summary, int64_t coveredMs,
                                  const std::string& title) {
  // Checked against an empty base, so nothing of a former body is carried into the new one, and
  // before the transaction, so a malformed answer writes nothing.
  auto body = checkedBody(summary, json());
  if (!body) return body.error();
  return db_.transaction<bool>([&]() -> Result<bool> {
    auto update = db_.query(
        "UPDATE summaries SET status = 'ready', body = ?, covered_ms = ?, progress = 1000, error = NULL "
        "WHERE note_id = ? AND status = 'pending'");
    if (auto r = update.bind(body->dump(), coveredMs, noteId).run(); !r) return r.error();
    // The row is gone or no longer pending: stop before the title and the search index are
    // touched.
    if (db_.changes() == 0) return false;
    std::string t = title.substr(0, std::min(title.size(), MAX_TITLE_CHARS));
    bool oneLine = !t.empty() && std::none_of(t.begin(), t.end(), [](char c) {
      return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
    // An empty title, or one with control characters, leaves the note's title as it is; the
    // summary is saved all the same.
    if (oneLine) {
      auto named = db_.query("UPDATE notes SET title = ? WHERE id = ? AND titled = 0");
      if (auto r = named.bind(t, noteId).run(); !r) return r.error();
    }
    // Comes after both updates and in their transaction, so the index is rebuilt from the new
    // title and body.
    if (auto r = reindexNote(noteId); !r) return r.error();
    return true;
  });
}

// A failed summary leaves the queue and is not tried again until rewriteSummary() makes it
// pending. The body is kept, and the message is cut to 500 bytes.
Result<void> Library::failSummary(int64_t noteId, const std::string& error) {
  auto held = db_.lock();
  auto q =
      db_.query("UPDATE summaries SET status = 'failed', error = ? WHERE note_id = ? AND status = 'pending'");
  return q.bind(error.substr(0, 500), noteId).run();
}

Result<bool> Library::captureUnderWay() {
  auto held = db_.lock();
  auto q = db_.query("SELECT 1 FROM lives WHERE ended = 0 AND started_ms > ? LIMIT 1");
  // Six hours are 21,600,000 ms. A transcript that was never marked ended thus stops holding back
  // the summarizer once it is that old.
  q.bind(clock_() - CAPTURE_HOURS * 3600 * 1000);
  bool open = q.next();
  if (auto s = q.status(); !s) return s.error();
  return open;
}

}  // namespace kt::server

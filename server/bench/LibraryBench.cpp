// Figures of the Library at size: the list and searches over real HTTP against the local backend, with a
// Library of many notes with long transcripts written straight into its SQLite file (through the same
// schema and triggers the server uses, so the search index is built as filing builds it).
//   tallywick-library-bench [notes, default 2000] [lines per note, default 300] [copy the library here]
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "server/ServerHarness.h"

namespace {

using namespace kt;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

double msSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Words of meetings, the most frequent first; lines draw from them with a Zipf-like law, so that a few
// words are in every note and most are in few.
const char* WORDS[] = {
    "the",       "and",        "to",        "we",        "that",        "is",        "it",
    "for",       "on",         "this",      "you",       "so",          "can",       "of",
    "next",      "week",       "team",      "think",     "should",      "about",     "have",
    "will",      "customer",   "release",   "plan",      "numbers",     "quarter",   "launch",
    "review",    "design",     "question",  "timeline",  "meeting",     "budget",    "pipeline",
    "forecast",  "hiring",     "roadmap",   "feedback",  "priority",    "contract",  "invoice",
    "renewal",   "migration",  "database",  "latency",   "outage",      "incident",  "security",
    "audit",     "training",   "offsite",   "partner",   "pricing",     "discount",  "onboarding",
    "survey",    "dashboard",  "milestone", "sprint",    "backlog",     "estimate",  "vendor",
    "legal",     "compliance", "headcount", "marketing", "campaign",    "webinar",   "newsletter",
    "analytics", "retention",  "churn",     "upsell",    "procurement", "warehouse", "logistics",
    "shipment",  "supplier",   "inventory", "café",      "résumé",      "naïve",     "zebra",
    "kangaroo",  "quokka",     "axolotl",   "narwhal",
};

// Times are in milliseconds; `found` is the count returned by the last run.
struct Timing {
  double median = 0;
  double p95 = 0;
  size_t found = 0;
};

template <class Request>
Timing measure(int runs, Request request) {
  // Needs at least one run, since the sorted times are indexed directly. With 30 runs the median
  // is index 15, the upper of the two middle values, and p95 is index 28 (30 * 95 / 100).
  std::vector<double> ms;
  size_t found = 0;
  for (int i = 0; i < runs; ++i) {
    auto t = Clock::now();
    found = request();
    ms.push_back(msSince(t));
  }
  std::sort(ms.begin(), ms.end());
  return Timing{ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 95 / 100)], found};
}

// SQLite allocates the message, so it has to be released with sqlite3_free(), which accepts null.
bool exec(sqlite3* db, const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) == SQLITE_OK) return true;
  std::fprintf(stderr, "%s: %s\n", sql, error ? error : "?");
  sqlite3_free(error);
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const int notes = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int linesPerNote = argc > 2 ? std::atoi(argv[2]) : 300;
  test::ServerHarness harness;
  // The rows below are written for account_id 1, so this sign-in has to be the one that creates
  // the database's first account. The same token is used for the requests that are timed.
  std::string token = harness.signIn("ada@example.com");
  if (token.empty()) return 1;

  // The Library, written in one transaction beside the running server.
  auto fill = Clock::now();
  sqlite3* db = nullptr;
  if (sqlite3_open((harness.dataDir() / "library.sqlite3").c_str(), &db) != SQLITE_OK) return 1;
  // The running server has the same file open. When it holds a lock, statements here wait up to
  // five seconds instead of failing at once.
  sqlite3_busy_timeout(db, 5000);
  // A fixed seed, so that repeated runs with the same standard library build the same text and
  // their figures can be compared.
  std::mt19937 random(22);
  // Zipf-like: the word of rank r with a weight of 1 / (r + 1).
  std::vector<double> weights;
  // "the" gets weight 1, "budget" (rank 33) 1/34 and "narwhal" (rank 87, the last) 1/88. A drawn
  // word is thus 88 times as likely to be "the" as "narwhal", which is what sets the common and
  // rare searches apart.
  for (size_t r = 0; r < std::size(WORDS); ++r) weights.push_back(1.0 / static_cast<double>(r + 1));
  std::discrete_distribution<size_t> word(weights.begin(), weights.end());
  std::uniform_int_distribution<int> length(4, 20);
  // One transaction spares a commit, and its wait for the disk, per row. The server sees none of
  // the notes until the COMMIT below.
  if (!exec(db, "BEGIN")) return 1;
  sqlite3_stmt *live = nullptr, *line = nullptr, *note = nullptr;
  sqlite3_prepare_v2(
      db, "INSERT INTO lives(live_id, account_id, computer, started_ms, ended) VALUES(?, 1, 'Box', ?, 1)", -1,
      &live, nullptr);
  sqlite3_prepare_v2(db, "INSERT INTO live_lines(live, who, text, speaker, at_ms) VALUES(?, ?, ?, NULL, ?)",
                     -1, &line, nullptr);
  sqlite3_prepare_v2(
      db,
      "INSERT INTO notes(account_id, title, duration_sec, computer, levels, live, audio, created_ms) "
      "VALUES(1, ?, 1800, 'Box', NULL, ?, NULL, ?)",
      -1, &note, nullptr);
  const int64_t start = 1'700'000'000'000;
  for (int n = 0; n < notes; ++n) {
    // Notes start one hour (3,600,000 ms) apart, so each has a time of its own and they sort in
    // the order written.
    int64_t at = start + int64_t{n} * 3'600'000;
    std::string liveId = "live_bench_" + std::to_string(n);
    // SQLITE_TRANSIENT makes SQLite copy the text, as the string is gone or changed by the next
    // round. The literals bound with SQLITE_STATIC live as long as the program and need no copy.
    sqlite3_bind_text(live, 1, liveId.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(live, 2, at);
    sqlite3_step(live);
    // A stepped statement must be reset before new values can be bound to it; the bindings
    // themselves survive the reset.
    sqlite3_reset(live);
    // Read before the lines are inserted, as each insert on this connection replaces the value.
    // The lines and the note both refer to this row.
    int64_t liveRow = sqlite3_last_insert_rowid(db);
    for (int l = 0; l < linesPerNote; ++l) {
      std::string text;
      // The length is drawn once, when the loop starts: 4 to 20 words, 12 on average, or about
      // 3,600 words in a note of 300 lines.
      for (int w = length(random); w > 0; --w)
        text += std::string(text.empty() ? "" : " ") + WORDS[word(random)];
      sqlite3_bind_int64(line, 1, liveRow);
      sqlite3_bind_text(line, 2, l % 2 ? "you" : "them", -1, SQLITE_STATIC);
      sqlite3_bind_text(line, 3, text.c_str(), -1, SQLITE_TRANSIENT);
      // Lines are six seconds apart: the last of 300 is at 1,794,000 ms, just inside the note's
      // 1,800 seconds.
      sqlite3_bind_int64(line, 4, int64_t{l} * 6000);
      sqlite3_step(line);
      sqlite3_reset(line);
    }
    std::string title = "Meeting " + std::to_string(n) + " " + WORDS[word(random)];
    sqlite3_bind_text(note, 1, title.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(note, 2, liveRow);
    sqlite3_bind_int64(note, 3, at);
    if (sqlite3_step(note) != SQLITE_DONE) {
      std::fprintf(stderr, "note: %s\n", sqlite3_errmsg(db));
      return 1;
    }
    sqlite3_reset(note);
  }
  // Statements have to be finalized before the close: sqlite3_close() refuses a connection that
  // still has some.
  sqlite3_finalize(live);
  sqlite3_finalize(line);
  sqlite3_finalize(note);
  if (!exec(db, "COMMIT")) return 1;
  sqlite3_close(db);
  std::printf("Library: %d notes x %d lines written and indexed in %.1f s (%.0f MB)\n", notes, linesPerNote,
              msSince(fill) / 1000,
              static_cast<double>(std::filesystem::file_size(harness.dataDir() / "library.sqlite3")) / 1e6);

  // Any status but 200 ends the program, so an error answer never enters the timings as a fast
  // one.
  auto get = [&](const std::string& target) {
    auto r = harness.call("GET", target, token);
    if (r.status != 200) {
      std::fprintf(stderr, "%s: %ld %s\n", target.c_str(), r.status, r.body.substr(0, 200).c_str());
      std::exit(1);
    }
    return test::parseJson(r.body);
  };
  const int runs = 30;
  auto report = [&](const char* what, const std::string& target) {
    get(target);  // warm
    // The measured time covers the HTTP request and the parsing of its JSON, not the server's work
    // alone.
    Timing t = measure(runs, [&] {
      json answer = get(target);
      // The list and the searches answer with "notes", a single note with its "transcript"; the
      // number reported is the length of whichever is there.
      return answer.contains("notes") ? answer["notes"].size() : answer["transcript"].size();
    });
    std::printf("%-44s median %7.1f ms   p95 %7.1f ms   (%zu answered)\n", what, t.median, t.p95, t.found);
  };
  report("list (all notes)", "/api/library/notes");
  report("search \"the\" (in every note)", "/api/library/notes?q=the");
  report("search \"budget\" (a common word)", "/api/library/notes?q=budget");
  report("search \"narwhal\" (a rare word)", "/api/library/notes?q=narwhal");
  // "proc" is the beginning of "procurement" and of no other word in the list.
  report("search \"proc\" (a prefix)", "/api/library/notes?q=proc");
  // The text has these words only with accents ("café", "résumé"), so hits depend on the index
  // ignoring them.
  report("search \"cafe resume\" (accents, two words)", "/api/library/notes?q=cafe%20resume");
  // Titles count from 0, so with the default 2,000 notes this is the last one written.
  report("search \"meeting 1999\" (a title)", "/api/library/notes?q=meeting%201999");
  std::string crafted = "/api/library/notes?q=";
  // '+' stands for a space in a query string, so this asks for one hundred one-letter words.
  for (int i = 0; i < 100; ++i) crafted += "t+";
  report("search 100 x \"t\" (a crafted query)", crafted);
  // Opens the note with id 1000, so the run needs at least that many notes.
  report("open one note (300 lines)", "/api/library/notes/1000");
  // A copy to time the statements alone (the sqlite3 shell's .timer).
  if (argc > 3) std::filesystem::copy_file(harness.dataDir() / "library.sqlite3", argv[3]);
  return 0;
}

// The Library a user works in, over real HTTP against the local backend on each database engine: search by
// title and transcript, rename, remove, export, and when each line was said.
#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <map>
#include <tuple>

#include "ServerHarness.h"
#include "server/library/NoteText.h"
#include "support/Media.h"

namespace kt {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Builds one transcript line as the desktop program sends it. Without a speaker the key is left
// out altogether instead of being sent as null, so tests can cover lines whose speaker is unknown.
json line(const std::string& who, const std::string& text, std::optional<std::string> speaker = {}) {
  json l{{"who", who}, {"text", text}};
  if (speaker) l["speaker"] = *speaker;
  return l;
}

struct LibraryFixture : ::testing::TestWithParam<test::Engine> {
  test::ServerHarness harness{GetParam()};
  std::string ada = harness.signIn("ada@example.com");

  // (A vector: a braced json of one object would be that object, not an array.)
  int64_t file(const std::vector<json>& lines, const std::string& title = "") {
    json filed = harness.fileNote(ada, json(lines));
    int64_t id = filed.value("note_id", int64_t{0});
    if (!title.empty()) {
      EXPECT_EQ(harness.call("PATCH", path(id), ada, json{{"title", title}}).status, 200);
    }
    harness.advanceClock(1min);  // the next note is newer
    return id;
  }
  static std::string path(int64_t id, const std::string& rest = "") {
    return "/api/library/notes/" + std::to_string(id) + rest;
  }
  json found(const std::string& query, const std::string& token = "") {
    std::string escaped;
    for (unsigned char c : query) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      escaped += std::isalnum(c) ? std::string(1, static_cast<char>(c)) : std::string(hex);
    }
    auto r = harness.call("GET", "/api/library/notes?q=" + escaped, token.empty() ? ada : token);
    EXPECT_EQ(r.status, 200) << query << ": " << r.body;
    return test::parseJson(r.body)["notes"];
  }
  std::vector<int64_t> ids(const std::string& query) {
    std::vector<int64_t> out;
    for (const auto& n : found(query)) out.push_back(n["id"]);
    return out;
  }
  // A GET read whole, with its headers (names in lower case); `headers` are sent too, each ending in CRLF.
  struct Answer {
    int status = 0;
    std::map<std::string, std::string> headers;
    std::string body;
  };
  Answer download(const std::string& target, const std::string& headers = "", bool bearer = true,
                  const std::string& method = "GET") {
    std::string text;
    Answer a;
    a.status = harness.raw(
        method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(harness.port()) + "\r\n" +
            (bearer ? "Authorization: Bearer " + ada + "\r\n" : "") + headers + "Connection: close\r\n\r\n",
        &text);
    size_t end = text.find("\r\n\r\n");
    if (end == std::string::npos) return a;
    a.body = text.substr(end + 4);
    for (size_t at = text.find("\r\n") + 2; at < end;) {
      size_t next = text.find("\r\n", at);
      std::string field = text.substr(at, next - at);
      size_t colon = field.find(':');
      std::string name = field.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      a.headers[name] = field.substr(field.find_first_not_of(' ', colon + 1));
      at = next + 2;
    }
    return a;
  }
  // A count from the server's own database.
  int64_t count(const std::string& sql) { return harness.scalar(sql); }
};

TEST_P(LibraryFixture, SearchFindsWordsAndTheirStartsInTitlesAndTranscriptsBestFirst) {
  int64_t mentioned = file({line("them", "Let us look at the budget later."), line("you", "Sure.")});
  int64_t titled = file({line("you", "Nothing to see here.")}, "Budget review");
  int64_t often = file({line("them", "Budget, budget, budget: the budget is all we talk about.")});
  int64_t accents = file({line("them", "On se voit au CAFÉ près de l'école, résumé à suivre.")});
  int64_t markup = file({line("you", "<b>Pipeline</b> & \"forecast\" look fine.")});
  int64_t sameA = file({line("them", "The quarterly roadmap slipped.")});
  int64_t sameB = file({line("them", "The quarterly roadmap slipped.")});

  // Ranked: a title hit outweighs the transcript, many hits outweigh one; equal notes newest first.
  EXPECT_EQ(ids("budget"), (std::vector<int64_t>{titled, often, mentioned}));
  EXPECT_EQ(ids("roadmap"), (std::vector<int64_t>{sameB, sameA}));
  // The starts of words, every word required, case and accents aside both ways.
  EXPECT_EQ(ids("BUDG"), ids("budget"));
  EXPECT_EQ(ids("udget"), std::vector<int64_t>{});
  EXPECT_EQ(ids("budget later"), std::vector<int64_t>{mentioned});
  EXPECT_EQ(ids("cafe ecole resume"), std::vector<int64_t>{accents});
  EXPECT_EQ(ids("Écol"), std::vector<int64_t>{accents});

  // The snippet shows the hit marked, as escaped text, from the transcript or else the title, made by one
  // piece of code for both engines. These texts are short: the snippet is the whole line of the hit.
  json hit = found("pipe");
  ASSERT_EQ(hit.size(), 1u);
  EXPECT_EQ(hit[0]["id"], markup);
  struct Snippet {
    const char* query;
    const char* snippet;
  };
  for (const Snippet& c : {
           Snippet{"pipe", "&lt;b&gt;<mark>Pipeline</mark>&lt;/b&gt; &amp; &quot;forecast&quot; look fine."},
           Snippet{"later", "Let us look at the budget <mark>later</mark>."},
           Snippet{"review", "Budget <mark>review</mark>"},
           Snippet{"budget later", "Let us look at the <mark>budget</mark> <mark>later</mark>."},
       }) {
    json notes = found(c.query);
    ASSERT_FALSE(notes.empty()) << c.query;
    EXPECT_EQ(notes[0]["snippet"], c.snippet) << c.query;
  }
  if (GetParam() == test::Engine::Postgres) {
    // The vectors are stored and indexed, not made from every note at each search.
    EXPECT_EQ(harness.scalar("SELECT count(*) FROM pg_indexes WHERE tablename = 'notes' AND "
                             "indexdef LIKE '%USING gin (search_vector)%'"),
              1);
    EXPECT_EQ(harness.scalar("SELECT count(*) FROM notes WHERE search_vector @@ "
                             "to_tsquery('tallywick_search', 'quarterly:* & roadmap:*')"),
              2);
  }
  for (const char* member : {"title", "duration_sec", "computer", "created_at", "has_audio"}) {
    EXPECT_TRUE(hit[0].contains(member)) << member;
  }

  // The user's text is never query syntax: these answer, finding what their words find.
  for (std::string text :
       {"\"", "budget\" OR \"roadmap", "NEAR(budget later)", "*", "budget*", "-budget", "title:budget", "(",
        "^budget", "AND", "budget -- ;DROP TABLE notes", "'", "budget' | 'roadmap", "\\", "budget\\':*",
        "!budget", "<->", "budget & !roadmap"}) {
    json notes = found(text);
    EXPECT_TRUE(notes.is_array()) << text;
  }
  EXPECT_EQ(ids("budget\" OR \"roadmap"), std::vector<int64_t>{}) << "both words are required";
  EXPECT_EQ(ids("budget' | 'roadmap"), std::vector<int64_t>{}) << "both words are required";

  // No text: the whole list, newest first. Too long: refused.
  EXPECT_EQ(found("   ").size(), 7u);
  EXPECT_EQ(found("")[0]["id"], sameB);
  auto tooLong = harness.call("GET", "/api/library/notes?q=" + std::string(201, 'a'), ada);
  EXPECT_EQ(tooLong.status, 400);
  EXPECT_EQ(test::parseJson(tooLong.body)["error"], "Search for at most 200 characters.");

  // Another account finds none of it.
  std::string bob = harness.signIn("bob@example.com");
  EXPECT_EQ(found("budget", bob), json::array());
}

// A search's cost grows with its words, and a word of a letter or two starts most words of every
// transcript: repeated words and the starts of other words are dropped, and what is left is capped.
TEST_P(LibraryFixture, ASearchKeepsTheWordsThatCountAndRefusesTooManyOrTooShortOnes) {
  int64_t talk = file({line("them", "Time to talk about the tea.")});
  int64_t other = file({line("you", "Totally unrelated text.")});
  std::string hundredTs;
  for (int i = 0; i < 100; ++i) hundredTs += "t ";
  EXPECT_EQ(ids(hundredTs), ids("t"));
  EXPECT_EQ(ids("t").size(), 2u);
  EXPECT_EQ(ids("TALK talk ta t Talk"), std::vector<int64_t>{talk});
  EXPECT_EQ(ids("tot t to"), std::vector<int64_t>{other});
  EXPECT_EQ(ids("a bb talk"), std::vector<int64_t>{});
  EXPECT_EQ(ids("ti ta tea"), std::vector<int64_t>{talk});
  EXPECT_EQ(found("talk")[0]["snippet"], found("talk talk ta")[0]["snippet"]);

  struct Refused {
    const char* query;
    const char* error;
  };
  for (const Refused& c : {
           Refused{"one two three four five six seven eight nine", "Search for at most 8 words."},
           Refused{"a bb c", "Search for at most 2 words shorter than 3 letters."},
       }) {
    std::string q = c.query;
    for (auto& ch : q) ch = ch == ' ' ? '+' : ch;
    auto r = harness.call("GET", "/api/library/notes?q=" + q, ada);
    EXPECT_EQ(r.status, 400) << c.query;
    EXPECT_EQ(test::parseJson(r.body).value("error", ""), c.error) << c.query;
  }
}

// The cases run in order on one note, so the checks after the loop rely on the last accepted
// title, "Quarterly planning".
TEST_P(LibraryFixture, RenameTakesOneLineOfUpTo200CharactersAndTheSearchFollows) {
  int64_t id = file({line("you", "Hello there.")});
  struct Case {
    json body;
    int status;
    std::string answer;  // the title, or the error
  };
  // Each "é" is two bytes in UTF-8, so this title has 200 characters in 400 bytes. That it is
  // accepted, and refused with one "x" more, shows that the limit counts characters.
  std::string accented200;
  for (int i = 0; i < 200; ++i) accented200 += "é";
  // The ends are trimmed before the title is judged: " \n " counts as empty and not as two lines,
  // while the newline inside "two\nlines" is refused.
  const Case cases[] = {
      {json{{"title", "  Weekly sync \t"}}, 200, "Weekly sync"},
      {json{{"title", accented200}}, 200, accented200},
      {json{{"title", "x" + accented200}}, 400, "A title has at most 200 characters."},
      {json{{"title", ""}}, 400, "Give the note a title."},
      {json{{"title", " \n "}}, 400, "Give the note a title."},
      {json{{"title", "two\nlines"}}, 400, "A title is one line of text."},
      {json{{"title", 5}}, 400, "Give the new \"title\" as a string."},
      {json::object(), 400, "Give the new \"title\" as a string."},
      {json{{"title", "Quarterly planning"}}, 200, "Quarterly planning"},
  };
  for (const auto& c : cases) {
    auto r = harness.call("PATCH", path(id), ada, c.body);
    json answer = test::parseJson(r.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    // The expected status picks the member to compare, so a case that answers with the wrong kind
    // fails here too.
    EXPECT_EQ(c.status == 200 ? answer["title"] : answer["error"], c.answer) << c.body;
  }
  // The body is valid JSON, but the request names no content type, and that alone gets it refused.
  EXPECT_EQ(
      harness.request("PATCH", path(id), "{\"title\": \"x\"}", {{"authorization", "Bearer " + ada}}).status,
      415);
  auto list = test::parseJson(harness.call("GET", "/api/library/notes", ada).body);
  EXPECT_EQ(list["notes"][0]["title"], "Quarterly planning");
  EXPECT_EQ(ids("quarterly"), std::vector<int64_t>{id});
  EXPECT_EQ(ids("weekly"), std::vector<int64_t>{}) << "the old title is out of the index";
  EXPECT_EQ(harness.call("PUT", path(id), ada, json{{"title", "x"}}).status, 405);
}

// Both notes hold "budget", so one search can tell which of them is left in the index.
TEST_P(LibraryFixture, RemoveTakesTheNoteItsLinesAudioAndIndexEntryAndOnlyOnce) {
  int64_t kept = file({line("them", "Keep this budget.")});
  int64_t gone = file({line("them", "Drop this budget."), line("you", "Fine.")});
  const fs::path audio = harness.dataDir() / "audio";
  // Opens the directory anew at each call, so the count is that of the moment.
  auto files = [&] { return std::distance(fs::directory_iterator(audio), fs::directory_iterator()); };
  ASSERT_EQ(files(), 2);
  // One line of the kept note and two of the other; after the removal one must be left.
  ASSERT_EQ(count("SELECT count(*) FROM live_lines"), 3);

  // Another account's note is not there for anyone else, whatever the route.
  std::string bob = harness.signIn("bob@example.com");
  // These run before the removal, so the 404 comes from whose note it is. Bob gets the same answer
  // as for a note that does not exist, which does not tell him that it does.
  for (const auto& [method, rest] :
       std::vector<std::pair<std::string, std::string>>{{"GET", ""},
                                                        {"DELETE", ""},
                                                        {"GET", "/audio"},
                                                        {"GET", "/export?format=md"},
                                                        {"GET", "/export?format=txt"}}) {
    EXPECT_EQ(harness.call(method, path(gone, rest), bob).status, 404) << method << rest;
  }
  EXPECT_EQ(harness.call("PATCH", path(gone), bob, json{{"title", "Mine"}}).status, 404);

  // That this succeeds also shows that Bob's DELETE above removed nothing.
  auto removed = harness.call("DELETE", path(gone), ada);
  EXPECT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(harness.call("DELETE", path(gone), ada).status, 404);
  for (const char* rest : {"", "/audio", "/export?format=txt"}) {
    EXPECT_EQ(harness.call("GET", path(gone, rest), ada).status, 404) << rest;
  }
  EXPECT_EQ(ids("budget"), std::vector<int64_t>{kept});
  EXPECT_EQ(files(), 1);
  EXPECT_EQ(count("SELECT count(*) FROM live_lines"), 1);
  // SQLite's index is a table of its own, so its entry has to go along with the note.
  if (GetParam() == test::Engine::Sqlite) {  // PostgreSQL keeps no index of its own
    EXPECT_EQ(count("SELECT count(*) FROM notes_fts"), 1);
  }
  EXPECT_EQ(count("SELECT count(*) FROM uploads"), 1);
  EXPECT_EQ(harness.call("GET", path(kept), ada).status, 200);
}

TEST_P(LibraryFixture, ExportGivesTitleDateLengthComputerAndTheLabelledLinesAsAFileNamedAfterTheTitle) {
  std::string liveId = harness.desktop(ada, json{{"action", "live_start"}}).second["live_id"];
  harness.advanceClock(20s);
  harness.desktop(ada, json{{"action", "live_push"},
                            {"live_id", liveId},
                            {"lines", {line("them", "We *ship* on Friday.", "0"), line("you", "Good.")}},
                            {"partial", nullptr}});
  harness.advanceClock(75s);
  harness.desktop(ada, json{{"action", "live_end"},
                            {"live_id", liveId},
                            {"lines", {line("them", "A new voice here.", "2"), line("them", "No speaker.")}},
                            {"partial", nullptr}});
  fs::path m4a = harness.scratch() / "export.m4a";
  ASSERT_TRUE(test::makeM4a(m4a, 6));
  auto link = test::parseJson(harness.post("/api/notes/audio-url", json{{"ext", "m4a"}}, ada).body);
  ASSERT_EQ(
      harness.request("PUT", link["upload_url"], test::readFile(m4a), {{"content-type", "audio/mp4"}}).status,
      200);
  json filed = harness
                   .desktop(ada, json{{"action", "finish"},
                                      {"path", link["path"]},
                                      {"duration_sec", 125},
                                      {"computer", "Ada's Laptop"},
                                      {"live_id", liveId}})
                   .second;
  int64_t id = filed["note_id"];
  ASSERT_EQ(harness.call("PATCH", path(id), ada, json{{"title", "Q3: plan/budget? <draft>"}}).status, 200);
  json note = test::parseJson(harness.call("GET", path(id), ada).body);
  std::vector<int64_t> at;
  for (const auto& l : note["transcript"]) at.push_back(l.value("at_ms", int64_t{-1}));
  ASSERT_EQ(at.size(), 4u);
  std::vector<std::string> stamps;
  for (int64_t ms : at) {
    char b[48];
    std::snprintf(b, sizeof b, "%02lld:%02lld", static_cast<long long>(ms / 60000),
                  static_cast<long long>(ms / 1000 % 60));
    stamps.push_back(b);
  }

  std::time_t created = note["created_at"].get<int64_t>() / 1000;
  std::tm local{};
  localtime_r(&created, &local);
  char month[64];
  std::strftime(month, sizeof month, "%B %Y at %H:%M", &local);
  std::string date = std::to_string(local.tm_mday) + " " + month;

  auto md = download(path(id, "/export?format=md"));
  EXPECT_EQ(md.status, 200);
  EXPECT_EQ(md.headers["content-type"], "text/markdown; charset=utf-8");
  EXPECT_EQ(
      md.headers["content-disposition"],
      "attachment; filename=\"Q3- plan-budget- -draft.md\"; filename*=UTF-8''Q3-%20plan-budget-%20-draft.md");
  EXPECT_EQ(md.body, "# Q3: plan/budget? \\<draft\\>\n\n- Date: " + date +
                         "\n- Length: 02:05\n- Computer: Ada's Laptop\n\n## Transcript\n\n"
                         "[" +
                         stamps[0] +
                         "] **Them:** We \\*ship\\* on Friday.\n\n"
                         "[" +
                         stamps[1] +
                         "] **You:** Good.\n\n"
                         "[" +
                         stamps[2] +
                         "] **Them 3:** A new voice here.\n\n"
                         "[" +
                         stamps[3] + "] **Them:** No speaker.\n");

  // Subtitles: a cue per line, until the next line (at most 8 s), the last one 4 s; and the note as JSON.
  auto cue = [](int64_t ms, char sep) {
    char b[48];
    std::snprintf(b, sizeof b, "%02lld:%02lld:%02lld%c%03lld", static_cast<long long>(ms / 3600000),
                  static_cast<long long>(ms / 60000 % 60), static_cast<long long>(ms / 1000 % 60), sep,
                  static_cast<long long>(ms % 1000));
    return std::string(b);
  };
  auto until = [&](size_t i) {
    int64_t end = i + 1 < at.size() ? std::min(at[i + 1], at[i] + 8000) : at[i] + 4000;
    return std::max(end, at[i] + 1000);
  };
  const char* says[] = {"Them: We *ship* on Friday.", "You: Good.", "Them 3: A new voice here.",
                        "Them: No speaker."};
  std::string srt;
  std::string vtt = "WEBVTT\n\n";
  for (size_t i = 0; i < at.size(); ++i) {
    srt += std::to_string(i + 1) + "\n" + cue(at[i], ',') + " --> " + cue(until(i), ',') + "\n" + says[i] +
           "\n\n";
    std::string label = std::string(says[i]).substr(0, std::string(says[i]).find(':'));
    std::string words = std::string(says[i]).substr(label.size() + 2);
    vtt += cue(at[i], '.') + " --> " + cue(until(i), '.') + "\n<v " + label + ">" + words + "\n\n";
  }
  auto srtFile = download(path(id, "/export?format=srt"));
  EXPECT_EQ(srtFile.headers["content-type"], "application/x-subrip; charset=utf-8");
  EXPECT_NE(srtFile.headers["content-disposition"].find(".srt\""), std::string::npos);
  EXPECT_EQ(srtFile.body, srt);
  auto vttFile = download(path(id, "/export?format=vtt"));
  EXPECT_EQ(vttFile.headers["content-type"], "text/vtt; charset=utf-8");
  EXPECT_EQ(vttFile.body, vtt);
  auto jsonFile = download(path(id, "/export?format=json"));
  EXPECT_EQ(jsonFile.headers["content-type"], "application/json; charset=utf-8");
  json exported = test::parseJson(jsonFile.body);
  EXPECT_EQ(exported["title"], "Q3: plan/budget? <draft>");
  EXPECT_EQ(exported["duration_sec"], 125);
  EXPECT_EQ(exported["transcript"][2],
            (json{{"speaker", "Them 3"}, {"who", "them"}, {"text", "A new voice here."}, {"at_ms", at[2]}}));

  ASSERT_EQ(harness.call("PATCH", path(id), ada, json{{"title", "Réunion ../../etc"}}).status, 200);
  auto txt = download(path(id, "/export?format=txt"));
  EXPECT_EQ(txt.status, 200);
  EXPECT_EQ(txt.headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_EQ(txt.headers["content-disposition"],
            "attachment; filename=\"R_union ..-..-etc.txt\"; filename*=UTF-8''R%C3%A9union%20..-..-etc.txt");
  EXPECT_EQ(txt.body, "Réunion ../../etc\nDate: " + date + "\nLength: 02:05\nComputer: Ada's Laptop\n\n[" +
                          stamps[0] + "] Them: We *ship* on Friday.\n[" + stamps[1] + "] You: Good.\n[" +
                          stamps[2] + "] Them 3: A new voice here.\n[" + stamps[3] + "] Them: No speaker.\n");

  auto audio = download(path(id, "/audio"));
  EXPECT_EQ(audio.status, 200);
  EXPECT_EQ(audio.body, test::readFile(m4a));
  EXPECT_EQ(audio.headers["content-disposition"],
            "attachment; filename=\"R_union ..-..-etc.m4a\"; filename*=UTF-8''R%C3%A9union%20..-..-etc.m4a");

  EXPECT_EQ(harness.call("GET", path(id, "/export?format=pdf"), ada).status, 400);
  EXPECT_EQ(harness.call("POST", path(id, "/export?format=md"), ada, json::object()).status, 405);
}

// A note corrected by the user: a misheard word, a call-side voice named, a line moved to another
// speaker. The corrections show everywhere the note does, and hold when a later pass writes the lines anew.
TEST_P(LibraryFixture, CorrectionsOfLinesAndSpeakersShowEverywhereAndOutliveLinesWrittenAnew) {
  int64_t id =
      file({line("them", "Hello, this is Jon from accounts.", "0"), line("them", "Welcome aboard.", "1"),
            line("you", "Thanks, glad to be here."), line("them", "The zorbex figures are in.", "1")});
  // Said at 1, 4, 7 and 10 s (lines pushed at once share one time).
  auto sql = [&](const std::function<void(server::Database&, int64_t live)>& work) {
    auto db = server::Database::open(harness.databaseUrl());
    ASSERT_TRUE(db.ok());
    auto held = (*db)->lock();
    auto live = (*db)->query("SELECT live FROM notes WHERE id = ?");
    live.bind(id);
    ASSERT_TRUE(live.next());
    work(**db, live.integer(0));
  };
  sql([](server::Database& db, int64_t live) {
    auto at = db.query(
        "UPDATE live_lines SET at_ms = 1000 + 3000 * (id - (SELECT min(id) FROM live_lines WHERE live = ?)) "
        "WHERE live = ?");
    ASSERT_TRUE(at.bind(live, live).run().ok());
  });
  auto edit = [&](int index, const json& body) {
    return harness.call("PATCH", path(id, "/lines/" + std::to_string(index)), ada, body);
  };
  auto shown = [&]() {
    json note = test::parseJson(harness.call("GET", path(id), ada).body);
    std::vector<std::string> out;
    for (const auto& l : note["transcript"]) {
      out.push_back(l["label"].get<std::string>() + ": " + l["text"].get<std::string>() +
                    (l.value("edited", false) ? " *" : ""));
    }
    return out;
  };
  auto r = edit(0, json{{"shown", "Hello, this is Jon from accounts."},
                        {"text", "  Hello, this is John from accounts. "}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(test::parseJson(r.body)["transcript"][0]["text"], "Hello, this is John from accounts.");
  r = harness.call("PATCH", path(id, "/speakers"), ada, json{{"voice", "Them 2"}, {"name", "Dana"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(test::parseJson(r.body)["speakers"],
            json::parse(R"([{"voice": "Them"}, {"voice": "Them 2", "name": "Dana"}])"));
  // The last line was Dana's, not the first voice's: moved to "Them" (voice 0).
  ASSERT_EQ(edit(3, json{{"shown", "The zorbex figures are in."}, {"who", "them"}, {"speaker", "0"}}).status,
            200);
  const std::vector<std::string> corrected{"Them: Hello, this is John from accounts. *",
                                           "Dana: Welcome aboard.", "You: Thanks, glad to be here.",
                                           "Them: The zorbex figures are in. *"};
  EXPECT_EQ(shown(), corrected);

  // Search finds the corrected words and the name, no longer the misheard word.
  EXPECT_EQ(ids("john"), std::vector<int64_t>{id});
  EXPECT_EQ(ids("dana welcome"), std::vector<int64_t>{id});
  EXPECT_TRUE(ids("jon").empty());
  // Exports show them.
  auto txt = download(path(id, "/export?format=txt"));
  EXPECT_NE(txt.body.find("] Them: Hello, this is John from accounts.\n"), std::string::npos) << txt.body;
  EXPECT_NE(txt.body.find("] Dana: Welcome aboard.\n"), std::string::npos) << txt.body;

  // A line as shown is what is corrected: text that changed meanwhile is refused, and bad values too.
  EXPECT_EQ(edit(0, json{{"shown", "Hello, this is Jon from accounts."}, {"text", "x"}}).status, 409);
  EXPECT_EQ(edit(9, json{{"shown", "x"}, {"text", "y"}}).status, 404);
  for (const json& bad :
       {json{{"shown", "Welcome aboard."}, {"text", "  "}},
        json{{"shown", "Welcome aboard."}, {"text", "two\nlines"}},
        json{{"shown", "Welcome aboard."}, {"who", "someone"}},
        json{{"shown", "Welcome aboard."}, {"speaker", "01"}}, json{{"text", "no shown"}}}) {
    EXPECT_EQ(edit(1, bad).status, 400) << bad;
  }
  EXPECT_EQ(harness.call("PATCH", path(id, "/speakers"), ada, json{{"voice", "You"}, {"name", "Me"}}).status,
            400);
  EXPECT_EQ(
      harness
          .call("PATCH", path(id, "/speakers"), ada, json{{"voice", "Them"}, {"name", std::string(61, 'x')}})
          .status,
      400);
  std::string eve = harness.signIn("eve@example.com");
  EXPECT_EQ(
      harness.call("PATCH", path(id, "/speakers"), eve, json{{"voice", "Them"}, {"name", "Eve"}}).status,
      404);
  EXPECT_EQ(shown(), corrected);

  // A later pass writes the lines anew, with other words and times a little off: each correction lands on
  // the line said nearest its own, the name on its voice.
  sql([](server::Database& db, int64_t live) {
    ASSERT_TRUE(db.query("DELETE FROM live_lines WHERE live = ?").bind(live).run().ok());
    const std::vector<std::tuple<std::string, std::string, std::optional<std::string>, int64_t>> again{
        {"them", "Hello, this is Joan from accounts.", "0", 1100},
        {"them", "Welcome aboard, everyone.", "1", 3900},
        {"you", "Thanks. Glad to be here.", std::nullopt, 7000},
        {"them", "The Zorbex figures are in.", "1", 10300}};
    for (const auto& [who, text, speaker, ms] : again) {
      auto insert = db.query("INSERT INTO live_lines(live, who, text, speaker, at_ms) VALUES(?, ?, ?, ?, ?)");
      ASSERT_TRUE(insert.bind(live, who, text, speaker, ms).run().ok());
    }
  });
  EXPECT_EQ(shown(), (std::vector<std::string>{
                         "Them: Hello, this is John from accounts. *", "Dana: Welcome aboard, everyone.",
                         "You: Thanks. Glad to be here.", "Them: The zorbex figures are in. *"}));
  // Corrected back to what is stored, a line has no correction any more.
  ASSERT_EQ(edit(3, json{{"shown", "The zorbex figures are in."},
                         {"text", "The Zorbex figures are in."},
                         {"speaker", "1"}})
                .status,
            200);
  EXPECT_EQ(shown()[3], "Dana: The Zorbex figures are in.");
  EXPECT_EQ(count("SELECT count(*) FROM line_edits"), 1);

  // Removing the note takes its corrections.
  ASSERT_EQ(harness.call("DELETE", path(id), ada).status, 200);
  EXPECT_EQ(count("SELECT count(*) FROM line_edits"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM speaker_names"), 0);
}

// The audio goes out by ranges, so that a player starts at once; a player sends no bearer token, so it
// follows a link of the note's own, which only names that note and expires.
TEST_P(LibraryFixture, TheAudioGoesByRangesAndThroughALinkOfTheNotesOwn) {
  int64_t id = file({line("you", "Hello.")});
  const std::string audio = test::readFile(harness.scratch() / "note1.m4a");
  const std::string size = std::to_string(audio.size());
  auto made = harness.call("POST", path(id, "/audio-link"), ada, json::object());
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string url = test::parseJson(made.body)["url"];
  ASSERT_EQ(url.rfind("/api/media/", 0), 0u) << url;

  auto whole = download(url, "", false);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, audio);
  EXPECT_EQ(whole.headers["accept-ranges"], "bytes");
  EXPECT_EQ(whole.headers["content-length"], size);
  EXPECT_EQ(whole.headers["content-type"], "audio/mp4");
  EXPECT_EQ(whole.headers.count("content-disposition"), 0u) << "played, not saved";
  struct Case {
    std::string range;
    int status;
    std::string contentRange;
    std::string body;
  };
  const Case cases[] = {
      {"bytes=0-9", 206, "bytes 0-9/" + size, audio.substr(0, 10)},
      {"bytes=100-", 206, "bytes 100-" + std::to_string(audio.size() - 1) + "/" + size, audio.substr(100)},
      {"bytes=-7", 206,
       "bytes " + std::to_string(audio.size() - 7) + "-" + std::to_string(audio.size() - 1) + "/" + size,
       audio.substr(audio.size() - 7)},
      {"bytes=" + size + "-", 416, "bytes */" + size, ""},
      {"bytes=0-1,4-5", 200, "", audio},
  };
  for (const auto& c : cases) {
    auto part = download(url, "Range: " + c.range + "\r\n", false);
    EXPECT_EQ(part.status, c.status) << c.range;
    EXPECT_EQ(part.headers["content-range"], c.contentRange) << c.range;
    EXPECT_EQ(part.body, c.body) << c.range;
  }
  // The download with the bearer token takes ranges too.
  auto bearer = download(path(id, "/audio"), "Range: bytes=2-3\r\n");
  EXPECT_EQ(bearer.status, 206);
  EXPECT_EQ(bearer.body, audio.substr(2, 2));

  // Only the note's owner makes a link; a made-up secret, an expired link and a removed note's are refused.
  std::string eve = harness.signIn("eve@example.com");
  EXPECT_EQ(harness.call("POST", path(id, "/audio-link"), eve, json::object()).status, 404);
  EXPECT_EQ(download("/api/media/" + std::string(64, 'a'), "", false).status, 404);
  harness.advanceClock(13h);
  EXPECT_EQ(download(url, "", false).status, 404) << "expired";
  std::string fresh =
      test::parseJson(harness.call("POST", path(id, "/audio-link"), ada, json::object()).body)["url"];
  EXPECT_EQ(download(fresh, "", false).status, 200);
  EXPECT_EQ(count("SELECT count(*) FROM media_links"), 1) << "the expired link is forgotten";
  ASSERT_EQ(harness.call("DELETE", path(id), ada).status, 200);
  EXPECT_EQ(download(fresh, "", false).status, 404);
}

// A note is dated and titled by when its recording started, and named after the meeting app recorded.
TEST_P(LibraryFixture, ANoteIsTitledByItsRecordingsStartAndItsMeetingApp) {
  auto note = [&](const json& finish) {
    json filed = harness.fileNote(ada, json::array(), finish);
    EXPECT_TRUE(filed.contains("note_id")) << filed;
    json n = test::parseJson(harness.call("GET", path(filed.value("note_id", int64_t{0})), ada).body);
    EXPECT_EQ(filed["title"], n["title"]);
    return n;
  };
  // Filed two days after the meeting (at the next launch): the meeting's own time.
  harness.advanceClock(48h);
  const int64_t started = 1741079700000;  // 2025-03-04T09:15:00Z
  json meet = note(json{{"started_at", started}, {"meeting", "Google Meet"}});
  EXPECT_EQ(meet["created_at"], started);
  EXPECT_EQ(meet["title"], "Google Meet call on " + server::text::dateText(started));
  // Without a start (an older program), the filing's time less the recording's 7 s.
  json plain = note(json::object());
  const int64_t filedAt = plain["created_at"].get<int64_t>() + 7000;
  EXPECT_EQ(plain["title"], "Meeting on " + server::text::dateText(filedAt - 7000));
  // A start after the filing counts as the filing's time.
  json future = note(json{{"started_at", filedAt + 3600000}});
  EXPECT_LE(future["created_at"].get<int64_t>(), filedAt + 1000);
  for (const json& bad : {json{{"started_at", "today"}}, json{{"started_at", -5}}, json{{"meeting", 3}},
                          json{{"meeting", "two\nlines"}}, json{{"meeting", std::string(61, 'x')}}}) {
    json body{{"action", "finish"}, {"path", "rec/none.m4a"}, {"duration_sec", 7}};
    body.update(bad);
    EXPECT_EQ(harness.desktop(ada, body).first, 400) << bad;
  }
}

TEST_P(LibraryFixture, EachLineKeepsWhenItWasSaidFromItsArrivalAfterTheLiveStart) {
  std::string liveId = harness.desktop(ada, json{{"action", "live_start"}}).second["live_id"];
  auto push = [&](const char* action, const std::vector<json>& lines) {
    harness.desktop(ada,
                    json{{"action", action}, {"live_id", liveId}, {"lines", lines}, {"partial", nullptr}});
  };
  // A line arrives after it was said: spoken, recognised, held and pushed by the program.
  harness.advanceClock(10s);
  push("live_push", {line("them", "one two three four five six seven eight nine ten eleven twelve")});
  harness.advanceClock(30s);
  push("live_push", {line("you", "Short."), line("them", "Right.")});
  harness.advanceClock(3s);
  json timed = line("them", "Said when the recorder says.");
  timed["at_ms"] = 41234;
  push("live_end", {line("you", "Bye."), timed});
  int64_t id = harness.fileNote(ada, json::array(), json{{"live_id", liveId}}).value("note_id", int64_t{0});
  json note = test::parseJson(harness.call("GET", path(id), ada).body);
  std::vector<int64_t> at;
  for (const auto& l : note["transcript"]) at.push_back(l["at_ms"]);
  ASSERT_EQ(at.size(), 5u) << note;
  // A line with its own time keeps it.
  EXPECT_EQ(at[4], 41234);
  // Said before it arrived, by at least the program's hold.
  EXPECT_GT(at[0], 0);
  EXPECT_LE(at[0], 10000 - 2000 - 12 * 200);
  EXPECT_GT(at[1], 30000);
  EXPECT_LE(at[1], 40000 - 2000);
  EXPECT_GE(at[2], at[1]) << "never before the line before it";
  EXPECT_GT(at[3], at[2]);
  EXPECT_LE(at[3], 43000);
}

// The pass over the whole recording after the meeting gives the note its lines anew, with their own times;
// the user's corrections (a corrected line as the user made it) and names stay, the search follows, and
// giving the same lines again changes nothing.
TEST_P(LibraryFixture, APassAfterTheMeetingWritesTheNotesLinesAnewWithTheirOwnTimes) {
  int64_t id = file({line("them", "Hello this is Jon from accounts.", "2"), line("you", "Thanks.")});
  ASSERT_EQ(harness
                .call("PATCH", path(id, "/lines/0"), ada,
                      json{{"shown", "Hello this is Jon from accounts."}, {"text", "Hello, this is John."}})
                .status,
            200);
  auto replace = [&](const std::string& token, const json& body) {
    json b = body;
    b["action"] = "replace_lines";
    return harness.desktop(token, b).first;
  };
  auto at = [](const json& l, int64_t ms) {
    json out = l;
    out["at_ms"] = ms;
    return out;
  };
  const json pass = json::array({at(line("them", "Hello, this is Jon from accounts.", "0"), 1200),
                                 at(line("them", "The zorbex figures are in.", "1"), 4100),
                                 at(line("you", "Thanks, glad to be here."), 52300)});
  ASSERT_EQ(replace(ada, json{{"note_id", id}, {"lines", pass}}), 200);
  auto shown = [&](int64_t note) {
    json n = test::parseJson(harness.call("GET", path(note), ada).body);
    std::vector<std::string> out;
    for (const auto& l : n["transcript"]) {
      out.push_back(std::to_string(l.value("at_ms", int64_t{-1})) + " " + l["label"].get<std::string>() +
                    ": " + l["text"].get<std::string>() + (l.value("edited", false) ? " *" : ""));
    }
    return out;
  };
  const std::vector<std::string> expected{"1200 Them 3: Hello, this is John. *",
                                          "4100 Them 2: The zorbex figures are in.",
                                          "52300 You: Thanks, glad to be here."};
  EXPECT_EQ(shown(id), expected);
  EXPECT_EQ(ids("zorbex"), std::vector<int64_t>{id});
  EXPECT_EQ(ids("john"), std::vector<int64_t>{id});
  EXPECT_TRUE(ids("jon").empty());
  ASSERT_EQ(replace(ada, json{{"note_id", id}, {"lines", pass}}), 200);
  EXPECT_EQ(shown(id), expected) << "the same lines again";

  // A note filed without a live transcript takes lines too.
  int64_t bare =
      harness.fileNote(ada, json::array(), json{{"live_id", nullptr}}).value("note_id", int64_t{0});
  ASSERT_EQ(
      replace(ada, json{{"note_id", bare}, {"lines", json::array({at(line("you", "Quiet one."), 800)})}}),
      200);
  EXPECT_EQ(shown(bare), std::vector<std::string>{"800 You: Quiet one."});

  // Another account's note is not found; malformed bodies change nothing.
  std::string eve = harness.signIn("eve@example.com");
  EXPECT_EQ(replace(eve, json{{"note_id", id}, {"lines", json::array()}}), 404);
  for (const json& bad :
       {json{{"lines", json::array()}}, json{{"note_id", "1"}, {"lines", json::array()}},
        json{{"note_id", id}}, json{{"note_id", id}, {"lines", json::array({at(line("you", "x"), -5)})}},
        json{{"note_id", id}, {"lines", json::array({json{{"who", "you"}, {"text", "x"}, {"at_ms", "5"}}})}},
        json{{"note_id", id}, {"lines", json::array({json{{"who", "you"}}})}}}) {
    EXPECT_EQ(replace(ada, bad), 400) << bad;
  }
  EXPECT_EQ(shown(id), expected);
}

INSTANTIATE_TEST_SUITE_P(Engines, LibraryFixture, test::ENGINES, test::engineName);

}  // namespace
}  // namespace kt

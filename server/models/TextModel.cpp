/*
 * Turns a meeting transcript into a short summary, a title, decisions and action items with a
 * local text model, and removes what the transcript does not bear out. summarize() splits the
 * lines into parts that fit a token budget and asks the model for prose on each; the decisions and
 * tasks come from findItems(), which works by fixed phrases without the model. ground() then
 * checks names, numbers and dates against the transcript and counts what it drops. Last, the part
 * summaries are combined and titled, and both results are checked again. parseAnswer() reads
 * answers written as "KEY: value" lines into the same Summary.
 */
#include "server/models/TextModel.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <set>

#include "server/models/CallHelpers.h"
#include "server/models/kt_models.h"

namespace kt::server::models {

namespace fs = std::filesystem;

namespace {

using detail::callAbort;
using detail::take;

// The progress function here returns nothing, so unlike the one for speech models it cannot stop a
// download.
int32_t onProgress(void* user, uint64_t done, uint64_t total) {
  (*static_cast<const std::function<void(double)>*>(user))(total ? static_cast<double>(done) / total : 0);
  return 1;  // go on
}

// Works byte by byte and keeps the length, so a position found in the lowered copy is also valid
// in the original; dueIn() and findItems() rely on that. The cast matters because tolower() is
// undefined for negative char values.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// Bytes with the high bit set belong to UTF-8 sequences and count as letters, so an accented name
// stays one word. The apostrophe keeps "don't" and "Priya's" whole.
bool isWordChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '\'' || (static_cast<unsigned char>(c) & 0x80);
}

// Runs of word characters, the rest dropped: "Let's ship v2.1" gives "Let's", "ship", "v2" and
// "1". No entry is ever empty, so callers may read the first character.
std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  std::string w;
  for (char c : s) {
    if (isWordChar(c)) {
      w += c;
    } else if (!w.empty()) {
      out.push_back(w);
      w.clear();
    }
  }
  if (!w.empty()) out.push_back(w);
  return out;
}

const std::set<std::string>& dateWords() {
  static const std::set<std::string> set{"january",  "february", "march",    "april",     "may",
                                         "june",     "july",     "august",   "september", "october",
                                         "november", "december", "monday",   "tuesday",   "wednesday",
                                         "thursday", "friday",   "saturday", "sunday"};
  return set;
}

// Capitalised words that are not names wherever they stand.
const std::set<std::string>& commonCapitals() {
  static const std::set<std::string> set{"i", "i'll", "i'm", "i've", "i'd", "ok", "okay"};
  return set;
}

// Cuts to whole seconds: 65,999 ms gives "01:05" and 3,725,000 ms gives "1:02:05".
std::string clock(int64_t ms) {
  int64_t s = ms / 1000;
  char buf[32];
  if (s >= 3600) {
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", static_cast<long long>(s / 3600),
                  static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60));
  } else {
    std::snprintf(buf, sizeof buf, "%02lld:%02lld", static_cast<long long>(s / 60),
                  static_cast<long long>(s % 60));
  }
  return buf;
}

// One line for each entry, such as "[01:05] Priya: We ship." Speaker names are part of this text,
// so ground() finds them in it even when nobody says them aloud.
std::string transcriptText(const std::vector<TranscriptLine>& lines) {
  std::string out;
  for (const auto& l : lines) out += "[" + clock(l.atMs) + "] " + l.speaker + ": " + l.text + "\n";
  return out;
}

// The value after "KEY:" at the start of a line, or nullopt.
std::optional<std::string> field(std::string_view line, std::string_view key) {
  // Bullets before the key are skipped and case does not count: "- Action : call Sam" gives "call
  // Sam" for the key "ACTION".
  std::string t = trim(line);
  while (!t.empty() && (t[0] == '-' || t[0] == '*' || t[0] == ' ')) t.erase(0, 1);
  if (t.size() <= key.size() || lower(t.substr(0, key.size())) != lower(key)) return std::nullopt;
  size_t i = key.size();
  while (i < t.size() && t[i] == ' ') ++i;
  // The colon has to follow the key, with at most spaces between, so "ACTIONS: x" is no match for
  // "ACTION".
  if (i >= t.size() || t[i] != ':') return std::nullopt;
  return trim(t.substr(i + 1));
}

// True for the ways an answer says that there is nothing to report. The whole value is compared,
// so "no date" counts but "no date yet" does not.
bool none(const std::string& s) {
  std::string l = lower(s);
  return l.empty() || l == "none" || l == "-" || l == "n/a" || l == "no" || l == "unknown" || l == "nobody" ||
         l == "not named" || l == "not given" || l == "no date";
}

std::vector<std::string> sentences(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  for (size_t i = 0; i < text.size(); ++i) {
    cur += text[i];
    // A mark ends a sentence only before a space or the end of the text: "v2.1 is out. Ship it"
    // gives "v2.1 is out." and "Ship it". What is left without a mark is added after the loop.
    if ((text[i] == '.' || text[i] == '!' || text[i] == '?') &&
        (i + 1 == text.size() || text[i + 1] == ' ')) {
      if (!trim(cur).empty()) out.push_back(trim(cur));
      cur.clear();
    }
  }
  if (!trim(cur).empty()) out.push_back(trim(cur));
  return out;
}

// A form for finding duplicates that ignores case, punctuation and spacing: "Ship it!" and "ship
// it" both give "ship it ".
std::string key(const std::string& s) {
  std::string out;
  for (const auto& w : words(lower(s))) out += w + " ";
  return out;
}

}  // namespace

// ---- the model ----

const std::vector<std::string>& TextModel::hubFiles() {
  static const std::vector<std::string> files{"config.json", "tokenizer.json", "model.safetensors"};
  return files;
}

Result<fs::path> TextModel::fetch(const std::string& name, const fs::path& hubCache,
                                  const std::function<void(double)>& progress) {
  std::vector<const char*> names;
  for (const auto& f : hubFiles()) names.push_back(f.c_str());
  std::function<void(double)> report = progress ? progress : [](double) {};
  char* snapshot = nullptr;
  char* error = nullptr;
  // Kept in a local so that the pointer passed below stays valid throughout the call.
  std::string cache = hubCache.string();
  if (kt_hub_fetch(name.c_str(), "main", names.data(), names.size(), cache.empty() ? nullptr : cache.c_str(),
                   onProgress, &report, &snapshot, &error) != 0) {
    return recorderError(name + ": " + take(error));
  }
  return fs::path(take(snapshot));
}

Result<std::shared_ptr<TextModel>> TextModel::load(const fs::path& folder, std::string name) {
  char* error = nullptr;
  KtText* model = kt_text_load(folder.c_str(), &error);
  if (!model) return recorderError(take(error));
  // From here the TextModel owns the handle and frees it in its destructor. The constructor is
  // called with new and not through std::make_shared.
  return std::shared_ptr<TextModel>(new TextModel(model, std::move(name)));
}

TextModel::~TextModel() {
  kt_text_free(model_);
}

Result<std::string> TextModel::chat(const std::string& system, const std::string& user,
                                    const ChatOptions& options) const {
  KtTextOptions o{};
  o.threads = options.threads;
  o.max_tokens = options.maxTokens;
  o.nice = options.nice;
  if (options.abort) {
    o.abort = callAbort;
    // The crate gets a pointer to the caller's own function, not a copy; it stays valid because
    // `options` outlives this blocking call.
    o.abort_user = const_cast<std::function<bool()>*>(&options.abort);
  }
  char* answer = nullptr;
  char* error = nullptr;
  if (kt_text_chat(model_, system.c_str(), user.c_str(), &o, &answer, &error) != 0) {
    return recorderError(take(error));
  }
  return take(answer);
}

size_t TextModel::countTokens(const std::string& text) const {
  int64_t n = kt_text_count_tokens(model_, text.c_str());
  // A failed count falls back to one token for three bytes: 300 bytes count as 100.
  return n < 0 ? text.size() / 3 : static_cast<size_t>(n);
}

size_t TextModel::context() const {
  return static_cast<size_t>(kt_text_context(model_));
}

// ---- the checks ----

std::vector<std::string> factWords(std::string_view text) {
  // Collects the words that can be checked: those with a digit, month and day names in either
  // case, and capitalised words inside a sentence. "We met Priya on Friday at 10" gives "Priya",
  // "Friday" and "10".
  std::vector<std::string> out;
  bool sentenceStart = true;
  size_t i = 0;
  while (i < text.size()) {
    if (!isWordChar(text[i])) {
      // The word after one of these is capitalised by rule, so its capital does not mark a name. A
      // colon counts too, so the first word after "Priya:" is not taken for one.
      if (text[i] == '.' || text[i] == '!' || text[i] == '?' || text[i] == ':' || text[i] == '\n') {
        sentenceStart = true;
      }
      ++i;
      continue;
    }
    size_t j = i;
    while (j < text.size() && isWordChar(text[j])) ++j;
    std::string w(text.substr(i, j - i));
    while (!w.empty() && w.back() == '\'') w.pop_back();
    // "Priya's" is checked as "Priya".
    if (w.size() > 2 && (w.substr(w.size() - 2) == "'s")) w.resize(w.size() - 2);
    std::string l = lower(w);
    bool digits =
        std::any_of(w.begin(), w.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
    // A word made of apostrophes alone is empty by now; w[0] is then the terminating zero, which
    // is neither upper case nor out of bounds.
    bool capital = std::isupper(static_cast<unsigned char>(w[0]));
    if (digits || dateWords().count(l) || (capital && !sentenceStart && !commonCapitals().count(l))) {
      out.push_back(w);
    }
    sentenceStart = false;
    i = j;
  }
  return out;
}

bool grounded(std::string_view text, std::string_view transcript) {
  // Each checkable word of `text` has to occur somewhere in the transcript, in either case. The
  // words are looked up one by one, so their order and neighbours do not matter, and a text
  // without checkable words passes. "10:30" needs both "10" and "30".
  std::set<std::string> have;
  for (const auto& w : words(lower(transcript))) {
    have.insert(w);
    // The stem is added as well, because factWords() cuts the ending: a transcript with only
    // "Priya's" still bears out "Priya".
    if (w.size() > 2 && w.substr(w.size() - 2) == "'s") have.insert(w.substr(0, w.size() - 2));
  }
  for (const auto& f : factWords(text)) {
    if (!have.count(lower(f))) return false;
  }
  return true;
}

// Checks by kind: the text sentence by sentence, decisions and action items whole, an owner or
// date by itself, the title as one piece. `dropped` goes up by one for each piece removed and adds
// to what the caller had there.
void ground(Summary& s, std::string_view transcript) {
  std::string kept;
  for (const auto& sentence : sentences(s.text)) {
    if (grounded(sentence, transcript)) {
      kept += (kept.empty() ? "" : " ") + sentence;
    } else {
      ++s.dropped;
    }
  }
  s.text = kept;
  auto before = s.decisions.size();
  std::erase_if(s.decisions, [&](const std::string& d) { return !grounded(d, transcript); });
  s.dropped += static_cast<int>(before - s.decisions.size());
  for (auto& a : s.actionItems) {
    // An owner or date stands alone: every word of it counts, not only the capitalised ones.
    auto holds = [&](const std::string& v) {
      return grounded(v, transcript) && grounded(". " + v, transcript) && [&] {
        for (const auto& w : words(v)) {
          std::string probe = "x " + w;
          // Position 2 is the first letter of `w`, and the "x " before it keeps it from standing
          // at a sentence start. So "marcus" is tested as "x Marcus" and has to be in the
          // transcript like a name.
          probe[2] = static_cast<char>(std::toupper(static_cast<unsigned char>(probe[2])));
          if (!grounded(probe, transcript)) return false;
        }
        return true;
      }();
    };
    if (a.owner && !holds(*a.owner)) {
      // Only the owner is cleared; the task itself stays and is judged by its own text below. An
      // item that loses its owner and is then removed counts twice in `dropped`.
      a.owner.reset();
      ++s.dropped;
    }
    if (a.due && !holds(*a.due)) {
      a.due.reset();
      ++s.dropped;
    }
  }
  // Taken anew, since `before` still holds the number of decisions.
  before = s.actionItems.size();
  std::erase_if(s.actionItems, [&](const ActionItem& a) { return !grounded(a.text, transcript); });
  s.dropped += static_cast<int>(before - s.actionItems.size());
  if (!s.title.empty() && !grounded(s.title, transcript)) {
    s.title.clear();
    ++s.dropped;
  }
}

// ---- reading the answer ----

void parseAnswer(std::string_view answer, const std::vector<TranscriptLine>& lines, Summary& s) {
  // Filled from what `s` already holds, so several answers can be read into one Summary without
  // repeating a decision or task.
  std::set<std::string> seenDecisions, seenActions;
  for (const auto& d : s.decisions) seenDecisions.insert(key(d));
  for (const auto& a : s.actionItems) seenActions.insert(key(a.text));
  size_t start = 0;
  while (start <= answer.size()) {
    size_t end = answer.find('\n', start);
    if (end == std::string_view::npos) end = answer.size();
    std::string_view line = answer.substr(start, end - start);
    // Moved on before the line is read, so that the `continue` further down cannot repeat it.
    // After the last line `start` is past the size, which ends the loop, also when the answer has
    // no final newline.
    start = end + 1;
    if (auto v = field(line, "SUMMARY")) {
      // Several SUMMARY lines are joined with a space, after any text already there.
      if (!none(*v)) s.text += (s.text.empty() ? "" : " ") + *v;
    } else if (auto v = field(line, "TITLE")) {
      std::string t = *v;
      // Quotes go before the test, so that a quoted "None" also counts as no title. The first
      // usable title stays.
      std::erase(t, '"');
      if (!none(t) && s.title.empty()) s.title = trim(t);
    } else if (auto v = field(line, "DECISION")) {
      if (!none(*v) && seenDecisions.insert(key(*v)).second) s.decisions.push_back(*v);
    } else if (auto v = field(line, "ACTION")) {
      std::vector<std::string> cols;
      std::string cur;
      for (char c : *v) {
        if (c == '|') {
          cols.push_back(trim(cur));
          cur.clear();
        } else {
          cur += c;
        }
      }
      cols.push_back(trim(cur));
      ActionItem a;
      // "Priya | Friday | Send the draft" gives owner, date and task. A further bar belongs to the
      // task, so its pieces are joined again with spaces; two columns are owner and task, one is
      // the task alone.
      if (cols.size() >= 3) {
        if (!none(cols[0])) a.owner = cols[0];
        if (!none(cols[1])) a.due = cols[1];
        a.text = cols[2];
        for (size_t i = 3; i < cols.size(); ++i) a.text += " " + cols[i];
      } else if (cols.size() == 2) {
        if (!none(cols[0])) a.owner = cols[0];
        a.text = cols[1];
      } else {
        a.text = cols[0];
      }
      a.text = trim(a.text);
      // The test for an empty task comes first, so that placeholders do not enter the set.
      if (none(a.text) || !seenActions.insert(key(a.text)).second) continue;
      // The line it comes from: the one sharing the most words with it (names and the task).
      std::set<std::string> want;
      for (const auto& w : words(lower(a.text + " " + a.owner.value_or("")))) {
        // Words of up to three bytes, such as "the" or "and", occur in too many lines to tell them
        // apart.
        if (w.size() > 3) want.insert(w);
      }
      size_t best = 0;
      for (const auto& l : lines) {
        size_t n = 0;
        for (const auto& w : words(lower(l.speaker + " " + l.text))) n += want.count(w);
        // Strictly greater, so the earliest of equally good lines wins. With no shared word `atMs`
        // keeps the value it started with.
        if (n > best) {
          best = n;
          a.atMs = l.atMs;
        }
      }
      s.actionItems.push_back(std::move(a));
    }
  }
}

namespace {

bool startsWith(const std::string& s, std::string_view p) {
  return s.size() >= p.size() && std::string_view(s).substr(0, p.size()) == p;
}

// Also strips full stops, commas and spaces from the end, but leaves a question mark, which
// findItems() removes itself.
std::string capitalised(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  while (!s.empty() && (s.back() == '.' || s.back() == ',' || s.back() == ' ')) s.pop_back();
  return s;
}

// "by Friday", "by June 30", "tomorrow", "next week"... in `sentence`, as it stands there.
std::optional<std::string> dueIn(const std::string& sentence) {
  std::string l = lower(sentence);
  for (const char* fixed :
       {"today", "tomorrow", "this week", "next week", "this sprint", "end of the month", "next month"}) {
    // The phrases are tried in list order, whatever their order in the sentence, and before any
    // weekday or month. The result is cut from the original, so its capitals are kept.
    if (auto at = l.find(fixed); at != std::string::npos) return sentence.substr(at, std::strlen(fixed));
  }
  auto ws = words(sentence);
  for (size_t i = 0; i < ws.size(); ++i) {
    std::string w = lower(ws[i]);
    if (!dateWords().count(w)) continue;
    std::string due = ws[i];
    // "by next Friday" gives "next Friday", and "by June 30 at noon" gives "June 30" through the
    // line below. The parts are put together from words, so punctuation between them is lost.
    if (i > 0 && lower(ws[i - 1]) == "next") due = ws[i - 1] + " " + due;
    if (i + 1 < ws.size() && std::isdigit(static_cast<unsigned char>(ws[i + 1][0]))) due += " " + ws[i + 1];
    return due;
  }
  return std::nullopt;
}

}  // namespace

void findItems(const std::vector<TranscriptLine>& lines, Summary& s) {
  std::set<std::string> speakers;
  for (const auto& l : lines) speakers.insert(lower(l.speaker));
  // One set for both kinds, so a text recorded as a decision is not added again as a task.
  std::set<std::string> seen;
  for (const auto& d : s.decisions) seen.insert(key(d));
  for (const auto& a : s.actionItems) seen.insert(key(a.text));
  for (const auto& line : lines) {
    auto said = sentences(line.text);
    for (size_t i = 0; i < said.size(); ++i) {
      std::string sentence = said[i];
      std::string l = lower(sentence);
      // Questions with "can you" or "could you" go on, because they may hand a task to someone.
      if (!sentence.empty() && sentence.back() == '?' && l.find("can you") == std::string::npos &&
          l.find("could you") == std::string::npos) {
        continue;  // a question decides nothing
      }
      bool decision = l.find("decided") != std::string::npos || l.find("decision is") != std::string::npos ||
                      l.find("we agreed") != std::string::npos || l.find("agreed to") != std::string::npos;
      if (decision) {
        std::string text = sentence;
        // "That's decided." stands for the sentence before it.
        if (words(sentence).size() <= 3 && i > 0) text = said[i - 1];
        // "Good, so we agreed to ship." becomes "we agreed to ship." here and "We agreed to ship"
        // after capitalised().
        for (const char* lead : {"then the decision is: ", "the decision is: ", "good, so ", "so "}) {
          if (startsWith(lower(text), lead)) text = text.substr(std::strlen(lead));
        }
        text = capitalised(text);
        if (seen.insert(key(text)).second) s.decisions.push_back(text);
        continue;
      }
      ActionItem a;
      a.atMs = line.atMs;
      static const char* const mine[] = {"i'll ", "i will ", "i can ", "i'm going to "};
      for (const char* cue : mine) {
        auto at = l.find(cue);
        // The phrase has to start a word: in "Dubai can wait" the letters "i can " follow an "a"
        // and are passed over.
        if (at == std::string::npos || (at > 0 && l[at - 1] != ' ' && l[at - 1] != ',')) continue;
        a.owner = line.speaker;
        a.text = sentence.substr(at + std::strlen(cue));
        break;
      }
      if (!a.owner) {
        // "Priya, can you talk to..." / "Marcus, please write...": the named one's task.
        auto comma = sentence.find(',');
        // What stands before the first comma has to be a speaker's full name as the transcript
        // gives it, in either case. "Priya, please call Sam" names her if she speaks in these
        // lines; "Hi Priya, please call Sam" does not.
        if (comma != std::string::npos && speakers.count(lower(sentence.substr(0, comma)))) {
          std::string rest = trim(sentence.substr(comma + 1));
          for (const char* cue : {"can you ", "could you ", "please ", "will you "}) {
            if (startsWith(lower(rest), cue)) {
              a.owner = sentence.substr(0, comma);
              a.text = rest.substr(std::strlen(cue));
              break;
            }
          }
        }
      }
      if (!a.owner || words(a.text).size() < 2) continue;
      std::string t = lower(a.text);
      if (startsWith(t, "do that") || startsWith(t, "do it")) continue;  // agreeing to the ask before it
      // Read before the text is capitalised, so a date at its start keeps the case it was said in.
      // The date also stays in the task.
      a.due = dueIn(a.text);
      a.text = capitalised(a.text);
      if (a.text.back() == '?') a.text.pop_back();
      if (seen.insert(key(a.text)).second) s.actionItems.push_back(std::move(a));
    }
  }
}

// Fills parts in order and never cuts a line. With a budget of 100 and lines costing 60, 30 and
// 20, the parts are 60 + 30 and 20. A single line over the budget gets a part of its own, which is
// then larger than `partTokens`; no lines give no parts.
std::vector<std::vector<TranscriptLine>> splitParts(const std::vector<TranscriptLine>& lines,
                                                    size_t partTokens,
                                                    const std::function<size_t(const std::string&)>& count) {
  std::vector<std::vector<TranscriptLine>> parts;
  size_t used = 0;
  for (const auto& l : lines) {
    size_t n = count(l.speaker + ": " + l.text) + 8;
    if (parts.empty() || (used + n > partTokens && !parts.back().empty())) {
      parts.emplace_back();
      used = 0;
    }
    parts.back().push_back(l);
    used += n;
  }
  return parts;
}

namespace {}  // namespace

// The system text for all of summarize()'s chats: the parts, the combined summary and the title.
const char* const MINUTES_SYSTEM =
    "You write short, exact meeting minutes from a transcript. You use only what the transcript says.";

std::string minutesPrompt(const std::vector<TranscriptLine>& lines, bool withTitle) {
  (void)withTitle;
  // Asks for prose only; summarize() finds decisions and tasks with findItems() instead of asking
  // for them.
  return "Here is part of a meeting transcript.\n\n" + transcriptText(lines) +
         "\nSummarize what was discussed and decided in two or three sentences.";
}

namespace {

// Numbers the summaries from 1 in meeting order, so the model can tell the parts apart.
std::string combinePrompt(const std::vector<std::string>& partSummaries) {
  std::string p = "Here are summaries of the parts of one meeting, in order.\n\n";
  for (size_t i = 0; i < partSummaries.size(); ++i)
    p += std::to_string(i + 1) + ". " + partSummaries[i] + "\n";
  return p + "\nSummarize the whole meeting in three or four sentences.";
}

std::string titlePrompt(const std::string& summary) {
  return "Write a short title, at most six words, for a meeting with this summary:\n\n" + summary;
}

// The first line of the model's answer to titlePrompt, without quotes or a "Title:" before it.
std::string titleOf(const std::string& answer) {
  // Without a newline find() gives npos, and substr() then takes the whole answer.
  std::string t = trim(answer.substr(0, answer.find('\n')));
  if (auto v = field(t, "TITLE")) t = *v;
  std::erase(t, '"');
  std::erase(t, '*');
  t = trim(t);
  while (!t.empty() && t.back() == '.') t.pop_back();
  // The prompt asks for six words; up to 12 are accepted. A longer line is taken for something
  // other than a title and gives none.
  return words(t).size() > 12 ? std::string() : t;
}

}  // namespace

// Two or three sentences; a part's summary that runs on is cut here.
constexpr int PART_SUMMARY_TOKENS = 110;

// Returns an error only when the very first part fails. A later failure ends the reading but keeps
// the parts done so far, and a failed combination or title leaves the rest of the result standing.
Result<Summary> summarize(const TextModel& model, const std::vector<TranscriptLine>& lines,
                          const SummarizeOptions& options) {
  Summary out;
  auto count = [&](const std::string& t) { return model.countTokens(t); };
  auto parts = splitParts(lines, options.partTokens, count);
  // An empty transcript gives an empty summary without asking the model or reporting progress.
  if (parts.empty()) return out;
  std::string whole = transcriptText(lines);
  std::vector<std::string> partSummaries;
  for (size_t i = 0; i < parts.size(); ++i) {
    ChatOptions partChat = options.chat;
    // Lowers the caller's limit but never raises it: 500 becomes 110, and 50 stays 50.
    partChat.maxTokens = std::min(partChat.maxTokens, PART_SUMMARY_TOKENS);
    auto answer = model.chat(MINUTES_SYSTEM, minutesPrompt(parts[i], parts.size() == 1), partChat);
    if (!answer) {
      if (i == 0) return answer.error();
      break;  // what was read stands; coveredMs says where it ends
    }
    Summary part;
    part.text = trim(*answer);
    findItems(parts[i], part);
    // Checked against this part alone, so a name that occurs only in another part does not pass.
    // This has to come after findItems(), so that its finds are checked too.
    ground(part, transcriptText(parts[i]));
    out.dropped += part.dropped;
    if (!part.text.empty()) partSummaries.push_back(part.text);
    Summary merged = out;
    for (auto& d : part.decisions) merged.decisions.push_back(d);
    for (auto& a : part.actionItems) merged.actionItems.push_back(a);
    out.decisions = std::move(merged.decisions);
    out.actionItems = std::move(merged.actionItems);
    out.parts = static_cast<int>(i + 1);
    bool last = i + 1 == parts.size();
    // After the last part the whole meeting counts as covered, silence at the end included; before
    // that, coverage reaches to the first line of the next part. With parts starting at 0 and
    // 300,000 ms, the first one gives 300,000.
    out.coveredMs = last ? std::max(options.durationMs, parts[i].back().atMs) : parts[i + 1].front().atMs;
    // One step is kept for the combined summary and title: three parts report 0.25, 0.5 and 0.75,
    // and 1 follows at the end.
    if (options.progress) options.progress(static_cast<double>(i + 1) / (parts.size() + 1));
  }
  ChatOptions shortAnswer = options.chat;  // the combined summary and the title
  shortAnswer.maxTokens = std::min(shortAnswer.maxTokens, 200);
  // A single part summary is used as it is, which saves a chat.
  if (partSummaries.size() > 1) {
    auto answer = model.chat(MINUTES_SYSTEM, combinePrompt(partSummaries), shortAnswer);
    Summary combined;
    if (answer) {
      combined.text = trim(*answer);
      // The combined text draws on all parts, so it is checked against the whole transcript. If no
      // sentence passes, the text is empty and the part summaries, already checked, take its
      // place.
      ground(combined, whole);
      out.dropped += combined.dropped;
    }
    // Without a combined text the parts' own summaries stand, in order.
    if (combined.text.empty()) {
      for (const auto& p : partSummaries) out.text += (out.text.empty() ? "" : " ") + p;
    } else {
      out.text = combined.text;
    }
  } else if (!partSummaries.empty()) {
    out.text = partSummaries.front();
  }
  if (!out.text.empty()) {
    // Set outright, not as a minimum, so it also replaces a smaller limit from the caller.
    shortAnswer.maxTokens = 16;
    if (auto answer = model.chat(MINUTES_SYSTEM, titlePrompt(out.text), shortAnswer)) {
      // A Summary with nothing but the title, so that ground() checks and counts only that. A
      // title that fails comes back empty.
      Summary t;
      t.title = titleOf(*answer);
      // A title capitalises every word: its words may come from the (checked) summary too.
      ground(t, whole + "\n" + out.text);
      out.dropped += t.dropped;
      out.title = t.title;
    }
  }
  if (options.progress) options.progress(1);
  return out;
}

}  // namespace kt::server::models

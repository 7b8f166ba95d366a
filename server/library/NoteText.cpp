/*
 * Turns a note held as JSON into text for people: exports in five formats, labels, dates and file
 * names, and marked search snippets. Small lookups give an empty or zero value when a field is
 * missing or has another type, so such a gap becomes a blank or a fallback. Subtitles and JSON are
 * built on paths of their own, while Markdown and plain text share one that differs in escaping
 * and spacing. Search folds the words of text and query the same way and compares them by prefix,
 * while byte offsets into the unfolded line let the snippet quote the original spelling.
 */
#include "server/library/NoteText.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <vector>

namespace kt::server::text {

using nlohmann::json;

std::string speakerLabel(std::string_view who, const std::optional<std::string>& speaker) {
  if (who == "you") return "You";
  int64_t n = 0;
  if (speaker && !speaker->empty()) {
    const char* end = speaker->data() + speaker->size();
    auto [at, ec] = std::from_chars(speaker->data(), end, n);
    // from_chars stops at the first character that is no digit without reporting an error, so "2x"
    // would count as 2 if the end were not compared too.
    if (ec != std::errc() || at != end) n = 0;
  }
  // The stored number counts from 0, so "2" gives "Them 3". Zero, negative and unreadable numbers
  // give plain "Them", and so does 1000 or more, which also keeps n + 1 far from overflow.
  return n >= 1 && n < 1000 ? "Them " + std::to_string(n + 1) : "Them";
}

// Milliseconds are cut, not rounded, and a negative time counts as zero: 65999 gives "01:05" and
// 3723000 gives "1:02:03".
std::string clockText(int64_t ms) {
  int64_t s = ms > 0 ? ms / 1000 : 0;
  char buf[32];
  if (s >= 3600) {
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", static_cast<long long>(s / 3600),
                  static_cast<long long>(s % 3600 / 60), static_cast<long long>(s % 60));
  } else {
    std::snprintf(buf, sizeof buf, "%02lld:%02lld", static_cast<long long>(s / 60),
                  static_cast<long long>(s % 60));
  }
  return buf;
}

std::string dateText(int64_t epochMs) {
  std::time_t t = static_cast<std::time_t>(epochMs / 1000);
  std::tm local{};
  // localtime_r fills the struct given to it; plain localtime would share one buffer between
  // threads.
  localtime_r(&t, &local);
  char buf[96];
  std::strftime(buf, sizeof buf, "%B %Y at %H:%M", &local);
  // The day is put in front by hand because strftime's %d would pad it with a zero.
  return std::to_string(local.tm_mday) + " " + buf;
}

namespace {

// One line of output: control characters (a newline in a line's text) become spaces.
std::string oneLine(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // The cast matters: where char is signed, the bytes of a UTF-8 character are negative and
    // would pass as less than 0x20, so accented letters would turn into spaces.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return out;
}

// Text that Markdown shows as it is.
std::string markdownText(std::string_view s) {
  std::string out;
  for (char c : oneLine(s)) {
    // The backslash is in the list too, so that one already in the text is shown and does not
    // escape what follows it: "a*b" comes out as "a\*b".
    if (std::string_view("\\`*_[]<>#|").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// Missing, null and wrongly typed fields all come back as an empty string, which callers take as
// "leave it out" or "use the fallback". A value that is not an object is allowed as well, since
// find then gives end().
std::string stringOf(const json& note, const char* name) {
  auto it = note.find(name);
  return it != note.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A number with a fraction, such as 12.5, is not an integer here and gives 0.
int64_t integerOf(const json& note, const char* name) {
  auto it = note.find(name);
  return it != note.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

}  // namespace

namespace {

// The label the note gives a line (a name the user gave the voice), else the voice's own.
std::string labelOf(const json& line) {
  std::string label = stringOf(line, "label");
  if (!label.empty()) return label;
  std::optional<std::string> speaker;
  if (auto s = line.find("speaker"); s != line.end() && s->is_string()) speaker = s->get<std::string>();
  return speakerLabel(stringOf(line, "who"), speaker);
}

// No value means the time is unknown, which is not the same as 0, the start of the recording.
// Callers depend on the difference: an untimed line gets no cue in subtitles and no clock in the
// other exports. A negative time is moved up to 0.
std::optional<int64_t> atOf(const json& line) {
  auto t = line.find("at_ms");
  if (t == line.end() || !t->is_number_integer()) return std::nullopt;
  return std::max<int64_t>(0, t->get<int64_t>());
}

// The result refers into the note, which must outlive its use. The fallback is static for the same
// reason: a local empty array would be gone when the caller reads it.
const json& linesOf(const json& note) {
  static const json none = json::array();
  auto it = note.find("transcript");
  return it != note.end() && it->is_array() ? *it : none;
}

// "00:01:02,345" (SRT) or "00:01:02.345" (WebVTT).
std::string cueTime(int64_t ms, char separator) {
  char buf[48];
  // Each division drops the smaller units and each remainder the larger ones: for 62345 ms the
  // minutes are 1, the seconds 62 % 60 = 2 and the milliseconds 345. Hours are not wrapped and may
  // take more than two digits.
  std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld%c%03lld", static_cast<long long>(ms / 3600000),
                static_cast<long long>(ms / 60000 % 60), static_cast<long long>(ms / 1000 % 60), separator,
                static_cast<long long>(ms % 1000));
  return buf;
}

// Text that WebVTT shows as it is.
std::string vttText(std::string_view s) {
  std::string out;
  for (char c : oneLine(s)) {
    // An ampersand would start an entity and "<" a tag. The closing bracket matters for labels,
    // which are written inside "<v ...>" and could end that tag early.
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else {
      out += c;
    }
  }
  return out;
}

// A cue stays until the next line starts, at least MIN_CUE_MS and at most MAX_CUE_MS; the last one
// LAST_CUE_MS, within the recording when it is longer.
constexpr int64_t MIN_CUE_MS = 1000;
constexpr int64_t MAX_CUE_MS = 8000;
constexpr int64_t LAST_CUE_MS = 4000;

// Works in passes: the timed lines are collected first with an end of 0, because a cue's end
// depends on the next line that has a time, which need not be the next line of the transcript.
std::string subtitles(const json& note, bool vtt) {
  struct Cue {
    int64_t start;
    int64_t end;
    std::string label;
    std::string text;
  };
  std::vector<Cue> cues;
  for (const auto& line : linesOf(note)) {
    auto at = atOf(line);
    if (!at) continue;  // a line without a time has no place on the recording's time line
    cues.push_back(Cue{*at, 0, labelOf(line), stringOf(line, "text")});
  }
  // Zero when the length is unknown; the last cue is then not shortened.
  const int64_t length = integerOf(note, "duration_sec") * 1000;
  for (size_t i = 0; i < cues.size(); ++i) {
    int64_t start = cues[i].start;
    int64_t end = start + LAST_CUE_MS;
    if (i + 1 < cues.size()) {
      // With starts at 1000 and 4000 the first cue ends at 4000; with starts at 1000 and 20000 it
      // ends at 9000.
      end = std::min(cues[i + 1].start, start + MAX_CUE_MS);
    } else if (length > start) {
      end = std::min(end, length);
    }
    // The minimum is applied last and so wins over the other bounds: with starts at 1000 and 1200
    // the first cue ends at 2000 and overlaps the second, and a last cue may run past the
    // recording's length.
    cues[i].end = std::max(end, start + MIN_CUE_MS);
  }
  std::string out = vtt ? "WEBVTT\n\n" : "";
  for (size_t i = 0; i < cues.size(); ++i) {
    const Cue& c = cues[i];
    const char sep = vtt ? '.' : ',';
    // SRT numbers its cues from 1. Only the kept cues are counted, so untimed lines leave no gap.
    if (!vtt) out += std::to_string(i + 1) + "\n";
    out += cueTime(c.start, sep) + " --> " + cueTime(c.end, sep) + "\n";
    if (vtt) {
      out += "<v " + vttText(c.label) + ">" + vttText(c.text) + "\n\n";
    } else {
      // A blank line ends a cue, so label and text must go through oneLine: a line break inside
      // them could cut the cue short.
      out += oneLine(c.label) + ": " + oneLine(c.text) + "\n\n";
    }
  }
  return out;
}

std::string jsonExport(const json& note) {
  json lines = json::array();
  for (const auto& line : linesOf(note)) {
    json out{{"speaker", labelOf(line)}, {"who", stringOf(line, "who")}, {"text", stringOf(line, "text")}};
    // An untimed line has no at_ms key at all, rather than a null or a misleading 0.
    if (auto at = atOf(line)) out["at_ms"] = *at;
    lines.push_back(std::move(out));
  }
  json out{{"title", stringOf(note, "title")},
           {"date", dateText(integerOf(note, "created_at"))},
           {"started_at_ms", integerOf(note, "created_at")},
           {"duration_sec", integerOf(note, "duration_sec")},
           {"computer", stringOf(note, "computer")},
           {"transcript", std::move(lines)}};
  // A summary in any other state is left out whole, so the key is there only for a finished one.
  if (auto s = note.find("summary"); s != note.end() && s->is_object() && stringOf(*s, "status") == "ready") {
    out["summary"] = json{{"text", s->value("text", "")},
                          {"decisions", s->value("decisions", json::array())},
                          {"action_items", s->value("action_items", json::array())},
                          {"covered_ms", s->value("covered_ms", json(nullptr))}};
  }
  return out.dump(2) + "\n";
}

}  // namespace

std::optional<ExportFormat> exportFormat(std::string_view name) {
  if (name == "md") return ExportFormat::Markdown;
  if (name == "txt") return ExportFormat::Text;
  if (name == "srt") return ExportFormat::Srt;
  if (name == "vtt") return ExportFormat::WebVtt;
  if (name == "json") return ExportFormat::Json;
  return std::nullopt;
}

std::string_view exportContentType(ExportFormat format) {
  switch (format) {
    case ExportFormat::Markdown:
      return "text/markdown; charset=utf-8";
    case ExportFormat::Text:
      return "text/plain; charset=utf-8";
    case ExportFormat::Srt:
      return "application/x-subrip; charset=utf-8";
    case ExportFormat::WebVtt:
      return "text/vtt; charset=utf-8";
    case ExportFormat::Json:
      return "application/json; charset=utf-8";
  }
  // Reached only by a value that is none of the enumerators; without it the function could end
  // without returning anything.
  return "text/plain; charset=utf-8";
}

namespace {

// The summary, its decisions and action items (owner, due date, time), and how much it read.
std::string exportSummary(const json& s, bool md) {
  auto say = [&](std::string_view t) { return md ? markdownText(t) : oneLine(t); };
  std::string out = md ? "\n## Summary\n\n" : "\nSummary\n";
  if (!stringOf(s, "text").empty()) out += say(stringOf(s, "text")) + "\n";
  // covered_ms alone prints nothing: the sentence is meant for a summary marked partial, and a
  // missing mark counts as false.
  if (auto c = s.find("covered_ms"); c != s.end() && c->is_number_integer() && s.value("partial", false)) {
    out += "(The summary reads the first " + clockText(c->get<int64_t>()) + " of the meeting.)\n";
  }
  const char* item = md ? "- " : "- ";
  if (auto d = s.find("decisions"); d != s.end() && d->is_array() && !d->empty()) {
    out += md ? "\n### Decisions\n\n" : "\nDecisions\n";
    for (const auto& t : *d) {
      if (t.is_string()) out += item + say(t.get<std::string>()) + "\n";
    }
  }
  if (auto a = s.find("action_items"); a != s.end() && a->is_array() && !a->empty()) {
    out += md ? "\n### Action items\n\n" : "\nAction items\n";
    for (const auto& i : *a) {
      if (!i.is_object()) continue;
      std::string line = say(stringOf(i, "text"));
      // With every part present an item reads "Send the draft (You), due Friday [04:05]" in plain
      // text. An absent part goes together with its punctuation.
      std::string owner = stringOf(i, "owner"), due = stringOf(i, "due");
      if (!owner.empty()) line += " (" + say(owner) + ")";
      if (!due.empty()) line += ", due " + say(due);
      if (auto t = i.find("at_ms"); t != i.end() && t->is_number_integer()) {
        line +=
            md ? " \\[" + clockText(t->get<int64_t>()) + "\\]" : " [" + clockText(t->get<int64_t>()) + "]";
      }
      out += item + line + "\n";
    }
  }
  return out;
}

}  // namespace

std::string exportNote(const json& note, ExportFormat format) {
  // Subtitles and JSON leave here; below this point only Markdown and plain text remain, and the
  // md flag tells them apart.
  if (format == ExportFormat::Srt || format == ExportFormat::WebVtt) {
    return subtitles(note, format == ExportFormat::WebVtt);
  }
  if (format == ExportFormat::Json) return jsonExport(note);
  const bool md = format == ExportFormat::Markdown;
  auto say = [&](std::string_view s) { return md ? markdownText(s) : oneLine(s); };
  std::string computer = stringOf(note, "computer");
  std::string out;
  out += (md ? "# " : "") + say(stringOf(note, "title")) + "\n";
  if (md) out += "\n";
  const char* item = md ? "- " : "";
  out += item + std::string("Date: ") + dateText(integerOf(note, "created_at")) + "\n";
  out += item + std::string("Length: ") + clockText(integerOf(note, "duration_sec") * 1000) + "\n";
  if (!computer.empty()) out += item + std::string("Computer: ") + say(computer) + "\n";
  if (auto s = note.find("summary"); s != note.end() && s->is_object() && stringOf(*s, "status") == "ready") {
    out += exportSummary(*s, md);
  }
  out += md ? "\n## Transcript\n\n" : "\n";
  const json& lines = linesOf(note);
  if (lines.empty()) out += "No live transcript was kept for this note.\n";
  for (const auto& line : lines) {
    std::string label = say(labelOf(line));
    // "[00:02]" reads as text in Markdown too: brackets make a link only before a link's target.
    std::string at;
    if (auto ms = atOf(line)) at = "[" + clockText(*ms) + "] ";
    if (md) {
      // A paragraph per line, so that Markdown does not run them together.
      out += at + "**" + label + ":** " + say(stringOf(line, "text")) + "\n\n";
    } else {
      out += at + label + ": " + say(stringOf(line, "text")) + "\n";
    }
  }
  // Each transcript paragraph leaves an empty line behind it. One of the two last newlines is
  // dropped so that the document ends with a single one.
  if (md && out.size() >= 2 && out.substr(out.size() - 2) == "\n\n") out.pop_back();
  return out;
}

std::string safeFileName(std::string_view title, std::string_view extension) {
  std::string name;
  // A run of blanks and control characters is only remembered here and written as one space when
  // another character follows, so none is written at either end: "  a \n b " gives "a b".
  bool space = false;
  for (char c : title) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == ' ') {
      space = true;
      continue;
    }
    if (space && !name.empty()) name += ' ';
    space = false;
    // Refused characters are replaced, not dropped, so the words around them stay apart: "Q1/Q2:
    // plan" gives "Q1-Q2- plan".
    name += std::string_view("/\\:*?\"<>|").find(c) != std::string_view::npos ? '-' : c;
  }
  // At most 120 bytes, cut before a character rather than inside one.
  if (name.size() > 120) {
    // name[cut] is the first byte to go. While it is a continuation byte the cut lies inside a
    // character and moves back: a two-byte character at offsets 119 and 120 goes whole, which
    // leaves 119 bytes.
    size_t cut = 120;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  // Trimming has to follow the cut, which may itself leave a space or a dot at the end. A title
  // made only of such characters, like "...", ends up empty and becomes "Note".
  auto trimmed = [](char c) { return c == ' ' || c == '.' || c == '-'; };
  while (!name.empty() && trimmed(name.back())) name.pop_back();
  size_t start = 0;
  while (start < name.size() && trimmed(name[start])) ++start;
  name.erase(0, start);
  if (name.empty()) name = "Note";
  return name + "." + std::string(extension);
}

// Builds both names in one pass over the bytes: "é.md" becomes "_.md" for the plain name and
// "%C3%A9.md" for the encoded one.
std::string attachment(std::string_view fileName) {
  std::string ascii, encoded;
  for (size_t i = 0; i < fileName.size(); ++i) {
    auto u = static_cast<unsigned char>(fileName[i]);
    // The ASCII name: one '_' per other character (its continuation bytes are skipped).
    if (u < 0x80) {
      // Inside a quoted string a backslash starts an escape, so it cannot stand as itself.
      ascii += fileName[i] == '\\' ? '-' : fileName[i];
    } else if ((u & 0xC0) != 0x80) {
      ascii += '_';
    }
    // The characters that the extended header syntax lets stand unencoded. Every other byte, the
    // blank and the percent sign included, is written as a percent sign and two hex digits.
    bool plain = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
                 std::string_view("!#$&+-.^_`|~").find(static_cast<char>(u)) != std::string_view::npos;
    if (plain) {
      encoded += static_cast<char>(u);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", u);
      encoded += hex;
    }
  }
  return "attachment; filename=\"" + ascii + "\"; filename*=UTF-8''" + encoded;
}

namespace {

// Whether the byte starts a character that is part of a word: ASCII letters and digits, and any other
// letter; the punctuation of Latin-1 (U+00A0-U+00BF, ×, ÷) and of the general punctuation block
// (U+2000-U+206F: dashes, curly quotes, "…") separates words.
bool wordCharacter(std::string_view s, size_t i) {
  // The offset must be that of a character's first byte, as the callers ensure by stepping with
  // characterLength. A lead byte at the very end gets 0 as its successor instead of a read past
  // the view.
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return std::isalnum(c) != 0;
  const auto next = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0;
  if (c == 0xC2) return false;                                    // U+0080-U+00BF
  if (c == 0xC3 && (next == 0x97 || next == 0xB7)) return false;  // × ÷
  if (c == 0xE2 && (next == 0x80 || next == 0x81)) return false;  // U+2000-U+207F
  return true;
}

// A stray continuation byte counts as one character, so the length is at least 1 and the loops
// that step by it advance even on malformed text.
size_t characterLength(unsigned char lead) {
  return lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
}

// A word as the index compares it: lower case, Latin letters without their accents. Other scripts keep
// their case here, so that a word of theirs may be missed (never wrongly found).
std::string folded(std::string_view word) {
  // U+00C0-U+00FF, then U+0100-U+017F: the base letter of the letter's canonical decomposition, or 0 where
  // it has none (kept as it is).
  static constexpr char LATIN1[] =
      "aaaaaa\0ceeeeiiii\0nooooo\0\0uuuuy\0\0aaaaaa\0ceeeeiiii\0nooooo\0\0uuuuy\0y";
  static constexpr char EXTENDED_A[] =
      "aaaaaaccccccccdd\0\0eeeeeeeeeegggggggghh\0\0iiiiiiiii\0\0\0jjkk\0llllll\0\0\0\0nnnnnn\0\0\0oooooo\0\0"
      "rrrrrrsssssssstttt\0\0uuuuuuuuuuuuwwyyyzzzzzz\0";
  std::string out;
  for (size_t i = 0; i < word.size();) {
    const auto c = static_cast<unsigned char>(word[i]);
    // A character cut off at the end of the word is limited to the bytes that are there.
    const size_t n = std::min(characterLength(c), word.size() - i);
    if (n == 1) {
      out += static_cast<char>(std::tolower(c));
    } else if (n == 2) {
      // Joins the five payload bits of the lead byte with the six of the next: C3 89 gives (3 <<
      // 6) | 9 = 0xC9.
      const unsigned code = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(word[i + 1]) & 0x3Fu);
      char base = 0;
      if (code >= 0xC0 && code <= 0xFF) base = LATIN1[code - 0xC0];
      if (code >= 0x100 && code <= 0x17F) base = EXTENDED_A[code - 0x100];
      unsigned lower = code;  // the letters without a base letter still lose their case
      // Lower case lies 0x20 higher in the first range and 1 higher in the second: 0xD8 gives 0xF8
      // and 0x141 gives 0x142. 0xD7 is the multiplication sign and has no case.
      if ((code >= 0xC0 && code <= 0xDE && code != 0xD7) || code == 0x110 || code == 0x126 || code == 0x132 ||
          code == 0x13F || code == 0x141 || code == 0x14A || code == 0x152 || code == 0x166)
        lower = code >= 0x100 ? code + 1 : code + 0x20;
      if (base) {
        out += base;
      } else {
        // Two bytes are enough, as the code stays below 0x800: 0xF8 becomes C3 B8.
        out += static_cast<char>(0xC0 | (lower >> 6));
        out += static_cast<char>(0x80 | (lower & 0x3F));
      }
    } else {
      out.append(word.substr(i, n));
    }
    i += n;
  }
  return out;
}

// The offsets point into the unfolded line because folding can change the length: "é" takes two
// bytes and its folded form one.
struct Word {
  size_t begin, end;  // byte offsets in the line
  std::string folded;
};

std::vector<Word> wordsOf(std::string_view line) {
  std::vector<Word> words;
  for (size_t i = 0; i < line.size();) {
    if (!wordCharacter(line, i)) {
      i += characterLength(static_cast<unsigned char>(line[i]));
      continue;
    }
    const size_t begin = i;
    while (i < line.size() && wordCharacter(line, i))
      i += characterLength(static_cast<unsigned char>(line[i]));
    // A truncated last character can carry the step past the end, so the offset is pulled back
    // before it is used and stored.
    i = std::min(i, line.size());
    words.push_back({begin, i, folded(line.substr(begin, i - begin))});
  }
  return words;
}

}  // namespace

std::string foldedWords(std::string_view text) {
  std::string out;
  for (const auto& w : wordsOf(text)) {
    if (!out.empty()) out += ' ';
    out += w.folded;
  }
  return out;
}

std::string searchSnippet(std::string_view text, std::string_view query, size_t tokens) {
  std::vector<std::string> wanted;
  for (auto& w : wordsOf(query)) wanted.push_back(std::move(w.folded));
  if (wanted.empty() || tokens == 0) return {};
  auto hit = [&](const Word& w) {
    // The query's word must be the prefix: "rec" hits "recording", but "recording" does not hit
    // "rec". The position of the match in wanted tells which query word was hit.
    return std::find_if(wanted.begin(), wanted.end(),
                        [&](const std::string& q) { return w.folded.compare(0, q.size(), q) == 0; });
  };

  // The line with the most of the query's words; the first among equals.
  std::string_view best;
  std::vector<Word> bestWords;
  size_t bestCount = 0;
  // The offset may equal the size, which gives one last empty line; the step to end + 1 then ends
  // the loop.
  for (size_t at = 0; at <= text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    auto words = wordsOf(line);
    std::vector<bool> seen(wanted.size());
    size_t count = 0;
    for (const auto& w : words) {
      // Each query word counts once per line, so for "test plan" a line with both words beats one
      // that says "test" three times.
      if (auto q = hit(w); q != wanted.end() && !seen[q - wanted.begin()]) {
        seen[q - wanted.begin()] = true;
        ++count;
      }
    }
    if (count > bestCount) {
      best = line;
      bestWords = std::move(words);
      bestCount = count;
      if (count == wanted.size()) break;
    }
    at = end + 1;
  }
  // Past this point bestWords holds at least one hit, which the unbounded search for the first hit
  // relies on.
  if (bestCount == 0) return {};

  // `tokens` words from a little before the first hit.
  size_t first = 0;
  while (hit(bestWords[first]) == wanted.end()) ++first;
  const size_t n = bestWords.size();
  // For 30 words and 12 tokens, a first hit at word 10 shows words 7 to 18. A first hit at word 28
  // would start at 25, but is held to 18 so that the piece still has 12 words.
  const size_t from = n <= tokens ? 0 : std::min(first > 3 ? first - 3 : 0, n - tokens);
  const size_t to = std::min(n, from + tokens);
  // At an end that is not cut, the line's own edge is used instead of the word's, which keeps
  // punctuation there.
  const size_t begin = from == 0 ? 0 : bestWords[from].begin;
  const size_t end = to == n ? best.size() : bestWords[to - 1].end;
  std::string out = from == 0 ? "" : "…";
  // Marks how far the line has been copied, so that the text between hits is carried over
  // unchanged.
  size_t at = begin;
  for (size_t i = from; i < to; ++i) {
    const Word& w = bestWords[i];
    if (hit(w) == wanted.end()) continue;
    out.append(best.substr(at, w.begin - at));
    out += '\x02';
    out.append(best.substr(w.begin, w.end - w.begin));
    out += '\x03';
    at = w.end;
  }
  out.append(best.substr(at, end - at));
  if (to < n) out += "…";
  return out;
}

}  // namespace kt::server::text

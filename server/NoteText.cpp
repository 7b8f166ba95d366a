/*
 * Turns a note's JSON into a downloadable text and builds the file name and header value that go
 * with it. `exportNote` writes plain text or Markdown from the object that `Library::note`
 * returns, reading fields through helpers that replace a missing or mistyped value with an empty
 * string or 0. `safeFileName` makes a title usable as a file name, and `attachment` puts such a
 * name into a Content-Disposition value.
 */
#include "server/NoteText.h"

#include <charconv>
#include <cstdio>
#include <ctime>

namespace kt::server::text {

using nlohmann::json;

// The number shown is one above the stored one: "1" gives "Them 2" and "999" gives "Them 1000".
// Text that is not wholly a number, such as "3x", and values outside 1 to 999 give plain "Them".
std::string speakerLabel(std::string_view who, const std::optional<std::string>& speaker) {
  if (who == "you") return "You";
  int64_t n = 0;
  if (speaker && !speaker->empty()) {
    const char* end = speaker->data() + speaker->size();
    auto [at, ec] = std::from_chars(speaker->data(), end, n);
    if (ec != std::errc() || at != end) n = 0;
  }
  return n >= 1 && n < 1000 ? "Them " + std::to_string(n + 1) : "Them";
}

// Rounds down to whole seconds and shows hours only when there are some: 65999 gives "01:05" and
// 3725000 gives "1:02:05". Negative times count as zero.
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
  localtime_r(&t, &local);
  char buf[96];
  std::strftime(buf, sizeof buf, "%B %Y at %H:%M", &local);
  return std::to_string(local.tm_mday) + " " + buf;
}

namespace {

// One line of output: control characters (a newline in a line's text) become spaces.
std::string oneLine(std::string_view s) {
  std::string out(s);
  // The cast in the test matters where `char` is signed: UTF-8 bytes above 0x7F would be negative,
  // pass as below 0x20 and be blanked.
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return out;
}

// Text that Markdown shows as it is.
std::string markdownText(std::string_view s) {
  std::string out;
  // Line breaks are gone before escaping, so a text cannot start a new Markdown block. For
  // example, "a_b" becomes "a\_b".
  for (char c : oneLine(s)) {
    if (std::string_view("\\`*_[]<>#|").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// The type is checked first because `get` throws on a mismatch.
std::string stringOf(const json& note, const char* name) {
  auto it = note.find(name);
  return it != note.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int64_t integerOf(const json& note, const char* name) {
  auto it = note.find(name);
  return it != note.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

}  // namespace

std::string exportNote(const json& note, ExportFormat format) {
  const bool md = format == ExportFormat::Markdown;
  // Applied to text that comes from the note; labels, dates and times made here are added as they
  // are.
  auto say = [&](std::string_view s) { return md ? markdownText(s) : oneLine(s); };
  std::string computer = stringOf(note, "computer");
  std::string out;
  out += (md ? "# " : "") + say(stringOf(note, "title")) + "\n";
  if (md) out += "\n";
  const char* item = md ? "- " : "";
  out += item + std::string("Date: ") + dateText(integerOf(note, "created_at")) + "\n";
  out += item + std::string("Length: ") + clockText(integerOf(note, "duration_sec") * 1000) + "\n";
  if (!computer.empty()) out += item + std::string("Computer: ") + say(computer) + "\n";
  out += md ? "\n## Transcript\n\n" : "\n";
  // The key is tested first because `[]` on a const object requires it to exist. The reference
  // keeps the temporary array alive for the rest of the function.
  const json& lines = note.contains("transcript") ? note["transcript"] : json::array();
  if (lines.empty()) out += "No live transcript was kept for this note.\n";
  for (const auto& line : lines) {
    std::optional<std::string> speaker;
    if (auto s = line.find("speaker"); s != line.end() && s->is_string()) speaker = s->get<std::string>();
    std::string label = speakerLabel(stringOf(line, "who"), speaker);
    std::string at;
    // The time is optional, and a line without it starts with the label. In Markdown the brackets
    // are escaped so that they cannot be read as a link.
    if (auto t = line.find("at_ms"); t != line.end() && t->is_number_integer()) {
      at = md ? "\\[" + clockText(t->get<int64_t>()) + "\\] " : "[" + clockText(t->get<int64_t>()) + "] ";
    }
    if (md) {
      // A paragraph per line, so that Markdown does not run them together.
      out += at + "**" + label + ":** " + say(stringOf(line, "text")) + "\n\n";
    } else {
      out += at + label + ": " + say(stringOf(line, "text")) + "\n";
    }
  }
  // Each paragraph ends with a blank line; dropping the last one leaves a single newline at the
  // end.
  if (md && out.size() >= 2 && out.substr(out.size() - 2) == "\n\n") out.pop_back();
  return out;
}

std::string safeFileName(std::string_view title, std::string_view extension) {
  std::string name;
  bool space = false;
  for (char c : title) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == ' ') {
      space = true;
      continue;
    }
    // A run of spaces and control characters becomes one space, written only when another
    // character follows, so none is left at either end.
    if (space && !name.empty()) name += ' ';
    space = false;
    name += std::string_view("/\\:*?\"<>|").find(c) != std::string_view::npos ? '-' : c;
  }
  // At most 120 bytes, cut before a character rather than inside one.
  if (name.size() > 120) {
    // A byte of the form 10xxxxxx continues a character. If a two-byte character fills bytes 119
    // and 120, the cut moves back to 119 and drops it whole.
    size_t cut = 120;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  // Trimming follows the cut, which may itself leave a space or dot at the end. A title of only
  // such characters becomes "Note".
  auto trimmed = [](char c) { return c == ' ' || c == '.' || c == '-'; };
  while (!name.empty() && trimmed(name.back())) name.pop_back();
  size_t start = 0;
  while (start < name.size() && trimmed(name[start])) ++start;
  name.erase(0, start);
  if (name.empty()) name = "Note";
  return name + "." + std::string(extension);
}

// Gives the name twice, for clients that read only `filename` and for those that know `filename*`:
// "Café.md" becomes "Caf_.md" and "Caf%C3%A9.md". The first form stands between quotes, so the
// name must not contain a double quote or control characters; `safeFileName` replaces them in a
// title.
std::string attachment(std::string_view fileName) {
  std::string ascii, encoded;
  for (size_t i = 0; i < fileName.size(); ++i) {
    auto u = static_cast<unsigned char>(fileName[i]);
    // The ASCII name: one '_' per other character (its continuation bytes are skipped).
    if (u < 0x80) {
      ascii += fileName[i] == '\\' ? '-' : fileName[i];
    } else if ((u & 0xC0) != 0x80) {
      ascii += '_';
    }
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

}  // namespace kt::server::text

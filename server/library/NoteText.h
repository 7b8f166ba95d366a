#pragma once
// Texts made from a note for people to read: the speaker label of a line, times and dates, the exported
// transcript (Markdown or plain text), and the file names it is saved under.
//
// Threads: pure functions, any thread.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace kt::server::text {

// "You" for the user's lines; "Them" for the others' lines, and "Them 2", "Them 3"... when the speech
// service told voices apart: speaker 0 is "Them", speaker n the (n + 1)th voice. `speaker` is the decimal
// text the lines are stored with; anything else counts as no speaker.
std::string speakerLabel(std::string_view who, const std::optional<std::string>& speaker);

// "04:05", or "1:02:03" from an hour on.
std::string clockText(int64_t ms);
// "4 March 2025 at 09:15" in this computer's local time.
std::string dateText(int64_t epochMs);

// A short piece of `text` (lines separated by '\n') around the hits of a search for `query`: the line
// with the most of the query's words, whole when it is short, else `tokens` words around its first hit, with
// "…" where it was cut. Every hit lies between characters 2 and 3. A hit is a word that starts with one of
// the query's words, case and the accents of Latin letters aside (as the search index reads them). Empty
// when no word is hit as read here: then the index's own snippet is needed.
std::string searchSnippet(std::string_view text, std::string_view query, size_t tokens = 12);
// The words of `text` as searchSnippet compares them (case and the accents of Latin letters folded),
// separated by one blank.
std::string foldedWords(std::string_view text);

enum class ExportFormat { Markdown, Text, Srt, WebVtt, Json };
// The format of an export's name: "md", "txt", "srt", "vtt", "json" (the file's extension too).
std::optional<ExportFormat> exportFormat(std::string_view name);
std::string_view exportContentType(ExportFormat format);
// A note as Library::note answers it. Markdown and text: title, date, length, computer, then one line per
// transcript line with its time (when known) and speaker label. Subtitles (SRT, WebVTT): a cue per timed
// line, "label: text", from its time until the next line's (at least 1 s, at most 8 s; the last 4 s).
// JSON: title, date, start, length, computer and the lines with speaker, side, text and time.
std::string exportNote(const nlohmann::json& note, ExportFormat format);

// A file name made from a title that every file system takes: no path separators, no characters that
// some systems refuse, no control characters, no leading dot, at most 120 bytes before `extension`.
std::string safeFileName(std::string_view title, std::string_view extension);
// The Content-Disposition value that saves the answer as `fileName`: a plain ASCII name for old clients
// and the exact UTF-8 name for the rest.
std::string attachment(std::string_view fileName);

}  // namespace kt::server::text

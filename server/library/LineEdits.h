#pragma once
// The user's corrections of a note's lines, applied to the lines as stored.
//
// The lines may be written anew after a correction was made (a later pass of the speech service replaces
// them), so a correction is kept apart from them: with the place and the text of the line it was made on,
// and when that line was said. It applies to that line while the line is unchanged, and else to the line
// said nearest its time that no other correction holds; the user's words win over the new pass's. A
// correction that finds no line at all is shown as a line of its own.
//
// Threads: pure functions, any thread.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kt::server {

struct StoredLine {
  std::string who;  // "you" or "them"
  std::string text;
  std::optional<std::string> speaker;  // the call side's voice, as a decimal number
  std::optional<int64_t> atMs;         // when it was said, from the recording's start
};

struct LineEdit {
  int64_t id = 0;               // the correction's row
  int64_t position = 0;         // the place of the line it was made on, 0 first
  std::string original;         // that line's text then
  std::optional<int64_t> atMs;  // when that line was said
  StoredLine line;              // the line as the user made it (its time is the stored line's)
};

struct ShownLine {
  StoredLine line;
  std::optional<size_t> raw;   // the stored line shown, by its place; none for a correction on its own
  std::optional<size_t> edit;  // the correction applied, by its place in the corrections given
};

std::vector<ShownLine> applyLineEdits(const std::vector<StoredLine>& lines,
                                      const std::vector<LineEdit>& edits);

}  // namespace kt::server

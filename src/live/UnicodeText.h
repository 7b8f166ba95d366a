#pragma once
// Unicode text helpers of the live transcript, on ICU. Pure functions, callable from any thread.
#include <string>
#include <string_view>

namespace kt::text {

// Lower-cases `s` (root locale) and keeps, in order, only the user-perceived characters (grapheme
// clusters) whose first code point is a letter or a number; spaces, punctuation, apostrophes and symbols
// go. "Don't" -> "dont", "3.5" -> "35", "ÉTÉ" -> "été"; a combining accent stays with its letter.
// Invalid UTF-8 sequences are dropped.
std::string normalizeWord(std::string_view s);

// `s` without leading and trailing space separators (general category Zs) and tabs. Line breaks stay.
std::string trimSpaces(std::string_view s);

// True when `s` is well-formed UTF-8.
bool isValidUtf8(std::string_view s);

}  // namespace kt::text

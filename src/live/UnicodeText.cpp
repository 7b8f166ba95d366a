/*
 * Turns words into a bare lower-case form, trims spaces and checks UTF-8. normalizeWord works on a
 * UTF-16 copy and cuts it with the calling thread's break iterator, the only state kept between
 * calls; the other two walk the UTF-8 bytes in place.
 */
#include "live/UnicodeText.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <memory>

namespace kt::text {

namespace {

bool isLetterOrNumber(UChar32 c) {
  return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

bool isTrimmedSpace(UChar32 c) {
  return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR;
}

// One character iterator per thread: creating one loads ICU's rules, which costs far more than a word.
icu::BreakIterator* characterIterator() {
  // A failed creation is kept as null, so that thread uses the code point fallback from then on.
  thread_local std::unique_ptr<icu::BreakIterator> it = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> made(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) made.reset();
    return made;
  }();
  return it.get();
}

}  // namespace

std::string normalizeWord(std::string_view s) {
  // Ill-formed bytes become U+FFFD here, a symbol, which the letter-or-number test below then
  // drops.
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  icu::UnicodeString kept;
  if (icu::BreakIterator* it = characterIterator()) {
    it->setText(u);
    int32_t start = it->first();
    for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
      if (isLetterOrNumber(u.char32At(start))) kept.append(u, start, end - start);
    }
    it->setText(icu::UnicodeString());  // drop the reference to `u`
  } else {
    // Without ICU's break rules, fall back to single code points.
    for (int32_t i = 0; i < u.length(); i = u.moveIndex32(i, 1)) {
      UChar32 c = u.char32At(i);
      // Combining marks are neither letters nor numbers, so here "e" + U+0301 gives "e", while the
      // cluster path keeps both.
      if (isLetterOrNumber(c)) kept.append(c);
    }
  }
  std::string out;
  kept.toUTF8String(out);
  return out;
}

std::string trimSpaces(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t length = static_cast<int32_t>(s.size());
  int32_t begin = 0;
  while (begin < length) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(p, next, length, c);
    // A negative `c` marks an ill-formed sequence: trimming stops there and the bytes stay in the
    // result.
    if (c < 0 || !isTrimmedSpace(c)) break;
    begin = next;
  }
  int32_t end = length;
  while (end > begin) {
    int32_t prev = end;
    UChar32 c;
    // `begin` bounds the backward step; for all-space input it already equals `length`, so the
    // result is empty.
    U8_PREV(p, begin, prev, c);
    if (c < 0 || !isTrimmedSpace(c)) break;
    end = prev;
  }
  return std::string(s.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin)));
}

bool isValidUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t length = static_cast<int32_t>(s.size());
  // A size beyond int32_t does not survive the cast, so such input is reported as invalid.
  if (static_cast<size_t>(length) != s.size()) return false;
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(p, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

}  // namespace kt::text

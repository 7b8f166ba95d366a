/*
 * Turns the query string of a listen request into checked settings, and builds the model's prompt
 * from the custom words in it. Parsing goes pair by pair and stops at the first bad value with a
 * 400 error, while names it doesn't know are skipped. Custom words pass through addCustomWord,
 * which drops unusable ones silently instead of refusing the request.
 */
#include "server/speech/ListenParams.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "server/http/HttpError.h"

namespace kt::server {

std::string decodeQueryComponent(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // A '%' without two hex digits after it is kept as it stands: "%41" gives "A", but "%4" and
  // "%zz" come out unchanged.
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) << 4 | hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

namespace {

Result<bool> parseBool(const std::string& name, const std::string& v) {
  if (v == "true") return true;
  if (v == "false") return false;
  return httpError(400, "The parameter " + name + " must be true or false.");
}

Result<int> parseInt(const std::string& name, const std::string& v) {
  int out = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  // The whole value must be used up, so "300ms", an empty value and a number too big for int are
  // all refused.
  if (ec != std::errc() || end != v.data() + v.size())
    return httpError(400, "The parameter " + name + " must be a number.");
  return out;
}

// "word:2" names a word and how much to favour it; the model is prompted with the word alone.
std::string withoutIntensifier(const std::string& value) {
  // Only a numeric tail after the last colon is cut: "alpha:2" gives "alpha", while "alpha:beta"
  // and "alpha:" stay whole. A bare ":2" gives an empty string, which addCustomWord then ignores.
  auto colon = value.rfind(':');
  if (colon == std::string::npos || colon + 1 == value.size()) return value;
  for (size_t i = colon + 1; i < value.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(value[i])) && value[i] != '.' && value[i] != '-')
      return value;
  }
  return value.substr(0, colon);
}

}  // namespace

Result<ListenParams> ListenParams::parse(std::string_view query) {
  ListenParams p;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    // The pair is split before it is decoded, so an escaped "%26" or "%3D" stays part of the
    // value. Without '=' the whole pair is the name and the value is empty.
    auto eq = pair.find('=');
    std::string name = decodeQueryComponent(pair.substr(0, eq));
    std::string value =
        eq == std::string_view::npos ? std::string() : decodeQueryComponent(pair.substr(eq + 1));

    auto setBool = [&](bool& field) -> Result<void> {
      auto b = parseBool(name, value);
      if (!b) return b.error();
      field = *b;
      return {};
    };
    // Starts as success, so branches that don't set it, and unknown names, pass the check at the
    // end of the loop.
    Result<void> ok;
    if (name == "encoding") {
      if (value != "linear16") return httpError(400, "Only the encoding linear16 is supported.");
    } else if (name == "sample_rate") {
      auto n = parseInt(name, value);
      if (!n) return n.error();
      if (*n != 16000) return httpError(400, "Only the sample rate 16000 is supported.");
      p.sampleRate = *n;
    } else if (name == "channels") {
      auto n = parseInt(name, value);
      if (!n) return n.error();
      if (*n < 1 || *n > 2) return httpError(400, "Only 1 or 2 channels are supported.");
      p.channels = *n;
    } else if (name == "multichannel") {
      ok = setBool(p.multichannel);
    } else if (name == "interim_results") {
      ok = setBool(p.interimResults);
    } else if (name == "punctuate" || name == "smart_format") {
      bool on = false;
      ok = setBool(on);
      // Either name turns this on and neither turns it off again:
      // "punctuate=true&smart_format=false" leaves it on.
      p.punctuate = p.punctuate || on;
    } else if (name == "diarize") {
      ok = setBool(p.diarize);
    } else if (name == "keywords" || name == "keyterm") {
      p.addCustomWord(name == "keywords" ? withoutIntensifier(value) : value);
    } else if (name == "endpointing") {
      if (value == "false") {
        p.endpointingMs = 0;
      } else if (value == "true") {
        p.endpointingMs = DEFAULT_ENDPOINTING_MS;
      } else {
        auto n = parseInt(name, value);
        if (!n) return n.error();
        if (*n < 0) return httpError(400, "The parameter endpointing must not be negative.");
        // Numbers are pulled into the allowed range instead of being refused; "false" above sets 0
        // without passing through the clamp.
        p.endpointingMs = std::clamp(*n, MIN_ENDPOINTING_MS, MAX_ENDPOINTING_MS);
      }
    }
    if (!ok) return ok.error();
  }
  return p;
}

void ListenParams::addCustomWord(std::string word) {
  std::string clean;
  // Control characters become spaces so that a word can't bring line breaks into the prompt. The
  // unsigned type keeps UTF-8 bytes from 0x80 up out of the test.
  for (unsigned char c : word) clean += c < 0x20 || c == 0x7f ? ' ' : static_cast<char>(c);
  auto first = clean.find_first_not_of(' ');
  if (first == std::string::npos) return;
  clean = clean.substr(first, clean.find_last_not_of(' ') - first + 1);
  // The length is counted in bytes after trimming.
  if (clean.size() > MAX_CUSTOM_WORD_BYTES || customWords.size() >= MAX_CUSTOM_WORDS) return;
  if (std::find(customWords.begin(), customWords.end(), clean) != customWords.end()) return;
  customWords.push_back(std::move(clean));
}

std::string ListenParams::prompt() const {
  std::string out;
  // "alpha" and "beta" give "alpha, beta."; without words the prompt stays empty, with no lone
  // full stop.
  for (const auto& w : customWords) out += (out.empty() ? "" : ", ") + w;
  return out.empty() ? out : out + ".";
}

}  // namespace kt::server

/*
 * Builds the address and authorization value for a live transcription stream and turns its JSON
 * messages into Heard values. parseResult checks a message's shape step by step and answers
 * nullopt at the first mismatch; for a final result it hands the first alternative to finalFrom,
 * which adds the timed words and the speaker.
 */
#include "live/ListenProtocol.h"

#include <cctype>
#include <limits>
#include <map>
#include <utility>

#include "live/UnicodeText.h"

namespace kt::listen {

using nlohmann::json;

namespace {

// The query of the opening request, in this order.
constexpr std::pair<const char*, const char*> QUERY[] = {
    {"model", "nova-3"},      {"encoding", "linear16"},    {"sample_rate", "16000"}, {"channels", "2"},
    {"multichannel", "true"}, {"interim_results", "true"}, {"smart_format", "true"}, {"punctuate", "true"},
    {"endpointing", "300"},   {"diarize", "true"},
};

// A JSON integer that fits in int64, or none.
std::optional<int64_t> asInt64(const json& j) {
  // The unsigned case has to come first, because is_number_integer is also true for unsigned
  // values and a number above the int64 maximum would then be converted instead of refused.
  if (j.is_number_unsigned()) {
    auto v = j.get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(v);
  }
  if (j.is_number_integer()) return j.get<int64_t>();
  return std::nullopt;
}

template <class Pred>
bool nonEmptyArrayOf(const json& j, Pred pred) {
  // An empty array fails, so parseResult can call front() on what passes.
  if (!j.is_array() || j.empty()) return false;
  for (const json& e : j) {
    if (!pred(e)) return false;
  }
  return true;
}

}  // namespace

std::string url(std::string base, const std::vector<std::string>& customWords) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string out = base + PATH;
  char sep = '?';
  for (const auto& [name, value] : QUERY) {
    out += sep;
    out += name;
    out += '=';
    out += value;
    sep = '&';
  }
  static const char* HEX = "0123456789ABCDEF";
  for (const auto& word : customWords) {
    out += "&keyterm=";
    // Bytes are escaped one by one, so a space becomes %20 and a UTF-8 "é" becomes %C3%A9. They
    // are unsigned so that the shift below gives an index from 0 to 15.
    for (unsigned char c : word) {
      if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
        out += static_cast<char>(c);
      } else {
        out += '%';
        out += HEX[c >> 4];
        out += HEX[c & 15];
      }
    }
  }
  return out;
}

std::string authorization(const std::string& key) {
  return "Token " + key;
}

std::optional<Heard> parseResult(std::string_view body) {
  // With exceptions off, malformed text yields a discarded value, which the is_object test then
  // refuses.
  const json message = json::parse(body, nullptr, false);
  if (!message.is_object()) return std::nullopt;
  auto type = message.find("type");
  if (type == message.end() || !type->is_string() || *type != "Results") return std::nullopt;
  auto index = message.find("channel_index");
  if (index == message.end() || !nonEmptyArrayOf(*index, [](const json& e) { return e.is_number_integer(); }))
    return std::nullopt;
  // A two-channel stream has no other channels: a result for one is ignored like any malformed message.
  std::optional<int64_t> channel = asInt64(index->front());
  if (!channel || (*channel != 0 && *channel != 1)) return std::nullopt;
  const int ch = static_cast<int>(*channel);
  auto chan = message.find("channel");
  if (chan == message.end() || !chan->is_object()) return std::nullopt;
  auto alternatives = chan->find("alternatives");
  if (alternatives == chan->end() ||
      !nonEmptyArrayOf(*alternatives, [](const json& e) { return e.is_object(); })) {
    return std::nullopt;
  }
  const json& alt = alternatives->front();
  auto transcript = alt.find("transcript");
  if (transcript == alt.end() || !transcript->is_string()) return std::nullopt;
  std::string text = text::trimSpaces(transcript->get_ref<const std::string&>());
  auto isFinal = message.find("is_final");
  // A missing or non-boolean is_final makes the result an interim one, which carries text but no
  // words or speaker.
  if (isFinal != message.end() && isFinal->is_boolean() && isFinal->get<bool>()) {
    return Heard{true, finalFrom(ch, alt, std::move(text), 0)};
  }
  return Heard{false, Final{ch, std::move(text), {}, std::nullopt, 0}};
}

Final finalFrom(int ch, const json& alternative, std::string text, double arrived) {
  Final f{ch, std::move(text), {}, std::nullopt, arrived};
  auto words = alternative.find("words");
  if (words == alternative.end() || !words->is_array()) return f;
  std::map<int64_t, size_t> counts;
  for (const json& w : *words) {
    if (!w.is_object()) continue;
    if (auto speaker = w.find("speaker"); speaker != w.end()) {
      // The speaker is counted before the word's other fields are checked, so a word without a
      // usable start or text still has its vote.
      if (auto v = asInt64(*speaker)) ++counts[*v];
    }
    auto start = w.find("start");
    auto word = w.find("word");
    if (start == w.end() || !start->is_number() || word == w.end() || !word->is_string()) continue;
    f.words.push_back(Word{LiveMerge::norm(word->get_ref<const std::string&>()), start->get<double>()});
  }
  size_t best = 0;
  for (const auto& [speaker, count] : counts) {
    // The map runs in ascending order and only a larger count wins, so a tie goes to the lowest
    // number: three words each for speakers 0 and 1 give 0. With no votes the speaker stays unset.
    if (count > best) {
      best = count;
      f.speaker = speaker;
    }
  }
  return f;
}

}  // namespace kt::listen

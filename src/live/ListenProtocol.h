#pragma once
// The wire form of the streaming speech service, apart from any connection: the opening request's address
// and header, and the reading of the result messages it sends back.
//
// Pure functions: no clock, no thread, no I/O.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "live/LiveMerge.h"

namespace kt::listen {

constexpr const char* PATH = "/v1/listen";
// Sent as a text message to end the audio; the service answers with its last results.
constexpr const char* CLOSE_STREAM = R"({"type":"CloseStream"})";
// Keeps a connection that gets no audio for a while (a paused recording) from being dropped.
constexpr const char* KEEP_ALIVE = R"({"type":"KeepAlive"})";

// The address of the opening request: `base` (scheme and host, trailing slashes dropped), the path and
// the fixed query (two-channel 16 kHz linear16 audio, interim results, diarization), then one "keyterm"
// for each custom word (names and jargon the service should expect), percent-encoded.
std::string url(std::string base, const std::vector<std::string>& customWords = {});
// The value of the opening request's "Authorization" header for a service key.
std::string authorization(const std::string& key);

// One "Results" message. For an interim result only `result.ch` and `result.text` are set (the text may be
// empty); a final's text is not empty unless the service sent an empty one, and `result.arrived` is 0.
struct Heard {
  bool isFinal = false;
  Final result;
};

// Reads one message body as JSON. Nullopt for anything that is not a well-formed "Results" message of
// channel 0 or 1: other types, missing or mistyped members, other channels, malformed JSON.
std::optional<Heard> parseResult(std::string_view body);

// The final as the merge takes it from one alternative: words normalised, the most frequent speaker.
Final finalFrom(int ch, const nlohmann::json& alternative, std::string text, double arrived);

}  // namespace kt::listen

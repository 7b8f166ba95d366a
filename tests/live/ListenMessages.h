#pragma once
// Messages of the speech service's listen protocol, as the tests build them.
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <tuple>

namespace kt::test {

// Words with their start (seconds) and speaker (negative: none).
inline nlohmann::json words(std::initializer_list<std::tuple<const char*, double, int>> ws) {
  nlohmann::json out = nlohmann::json::array();
  for (auto& [w, start, speaker] : ws) {
    nlohmann::json o{{"word", w}, {"start", start}};
    if (speaker >= 0) o["speaker"] = speaker;
    out.push_back(o);
  }
  return out;
}

// A "Results" message; each field is taken as given, so that tests can also send ill-typed ones.
inline nlohmann::json resultMessage(nlohmann::json channelIndex, nlohmann::json isFinal,
                                    nlohmann::json transcript, nlohmann::json ws = nlohmann::json::array()) {
  nlohmann::json alternative{
      {"transcript", std::move(transcript)}, {"confidence", 0.9}, {"words", std::move(ws)}};
  return nlohmann::json{{"type", "Results"},
                        {"channel_index", std::move(channelIndex)},
                        {"is_final", std::move(isFinal)},
                        {"channel", {{"alternatives", nlohmann::json::array({alternative})}}}};
}

}  // namespace kt::test

#pragma once
// The query parameters of a streaming speech connection ("/v1/listen?...").
//
// Read: encoding (only "linear16"), sample_rate (only 16000), channels (1 or 2), multichannel,
// interim_results, punctuate, smart_format, diarize, endpointing (milliseconds of silence that end an
// utterance, or "false"), keywords and keyterm (repeated: custom words, names and jargon, which prompt the
// model; a keyword's ":intensifier" is dropped; at most 50 of at most 60 bytes each, the rest ignored).
// Others (model, ...) are accepted and ignored.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/Result.h"

namespace kt::server {

struct ListenParams {
  static constexpr int DEFAULT_ENDPOINTING_MS = 300;
  // The recogniser needs some silence to cut well: shorter settings are raised to this.
  static constexpr int MIN_ENDPOINTING_MS = 200;
  static constexpr int MAX_ENDPOINTING_MS = 5000;

  int sampleRate = 16000;
  int channels = 1;
  bool multichannel = false;  // false with 2 channels: they are recognised mixed, as channel 0
  bool interimResults = false;
  bool punctuate = false;
  bool diarize = false;
  int endpointingMs = DEFAULT_ENDPOINTING_MS;  // 0: utterances end only by length or at the end of the stream
  int64_t accountId = 0;  // whose speech key opened the connection (not a query parameter)
  std::vector<std::string> customWords;
  static constexpr size_t MAX_CUSTOM_WORDS = 50;
  static constexpr size_t MAX_CUSTOM_WORD_BYTES = 60;

  void addCustomWord(std::string word);
  // The custom words as the model's prompt ("Dana, Kubernetes, Q3."); empty without any.
  std::string prompt() const;

  // Recognised streams: one per channel with multichannel, else one.
  int streams() const { return multichannel ? channels : 1; }

  // Error 400 with a message for an unsupported or malformed value.
  static Result<ListenParams> parse(std::string_view query);
};

// Percent-decoding of a query component ("+" is a blank); a malformed escape is kept as it stands.
std::string decodeQueryComponent(std::string_view s);

}  // namespace kt::server

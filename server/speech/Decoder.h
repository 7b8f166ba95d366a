#pragma once
// One PocketSphinx decoder with the US English model: 16 kHz, 16-bit mono in, words with times out.
//
// Threads: one decoder serves one stream at a time; calls must not overlap (the owner serialises them).
// Loading takes about half a second and ~110 MB, so decoders are kept in a DecoderPool between uses.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/Result.h"

struct ps_decoder_s;

namespace kt::server {

class Decoder {
 public:
  static constexpr int SAMPLE_RATE = 16000;
  static constexpr int FRAMES_PER_SECOND = 100;  // the model's feature rate

  struct Word {
    std::string word;  // lower case, without pronunciation variant marks
    double start = 0;  // seconds from the start of the utterance
    double end = 0;
  };

  // `modelDir` holds the acoustic model folder "en-us", "en-us.lm.bin" and "cmudict-en-us.dict".
  static Result<std::unique_ptr<Decoder>> load(const std::filesystem::path& modelDir);
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  void startUtterance();
  void process(const int16_t* samples, size_t count);
  void endUtterance();
  // The words of the current hypothesis: partial while an utterance runs, final after endUtterance.
  // Silence and noise fillers are left out.
  std::vector<Word> words();

 private:
  explicit Decoder(ps_decoder_s* ps) : ps_(ps) {}
  ps_decoder_s* ps_;
  bool inUtterance_ = false;
};

}  // namespace kt::server

#include "server/speech/Decoder.h"

#include <pocketsphinx.h>

namespace kt::server {

namespace fs = std::filesystem;

Result<std::unique_ptr<Decoder>> Decoder::load(const fs::path& modelDir) {
  fs::path hmm = modelDir / "en-us", lm = modelDir / "en-us.lm.bin", dict = modelDir / "cmudict-en-us.dict";
  std::error_code ec;
  if (!fs::is_directory(hmm, ec) || !fs::is_regular_file(lm, ec) || !fs::is_regular_file(dict, ec)) {
    return recorderError("The speech model was not found in " + modelDir.string() + ".");
  }
  // Our own endpointing decides where utterances begin and end, so the decoder is given every frame
  // (-remove_silence no) and its frame numbers stay true to the audio.
  cmd_ln_t* config =
      cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(), "-dict", dict.c_str(),
                  "-logfn", "/dev/null", "-remove_silence", "no", "-samprate", "16000", nullptr);
  if (!config) return recorderError("The speech model settings were refused.");
  ps_decoder_t* ps = ps_init(config);
  cmd_ln_free_r(config);  // the decoder keeps its own reference
  if (!ps) return recorderError("The speech model could not be loaded.");
  return std::unique_ptr<Decoder>(new Decoder(ps));
}

Decoder::~Decoder() {
  if (inUtterance_) ps_end_utt(ps_);
  ps_free(ps_);
}

void Decoder::startUtterance() {
  if (inUtterance_) ps_end_utt(ps_);
  // Segment times count from the start of the decoder's stream: a new stream per utterance makes them
  // count from the utterance's first sample.
  ps_start_stream(ps_);
  ps_start_utt(ps_);
  inUtterance_ = true;
}

void Decoder::process(const int16_t* samples, size_t count) {
  if (!inUtterance_ || count == 0) return;
  ps_process_raw(ps_, samples, count, FALSE, FALSE);
}

void Decoder::endUtterance() {
  if (!inUtterance_) return;
  ps_end_utt(ps_);
  inUtterance_ = false;
}

std::vector<Decoder::Word> Decoder::words() {
  std::vector<Word> out;
  for (ps_seg_t* seg = ps_seg_iter(ps_); seg; seg = ps_seg_next(seg)) {
    const char* raw = ps_seg_word(seg);
    if (!raw || raw[0] == '<' || raw[0] == '[' || raw[0] == '\0') continue;  // <s>, </s>, <sil>, [NOISE]
    std::string word(raw);
    if (auto paren = word.find('('); paren != std::string::npos && paren > 0) word.resize(paren);  // "and(2)"
    int sf = 0, ef = 0;
    ps_seg_frames(seg, &sf, &ef);
    out.push_back(Word{std::move(word), static_cast<double>(sf) / FRAMES_PER_SECOND,
                       static_cast<double>(ef + 1) / FRAMES_PER_SECOND});
  }
  return out;
}

}  // namespace kt::server

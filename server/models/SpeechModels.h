#pragma once
// The speech service's models: fetched by name from the model hub into its standard cache (or read from
// a folder the user names), converted once for the recognition library, loaded once and shared by every
// connection. This folder holds all model work; the rest of the server sees only this header.
//
// Two models: `live` makes the finals, `fast` (a smaller one) makes the interim results and stands in for
// `live` when recognition falls behind. Without a fast model, `live` does both.
//
// A model that cannot be had (no network, a folder without the model) is tried again with growing pauses
// (15 s, doubling, at most 10 minutes); status() says why meanwhile.
//
// Threads: every method may be called from any thread. start() returns at once; the fetching, converting
// and loading run on a thread of their own, which the destructor stops and joins (a download under way is
// left to resume at the next start).
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/Result.h"

struct KtSpeech;

namespace kt::server::models {

struct Word {
  std::string text;  // as written by the model, with its case and punctuation
  double start = 0;  // seconds from the start of the audio given
  double end = 0;
  float probability = 0;
};

// Transcriptions run on one thread each, as many at once as this process has cores (at most 4), and a
// waiting one of a more urgent kind goes first. The recognition library's threads spin while they wait for
// each other: two transcriptions of two threads each on two cores took several times as long as one after
// the other.
enum class Urgency { Final = 0, Interim = 1, Background = 2 };

struct TranscribeOptions {
  int threads = 0;  // 0: the cores this process may run on, at most 4
  Urgency urgency = Urgency::Final;
  int beamSize = 0;         // 0: greedy
  bool trimContext = true;  // short audio: encode only the context it needs
  double minContext = 0;    // seconds of context at least when trimmed (0: 6 s)
  std::string prompt;       // names and jargon likely in the audio
  std::function<bool()> abort;
};

class SpeechModel {
 public:
  static constexpr int SAMPLE_RATE = 16000;
  static Result<std::shared_ptr<SpeechModel>> load(const std::filesystem::path& file, std::string name);
  ~SpeechModel();
  SpeechModel(const SpeechModel&) = delete;
  SpeechModel& operator=(const SpeechModel&) = delete;

  // 16 kHz mono samples in [-1, 1]. Several transcriptions may run at once.
  Result<std::vector<Word>> transcribe(const float* samples, size_t count,
                                       const TranscribeOptions& options) const;
  const std::string& name() const { return name_; }
  // The cores this process may run on (its affinity), at most 4: how many transcriptions run at once.
  static int usableCores();

 private:
  SpeechModel(KtSpeech* model, std::string name) : model_(model), name_(std::move(name)) {}
  KtSpeech* model_;
  std::string name_;
};

class SpeechModels {
 public:
  struct Settings {
    std::string live = "openai/whisper-base.en";  // a hub name
    std::string fast = "openai/whisper-tiny.en";  // empty: none
    std::filesystem::path liveFolder;             // set: the live model is read from this folder instead
    std::filesystem::path hubCache;               // empty: the hub's default cache
    std::filesystem::path convertedDir;           // where the converted files go
  };
  enum class State { Waiting, Downloading, Preparing, Ready, Failed };
  struct Status {
    State state = State::Waiting;
    std::string model;    // the model being fetched or the one that failed
    double progress = 0;  // of the download, 0..1
    std::string error;    // when Failed
  };

  explicit SpeechModels(Settings settings);
  ~SpeechModels();
  SpeechModels(const SpeechModels&) = delete;
  SpeechModels& operator=(const SpeechModels&) = delete;

  void start();
  // Null until loaded.
  std::shared_ptr<const SpeechModel> live() const;
  // The fast model, or the live one when there is none.
  std::shared_ptr<const SpeechModel> fast() const;
  Status status() const;
  // Runs `f` (on the loading thread, or at once) once the live model is ready; never if it never is.
  void whenSettled(std::function<void()> f);

  // The files a speech model needs from the hub.
  static const std::vector<std::string>& hubFiles();
  // Fetches (resuming) and converts one model; what the loading thread does for each.
  static Result<std::filesystem::path> fetchAndPrepare(const std::string& name,
                                                       const std::filesystem::path& hubCache,
                                                       const std::filesystem::path& convertedDir,
                                                       const std::function<bool(double)>& progress);
  static Result<std::filesystem::path> prepareFolder(const std::filesystem::path& folder,
                                                     const std::filesystem::path& convertedDir);
  static std::filesystem::path defaultConvertedDir();

 private:
  void run();
  void settle();

  Settings settings_;
  mutable std::mutex mutex_;
  Status status_;
  std::shared_ptr<const SpeechModel> live_, fast_;
  std::vector<std::function<void()>> waiting_;
  bool settled_ = false;
  bool stopping_ = false;
  std::condition_variable wake_;
  std::thread thread_;
};

}  // namespace kt::server::models

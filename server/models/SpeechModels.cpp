/*
 * Gets speech models ready on a background thread and transcribes audio with them through the
 * crate's C interface. run() fetches or reads the live model, converts and loads it, tries again
 * on failure, then calls settle() to release the waiting callbacks, and last tries the fast model.
 * One mutex guards the models, the status, the callbacks and the stop flag; callbacks run with it
 * released. Transcriptions in the whole process pass one gate, which bounds how many run together
 * and lets urgent ones in first.
 */
#include "server/models/SpeechModels.h"

#include <sched.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "server/models/CallHelpers.h"
#include "server/models/kt_models.h"

namespace kt::server::models {

namespace fs = std::filesystem;

namespace {

using detail::callAbort;
using detail::take;

// The crate's progress callback over a std::function passed as its user data. The function's
// answer goes back as 1 to go on or 0 to stop; with a total of 0 the progress is given as 0
// instead of dividing by it.
int32_t onProgress(void* user, uint64_t done, uint64_t total) {
  return (*static_cast<const std::function<bool(double)>*>(user))(total ? static_cast<double>(done) / total
                                                                        : 0)
             ? 1
             : 0;
}

// At most `width` transcriptions at a time, the most urgent waiting one first.
class Gate {
 public:
  explicit Gate(int width) : width_(width) {}
  void enter(Urgency u) {
    std::unique_lock lock(mutex_);
    auto i = static_cast<size_t>(u);
    // Counted before the wait, so that less urgent callers already see this one and hold back:
    // while a Final (0) waits, a free slot is refused to Interim (1) and Background (2).
    ++waiting_[i];
    changed_.wait(lock, [&] {
      if (busy_ >= width_) return false;
      for (size_t k = 0; k < i; ++k)
        if (waiting_[k]) return false;
      return true;
    });
    --waiting_[i];
    ++busy_;
  }
  void leave() {
    {
      std::lock_guard lock(mutex_);
      --busy_;
    }
    // Wakes all waiters, since one woken alone might have to give way to a more urgent one and
    // would just sleep again.
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::array<int, 3> waiting_{};
  int busy_ = 0;
  const int width_;
};

Gate& gate() {
  static Gate g(SpeechModel::usableCores());
  return g;
}

}  // namespace

int SpeechModel::usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Where the affinity cannot be read, 2 is taken. 16 usable cores give 4.
  int cores = sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 2;
  return std::clamp(cores, 1, 4);
}

Result<std::shared_ptr<SpeechModel>> SpeechModel::load(const fs::path& file, std::string name) {
  char* error = nullptr;
  KtSpeech* model = kt_speech_load(file.c_str(), &error);
  if (!model) return recorderError(take(error));
  return std::shared_ptr<SpeechModel>(new SpeechModel(model, std::move(name)));
}

SpeechModel::~SpeechModel() {
  kt_speech_free(model_);
}

Result<std::vector<Word>> SpeechModel::transcribe(const float* samples, size_t count,
                                                  const TranscribeOptions& options) const {
  KtSpeechOptions o{};
  o.threads = options.threads > 0 ? options.threads : 1;
  o.beam_size = options.beamSize;
  o.trim_context = options.trimContext ? 1 : 0;
  o.min_context = static_cast<float>(options.minContext);
  o.prompt = options.prompt.empty() ? nullptr : options.prompt.c_str();
  if (options.abort) {
    o.abort = callAbort;
    // The C field takes a plain void*, hence the cast; callAbort reads it as const again.
    // `options` outlives the call, so the pointers into it stay valid.
    o.abort_user = const_cast<std::function<bool()>*>(&options.abort);
  }
  KtWord* words = nullptr;
  size_t n = 0;
  char* error = nullptr;
  // enter() and leave() must stay paired around this call: a return between them would keep the
  // slot taken for the life of the process.
  gate().enter(options.urgency);
  int rc = kt_speech_transcribe(model_, samples, count, &o, &words, &n, &error);
  gate().leave();
  if (rc != 0) return recorderError(take(error));
  std::vector<Word> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(
        Word{words[i].text ? words[i].text : "", words[i].start, words[i].end, words[i].probability});
  }
  kt_words_free(words, n);
  return out;
}

SpeechModels::SpeechModels(Settings settings) : settings_(std::move(settings)) {
  if (settings_.convertedDir.empty()) settings_.convertedDir = defaultConvertedDir();
}

SpeechModels::~SpeechModels() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so that run() cannot test the flag, miss the change and then sleep
    // through the notification. A conversion or load under way is not interrupted: the join waits
    // for it.
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

fs::path SpeechModels::defaultConvertedDir() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  // An empty variable counts as unset. With only HOME=/home/u the base is /home/u/.cache.
  fs::path base = xdg && *xdg ? fs::path(xdg) : fs::path(home && *home ? home : "/tmp") / ".cache";
  return base / "kestrio-tallywick" / "speech-models";
}

const std::vector<std::string>& SpeechModels::hubFiles() {
  static const std::vector<std::string> files{"config.json", "tokenizer.json", "model.safetensors"};
  return files;
}

Result<fs::path> SpeechModels::prepareFolder(const fs::path& folder, const fs::path& convertedDir) {
  char* path = nullptr;
  char* error = nullptr;
  if (kt_speech_prepare(folder.c_str(), convertedDir.c_str(), &path, &error) != 0) {
    return recorderError(take(error));
  }
  return fs::path(take(path));
}

Result<fs::path> SpeechModels::fetchAndPrepare(const std::string& name, const fs::path& hubCache,
                                               const fs::path& convertedDir,
                                               const std::function<bool(double)>& progress) {
  std::vector<const char*> files;
  for (const auto& f : hubFiles()) files.push_back(f.c_str());
  char* snapshot = nullptr;
  char* error = nullptr;
  // Calling an empty std::function throws, so a missing callback is replaced by one that goes on.
  std::function<bool(double)> report = progress ? progress : [](double) { return true; };
  int rc =
      kt_hub_fetch(name.c_str(), "main", files.data(), files.size(),
                   hubCache.empty() ? nullptr : hubCache.c_str(), onProgress, &report, &snapshot, &error);
  if (rc != 0) return recorderError(take(error));
  return prepareFolder(take(snapshot), convertedDir);
}

void SpeechModels::start() {
  std::lock_guard lock(mutex_);
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { run(); });
}

void SpeechModels::run() {
  // Only the live model's fetching is shown: the service works without the fast one.
  auto fetch = [this](const std::string& name, bool shown) -> Result<std::shared_ptr<SpeechModel>> {
    auto set = [&](State state, double progress) {
      if (!shown) return;
      std::lock_guard lock(mutex_);
      status_ = Status{state, name, progress, {}};
    };
    set(State::Downloading, 0);
    auto file = fetchAndPrepare(name, settings_.hubCache, settings_.convertedDir, [&](double p) {
      set(p >= 1 ? State::Preparing : State::Downloading, p);
      // set() has released the mutex by now; it is not recursive, so the two locks must not nest.
      std::lock_guard lock(mutex_);
      return !stopping_;
    });
    if (!file) return file.error();
    set(State::Preparing, 1);
    return SpeechModel::load(*file, name);
  };
  auto loadLive = [&]() -> Result<std::shared_ptr<SpeechModel>> {
    if (settings_.liveFolder.empty()) return fetch(settings_.live, true);
    {
      std::lock_guard lock(mutex_);
      status_ = Status{State::Preparing, settings_.liveFolder.string(), 1, {}};
    }
    auto file = prepareFolder(settings_.liveFolder, settings_.convertedDir);
    if (!file) return file.error();
    return SpeechModel::load(*file, settings_.liveFolder.string());
  };

  // Tried again with growing pauses (the network may come back, a folder may be filled), until stopped.
  auto pause = std::chrono::seconds(15);
  for (;;) {
    auto live = loadLive();
    std::unique_lock lock(mutex_);
    if (live) {
      live_ = *live;
      status_ = Status{State::Ready, live_->name(), 1, {}};
      // Leaving the loop destroys `lock`; settle() takes the mutex itself and would otherwise
      // block.
      break;
    }
    status_.state = State::Failed;
    status_.error = live.error().description;
    // Releases the mutex while it sleeps, and returns true at once if stopping was set during the
    // fetch. The pauses run 15, 30, 60, 120, 240, 480 and then 600 seconds.
    if (wake_.wait_for(lock, pause, [this] { return stopping_; })) return;
    pause = std::min<std::chrono::seconds>(pause * 2, std::chrono::minutes(10));
  }
  settle();
  // The fast model only makes things quicker: without it the live one does everything.
  if (!settings_.fast.empty() && settings_.fast != settings_.live) {
    auto fast = fetch(settings_.fast, false);
    std::lock_guard lock(mutex_);
    // A failure is neither shown nor tried again; fast() goes on handing out the live model.
    if (fast) fast_ = *fast;
  }
}

void SpeechModels::settle() {
  std::vector<std::function<void()>> run;
  {
    std::lock_guard lock(mutex_);
    settled_ = true;
    run.swap(waiting_);
  }
  // Run without the mutex, since a callback may call live() or whenSettled(), which take it.
  for (auto& f : run) f();
}

void SpeechModels::whenSettled(std::function<void()> f) {
  {
    std::lock_guard lock(mutex_);
    // Test and push happen under the lock settle() uses, so a callback is either in the list
    // swapped out there or run at once, never lost between the two.
    if (!settled_) {
      waiting_.push_back(std::move(f));
      return;
    }
  }
  f();
}

std::shared_ptr<const SpeechModel> SpeechModels::live() const {
  std::lock_guard lock(mutex_);
  return live_;
}

std::shared_ptr<const SpeechModel> SpeechModels::fast() const {
  std::lock_guard lock(mutex_);
  return fast_ ? fast_ : live_;
}

SpeechModels::Status SpeechModels::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

}  // namespace kt::server::models

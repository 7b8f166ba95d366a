/*
 * Runs one background thread that takes pending summaries from the library, passes the transcript
 * to the summarising function and stores the result or the reason for failure. It goes straight on
 * while there is work, and otherwise sleeps until it is woken or the poll interval ends. The mutex
 * guards only the two flags and is not held during library calls or summarising.
 */
#include "server/library/SummaryWorker.h"

namespace kt::server {

using nlohmann::json;

SummaryWorker::SummaryWorker(Library& library, Summarize summarize)
    : library_(library), summarize_(std::move(summarize)) {}

SummaryWorker::~SummaryWorker() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void SummaryWorker::start() {
  library_.setSummaries(true);
  thread_ = std::thread([this] { run(); });
}

void SummaryWorker::wake() {
  {
    std::lock_guard lock(mutex_);
    woken_ = true;
  }
  changed_.notify_all();
}

void SummaryWorker::run() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      // Cleared before looking for work: a wake that arrives while once() runs leaves the flag
      // set, so the wait below returns at once and the request is not missed.
      woken_ = false;
    }
    if (once()) continue;
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, POLL, [&] { return stopping_ || woken_; });
  }
}

bool SummaryWorker::once() {
  auto capturing = library_.captureUnderWay();
  if (!capturing || *capturing) return false;
  auto work = library_.nextSummary();
  if (!work || !*work) return false;
  const auto [accountId, noteId] = **work;
  auto note = library_.note(accountId, noteId);
  if (!note) {
    (void)library_.failSummary(noteId, "The note could not be read.");
    return true;
  }
  std::vector<Line> lines;
  for (const auto& l : (*note)["transcript"]) {
    std::string text = l.value("text", "");
    if (text.empty()) continue;
    lines.push_back(Line{l.value("label", ""), text, l.value("at_ms", int64_t{0})});
  }
  if (lines.empty()) {
    (void)library_.failSummary(noteId, "The note has no transcript to summarise.");
    return true;
  }
  auto stop = [this] {
    std::lock_guard lock(mutex_);
    return stopping_;
  };
  // The job only refers to the lines, so it must not be used after the call returns.
  Job job{lines, (*note)["duration_sec"].get<int64_t>() * 1000,
          [&, id = noteId](double p) { (void)library_.summaryProgress(id, p); }, stop};
  auto written = summarize_(job);
  if (stop()) return true;  // stays pending: written at the next start
  if (!written) {
    (void)library_.failSummary(noteId, written.error().description);
  } else {
    (void)library_.saveSummary(noteId, written->summary, written->coveredMs, written->title);
  }
  return true;
}

}  // namespace kt::server

#pragma once
// Writes the notes' summaries that are asked for, one at a time, oldest request first, on a thread of
// its own: reads the note's final transcript (with the user's corrections and names), has `summarize`
// write the summary, and saves it (or why it failed) in the Library. While a recording is being captured
// it waits, so as not to slow the capture. A summary under way when the worker stops stays pending and
// is written at the next start.
//
// Threads: start() and wake() from any thread; the destructor stops and joins the worker.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/Result.h"
#include "server/library/Library.h"

namespace kt::server {

class SummaryWorker {
 public:
  struct Line {
    std::string speaker;  // the label the note shows
    std::string text;
    int64_t atMs = 0;
  };
  struct Written {
    nlohmann::json summary;  // {"text", "decisions", "action_items"} as Library::saveSummary takes it
    int64_t coveredMs = 0;
    std::string title;  // empty: none
  };
  struct Job {
    const std::vector<Line>& lines;
    int64_t durationMs;
    std::function<void(double)> progress;
    std::function<bool()> stop;  // true: give up at once
  };
  using Summarize = std::function<Result<Written>(const Job&)>;

  static constexpr std::chrono::seconds POLL{5};

  SummaryWorker(Library& library, Summarize summarize);
  ~SummaryWorker();
  SummaryWorker(const SummaryWorker&) = delete;
  SummaryWorker& operator=(const SummaryWorker&) = delete;

  void start();
  // A summary was asked for, or a capture ended: look now rather than at the next poll.
  void wake();

 private:
  void run();
  // Writes one pending summary; false when there was none to write (or a capture is under way).
  bool once();

  Library& library_;
  Summarize summarize_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  bool woken_ = false;
  std::thread thread_;
};

}  // namespace kt::server

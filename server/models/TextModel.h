#pragma once
// The notes' summaries: a small instruction-tuned language model, fetched by name from the model hub into
// its standard cache (or read from a folder the user names), and the summarizer that reads a note's final
// transcript with it.
//
// A transcript longer than the model reads at once is summarised in parts, which are then combined; the
// summary says how much of the meeting it read (coveredMs). Whatever the model writes is checked against
// the transcript: a name, number or date that the transcript does not hold drops the sentence or item it
// stands in (an owner or due date that fails is dropped from its item). The title comes last; when it
// fails the check there is none.
//
// Threads: a TextModel may be used from several threads, one generation at a time each; summarize() and
// the checks are pure apart from the model.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Result.h"

struct KtText;

namespace kt::server::models {

struct ChatOptions {
  int threads = 2;
  int maxTokens = 300;
  int nice = 10;  // the model runs below the program's other work
  std::function<bool()> abort;
};

class TextModel {
 public:
  static constexpr const char* DEFAULT_MODEL = "HuggingFaceTB/SmolLM2-360M-Instruct";
  static const std::vector<std::string>& hubFiles();
  // Fetches (resuming, checked) the model `name` into `hubCache` (empty: the default cache).
  static Result<std::filesystem::path> fetch(const std::string& name, const std::filesystem::path& hubCache,
                                             const std::function<void(double)>& progress);
  static Result<std::shared_ptr<TextModel>> load(const std::filesystem::path& folder, std::string name);
  ~TextModel();
  TextModel(const TextModel&) = delete;
  TextModel& operator=(const TextModel&) = delete;

  Result<std::string> chat(const std::string& system, const std::string& user,
                           const ChatOptions& options) const;
  size_t countTokens(const std::string& text) const;
  size_t context() const;
  const std::string& name() const { return name_; }

 private:
  TextModel(KtText* model, std::string name) : model_(model), name_(std::move(name)) {}
  KtText* model_;
  std::string name_;
};

struct TranscriptLine {
  std::string speaker;  // the name or label the page shows
  std::string text;
  int64_t atMs = 0;
};

struct ActionItem {
  std::string text;
  std::optional<std::string> owner;
  std::optional<std::string> due;
  std::optional<int64_t> atMs;
};

struct Summary {
  std::string text;
  std::vector<std::string> decisions;
  std::vector<ActionItem> actionItems;
  std::string title;  // empty: none the check let through
  int64_t coveredMs = 0;
  int parts = 0;    // read in this many parts
  int dropped = 0;  // sentences and items the check dropped
};

struct SummarizeOptions {
  ChatOptions chat;
  size_t partTokens = 2000;  // transcript tokens a part holds at most
  int64_t durationMs = 0;    // the meeting's length: coveredMs is all of it when every part was read
  std::function<void(double)> progress;  // 0..1, after each part
};

// Splits `lines` into runs of at most `partTokens` tokens each (a longer line stands alone).
std::vector<std::vector<TranscriptLine>> splitParts(const std::vector<TranscriptLine>& lines,
                                                    size_t partTokens,
                                                    const std::function<size_t(const std::string&)>& count);

// The words of `text` that must be found in a transcript: names (capitalised words not starting a
// sentence, and "I" aside), numbers and dates (digits, month and day names).
std::vector<std::string> factWords(std::string_view text);
// Whether every fact word of `text` is in `transcript` (case aside).
bool grounded(std::string_view text, std::string_view transcript);
// Drops from `summary` every sentence, decision and item (or an item's owner or due date) that is not
// grounded in `transcript`; counts what it dropped.
void ground(Summary& summary, std::string_view transcript);

// Reads the model's answer to the part prompt into `summary` (text, decisions, action items); the
// action items' times come from the line of `lines` most like them.
void parseAnswer(std::string_view answer, const std::vector<TranscriptLine>& lines, Summary& summary);

// The decisions and action items that `lines` state in so many words: a decision where a line says it
// was decided or agreed, an action item where a speaker takes a task on ("I'll", "I will", "I can") or
// is asked to by name ("Priya, can you..."), with its owner and the due date the sentence names.
void findItems(const std::vector<TranscriptLine>& lines, Summary& summary);

// The instructions and the prompt the model gets for one part of a transcript.
extern const char* const MINUTES_SYSTEM;
std::string minutesPrompt(const std::vector<TranscriptLine>& lines, bool withTitle);

// Summarises `lines` with `model`. Stops with an error when the model fails on the first part; a later
// part that fails ends the summary there, with coveredMs up to the last part read.
Result<Summary> summarize(const TextModel& model, const std::vector<TranscriptLine>& lines,
                          const SummarizeOptions& options);

}  // namespace kt::server::models

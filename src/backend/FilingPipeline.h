#pragma once
// Filing: takes one stopped recording to the user's Library. Makes sure meeting.m4a is whole (mixing it
// when missing or cut short) and levels.json is there when owed (recfolders::levelsOwed), measures it, hands
// it to TallywickAPI::file, and keeps the page and the user informed through the folder's stage ("uploading",
// "transcribing", then "saved" | "no_speech" | "failed" | "needs_login"), the "upload" event of each stage
// and a desktop notice. A recording is never filed twice at once: `filing` holds the ids under way.
//
// Threads: everything here runs on the main thread (`main`); the mix and the network run elsewhere and
// resume on `main`.
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "backend/RecordingStore.h"
#include "backend/TallywickAPI.h"
#include "core/WeakGuard.h"
#include "platform/Scheduler.h"

namespace kt {

class FilingPipeline {
 public:
  struct Hooks {
    // Readies the folder from the captured sources (no start times known here): mixes
    // folder/meeting.m4a when it is missing or not whole, writes the levels.json it owes; `done` may run
    // on any thread.
    std::function<void(const std::filesystem::path& folder, Callback<void> done)> mix;
    std::function<void(const std::string& text)> notify;
    std::function<void()> refresh;
  };

  inline static const std::string SAVED_NOTICE = "Saved to your Library: ";
  inline static const std::string NO_SPEECH_TEXT = "Only a few seconds; not kept";
  inline static const std::string NO_SPEECH_NOTICE =
      "That recording was only a few seconds, so it wasn't kept.";
  inline static const std::string FAILED_NOTICE =
      "The meeting is saved on this computer but not sent yet. Retry it under \"Waiting to be saved\" in "
      "Kestrio Tallywick.";
  inline static const std::string NEEDS_LOGIN_NOTICE = "Sign in again to finish saving the meeting.";
  // The stage's text for a failure of the network (the transport's own text goes to the log) and for one
  // of the mixdown or the file system.
  inline static const std::string UNREACHABLE_TEXT =
      "Couldn't reach Kestrio OS, so it wasn't sent. The recording is safe on this computer.";
  inline static const std::string NOT_PREPARED_TEXT =
      "The recording couldn't be prepared for sending. It is safe on this computer.";

  // What the user reads for a failure: the program's own texts as they stand; a platform's (curl, the
  // file system, FFmpeg) as one plain sentence.
  static std::string userText(const Error& error);

  FilingPipeline(Scheduler& main, RecordingStore& store, TallywickAPI& api, Hooks hooks);
  ~FilingPipeline();

  // Starts filing the recording in `folder` and returns at once; does nothing while it is being filed, or
  // while a recorder holds its folder lock (a stop still mixing it).
  void send(const std::filesystem::path& folder);
  bool isFiling(const std::string& id) const { return filing_.count(id) > 0; }
  // The user removed a recording that is being filed: the folder is marked (recfolders::markRemoved) and
  // goes once the filing ends. A filing still before its upload goes no further, one whose upload is under
  // way is not filed after it (TallywickAPI::file checks the mark), and neither a failure nor a save is
  // told. False, doing nothing, when the recording is not being filed. A folder marked by anyone is
  // treated alike: send() removes it instead of filing it.
  bool removeWhenDone(const std::filesystem::path& folder);
  const std::set<std::string>& filing() const { return filing_; }

 private:
  void upload(const std::filesystem::path& folder);
  void fail(const std::filesystem::path& folder, const Error& error);
  void end(const std::filesystem::path& folder);
  bool removed(const std::filesystem::path& folder) const;

  Scheduler& main_;
  RecordingStore& store_;
  TallywickAPI& api_;
  Hooks hooks_;
  std::set<std::string> filing_;
  std::set<std::string> removing_;  // of filing_: to be removed at the end
  // Continuations hold this weakly: a pipeline destroyed mid-filing is left alone by late results.
  WeakGuard<FilingPipeline> guard_{*this};
};

}  // namespace kt

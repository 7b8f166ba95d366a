#include "backend/FilingPipeline.h"

#include <cstdio>

#include "backend/MediaInfo.h"
#include "core/Files.h"
#include "core/RecordingFolders.h"

namespace kt {

namespace fs = std::filesystem;

FilingPipeline::FilingPipeline(Scheduler& main, RecordingStore& store, TallywickAPI& api, Hooks hooks)
    : main_(main), store_(store), api_(api), hooks_(std::move(hooks)) {}

FilingPipeline::~FilingPipeline() = default;

// Runs `fn(self)` on the main thread if the pipeline still exists.
template <class T, class Fn>
static Callback<T> onMain(Scheduler& main, WeakGuard<FilingPipeline>::Ref pipeline, Fn fn) {
  return resumeOn<T>(main, [pipeline, fn = std::move(fn)](Result<T> r) mutable {
    if (FilingPipeline* self = pipeline.get()) fn(*self, std::move(r));
  });
}

void FilingPipeline::send(const fs::path& folder) {
  std::string id = folder.filename().string();
  if (filing_.count(id)) return;
  // The recorder still holds it: its stop is mixing it now and hands it here once done.
  if (FolderLock::isLocked(folder)) return;
  // Removed by the user while something held it: it goes, unfiled.
  if (recfolders::isMarkedRemoved(folder)) {
    std::error_code ec;
    fs::remove_all(folder, ec);
    return;
  }
  filing_.insert(id);
  // The task starts on the main thread after the caller has returned.
  main_.post([pipeline = guard_.ref(), folder] {
    FilingPipeline* self = pipeline.get();
    if (!self) return;
    FilingPipeline& p = *self;
    if (p.removed(folder)) return p.end(folder);
    // A meeting.m4a that is not all there (cut short by a power cut, say) is mixed again, like a
    // missing one: filed as it is, it would stand for the recording and the sources would drop off
    // the list. Levels a stop did not get to are made now too.
    const bool ready = recfolders::wholeMp4(folder / recfiles::MEETING) && !recfolders::levelsOwed(folder);
    if (ready || !p.hooks_.mix) {
      if (!files::exists(folder / recfiles::MEETING))
        return p.fail(folder, recorderError("The recording file is missing."));
      return p.upload(folder);
    }
    p.hooks_.mix(folder, onMain<void>(p.main_, pipeline, [folder](FilingPipeline& p, Result<void> mixed) {
                   if (p.removed(folder)) return p.end(folder);
                   if (!mixed) return p.fail(folder, mixed.error());
                   p.upload(folder);
                 }));
  });
}

void FilingPipeline::upload(const fs::path& folder) {
  int64_t lengthSec = mediaDurationMs(folder / recfiles::MEETING).value_or(0) / 1000;
  store_.setStage(folder, "uploading");
  store_.setStage(folder, "transcribing");
  api_.file(folder, lengthSec,
            onMain<std::string>(main_, guard_.ref(), [folder](FilingPipeline& p, Result<std::string> title) {
              if (!title) return p.fail(folder, title.error());
              // Removed while it was filed: the user is not told it was kept.
              if (p.removed(folder)) return p.end(folder);
              if (!title->empty()) {
                p.store_.setStage(folder, "saved");
                RecordingStore::removeMixedSources(folder);
                if (p.hooks_.notify) p.hooks_.notify(SAVED_NOTICE + *title);
              } else {
                p.store_.setStage(folder, "no_speech", NO_SPEECH_TEXT);
                if (p.hooks_.notify) p.hooks_.notify(NO_SPEECH_NOTICE);
              }
              p.end(folder);
            }));
}

std::string FilingPipeline::userText(const Error& error) {
  if (error.domain == ERROR_DOMAIN) return error.description;
  return error.domain == "curl" ? UNREACHABLE_TEXT : NOT_PREPARED_TEXT;
}

bool FilingPipeline::removeWhenDone(const fs::path& folder) {
  std::string id = folder.filename().string();
  if (!filing_.count(id)) return false;
  removing_.insert(std::move(id));
  (void)recfolders::markRemoved(folder);
  return true;
}

bool FilingPipeline::removed(const fs::path& folder) const {
  return removing_.count(folder.filename().string()) || recfolders::isMarkedRemoved(folder);
}

void FilingPipeline::fail(const fs::path& folder, const Error& error) {
  if (removed(folder)) return end(folder);
  // Asked after the failure: a 401 during filing has cleared the session by now.
  bool signedIn = api_.session().has_value();
  if (error.domain != ERROR_DOMAIN) {
    std::fprintf(stderr, "kestrio-tallywick: filing %s failed: %s (%s %ld)\n", folder.filename().c_str(),
                 error.description.c_str(), error.domain.c_str(), error.code);
  }
  store_.setStage(folder, signedIn ? "failed" : "needs_login", userText(error));
  if (hooks_.notify) hooks_.notify(signedIn ? FAILED_NOTICE : NEEDS_LOGIN_NOTICE);
  end(folder);
}

void FilingPipeline::end(const fs::path& folder) {
  filing_.erase(folder.filename().string());
  if (removing_.erase(folder.filename().string()) || recfolders::isMarkedRemoved(folder)) {
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
  if (hooks_.refresh) hooks_.refresh();
}

}  // namespace kt

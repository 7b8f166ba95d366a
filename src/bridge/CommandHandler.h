#pragma once
// The bridge commands the web page can send: configure, consent, start, stop, pause, resume, status,
// list, remove, retry, reveal. Names are exact and case-sensitive; anything else fails with "Unknown
// request.".
//
// Threads: main thread only (see BridgeHandler).
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "backend/FilingPipeline.h"
#include "backend/RecordingStore.h"
#include "backend/TallywickAPI.h"
#include "bridge/BridgeHandler.h"

namespace kt {

class CommandHandler final : public BridgeHandler {
 public:
  // What the commands need from the application controller.
  class Controller {
   public:
    virtual ~Controller() = default;
    // Starts a recording; `done` gets nullopt when one runs afterwards, else the reason it did not start.
    virtual void startRecording(std::function<void(std::optional<std::string>)> done) = 0;
    virtual void stopRecording() = 0;
    virtual bool isRecording() const = 0;
    // Pauses or resumes the running recording; false when none runs (or its stop is under way).
    virtual bool setRecordingPaused(bool /*paused*/) { return false; }
    virtual bool isRecordingPaused() const { return false; }
    // The running recording's length so far, its pauses left out; none when not known.
    virtual std::optional<std::chrono::milliseconds> recordedTime() const { return std::nullopt; }
    // The recorder's current folder and start time (kept after a stop until the next start).
    virtual std::optional<std::filesystem::path> recorderFolder() const = 0;
    virtual std::optional<std::chrono::system_clock::time_point> recorderStartedAt() const = 0;
    // When the recording in `folder` is being stopped (capture ended, mixdown under way): has its folder
    // deleted once the stop ends, instead of filed, and answers true. False when no stop of it runs;
    // a controller without a recorder never has one.
    virtual bool removeWhenStopped(const std::filesystem::path& /*folder*/) { return false; }
    virtual void refresh() = 0;
    // The last recording's live transcript is shown no more (see RecordingControl::forgetLastTranscript):
    // at sign-out, when another account signs in, and when the recording with that live id (or its note)
    // is deleted.
    virtual void forgetLastTranscript(const std::optional<std::string>& /*liveId*/) {}
    // Brings the app to the front and asks; true when the first button ("I understand") ends the dialog.
    virtual void askConsent(const std::string& title, const std::string& text,
                            std::function<void(bool)> done) = 0;
    // Shows `file` selected in the file manager.
    virtual void reveal(const std::filesystem::path& file) = 0;
  };

  inline static const std::string NOT_RECORDING = "Not recording.";
  inline static const std::string CONSENT_TITLE = "Before you record";
  inline static const std::string CONSENT_TEXT =
      "Kestrio Tallywick records this computer's call audio and your microphone while a red bar is showing, "
      "with "
      "a "
      "Stop button.\n\nTell the people you're recording; some states require everyone's permission.\n\nThe "
      "audio is kept on this computer first, then uploaded for the transcript and recap.";

  CommandHandler(Controller& controller, RecordingStore& store, TallywickAPI& api, FilingPipeline& filing);

  void handle(const std::string& method, const nlohmann::json& args, Callback<nlohmann::json> reply) override;

 private:
  nlohmann::json configure(const nlohmann::json& args);
  nlohmann::json status() const;
  Result<nlohmann::json> pause(bool paused);
  nlohmann::json list() const;
  nlohmann::json remove(const nlohmann::json& args);
  nlohmann::json retry(const nlohmann::json& args);
  nlohmann::json reveal(const nlohmann::json& args);
  // A recording still capturing, or whose stop (mixdown, levels) has not finished.
  bool isRunningFolder(const std::filesystem::path& folder) const;
  std::optional<std::filesystem::path> namedFolder(const nlohmann::json& args) const;
  int64_t startedAtMs() const;

  Controller& controller_;
  RecordingStore& store_;
  TallywickAPI& api_;
  FilingPipeline& filing_;
};

}  // namespace kt

#pragma once
// The question "Record this <meeting> meeting?" put to the user when a meeting window is found.
//
// Contract for implementations:
// - ask() brings the application to the front, taking focus from other applications, and shows a modal
//   question with meetingPromptMessage(name) as its message, MEETING_PROMPT_INFO as its informative text
//   and two buttons: MEETING_PROMPT_RECORD (the default) and MEETING_PROMPT_NOT_NOW.
// - ask() returns at once; `answered` runs once, on the main thread, when the user has answered.
//   Dismissing the question any other way (Escape, closing it) answers NotNow.
// - Destroying the prompt takes every open question off the screen; their `answered` never runs.
//
// Threads: main thread only.
#include <functional>
#include <string>

namespace kt {

enum class PromptAnswer { Record, NotNow };

inline constexpr const char* MEETING_PROMPT_INFO =
    "Kestrio Tallywick records the call audio and your microphone, then files the transcript, recap and "
    "to-dos to your Library. Let everyone know it's being recorded.";
inline constexpr const char* MEETING_PROMPT_RECORD = "Record";
inline constexpr const char* MEETING_PROMPT_NOT_NOW = "Not now";

inline std::string meetingPromptMessage(const std::string& meetingName) {
  return "Record this " + meetingName + " meeting?";
}

class MeetingPrompt {
 public:
  virtual ~MeetingPrompt() = default;
  virtual void ask(const std::string& meetingName, std::function<void(PromptAnswer)> answered) = 0;
};

}  // namespace kt

#pragma once
// The meeting question as a modal GTK message dialog: the message and informative texts of MeetingPrompt.h,
// "Not now" and "Record" (the default, at the right where GTK puts the affirmative button). The dialog is
// kept above other windows and presented with a fresh X server time stamp, so that it takes the focus from
// the application in front.
//
// Threads: main thread only; needs GTK initialised.
#include <memory>
#include <set>

#include "platform/MeetingPrompt.h"

typedef struct _GtkWidget GtkWidget;

namespace kt {

class GtkMeetingPrompt final : public MeetingPrompt {
 public:
  // Response ids of the two buttons.
  static constexpr int RESPONSE_RECORD = 1;
  static constexpr int RESPONSE_NOT_NOW = 2;

  GtkMeetingPrompt();
  ~GtkMeetingPrompt() override;
  GtkMeetingPrompt(const GtkMeetingPrompt&) = delete;
  GtkMeetingPrompt& operator=(const GtkMeetingPrompt&) = delete;

  void ask(const std::string& meetingName, std::function<void(PromptAnswer)> answered) override;

  // The dialogs now on screen (GtkMessageDialog widgets), for tests.
  const std::set<GtkWidget*>& openDialogs() const { return open_; }

 private:
  static void onResponse(GtkWidget* dialog, int response, void* data);

  std::set<GtkWidget*> open_;
};

}  // namespace kt

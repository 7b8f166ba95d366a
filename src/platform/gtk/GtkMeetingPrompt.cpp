#include "platform/gtk/GtkMeetingPrompt.h"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <utility>

#include "core/Constants.h"
#include "core/MainThread.h"

namespace kt {

namespace {

struct Pending {
  GtkMeetingPrompt* owner;
  std::function<void(PromptAnswer)> answered;
};

void freePending(void* data, GClosure*) {
  delete static_cast<Pending*>(data);
}

// A time stamp the window manager accepts as "now", so the question may take the focus.
guint32 presentTime(GtkWidget* dialog) {
#ifdef GDK_WINDOWING_X11
  GdkWindow* w = gtk_widget_get_window(dialog);
  if (w && GDK_IS_X11_WINDOW(w)) return gdk_x11_get_server_time(w);
#endif
  (void)dialog;
  return GDK_CURRENT_TIME;
}

}  // namespace

GtkMeetingPrompt::GtkMeetingPrompt() = default;

GtkMeetingPrompt::~GtkMeetingPrompt() {
  // Destroying a dialog disconnects its response handler and frees its Pending: nobody is answered.
  auto open = std::move(open_);
  for (GtkWidget* dialog : open) gtk_widget_destroy(dialog);
}

void GtkMeetingPrompt::ask(const std::string& meetingName, std::function<void(PromptAnswer)> answered) {
  KT_MAIN_THREAD_ONLY();
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s",
                             meetingPromptMessage(meetingName).c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", MEETING_PROMPT_INFO);
  // Named in the window list and the title bar as the program's, like its other dialogs.
  gtk_window_set_title(GTK_WINDOW(dialog), RECORDER_APP_NAME);
  gtk_dialog_add_button(GTK_DIALOG(dialog), MEETING_PROMPT_NOT_NOW, RESPONSE_NOT_NOW);
  gtk_dialog_add_button(GTK_DIALOG(dialog), MEETING_PROMPT_RECORD, RESPONSE_RECORD);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), RESPONSE_RECORD);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_urgency_hint(GTK_WINDOW(dialog), TRUE);
  g_signal_connect_data(dialog, "response", G_CALLBACK(onResponse), new Pending{this, std::move(answered)},
                        freePending, GConnectFlags(0));
  open_.insert(dialog);
  gtk_widget_realize(dialog);
  gtk_window_present_with_time(GTK_WINDOW(dialog), presentTime(dialog));
}

void GtkMeetingPrompt::onResponse(GtkWidget* dialog, int response, void* data) {
  auto* pending = static_cast<Pending*>(data);
  auto answered = std::move(pending->answered);
  pending->owner->open_.erase(dialog);
  // Destroying the dialog frees `pending`; everything needed afterwards was moved out above.
  gtk_widget_destroy(dialog);
  if (answered) answered(response == RESPONSE_RECORD ? PromptAnswer::Record : PromptAnswer::NotNow);
}

}  // namespace kt

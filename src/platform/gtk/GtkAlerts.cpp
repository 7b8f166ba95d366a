/*
 * Shows a message with the caller's buttons and blocks until the user responds, returning the
 * index of the button or -1.
 */
#include "platform/gtk/GtkAlerts.h"

#include "core/Constants.h"

namespace kt {

int GtkAlerts::choose(const std::string& title, const std::string& message,
                      const std::vector<std::string>& buttons) {
  GtkWindow* parent = parent_ ? parent_() : nullptr;
  // The texts pass through "%s" so that a percent sign in them is not read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_OTHER, GTK_BUTTONS_NONE,
                                             "%s", title.c_str());
  if (!message.empty())
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), RECORDER_APP_NAME);
  for (size_t i = 0; i < buttons.size(); ++i) {
    gtk_dialog_add_button(GTK_DIALOG(dialog), buttons[i].c_str(), static_cast<int>(i));
  }
  if (!buttons.empty()) gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);
  gtk_window_present(GTK_WINDOW(dialog));
  int response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  // Closing the dialog yields a negative GTK response, which becomes -1.
  return response >= 0 && response < static_cast<int>(buttons.size()) ? response : -1;
}

}  // namespace kt

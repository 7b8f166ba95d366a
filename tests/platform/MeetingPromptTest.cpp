/*
 * Puts the GTK recording question on a private display and answers it as a person would: with its
 * buttons, with key presses sent through xdotool, or by closing the window. The two tests that
 * look at or answer the dialog call ask() with a callback and go through openDialog(), which holds
 * them back until the dialog is active. The cases of the answering test share one prompt, so each
 * must leave no dialog open before the next one asks.
 */
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <memory>
#include <optional>

#include "platform/gtk/GtkMeetingPrompt.h"
#include "support/GlibWait.h"
#include "support/PrivateGtkTest.h"

namespace kt {
namespace {

using test::pumpUntil;

class MeetingPromptTest : public test::PrivateGtkTest {
 protected:
  // The open dialog, once it is on screen and has the focus.
  GtkWidget* openDialog() {
    // Waits for the focus too, not just for the dialog: xdotool's key goes to whichever window has
    // the focus, so a press sent too early would miss it.
    EXPECT_TRUE(pumpUntil([&] {
      return prompt.openDialogs().size() == 1 &&
             gtk_window_is_active(GTK_WINDOW(*prompt.openDialogs().begin()));
    })) << "the question did not come up focused";
    return prompt.openDialogs().empty() ? nullptr : *prompt.openDialogs().begin();
  }

  // GTK finds a button by its response, so the row is reached as the parent of Record. The list is
  // ours to free; the widgets in it stay the container's.
  static std::vector<GtkWidget*> buttons(GtkWidget* dialog) {
    GtkWidget* record =
        gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GtkMeetingPrompt::RESPONSE_RECORD);
    GList* children = gtk_container_get_children(GTK_CONTAINER(gtk_widget_get_parent(record)));
    std::vector<GtkWidget*> out;
    for (GList* l = children; l; l = l->next) out.push_back(GTK_WIDGET(l->data));
    g_list_free(children);
    return out;
  }

  GtkMeetingPrompt prompt;
};

TEST_F(MeetingPromptTest, ShowsTheQuestionWithItsTextsAndButtons) {
  std::optional<PromptAnswer> answer;
  prompt.ask("Zoom", [&](PromptAnswer a) { answer = a; });
  GtkWidget* dialog = openDialog();
  ASSERT_TRUE(dialog);

  gchar* text = nullptr;
  gchar* secondary = nullptr;
  // g_object_get hands out copies of the strings, hence the two g_free calls below.
  g_object_get(dialog, "text", &text, "secondary-text", &secondary, nullptr);
  EXPECT_STREQ(text, "Record this Zoom meeting?");
  EXPECT_STREQ(
      secondary,
      "Kestrio Tallywick records the call audio and your microphone, then files the transcript, recap "
      "and to-dos to your Library. Let everyone know it's being recorded.");
  g_free(text);
  g_free(secondary);

  std::vector<std::string> labels;
  for (GtkWidget* b : buttons(dialog)) labels.push_back(gtk_button_get_label(GTK_BUTTON(b)));
  EXPECT_EQ(labels, (std::vector<std::string>{"Not now", "Record"}));
  GtkWidget* record =
      gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GtkMeetingPrompt::RESPONSE_RECORD);
  // Being the default is what lets Return choose Record in the next test.
  EXPECT_TRUE(gtk_widget_has_default(record));
  EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Kestrio Tallywick");
  EXPECT_FALSE(answer.has_value());
}

TEST_F(MeetingPromptTest, EachWayOfAnsweringGivesItsAnswerOnce) {
  struct Case {
    const char* how;
    std::function<void(GtkWidget*)> act;
    PromptAnswer expected;
  };
  // Builds an action that ignores the dialog and types into the display, so the key takes the same
  // path as a real one.
  auto press = [](const char* key) {
    return [key](GtkWidget*) { test::runOn(display->name(), {"xdotool", "key", key}); };
  };
  const Case cases[] = {
      {"click Record",
       [](GtkWidget* d) {
         gtk_button_clicked(GTK_BUTTON(
             gtk_dialog_get_widget_for_response(GTK_DIALOG(d), GtkMeetingPrompt::RESPONSE_RECORD)));
       },
       PromptAnswer::Record},
      {"click Not now",
       [](GtkWidget* d) {
         gtk_button_clicked(GTK_BUTTON(
             gtk_dialog_get_widget_for_response(GTK_DIALOG(d), GtkMeetingPrompt::RESPONSE_NOT_NOW)));
       },
       PromptAnswer::NotNow},
      {"Return takes the default", press("Return"), PromptAnswer::Record},
      {"Escape", press("Escape"), PromptAnswer::NotNow},
      {"closed by the window manager", [](GtkWidget* d) { gtk_window_close(GTK_WINDOW(d)); },
       PromptAnswer::NotNow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    int calls = 0;
    std::optional<PromptAnswer> answer;
    prompt.ask("Teams", [&](PromptAnswer a) {
      ++calls;
      answer = a;
    });
    GtkWidget* dialog = openDialog();
    ASSERT_TRUE(dialog);
    c.act(dialog);
    EXPECT_TRUE(pumpUntil([&] { return answer.has_value(); }));
    // Runs the loop a little longer, so that a second answer, for example from the dialog being
    // torn down, would be counted.
    test::pumpFor(std::chrono::milliseconds(50));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(answer, c.expected);
    EXPECT_TRUE(prompt.openDialogs().empty());
  }
}

TEST_F(MeetingPromptTest, DestroyingThePromptTakesTheQuestionAwayUnanswered) {
  auto own = std::make_unique<GtkMeetingPrompt>();
  bool answered = false;
  own->ask("Webex", [&](PromptAnswer) { answered = true; });
  ASSERT_EQ(own->openDialogs().size(), 1u);
  GtkWidget* dialog = *own->openDialogs().begin();
  // Our own reference keeps the widget valid after the prompt has gone, so that its visibility can
  // still be read.
  g_object_ref(dialog);
  own.reset();
  test::pumpFor(std::chrono::milliseconds(50));
  EXPECT_FALSE(gtk_widget_get_visible(dialog));
  EXPECT_FALSE(answered);
  g_object_unref(dialog);
}

}  // namespace
}  // namespace kt

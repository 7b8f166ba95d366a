// The notes' summarizer: the check of the model's words against the transcript, the decisions and action
// items read from the lines, and a real (the smallest) language model from the hub summarising a
// transcript in parts, with how much it read.
#include <gtest/gtest.h>

#include <atomic>

#include "server/models/TextModel.h"

namespace kt {
namespace {

using namespace server::models;

const std::vector<TranscriptLine> MEETING = {
    {"Priya", "Let's start with the release. The build is almost ready.", 5000},
    {"Marcus", "QA found two crashes last week. Both are fixed now.", 12000},
    {"Priya", "Good, so we ship version 4.2 on March 14. That's decided.", 20000},
    {"Marcus", "I'll write the release notes and send them to Lena by Friday.", 31000},
    {"Tom", "Priya, can you talk to the platform team lead by Wednesday?", 40000},
    {"Priya", "Sure, I'll do that by Wednesday.", 46000},
    {"Lena", "Can everyone hear me? The feedback has been good.", 52000},
    {"Tom", "We decided to move the test servers to the cheaper region.", 60000},
};

// Puts the speaker in front of each line, so speakers' names count as words of the transcript.
// Marcus is named nowhere in the spoken text, and he can only stay an owner below because of these
// labels.
std::string whole() {
  std::string t;
  for (const auto& l : MEETING) t += l.speaker + ": " + l.text + "\n";
  return t;
}

TEST(TextModelTest, TheCheckDropsNamesNumbersAndDatesTheTranscriptDoesNotHold) {
  const std::string transcript = whole();
  struct Case {
    std::string text;
    bool grounded;
  };
  // A name, number or date must occur in the transcript itself: "March 15" fails although March is
  // there, since 15 is not, and "3 days" fails on its 3. A possessive such as "Priya's" counts as
  // the name.
  const Case cases[] = {
      {"The team will ship version 4.2 on March 14.", true},
      {"Marcus writes the notes for Lena.", true},
      {"Bob writes the notes.", true},  // a sentence's first word may be any word
      {"The notes go to Bob.", false},
      {"They ship on March 15.", false},
      {"The release slips to Thursday.", false},
      {"Two crashes were fixed in 3 days.", false},
      {"Priya's team talks to the lead.", true},
  };
  for (const auto& c : cases) EXPECT_EQ(grounded(c.text, transcript), c.grounded) << c.text;

  Summary s;
  s.text = "Priya opened the release. Marcus will send the notes to Bob. The servers move.";
  s.decisions = {"Ship version 4.2 on March 14", "Hire Dana in June"};
  s.actionItems = {{"Write the release notes", "Marcus", "Friday", 31000},
                   {"Book the trip", "Dana", "Monday", std::nullopt},
                   {"Pay Bob", std::nullopt, std::nullopt, std::nullopt}};
  s.title = "Release of version 5.0";
  // Prose loses the whole sentence, while an action item loses only the fields that fail, unless
  // its own text does. The count of six is the sentence about Bob, the decision about Dana, the
  // trip's owner and its date, the item "Pay Bob", and the title with 5.0.
  ground(s, transcript);
  EXPECT_EQ(s.text, "Priya opened the release. The servers move.");
  EXPECT_EQ(s.decisions, std::vector<std::string>{"Ship version 4.2 on March 14"});
  ASSERT_EQ(s.actionItems.size(), 2u);
  EXPECT_EQ(s.actionItems[0].owner, "Marcus");
  EXPECT_EQ(s.actionItems[0].due, "Friday");
  EXPECT_EQ(s.actionItems[1].text, "Book the trip");  // its invented owner and date go, the task stays
  EXPECT_FALSE(s.actionItems[1].owner);
  EXPECT_FALSE(s.actionItems[1].due);
  EXPECT_EQ(s.title, "");
  EXPECT_EQ(s.dropped, 6);
}

TEST(TextModelTest, DecisionsAndActionItemsComeWithTheirOwnerDueDateAndLine) {
  Summary s;
  findItems(MEETING, s);
  EXPECT_EQ(s.decisions,
            (std::vector<std::string>{"We ship version 4.2 on March 14",
                                      "We decided to move the test servers to the cheaper region"}));
  ASSERT_EQ(s.actionItems.size(), 2u);
  EXPECT_EQ(s.actionItems[0].text, "Write the release notes and send them to Lena by Friday");
  EXPECT_EQ(s.actionItems[0].owner, "Marcus");
  EXPECT_EQ(s.actionItems[0].due, "Friday");
  EXPECT_EQ(s.actionItems[0].atMs, 31000);
  EXPECT_EQ(s.actionItems[1].text, "Talk to the platform team lead by Wednesday");
  EXPECT_EQ(s.actionItems[1].owner, "Priya");
  EXPECT_EQ(s.actionItems[1].due, "Wednesday");
  EXPECT_EQ(s.actionItems[1].atMs, 40000);
}

TEST(TextModelTest, ALongTranscriptIsReadInPartsAndTheSummarySaysHowMuchItRead) {
  auto folder = TextModel::fetch("HuggingFaceTB/SmolLM2-135M-Instruct", {}, nullptr);
  ASSERT_TRUE(folder.ok()) << folder.error().description;
  auto model = TextModel::load(*folder, "HuggingFaceTB/SmolLM2-135M-Instruct");
  ASSERT_TRUE(model.ok()) << model.error().description;

  SummarizeOptions o;
  o.partTokens = 60;  // a few lines a part
  o.durationMs = 65000;
  o.chat.maxTokens = 12;
  std::vector<double> progress;
  o.progress = [&](double p) { progress.push_back(p); };
  // Splits with the same limit and token counter as the summary is expected to use, so the number
  // of parts can be compared below. At least three are needed for the second run to stop with text
  // still unread.
  auto parts =
      splitParts(MEETING, o.partTokens, [&](const std::string& t) { return (*model)->countTokens(t); });
  ASSERT_GE(parts.size(), 3u);
  auto s = summarize(**model, MEETING, o);
  ASSERT_TRUE(s.ok()) << s.error().description;
  EXPECT_EQ(s->parts, static_cast<int>(parts.size()));
  // A full read covers the whole recording, 65000 ms, and not just up to the start of the last
  // line at 60000.
  EXPECT_EQ(s->coveredMs, 65000);
  EXPECT_FALSE(s->text.empty());
  EXPECT_EQ(s->decisions.size(), 2u);
  EXPECT_EQ(s->actionItems.size(), 2u);
  EXPECT_TRUE(grounded(s->text, whole())) << s->text;
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 1.0);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));

  // The model stops (the program quits) after the first part: what was read stands, and says so.
  std::atomic<bool> firstRead{false};
  // Progress is first reported once a part is done, which raises the flag that the abort check
  // then sees. The summary covers the time up to the first line of the second part.
  o.progress = [&](double) { firstRead = true; };
  o.chat.abort = [&] { return firstRead.load(); };
  auto cut = summarize(**model, MEETING, o);
  ASSERT_TRUE(cut.ok()) << cut.error().description;
  EXPECT_EQ(cut->parts, 1);
  EXPECT_EQ(cut->coveredMs, parts[1].front().atMs);
  EXPECT_LT(cut->coveredMs, o.durationMs);
}

}  // namespace
}  // namespace kt

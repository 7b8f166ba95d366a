/*
 * Pins down how the listen protocol's opening request is written and how its answers are read.
 * Messages are built as JSON and passed as text to parseResult, which must give a trimmed interim
 * or final result or nothing at all. finalFrom is also called directly with a single alternative,
 * to test word clean-up and the choice of speaker apart from the message around it.
 */
#include <gtest/gtest.h>

#include "live/ListenMessages.h"
#include "live/ListenProtocol.h"

namespace kt {
namespace {

using nlohmann::json;

using test::words;

// Arguments are json rather than bool or int so that a test can put a wrong type into a field.
json result(json channelIndex, json isFinal, json transcript, json ws = json::array()) {
  return test::resultMessage(std::move(channelIndex), std::move(isFinal), std::move(transcript),
                             std::move(ws));
}

TEST(ListenProtocol, TheOpeningRequestHasTheFixedQueryAndTheKeyInItsHeader) {
  // The query is compared as one string, so a changed order of parameters fails as well as a
  // changed value.
  const std::string query =
      "/v1/listen?model=nova-3&encoding=linear16&sample_rate=16000&channels=2&multichannel=true"
      "&interim_results=true&smart_format=true&punctuate=true&endpointing=300&diarize=true";
  EXPECT_EQ(listen::url("wss://speech.example"), "wss://speech.example" + query);
  // Trailing slashes of the base address are dropped, however many there are; otherwise the path
  // would start with "///v1".
  EXPECT_EQ(listen::url("ws://127.0.0.1:8080//"), "ws://127.0.0.1:8080" + query);
  EXPECT_EQ(listen::authorization("k-1"), "Token k-1");
  // Custom words follow as keyterms, each percent-encoded whole (a "&" or "=" cannot start a parameter).
  EXPECT_EQ(listen::url("ws://h", {"Kestrio", "Dana O'Neil", "R&D=1", "Zoë"}),
            "ws://h" + query + "&keyterm=Kestrio&keyterm=Dana%20O%27Neil&keyterm=R%26D%3D1&keyterm=Zo%C3%AB");
}

TEST(ListenProtocol, ResultsBecomeInterimOrFinalOfTheirChannel) {
  // Only the first number of channel_index is the channel: [0, 2] gives channel 0. The text loses
  // its outer spaces.
  auto interim = listen::parseResult(result(json::array({0, 2}), false, "  so we  ").dump());
  ASSERT_TRUE(interim);
  EXPECT_FALSE(interim->isFinal);
  EXPECT_EQ(interim->result.ch, 0);
  EXPECT_EQ(interim->result.text, "so we");

  auto final = listen::parseResult(
      result(json::array({1}), true, "Hi Bob.", words({{"Hi", 1, 0}, {"Bob.", 1.5, 0}})).dump());
  ASSERT_TRUE(final);
  EXPECT_TRUE(final->isFinal);
  EXPECT_EQ(final->result.ch, 1);
  EXPECT_EQ(final->result.text, "Hi Bob.");
  // Only the word list is normalised, "Bob." to "bob"; the text above keeps its capitals and full
  // stop.
  EXPECT_EQ(final->result.words, (std::vector<Word>{{"hi", 1}, {"bob", 1.5}}));
  EXPECT_EQ(final->result.speaker, 0);

  // "is_final" that is not the boolean true reads as interim.
  for (json notFinal : {json("true"), json(1), json(nullptr)}) {
    auto r = listen::parseResult(result(json::array({1}), notFinal, "x").dump());
    ASSERT_TRUE(r) << notFinal;
    EXPECT_FALSE(r->isFinal) << notFinal;
  }
}

TEST(ListenProtocol, AnythingButAWellFormedResultOfChannelZeroOrOneIsNone) {
  // The base for the broken messages below: with and without each change one field of a fresh
  // copy, so a rejection can be put down to that field.
  const json good = result(json::array({1}), true, "t");
  auto with = [&](const json::json_pointer& at, json value) {
    json m = good;
    m[at] = std::move(value);
    return m.dump();
  };
  auto without = [&](const char* key) {
    json m = good;
    m.erase(key);
    return m.dump();
  };
  // Channel indexes must be integers, so 1.0 fails although it equals 1, and [1, "x"] fails
  // although its first entry is valid. UINT64_MAX checks that a huge unsigned number is not
  // narrowed into a valid channel.
  const std::vector<std::string> bad = {
      "",
      "not json",
      "[1,2]",
      R"("Results")",
      std::string("\xff\xfe") + good.dump(),
      with("/type"_json_pointer, "Metadata"),
      without("type"),
      without("channel_index"),
      without("channel"),
      with("/channel_index"_json_pointer, json::array()),
      with("/channel_index"_json_pointer, json::array({"1"})),
      with("/channel_index"_json_pointer, json::array({1.0})),
      with("/channel_index"_json_pointer, json::array({2})),
      with("/channel_index"_json_pointer, json::array({-1})),
      with("/channel_index"_json_pointer, json::array({1, "x"})),
      with("/channel_index"_json_pointer, json::array({json(UINT64_MAX)})),
      with("/channel"_json_pointer, json::array()),
      with("/channel/alternatives"_json_pointer, json::array()),
      with("/channel/alternatives"_json_pointer, json::array({1})),
      with("/channel/alternatives/0/transcript"_json_pointer, 5),
  };
  // The unchanged message must parse; without this check, a parser that refused everything would
  // pass the loop below.
  EXPECT_TRUE(listen::parseResult(good.dump()));
  for (const auto& body : bad) EXPECT_FALSE(listen::parseResult(body)) << body;
}

TEST(ListenProtocol, FinalsTakeNormalisedWordsAndTheMostFrequentSpeaker) {
  struct Case {
    const char* name;
    json words;
    std::vector<Word> expected;
    // Empty when no usable word names a speaker, which differs from speaker 0.
    std::optional<int64_t> speaker;
  };
  // In the first case speaker 1 has two words against one for speaker 0, so 1 wins although 0
  // spoke first. A malformed entry is left out alone and the rest of the list still counts, while
  // a bad speaker costs the word only its speaker: "a" with speaker 1.5 stays in the list.
  const std::vector<Case> cases = {
      {"speakers 0, 1, 1",
       words({{"Hi,", 1, 0}, {"Bob", 1.5, 1}, {"Don't!", 2, 1}}),
       {{"hi", 1}, {"bob", 1.5}, {"dont", 2}},
       1},
      {"no speakers", words({{"a", 1, -1}}), {{"a", 1}}, std::nullopt},
      {"words lacking start or word are left out",
       json::array({{{"word", "a"}},
                    {{"start", 1}},
                    {{"word", "b"}, {"start", "2"}},
                    {{"word", 3}, {"start", 3}},
                    {{"word", "c"}, {"start", 4}, {"speaker", 2}},
                    7}),
       {{"c", 4}},
       2},
      {"speakers that are not integers do not count",
       json::array({{{"word", "a"}, {"start", 1}, {"speaker", 1.5}},
                    {{"word", "b"}, {"start", 2}, {"speaker", "3"}}}),
       {{"a", 1}, {"b", 2}},
       std::nullopt},
      {"words not an array", json{{"word", "a"}}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    // The transcript here, "t", differs from the text passed in, so the check on f.text shows that
    // finalFrom uses its argument and does not read the transcript again.
    json alt{{"transcript", "t"}, {"words", c.words}};
    Final f = listen::finalFrom(1, alt, "The text.", 4.5);
    EXPECT_EQ(f.ch, 1);
    EXPECT_EQ(f.text, "The text.");
    EXPECT_EQ(f.arrived, 4.5);
    EXPECT_EQ(f.words, c.expected) << c.name;
    EXPECT_EQ(f.speaker, c.speaker) << c.name;
  }
  // An alternative with no "words" field at all is accepted too and gives an empty list.
  EXPECT_TRUE(listen::finalFrom(0, json{{"transcript", "t"}}, "t", 0).words.empty());
}

}  // namespace
}  // namespace kt

/*
 * Sends synthesized, recorded and computed audio to the streaming speech service over loopback
 * WebSockets and checks the JSON that comes back: message shape, recognised words, speaker numbers
 * and close codes. The fixture signs in once per test and trades that sign-in token for a speech
 * key, which the opening request carries in its Authorization header. A typical stream sends audio
 * in paced messages, then CloseStream, waits for the server to close, and goes through the
 * recorded messages, where finals hold the text and Metadata comes last. The idle tests at the end
 * build a harness of their own, because they need other server limits than the fixture's.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

#include "ServerHarness.h"
#include "SpeechClient.h"
#include "VoiceTurns.h"
#include "support/Speech.h"

namespace kt {
namespace {

using nlohmann::json;
using test::SpeechClient;

// Samples per second of one channel. The queries below spell out the same 16000 as text, so a
// change here has to be made there too, or every time and duration check is off.
constexpr int RATE = 16000;
// Two channels with interim results and diarization, so words carry a speaker number. The mono
// streams below leave diarization out.
constexpr const char* STREAM_QUERY =
    "model=general&encoding=linear16&sample_rate=16000&channels=2&multichannel=true&interim_results=true"
    "&smart_format=true&punctuate=true&endpointing=300&diarize=true";

// `token` is initialized by a call on `harness`, so `harness` has to stay declared before it.
// GoogleTest builds a new fixture for each test, so no test sees another's sign-in or moved clock.
struct SpeechFixture : ::testing::Test {
  test::ServerHarness harness;
  std::string token = harness.signIn("speaker@example.com");

  // Asks for a key on each call instead of keeping one, since keys expire: a test that has
  // advanced the clock can still open a stream.
  std::string liveKey() {
    auto [status, answer] = harness.desktop(token, json{{"action", "live_token"}});
    EXPECT_EQ(status, 200);
    return answer.value("key", "");
  }
  // The check here is an EXPECT because an ASSERT cannot be used in a function that returns a
  // value. The test goes on after a failure, so callers stop on an empty result themselves.
  std::vector<int16_t> speech(const std::string& text) {
    auto s = test::synthesizeSpeech(text, harness.scratch());
    EXPECT_FALSE(s.empty()) << "flite/sox could not speak: " << text;
    return s;
  }
  // Sends `interleaved` (of `channels`) in 100 ms messages, `pace` times faster than real time.
  static void stream(SpeechClient& client, const std::vector<int16_t>& interleaved, int channels,
                     double pace) {
    // Counts values over all channels: 16000 / 10 * 2 = 3200 for stereo, 1600 for mono. Being a
    // multiple of `channels`, it makes every message start with a sample of channel 0.
    const size_t step = static_cast<size_t>(RATE / 10 * channels);
    for (size_t at = 0; at < interleaved.size(); at += step) {
      // The last message is shorter when the audio is not a whole number of steps.
      size_t end = std::min(interleaved.size(), at + step);
      client.sendAudio(std::vector<int16_t>(interleaved.begin() + static_cast<std::ptrdiff_t>(at),
                                            interleaved.begin() + static_cast<std::ptrdiff_t>(end)));
      // At pace 4 a message of 100 ms is followed by a pause of 25 ms. The time spent sending
      // comes on top, so the real pace is slightly below the one asked for.
      std::this_thread::sleep_for(std::chrono::microseconds(static_cast<int64_t>(100000 / pace)));
    }
  }
};

// value() throws on JSON that is not an object, so the object check has to come first.
bool isResults(const json& m) {
  return m.is_object() && m.value("type", "") == "Results";
}

// The message shape the client reads: type, channel_index, is_final, channel.alternatives[0] with
// transcript and words {word, start, speaker (only when diarizing)}.
void expectClientShape(const json& m, int channels, bool diarized) {
  // A failed ASSERT leaves only this helper; the calling test carries on with the same message.
  ASSERT_TRUE(m["channel_index"].is_array()) << m;
  ASSERT_EQ(m["channel_index"].size(), 2u) << m;
  // channel_index is the pair [channel, number of channels]: [0, 2] or [1, 2] for stereo, [0, 1]
  // for mono.
  EXPECT_LT(m["channel_index"][0].get<int>(), channels) << m;
  EXPECT_EQ(m["channel_index"][1], channels) << m;
  ASSERT_TRUE(m["is_final"].is_boolean()) << m;
  const json& alt = m["channel"]["alternatives"][0];
  ASSERT_TRUE(alt["transcript"].is_string()) << m;
  ASSERT_TRUE(alt["words"].is_array()) << m;
  for (const auto& w : alt["words"]) {
    EXPECT_TRUE(w["word"].is_string()) << w;
    EXPECT_TRUE(w["start"].is_number()) << w;
    EXPECT_TRUE(w["end"].is_number()) << w;
    if (diarized) {
      // The one caller that diarizes makes all its lines with the same speech() call, so each
      // channel has a single voice, and each channel numbers its speakers from 0. The default of
      // -1 makes a word without a speaker fail.
      EXPECT_EQ(w.value("speaker", -1), 0) << w;
    } else {
      EXPECT_FALSE(w.contains("speaker")) << w;
    }
  }
}

TEST_F(SpeechFixture, RecognisesEachChannelAndAnswersFinalsWhileTheStreamGoesOn) {
  struct Line {
    int channel;
    std::string text;
    double at = 0;  // seconds, filled in below
    double length = 0;
  };
  std::vector<Line> script{{0, "thanks for joining the call today"},
                           {1, "happy to be here let me share my screen"},
                           {0, "the quarterly numbers look strong and the team shipped the release on time"},
                           {1, "can we talk about the budget for next year"}};
  std::vector<std::vector<int16_t>> channels(2);
  // Half a second of silence comes before the first line; `t` is where the next line starts, in
  // stream seconds.
  double t = 0.5;
  for (size_t i = 0; i < script.size(); ++i) {
    auto s = speech(script[i].text);
    ASSERT_FALSE(s.empty());
    // The last line overlaps the one before it: both channels speak at once.
    if (i == 3) t = script[2].at + 1.0;
    script[i].at = t;
    script[i].length = static_cast<double>(s.size()) / RATE;
    auto& ch = channels[static_cast<size_t>(script[i].channel)];
    // A line at 0.5 s starts at sample 8000, and silence fills its channel up to there. Speech is
    // appended at the channel's end, so a line must not start before the previous line of the same
    // channel is over; the overlap is possible only because its two lines are on different
    // channels.
    size_t start = static_cast<size_t>(t * RATE);
    if (ch.size() < start) ch.resize(start, 0);
    ch.insert(ch.end(), s.begin(), s.end());
    t += script[i].length + 0.8;
  }
  for (auto& ch : channels) ch.resize(static_cast<size_t>((t + 0.5) * RATE), 0);

  auto opened = SpeechClient::open(harness.port(), STREAM_QUERY, "Token " + liveKey());
  ASSERT_TRUE(opened.client) << opened.status << " " << opened.body;
  SpeechClient& client = *opened.client;
  // Real-time pace: with faster sending the audio could be over before the server had answered
  // anything, and the count of finals below would mean nothing.
  stream(client, test::interleave(channels), 2, 1.0);
  // Taken before CloseStream, so finals that the end of the stream brings out are not counted.
  auto sofar = client.messages();
  auto finalsWhileStreaming = std::count_if(
      sofar.begin(), sofar.end(), [](auto& m) { return isResults(m.body) && m.body["is_final"] == true; });
  client.sendText(R"({"type":"CloseStream"})");
  ASSERT_TRUE(client.waitClosed(std::chrono::seconds(60)));
  EXPECT_EQ(client.closeCode(), 1000);

  auto messages = client.messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back().body.value("type", ""), "Metadata");
  std::vector<std::string> heard[2];
  bool interimBeforeFinal[2] = {false, false};
  bool sawFinal[2] = {false, false};
  for (const auto& m : messages) {
    if (!isResults(m.body)) continue;
    expectClientShape(m.body, 2, true);
    int ch = m.body["channel_index"][0];
    bool isFinal = m.body["is_final"];
    // Only an interim ahead of the channel's first final counts; a later one may belong to the
    // next line and would prove nothing about the first.
    if (!isFinal && !sawFinal[ch]) interimBeforeFinal[ch] = true;
    if (!isFinal) continue;
    sawFinal[ch] = true;
    const json& words = m.body["channel"]["alternatives"][0]["words"];
    for (const auto& w : words) heard[ch].push_back(w["word"]);
    // Each final lies within one of that channel's lines (times are stream seconds).
    if (!words.empty()) {
      // With 0.4 s of slack on both sides, a line at 0.5 s that lasts 2 s accepts a final between
      // 0.1 s and 2.9 s. A final that joined two lines of a channel would fit neither of them.
      double first = words.front()["start"], last = words.back()["end"];
      bool inside = std::any_of(script.begin(), script.end(), [&](const Line& l) {
        return l.channel == ch && first >= l.at - 0.4 && last <= l.at + l.length + 0.4;
      });
      EXPECT_TRUE(inside) << "channel " << ch << " final at " << first << ".." << last << ": " << m.body;
    }
  }
  // The script is in time order, so each channel's reference words come out in the order they were
  // spoken, as the edit distance needs.
  std::vector<std::string> said[2];
  for (const auto& l : script) {
    auto w = test::wordsOf(l.text);
    said[l.channel].insert(said[l.channel].end(), w.begin(), w.end());
  }
  for (int ch = 0; ch < 2; ++ch) {
    double own = test::wordAccuracy(said[ch], heard[ch]);
    // Scores the same words against the other channel's lines (1 - ch swaps 0 and 1). Mixed or
    // swapped channels would bring the two scores together: when `own` is 0.8, `other` has to stay
    // below 0.5.
    double other = test::wordAccuracy(said[1 - ch], heard[ch]);
    std::string text;
    for (auto& w : heard[ch]) text += w + " ";
    std::printf("channel %d word accuracy %.0f%% (%zu words): %s\n", ch, own * 100, said[ch].size(),
                text.c_str());
    EXPECT_GE(own, 0.5) << "channel " << ch << " heard: " << text;
    EXPECT_LT(other, own - 0.3) << "channel " << ch << " resembles the other channel: " << text;
    EXPECT_TRUE(interimBeforeFinal[ch]) << "no interim result before the first final on channel " << ch;
  }
  // Two of the four lines are enough, as the last ones may be answered only after the stream has
  // ended.
  EXPECT_GE(finalsWhileStreaming, 2) << "finals should arrive while the audio still streams";
}

// Three voices take turns on the call channel (one change with no pause between two voices, so inside one
// utterance), while one more speaks on the microphone channel.
TEST_F(SpeechFixture, TellsTheVoicesOfEachChannelApartAndKeepsTheirNumbers) {
  // Each voice of channel 0 comes back after others have spoken, so it must get its old number
  // again, not a new one. The line marked true is the change without a pause. Channel 1 has one
  // voice, which must not be split into two speakers.
  std::vector<test::VoiceLine> lines{
      {0, "slt", "thanks for joining the call today"},
      {0, "awb", "the quarterly numbers look strong this time"},
      {0, "rms", "can we talk about the budget for next year"},
      {0, "slt", "please send me the notes after the meeting"},
      {0, "awb", "i think we should move the launch to march", true},
      {0, "rms", "sounds good to me"},
      {0, "slt", "let us review the open questions before we wrap up"},
      {0, "awb", "the team shipped the release on time"},
      {1, "kal16", "happy to be here let me share my screen"},
      {1, "kal16", "i will write the summary tonight"},
  };
  auto figures = test::streamVoices(harness, token, lines, 2.0);
  ASSERT_EQ(figures.size(), 2u);
  for (size_t ch = 0; ch < 2; ++ch) {
    const auto& f = figures[ch];
    std::printf("channel %zu: %zu voices, %d speakers found, %.0f%% of %zu words on the right voice\n  %s\n",
                ch, f.voices, f.speakers, f.share * 100, f.words, f.timeline.c_str());
    // A minimum number of words, so that the share below is not judged on a handful: with 20
    // words, 0.9 allows two on the wrong voice.
    EXPECT_GE(f.words, 12u) << "channel " << ch;
    EXPECT_EQ(static_cast<size_t>(f.speakers), f.voices) << "channel " << ch << ": " << f.timeline;
    EXPECT_GE(f.share, 0.9) << "channel " << ch << ": " << f.timeline;
    EXPECT_TRUE(f.firstAppearance) << "channel " << ch << ": " << f.timeline;
  }
}

TEST_F(SpeechFixture, OpeningRequestsWithoutAValidKeyOrWithUnsupportedParametersAreRefused) {
  std::string key = liveKey();
  struct Case {
    std::string query;
    std::string authorization;
    int status;
  };
  // Each case has one thing wrong: the 401 cases ask for a supported stream, and the 400 cases
  // carry a valid key, so the status tells which check refused it.
  std::vector<Case> cases{
      {STREAM_QUERY, "", 401},
      {STREAM_QUERY, "Token " + std::string(64, 'a'), 401},
      {STREAM_QUERY, "Token", 401},
      {STREAM_QUERY, "Bearer " + token, 401},  // a sign-in token is not a speech key
      {"encoding=opus&sample_rate=16000&channels=2", "Token " + key, 400},
      {"encoding=linear16&sample_rate=44100&channels=2", "Token " + key, 400},
      {"encoding=linear16&sample_rate=16000&channels=3", "Token " + key, 400},
      {"encoding=linear16&sample_rate=16000&channels=two", "Token " + key, 400},
      {"encoding=linear16&interim_results=maybe", "Token " + key, 400},
  };
  for (const auto& c : cases) {
    auto opened = SpeechClient::open(harness.port(), c.query, c.authorization);
    EXPECT_FALSE(opened.client) << c.query << " / " << c.authorization;
    EXPECT_EQ(opened.status, c.status) << c.query << " / " << c.authorization;
    EXPECT_TRUE(test::parseJson(opened.body).contains("error")) << opened.body;
  }
  // Keys are short-lived.
  harness.advanceClock(std::chrono::minutes(11));
  // The key that was valid for the 400 cases is now refused with 401, though the query is a
  // supported one.
  auto expired = SpeechClient::open(harness.port(), STREAM_QUERY, "Token " + key);
  EXPECT_FALSE(expired.client);
  EXPECT_EQ(expired.status, 401);
  // Shows that the key's age was the reason: the sign-in token still gets a new key after the same
  // jump of the clock, and that key opens the stream.
  auto fresh = SpeechClient::open(harness.port(), STREAM_QUERY, "Token " + liveKey());
  EXPECT_TRUE(fresh.client);
}

// Streams mono `audio` four times faster than real time and returns the finals' text.
std::string finalsOf(SpeechFixture& f, const std::vector<int16_t>& audio,
                     const std::string& extraQuery = "") {
  // `extraQuery` is appended as it stands, so it has to begin with "&".
  auto opened = SpeechClient::open(
      f.harness.port(), "encoding=linear16&sample_rate=16000&channels=1&punctuate=true" + extraQuery,
      "Token " + f.liveKey());
  EXPECT_TRUE(opened.client) << opened.status << " " << opened.body;
  // Without a client there is nothing to stream to. The empty text returned here equals what the
  // silence test expects, but the EXPECT above has already failed the test.
  if (!opened.client) return {};
  SpeechFixture::stream(*opened.client, audio, 1, 4);
  opened.client->sendText(R"({"type":"CloseStream"})");
  // Audio sent at four times its speed may leave the server behind; only after the close are all
  // finals recorded.
  EXPECT_TRUE(opened.client->waitClosed(std::chrono::seconds(120)));
  std::string text;
  for (const auto& m : opened.client->messages()) {
    if (isResults(m.body) && m.body.value("is_final", false)) {
      std::string t = m.body["channel"]["alternatives"][0].value("transcript", "");
      // Finals with an empty transcript add nothing, not even a space, so audio without words
      // gives exactly "".
      if (!t.empty()) text += (text.empty() ? "" : " ") + t;
    }
  }
  return text;
}

TEST_F(SpeechFixture, RealRecordedSpeechGivesItsReferenceWords) {
  auto recordings = test::readSpeech(harness.scratch());
  ASSERT_EQ(recordings.size(), 5u) << "pocketsphinx-testdata is missing (scripts/setup)";
  // Half a second of silence leads in, and a full second after each recording keeps it apart from
  // the next.
  std::vector<int16_t> audio(RATE / 2, 0);
  std::string said;
  for (const auto& r : recordings) {
    audio.insert(audio.end(), r.samples.begin(), r.samples.end());
    audio.insert(audio.end(), RATE, 0);
    said += r.text + " ";
  }
  std::string heard = finalsOf(*this, audio);
  // Loosely bounded: the smallest model, not a benchmark. "mister" is written "Mr." by the model.
  double accuracy = test::wordAccuracy(test::wordsOf(said), test::wordsOf(heard));
  // Allows one word edit in four: 10 for a reference of 40 words.
  EXPECT_GE(accuracy, 0.75) << heard;
}

TEST_F(SpeechFixture, SilenceNoiseMusicAndTonesGiveNoWords) {
  // A fixed seed repeats the same noise on each run. The noise cases draw from this one generator
  // in the order of the list, so a noise case added before them changes their samples.
  std::mt19937 random(7);
  std::normal_distribution<double> gauss(0, 1);
  auto make = [&](double seconds, const std::function<double(double)>& f) {
    std::vector<int16_t> s(RATE, 0);  // a second of silence first, for the noise floor
    // `f` gives amplitudes from -1 to 1, and its time starts at 0 after the leading second. The
    // clamp is needed for the Gaussian noise, which has no upper bound: at 0.2 a draw beyond five
    // deviations would pass 1 and no longer fit 16 bits.
    for (int i = 0; i < static_cast<int>(seconds * RATE); ++i) {
      s.push_back(static_cast<int16_t>(std::clamp(f(static_cast<double>(i) / RATE), -1.0, 1.0) * 32767));
    }
    return s;
  };
  const double pi = std::acos(-1.0);
  struct Case {
    const char* name;
    std::vector<int16_t> audio;
  } cases[] = {
      {"digital silence", make(8, [](double) { return 0.0; })},
      {"room noise", make(8, [&](double) { return 0.01 * gauss(random); })},
      {"loud white noise", make(6, [&](double) { return 0.2 * gauss(random); })},
      {"a 1 kHz tone", make(5, [&](double t) { return 0.3 * std::sin(2 * pi * 1000 * t); })},
      {"music: a beating chord that changes every half second",
       make(8,
            [&](double t) {
              // The root changes every half second and the four repeat every 2 s: t = 1.2 gives
              // index 2, so 262 Hz. The 1.25 and 1.5 multiples add a third and a fifth, and `env`
              // swells from 0 to 1 four times a second.
              static const double roots[] = {220, 247, 262, 196};
              double r = roots[static_cast<int>(t * 2) % 4];
              double env = 0.5 + 0.5 * std::sin(2 * pi * 4 * t);
              return 0.1 * env *
                     (std::sin(2 * pi * r * t) + std::sin(2 * pi * r * 1.25 * t) +
                      std::sin(2 * pi * r * 1.5 * t));
            })},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(finalsOf(*this, c.audio), "") << c.name;
  }
}

TEST_F(SpeechFixture, CustomWordsPromptTheModel) {
  // A name the model cannot know spelled the way the meeting spells it.
  auto audio = speech("Please send the report to Kestrio before Friday.");
  ASSERT_FALSE(audio.empty());
  std::vector<int16_t> padded(RATE / 2, 0);
  padded.insert(padded.end(), audio.begin(), audio.end());
  padded.insert(padded.end(), RATE, 0);
  // Serves only the failure message. Nothing is asserted about it, since the model may or may not
  // hit the spelling unprompted.
  std::string plain = finalsOf(*this, padded);
  std::string prompted = finalsOf(*this, padded, "&keyterm=Kestrio&keywords=Friday:2");
  EXPECT_NE(prompted.find("Kestrio"), std::string::npos)
      << "with the custom word: " << prompted << "; without: " << plain;
}

TEST_F(SpeechFixture, MonoStreamInOddChunksWithFinalizeAndControlMessages) {
  auto said = speech("please send me the notes after the meeting");
  ASSERT_FALSE(said.empty());
  std::vector<int16_t> audio(RATE / 2, 0);
  audio.insert(audio.end(), said.begin(), said.end());
  auto opened = SpeechClient::open(harness.port(), "encoding=linear16&sample_rate=16000&channels=1",
                                   "Token " + liveKey());
  ASSERT_TRUE(opened.client) << opened.status << " " << opened.body;
  SpeechClient& client = *opened.client;
  // Messages that end inside a sample: the rest arrives with the next one.
  std::string bytes = test::pcmBytes(audio);
  // 3333 is odd and a sample has two bytes, so the first message ends one byte into its 1667th
  // sample. A server that dropped or misplaced that byte would read all later samples shifted by a
  // byte, as noise.
  for (size_t at = 0; at < bytes.size(); at += 3333) client.sendBytes(bytes.substr(at, 3333));
  // Text that is not JSON, JSON that is not an object, a keep-alive and a type that is not a
  // string: none of them may end the stream, which the closeCode() check below confirms.
  for (const char* ignored : {"not json", "[1,2]", R"({"type":"KeepAlive"})", R"({"type":7})"})
    client.sendText(ignored);
  // Finalize answers the last utterance without waiting for silence, and keeps the connection.
  client.sendText(R"({"type":"Finalize"})");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::vector<std::string> heard;
  // Each round reads all messages from the beginning, but no word is counted twice: the loop stops
  // after the first round that finds any, and earlier rounds added none.
  while (heard.empty() && std::chrono::steady_clock::now() < deadline) {
    for (const auto& m : client.messages()) {
      if (isResults(m.body) && m.body["is_final"] == true) {
        expectClientShape(m.body, 1, false);
        for (const auto& w : m.body["channel"]["alternatives"][0]["words"]) heard.push_back(w["word"]);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(client.closeCode(), -1) << "Finalize must not close the stream";
  double accuracy = test::wordAccuracy(test::wordsOf("please send me the notes after the meeting"), heard);
  std::printf("mono word accuracy %.0f%%\n", accuracy * 100);
  EXPECT_GE(accuracy, 0.5);
  client.sendText(R"({"type":"CloseStream"})");
  ASSERT_TRUE(client.waitClosed(std::chrono::seconds(30)));
  EXPECT_EQ(client.closeCode(), 1000);
  auto metadata = client.messages().back().body;
  EXPECT_EQ(metadata.value("type", ""), "Metadata");
  // The duration must cover all the audio sent, across Finalize and the odd chunks. One lost
  // message of 3333 bytes is about 0.104 s, far beyond the 0.01 s allowed.
  EXPECT_NEAR(metadata.value("duration", 0.0), static_cast<double>(audio.size()) / RATE, 0.01);
}

TEST(SpeechIdle, AConnectionWithoutAudioIsClosed) {
  // The limit is set through the harness's configuration callback, which the fixture's default
  // harness does not use; hence a plain TEST.
  test::ServerHarness harness([](server::ServerConfig& c) { c.speechIdle = std::chrono::milliseconds(300); });
  std::string token = harness.signIn("quiet@example.com");
  auto key = harness.desktop(token, json{{"action", "live_token"}}).second["key"].get<std::string>();
  auto opened = SpeechClient::open(harness.port(), STREAM_QUERY, "Token " + key);
  ASSERT_TRUE(opened.client);
  ASSERT_TRUE(opened.client->waitClosed(std::chrono::seconds(10)));
  // 1011 tells the idle close from the normal end of a stream, 1000, and from the refusal for lack
  // of a slot, 1013.
  EXPECT_EQ(opened.client->closeCode(), 1011);
}

// A client that reads nothing (and so never answers the closing handshake) loses its connection, and with
// it its slot, soon after the idle limit.
TEST(SpeechIdle, AClientThatReadsNothingLosesItsSlot) {
  test::ServerHarness harness([](server::ServerConfig& c) {
    c.speechIdle = std::chrono::seconds(2);
    c.maxSpeechSessionsPerAccount = 1;
  });
  std::string token = harness.signIn("quiet@example.com");
  auto key = [&] { return harness.desktop(token, json{{"action", "live_token"}}).second.value("key", ""); };
  namespace asio = boost::asio;
  // A bare socket takes the place of SpeechClient: after the handshake nothing reads from it, so
  // the server's close frame gets no answer.
  asio::io_context io;
  asio::ip::tcp::socket silent(io);
  silent.connect({asio::ip::make_address("127.0.0.1"), harness.port()});
  asio::write(silent,
              asio::buffer("GET /v1/listen?" + std::string(STREAM_QUERY) +
                           " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(harness.port()) +
                           "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nAuthorization: Token " +
                           key() + "\r\n\r\n"));
  std::string head;
  asio::read_until(silent, asio::dynamic_buffer(head), "\r\n\r\n");
  // rfind with position 0 tests for a prefix. The 101 means that the connection is upgraded, so
  // from here on it holds the account's one slot.
  ASSERT_EQ(head.rfind("HTTP/1.1 101", 0), 0u) << head;

  const auto start = std::chrono::steady_clock::now();
  int refused = 0;
  // Tries for the slot until it is free. With the slot taken the handshake still succeeds, but the
  // server then closes with 1013; a connection still open after 500 ms has the slot. That wait has
  // to stay below the 2 s idle limit, or the new client, which sends no audio either, would be
  // closed for idleness.
  for (;;) {
    ASSERT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10))
        << "the silent client still holds the account's one slot";
    auto next = SpeechClient::open(harness.port(), STREAM_QUERY, "Token " + key());
    ASSERT_TRUE(next.client) << next.status;
    if (!next.client->waitClosed(std::chrono::milliseconds(500))) break;
    EXPECT_EQ(next.client->closeCode(), 1013);
    ++refused;
  }
  std::printf("a client that reads nothing lost its slot after %.1f s (idle limit 2 s)\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  // Without at least one refusal the loop would also pass if the limit of one session were not
  // applied at all.
  EXPECT_GT(refused, 0) << "the silent client held the slot within the idle limit";
}

}  // namespace
}  // namespace kt

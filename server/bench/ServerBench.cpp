// Figures of the local backend: loading the speech model, recognition speed, the delay of final results
// at real-time pace over a WebSocket, memory, memory while a large upload streams in, and how well the
// speech service tells synthetic voices apart (an easy and two harder cases).
//   tallywick-server-bench [seconds of speech per channel, default 30]
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include "platform/curl/CurlHttpClient.h"
#include "server/ServerHarness.h"
#include "server/SpeechClient.h"
#include "server/VoiceTurns.h"
#include "server/http/ServerConfig.h"
#include "server/speech/ChannelRecognizer.h"
#include "support/Speech.h"
#include "support/TempDir.h"

namespace {

using namespace kt;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Elapsed seconds come from the steady clock, so a change of the system time during a run cannot
// distort a figure.
double since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

const char* SENTENCES[] = {
    "thanks for joining the call today",
    "the quarterly numbers look strong and the team shipped the release on time",
    "can we talk about the budget for next year",
    "please send me the notes after the meeting",
    "i think we should move the launch to the second week of march",
    "let us review the open questions before we wrap up",
};

// One channel of 16 kHz audio: 16000 samples are one second, which is how counts become seconds
// throughout the bench.
struct Speech {
  std::vector<int16_t> samples;
  std::vector<double> utteranceEnds;  // seconds
};

// Sentences one after another with 0.6 s of silence between them, until `seconds` are filled.
Speech script(const std::filesystem::path& scratch, double seconds, size_t firstSentence) {
  Speech s;
  // The length is tested only before a sentence is added, so the script ends on a whole sentence
  // and its silence and usually runs somewhat over: for 30 s it stops once 480000 samples or more
  // are there. The index wraps around the list, so any length can be filled from any first
  // sentence.
  for (size_t i = firstSentence; s.samples.size() < seconds * 16000; ++i) {
    auto said = test::synthesizeSpeech(SENTENCES[i % std::size(SENTENCES)], scratch);
    if (said.empty()) {
      std::fprintf(stderr, "flite/sox failed\n");
      std::exit(1);
    }
    s.samples.insert(s.samples.end(), said.begin(), said.end());
    // The end is noted before the silence is appended: 32000 samples of speech give 2.0 s. The
    // 9600 zero samples that follow last longer than the 300 ms endpointing asked for in part 3,
    // so a sentence can end there as an utterance of its own.
    s.utteranceEnds.push_back(static_cast<double>(s.samples.size()) / 16000);
    s.samples.insert(s.samples.end(), 16000 * 6 / 10, 0);
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 30;
  test::TempDir scratch;
  server::ServerConfig defaults;
  std::printf("baseline RSS: %ld kB\n", test::rssKb());

  // 1. Model loading.
  auto t = Clock::now();
  auto decoder = server::Decoder::load(defaults.modelDir);
  if (!decoder) {
    std::fprintf(stderr, "%s\n", decoder.error().description.c_str());
    return 1;
  }
  std::printf("decoder load: %.2f s, RSS with one decoder: %ld kB\n", since(t), test::rssKb());
  decoder->reset();

  // 2. Recognition speed of one channel, as fast as it goes.
  Speech channel0 = script(scratch.path(), seconds, 0);
  // Starting at sentence 3 makes the two channels say different things at the same time in the
  // WebSocket run.
  Speech channel1 = script(scratch.path(), seconds, 3);
  double audioSeconds = static_cast<double>(channel0.samples.size()) / 16000;
  {
    server::DecoderPool pool(defaults.modelDir, 1);
    // The decoder is loaded and handed to the pool before the clock restarts, which keeps this
    // load out of the recognition time.
    pool.release(server::Decoder::load(defaults.modelDir).value());
    boost::asio::thread_pool threads(1);
    size_t finals = 0;
    server::ChannelRecognizer::Settings settings;
    settings.interimResults = true;
    auto recognizer = server::ChannelRecognizer::create(
        threads.get_executor(), pool, settings,
        {[&](json m) { finals += m["is_final"] == true; }, [](std::string) {}});
    std::promise<void> done;
    t = Clock::now();
    // Pieces of 1600 samples are 100 ms each, the last one possibly shorter. Nothing waits between
    // them, unlike in part 3.
    for (size_t at = 0; at < channel0.samples.size(); at += 1600) {
      size_t end = std::min(channel0.samples.size(), at + 1600);
      recognizer->feed(std::vector<int16_t>(channel0.samples.begin() + static_cast<std::ptrdiff_t>(at),
                                            channel0.samples.begin() + static_cast<std::ptrdiff_t>(end)));
    }
    recognizer->flush([&] { done.set_value(); });
    // Waiting for the callback of flush makes the wall time cover recognition to the end, not just
    // the handing over of samples.
    done.get_future().wait();
    double wall = since(t);
    // The ratio is processing time over audio time, so smaller is faster: 6 s of work for 30 s of
    // audio prints 0.20x.
    std::printf(
        "recognition, one channel with interim results: %.1f s of audio in %.2f s = %.2fx real time, %zu "
        "finals\n",
        audioSeconds, wall, wall / audioSeconds, finals);
  }

  // 3. Two channels over a WebSocket at real-time pace: how long after the end of an utterance its final
  // arrives.
  test::ServerHarness harness;
  std::string token = harness.signIn("bench@example.com");
  auto key = harness.desktop(token, json{{"action", "live_token"}}).second["key"].get<std::string>();
  std::this_thread::sleep_for(std::chrono::seconds(3));  // the warm-up started by live_token
  auto opened = test::SpeechClient::open(
      harness.port(),
      "encoding=linear16&sample_rate=16000&channels=2&multichannel=true&interim_results=true&punctuate=true"
      "&endpointing=300",
      "Token " + key);
  if (!opened.client) {
    std::fprintf(stderr, "speech connection refused: %d\n", opened.status);
    return 1;
  }
  auto frames = test::interleave({channel0.samples, channel1.samples});
  auto start = Clock::now();
  long peakStreaming = 0;
  // With two interleaved channels, 3200 values are 1600 samples of each, again 100 ms. The step
  // has to stay a multiple of the channel count, or a piece would begin in the middle of a frame.
  for (size_t at = 0; at < frames.size(); at += 3200) {
    size_t end = std::min(frames.size(), at + 3200);
    opened.client->sendAudio(std::vector<int16_t>(frames.begin() + static_cast<std::ptrdiff_t>(at),
                                                  frames.begin() + static_cast<std::ptrdiff_t>(end)));
    // The deadline is counted from the start and not from the last piece, so time spent sending
    // does not add up over a long run. The piece at 32000 is number 10 and waits until 1100 ms.
    std::this_thread::sleep_until(start + std::chrono::milliseconds(100 * (at / 3200 + 1)));
    peakStreaming = std::max(peakStreaming, test::rssKb());
  }
  opened.client->sendText(R"({"type":"CloseStream"})");
  // Closing first and waiting up to 60 s lets the last finals arrive before the messages are read.
  opened.client->waitClosed(std::chrono::seconds(60));
  std::vector<double> delays;
  for (const auto& m : opened.client->messages()) {
    // The type has to be tested first: the body is const here, and the const operator[] of the
    // JSON library must not be asked for a key that is missing.
    if (m.body.value("type", "") != "Results" || m.body["is_final"] != true) continue;
    double end = m.body["start"].get<double>() + m.body["duration"].get<double>();
    // Both times count from the first piece sent. A final with start 4.0 and duration 2.5 ends at
    // 6.5 s in the audio; arriving 6.9 s after the start, it counts as 0.4 s late.
    double arrived = std::chrono::duration<double>(m.at - start).count();
    delays.push_back(arrived - end);
  }
  std::sort(delays.begin(), delays.end());
  if (!delays.empty()) {
    // Sorting puts the median in the middle and the maximum at the back. For an even count this
    // takes the upper of the two middle values: of 4 delays, the third.
    std::printf(
        "finals over WebSocket at real-time pace, 2 channels: %zu finals, arriving after the 0.3 s of "
        "silence "
        "that ends an utterance: median %.2f s, max %.2f s\n",
        delays.size(), delays[delays.size() / 2], delays.back());
  }
  std::printf("RSS while streaming 2 channels (server in-process): %ld kB\n", peakStreaming);

  // 4. Memory while a large upload streams to disk.
  auto link = test::parseJson(harness.post("/api/notes/audio-url", json::object(), token).body);
  std::filesystem::path big = scratch.path() / "big.bin";
  {
    // The file is 300 blocks of 1 MiB, written through one block so that the bench itself does not
    // hold 300 MB. The scope releases that block before the memory is read for comparison.
    std::FILE* f = std::fopen(big.c_str(), "wb");
    std::vector<char> block(1 << 20, 'x');
    for (int i = 0; i < 300; ++i) std::fwrite(block.data(), 1, block.size(), f);
    std::fclose(f);
  }
  long before = test::rssKb();
  // The peak is reset after the model loads and the streaming above, whose own peak could
  // otherwise hide that of the upload.
  test::resetPeakRss();
  t = Clock::now();
  auto put = CurlHttpClient::perform(HttpRequest{
      "PUT", link["upload_url"], {{"content-type", "audio/mp4"}}, "", big, std::chrono::seconds(600)});
  double wall = since(t);
  // Status 0 means the request failed without an HTTP answer.
  std::printf(
      "300 MB upload: %.2f s (%.0f MB/s), answer %ld (not audio, refused after streaming); "
      "RSS %ld kB before, peak %ld kB during (client and server in one process)\n",
      wall, 300 / wall, put ? put->status : 0L, before, test::peakRssKb());

  // 5. Speakers told apart: the share of words whose speaker number maps to the right voice.
  struct Case {
    const char* name;
    std::vector<std::string> voices;
  };
  const char* turns[] = {
      "thanks for joining the call today",          "the quarterly numbers look strong this time",
      "can we talk about the budget for next year", "please send me the notes after the meeting",
      "i think we should move the launch to march", "let us review the open questions",
      "the team shipped the release on time",       "sounds good to me"};
  for (const Case& c : {Case{"three flite voices (slt, awb, rms)", {"slt", "awb", "rms"}},
                        Case{"two flite male voices (awb, rms)", {"awb", "rms"}},
                        Case{"two variants of one espeak-ng voice (en-us, en-us+m3)",
                             {"espeak-ng:en-us", "espeak-ng:en-us+m3"}}}) {
    std::vector<test::VoiceLine> lines;
    for (size_t i = 0; i < std::size(turns); ++i)
      lines.push_back({0, c.voices[i % c.voices.size()], turns[i]});
    auto figures = test::streamVoices(harness, token, lines, 2.0);
    if (figures.size() != 2) {
      std::fprintf(stderr, "the diarization run failed\n");
      return 1;
    }
    std::printf("speakers, %s: %d found for %zu voices, %.0f %% of %zu words on the right voice\n  %s\n",
                c.name, figures[0].speakers, figures[0].voices, 100 * figures[0].share, figures[0].words,
                figures[0].timeline.c_str());
  }
  return 0;
}

// Figures of the pre-recorded speech service on a two-channel meeting (tests/speech/make-meeting): the
// whole meeting sent at once, as the second pass after a recording does; its time against the meeting's
// length, the CPU it took, the word error rate per side, and how far each utterance's first word is from
// when the utterance was said, before and after the meeting's long pause. Prints, asserts nothing.
//
//   tallywick-second-pass-bench MEETING
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <thread>

#include "ServerHarness.h"
#include "WavBytes.h"
#include "platform/curl/CurlHttpClient.h"
#include "server/http/Router.h"
#include "server/models/SpeechModels.h"
#include "support/Speech.h"
#include "support/WordErrorRate.h"

namespace {

using namespace kt;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct TimeErrors {
  std::vector<double> errors;
  size_t missed = 0;
  void print(const char* what) const {
    double mean = 0, worst = 0, bias = 0;
    size_t within = 0;
    for (double e : errors) {
      bias += e;
      mean += std::fabs(e);
      worst = std::max(worst, std::fabs(e));
      within += std::fabs(e) <= 0.5;
    }
    if (!errors.empty()) {
      mean /= static_cast<double>(errors.size());
      bias /= static_cast<double>(errors.size());
    }
    std::printf(
        "  line times %-12s %2zu utterances: mean |error| %.2f s (signed %+.2f s), worst %.2f s, %zu "
        "within 0.5 s, %zu without a word\n",
        what, errors.size() + missed, mean, bias, worst, within, missed);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s MEETING (a folder made by tests/speech/make-meeting)\n", argv[0]);
    return 2;
  }
  std::filesystem::path folder = argv[1];
  json meeting = json::parse(std::ifstream(folder / "meeting.json"));
  test::ServerHarness harness;
  auto t0 = Clock::now();
  while (!harness.server().router().speechModels().live() && Clock::now() - t0 < std::chrono::minutes(10)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  auto live = harness.server().router().speechModels().live();
  if (!live) {
    std::fprintf(stderr, "no speech model\n");
    return 1;
  }
  // Channel 0 is the far end ("them"), channel 1 the microphone ("you"), as the recorder sends them.
  const char* sides[] = {"them", "you"};
  std::vector<std::vector<int16_t>> channels;
  for (const char* side : sides) {
    channels.push_back(
        test::loadAudio(folder / meeting["channels"][side].get<std::string>(), harness.scratch()));
  }
  size_t frames = std::max(channels[0].size(), channels[1].size());
  std::vector<int16_t> interleaved(frames * 2, 0);
  for (size_t f = 0; f < frames; ++f) {
    for (size_t c = 0; c < 2; ++c) interleaved[f * 2 + c] = f < channels[c].size() ? channels[c][f] : 0;
  }
  double length = static_cast<double>(frames) / 16000;

  std::string token = harness.signIn("bench@example.com");
  auto [status, answer] = harness.desktop(token, json{{"action", "live_token"}});
  HttpRequest req;
  req.method = "POST";
  req.url = harness.base() + "/v1/listen?multichannel=true&diarize=true&punctuate=true";
  req.body = test::wavBytes(interleaved, 2);
  req.headers = {{"content-type", "audio/wav"}, {"authorization", "Token " + answer.value("key", "")}};
  req.timeout = std::chrono::seconds(3600);
  double cpu0 = cpuSeconds();
  auto start = Clock::now();
  auto r = CurlHttpClient::perform(req);
  double took = std::chrono::duration<double>(Clock::now() - start).count();
  double cpu = cpuSeconds() - cpu0;
  if (!r || r->status != 200) {
    std::fprintf(stderr, "the pass failed: %s\n", r ? r->body.c_str() : r.error().description.c_str());
    return 1;
  }
  json result = json::parse(r->body);
  std::printf("second pass of a %.1f s meeting (%zu utterances) with %s on %d cores:\n", length,
              meeting["utterances"].size(), live->name().c_str(), server::models::SpeechModel::usableCores());
  std::printf("  took %.1f s after the upload (%.3f of the meeting's length), %.1f s of CPU\n", took,
              took / length, cpu);

  // The long pause: the widest gap between one utterance's end and the next one's start.
  const json& utterances = meeting["utterances"];
  double pauseAt = 0, widest = 0;
  for (size_t i = 1; i < utterances.size(); ++i) {
    double gap = utterances[i]["start"].get<double>() - utterances[i - 1]["end"].get<double>();
    if (gap > widest) widest = gap, pauseAt = utterances[i]["start"].get<double>();
  }
  std::printf("  the long pause: %.1f s, ending at %.1f s\n", widest, pauseAt);

  TimeErrors before, after;
  for (size_t c = 0; c < 2; ++c) {
    const json& alt = result["results"]["channels"][c]["alternatives"][0];
    std::string reference;
    double previousEnd = -1;  // of the channel's utterance before
    for (const auto& u : utterances) {
      if (u["channel"] != sides[c]) continue;
      reference += u["text"].get<std::string>() + " ";
      // The utterance's first word: the earliest word said from a little before it starts (but after the
      // middle of the pause since the channel's utterance before) until it ends.
      double s = u["start"].get<double>(), e = u["end"].get<double>();
      double from = std::max(s - 1.0, (previousEnd + s) / 2);
      previousEnd = e;
      const json* first = nullptr;
      for (const auto& w : alt["words"]) {
        double ws = w["start"].get<double>();
        if (ws >= from && ws < e) {
          first = &w;
          break;
        }
      }
      TimeErrors& into = s < pauseAt ? before : after;
      if (first) {
        into.errors.push_back((*first)["start"].get<double>() - s);
      } else {
        ++into.missed;
      }
    }
    auto errors = test::wordErrors(reference, alt["transcript"].get<std::string>());
    int speakers = 0;
    for (const auto& w : alt["words"]) speakers = std::max(speakers, w.value("speaker", 0) + 1);
    std::printf("  %-4s: word error rate %.1f %% (%zu of %zu words), %d voices found\n", sides[c],
                errors.rate() * 100, errors.errors(), errors.referenceWords, speakers);
  }
  before.print("before pause");
  after.print("after pause");
  return 0;
}

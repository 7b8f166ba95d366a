// Figures of the speech service on test speech (tests/speech/make-corpus): for each model size, its load
// time, memory, real-time factor and word error rate on clean and telephone-band speech, transcribed
// utterance by utterance; then two channels of continuous speech streamed in real time through the
// service with its default models: word error rate of the finals per side, how long after an utterance's
// last word its final came, how often interims came, the CPU the service used and its memory. Prints,
// asserts nothing.
//
//   tallywick-speech-bench CORPUS [LIVE_SECONDS=120] [MODEL...|-]
// With KT_BENCH_SERVER_PORT set, the live run streams to the server on that loopback port instead (its
// CPU and memory are then not this process's, and not printed).
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "ServerHarness.h"
#include "SpeechClient.h"
#include "server/http/Router.h"
#include "server/models/SpeechModels.h"
#include "support/Speech.h"
#include "support/WordErrorRate.h"

namespace {

using namespace kt;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
namespace models = server::models;

constexpr int RATE = 16000;

struct Clip {
  std::string file, voice, channel, text;
  std::vector<int16_t> samples;
};

std::vector<Clip> readCorpus(const std::filesystem::path& folder, const std::filesystem::path& scratch) {
  std::ifstream in(folder / "corpus.tsv");
  std::vector<Clip> out;
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream ss(line);
    for (std::string part; std::getline(ss, part, '\t');) f.push_back(part);
    if (f.size() < 5) continue;
    Clip c{f[0], f[1], f[2], f[4], test::loadAudio(folder / f[0], scratch)};
    if (!c.samples.empty()) out.push_back(std::move(c));
  }
  return out;
}

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long rssKb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

long peakKb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

std::vector<float> floats(const std::vector<int16_t>& s) {
  std::vector<float> f(s.size());
  for (size_t i = 0; i < s.size(); ++i) f[i] = static_cast<float>(s[i]) / 32768.0f;
  return f;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

void offline(const std::string& name, const std::vector<Clip>& clips) {
  long before = rssKb();
  auto t0 = Clock::now();
  auto file =
      models::SpeechModels::fetchAndPrepare(name, {}, models::SpeechModels::defaultConvertedDir(), {});
  if (!file) {
    std::printf("%-26s %s\n", name.c_str(), file.error().description.c_str());
    return;
  }
  auto model = models::SpeechModel::load(*file, name);
  if (!model) {
    std::printf("%-26s %s\n", name.c_str(), model.error().description.c_str());
    return;
  }
  double load = std::chrono::duration<double>(Clock::now() - t0).count();
  std::map<std::string, test::WordErrors> errors;
  std::map<std::string, double> audio, wall;
  for (const auto& c : clips) {
    auto pcm = floats(c.samples);
    models::TranscribeOptions o;
    auto t = Clock::now();
    auto words = (*model)->transcribe(pcm.data(), pcm.size(), o);
    wall[c.channel] += std::chrono::duration<double>(Clock::now() - t).count();
    audio[c.channel] += static_cast<double>(pcm.size()) / RATE;
    std::string heard;
    if (words) {
      for (const auto& w : *words) heard += w.text + " ";
    }
    errors[c.channel] += test::wordErrors(c.text, heard);
  }
  std::printf("%-26s load %5.2f s  +%4ld MB  RTF clean %.3f phone %.3f  WER clean %5.1f %%  phone %5.1f %%\n",
              name.c_str(), load, (rssKb() - before) / 1024, wall["clean"] / audio["clean"],
              wall["phone"] / audio["phone"], 100 * errors["clean"].rate(), 100 * errors["phone"].rate());
  std::fflush(stdout);
}

// One side of the live run: clips back to back with short pauses, and where each utterance ends.
struct Side {
  std::vector<int16_t> samples;
  std::string text;
  std::vector<std::pair<double, double>> utterances;  // start and end of each clip's speech, stream seconds
};

Side side(const std::vector<Clip>& clips, const std::string& channel, size_t first, double seconds) {
  Side s;
  s.samples.assign(RATE / 2, 0);
  for (size_t i = first; static_cast<double>(s.samples.size()) / RATE < seconds; ++i) {
    const Clip* c = nullptr;
    for (size_t k = 0; k < clips.size() && !c; ++k) {
      const Clip& cand = clips[(i + k) % clips.size()];
      if (cand.channel == channel) c = &cand;
      i += c ? k : 0;
    }
    if (!c) break;
    // The speech inside the clip: the first and last sample above -40 dBFS.
    size_t a = 0, b = c->samples.size();
    while (a < b && std::abs(c->samples[a]) < 328) ++a;
    while (b > a && std::abs(c->samples[b - 1]) < 328) --b;
    double at = static_cast<double>(s.samples.size()) / RATE;
    s.utterances.emplace_back(at + static_cast<double>(a) / RATE, at + static_cast<double>(b) / RATE);
    s.samples.insert(s.samples.end(), c->samples.begin(), c->samples.end());
    s.samples.insert(s.samples.end(), RATE * 6 / 10, 0);
    s.text += c->text + " ";
  }
  return s;
}

// The answer of a request to another server (curl), as JSON.
json curlJson(const std::string& url, const json& body, const std::string& token) {
  std::string cmd = "curl -fsS -H 'content-type: application/json' ";
  if (!token.empty()) cmd += "-H 'authorization: Bearer " + token + "' ";
  cmd += "--data-binary '" + body.dump() + "' " + url;
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
  }
  return json::parse(out, nullptr, false);
}

// With `external` (a port), the speech service of a server already running there (another version, for
// a comparison); else the service of a server in this process with its default models.
void live(const std::vector<Clip>& clips, double seconds, int external) {
  std::optional<test::ServerHarness> harness;
  std::string key;
  auto port = static_cast<uint16_t>(external);
  if (external) {
    std::string base = "http://127.0.0.1:" + std::to_string(external);
    json signedIn = curlJson(base + "/api/auth/signin",
                             json{{"email", "bench@example.com"}, {"password", "correct horse battery"}}, "");
    json answer = curlJson(base + "/api/notes/desktop", json{{"action", "live_token"}},
                           signedIn.is_object() ? signedIn.value("token", std::string()) : std::string());
    key = answer.is_object() ? answer.value("key", std::string()) : std::string();
    std::printf("\nlive: the server on port %d\n", external);
  } else {
    harness.emplace();
    port = harness->port();
    // Wait for the default models.
    auto t0 = Clock::now();
    while (!harness->server().router().speechModels().live() &&
           Clock::now() - t0 < std::chrono::minutes(10)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::printf("\nlive: models ready after %.1f s (live %s)\n",
                std::chrono::duration<double>(Clock::now() - t0).count(),
                harness->server().router().speechModels().status().model.c_str());
    std::string token = harness->signIn("bench@example.com");
    key = harness->desktop(token, json{{"action", "live_token"}}).second.value("key", "");
  }
  Side them = side(clips, "phone", 0, seconds), you = side(clips, "clean", 7, seconds);
  auto stream = test::interleave({them.samples, you.samples});
  auto opened = test::SpeechClient::open(
      port,
      "encoding=linear16&sample_rate=16000&channels=2&multichannel=true&interim_results=true&punctuate=true"
      "&endpointing=300&diarize=true",
      "Token " + key);
  if (!opened.client) {
    std::printf("live: no connection (%d)\n", opened.status);
    return;
  }
  long rssBefore = rssKb();
  double cpu0 = cpuSeconds();
  auto start = Clock::now();
  const size_t step = RATE / 10 * 2;
  for (size_t at = 0, n = 0; at < stream.size(); at += step, ++n) {
    std::this_thread::sleep_until(start + std::chrono::milliseconds(100 * n));
    size_t end = std::min(stream.size(), at + step);
    opened.client->sendAudio(std::vector<int16_t>(stream.begin() + static_cast<std::ptrdiff_t>(at),
                                                  stream.begin() + static_cast<std::ptrdiff_t>(end)));
  }
  double streamed = std::chrono::duration<double>(Clock::now() - start).count();
  double cpuStreaming = cpuSeconds() - cpu0;
  opened.client->sendText(R"({"type":"CloseStream"})");
  opened.client->waitClosed(std::chrono::seconds(120));
  std::printf("live: %.0f s of two-channel speech streamed in real time\n", streamed);
  if (!external)
    std::printf(
        "live: the service used %.1f %% of one core while streaming (%.1f s CPU), RSS %ld MB (+%ld MB "
        "while streaming), peak %ld MB\n",
        100 * cpuStreaming / streamed, cpuStreaming, rssKb() / 1024, (rssKb() - rssBefore) / 1024,
        peakKb() / 1024);
  const Side* sides[] = {&them, &you};
  const char* names[] = {"call side (phone band)", "microphone (clean)"};
  for (int ch = 0; ch < 2; ++ch) {
    std::string heard;
    struct Final {
      double arrival, lastEnd;
    };
    std::vector<Final> finals;
    std::vector<double> results;  // arrival of every result of this channel
    for (const auto& m : opened.client->messages()) {
      if (m.body.value("type", "") != "Results" || m.body["channel_index"][0] != ch) continue;
      double arrival = std::chrono::duration<double>(m.at - start).count();
      results.push_back(arrival);
      if (!m.body.value("is_final", false)) continue;
      const auto& alt = m.body["channel"]["alternatives"][0];
      heard += alt.value("transcript", "") + " ";
      if (!alt["words"].empty()) finals.push_back({arrival, alt["words"].back().value("end", 0.0)});
    }
    // Each utterance's final: the first final whose last word ends at or after its end less 0.5 s.
    std::vector<double> delays;
    for (const auto& [uStart, uEnd] : sides[ch]->utterances) {
      if (uEnd > streamed) break;
      for (const auto& f : finals) {
        if (f.lastEnd >= uEnd - 0.5) {
          delays.push_back(f.arrival - uEnd);
          break;
        }
      }
    }
    // While an utterance is said (from 1.5 s after its start, the first interim's time, to just after its
    // end), the moments that had a result of the channel within the second before.
    size_t covered = 0, within = 0;
    for (const auto& [uStart, uEnd] : sides[ch]->utterances) {
      for (double t = uStart + 1.5; t < uEnd + 0.5; t += 0.25) {
        ++covered;
        bool recent =
            std::any_of(results.begin(), results.end(), [&](double r) { return r <= t && r > t - 1.0; });
        within += recent;
      }
    }
    auto e = test::wordErrors(sides[ch]->text, heard);
    std::printf(
        "live %-24s WER %5.1f %% (%zu words)  final after the last word: median %.2f s, p90 %.2f s (%zu "
        "utterances)  a result within the last second at %.0f %% of the moments of speech\n",
        names[ch], 100 * e.rate(), e.referenceWords, percentile(delays, 0.5), percentile(delays, 0.9),
        delays.size(), covered ? 100.0 * static_cast<double>(within) / static_cast<double>(covered) : 0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: tallywick-speech-bench CORPUS [LIVE_SECONDS] [MODEL...]\n");
    return 2;
  }
  test::TempDir scratch;
  auto clips = readCorpus(argv[1], scratch.path());
  double liveSeconds = argc > 2 ? std::atof(argv[2]) : 120;
  std::vector<std::string> names;
  for (int i = 3; i < argc; ++i) names.push_back(argv[i]);  // "-": none, the live run alone
  if (names.empty()) names = {"openai/whisper-tiny.en", "openai/whisper-base.en", "openai/whisper-small.en"};
  std::printf("%zu clips; %d transcriptions at once, one thread each\n", clips.size(),
              models::SpeechModel::usableCores());
  for (const auto& n : names) {
    if (n != "-") offline(n, clips);
  }
  const char* external = std::getenv("KT_BENCH_SERVER_PORT");
  if (liveSeconds > 0) live(clips, liveSeconds, external ? std::atoi(external) : 0);
  return 0;
}

// The notes' summaries on the meetings in server/bench/meetings: for each model named (default: the
// summarizer's default), each meeting's action items found with the right owner, decisions found, what
// the grounding check dropped and what got past it, the time taken and the peak memory. Prints, asserts
// nothing. Run it on 2 cores: taskset -c 0,1 tallywick-summary-bench [model...]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "server/models/TextModel.h"

namespace fs = std::filesystem;
using namespace kt::server::models;

namespace {

// What a meeting file says a good summary should find, beside the transcript itself. `read` fills
// it, and `main` gives only `lines` and `lengthMs` to the summarizer, keeping `decisions` and
// `actions` back for the scoring.
struct Reference {
  int64_t lengthMs = 0;
  // Each decision is a list of key words, compared through `matches`, not a sentence to be found
  // word for word.
  std::vector<std::vector<std::string>> decisions;
  // The owner, then the key words of the task.
  std::vector<std::pair<std::string, std::vector<std::string>>> actions;
  std::vector<TranscriptLine> lines;
};

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Strips blanks only, not tabs; a string of nothing but blanks gives "".
std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(' '), e = s.find_last_not_of(' ');
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// Sorts each line by its prefix. Short lines that fit no prefix are skipped, and a file that can't
// be opened gives an empty Reference.
Reference read(const fs::path& file) {
  Reference r;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("#LENGTH:", 0) == 0) {
      // The file gives minutes: 30 becomes 1800000 ms.
      r.lengthMs = std::stoll(line.substr(8)) * 60000;
    } else if (line.rfind("#DECISION:", 0) == 0) {
      r.decisions.push_back(split(line.substr(10)));
    } else if (line.rfind("#ACTION:", 0) == 0) {
      auto bar = line.find('|');
      r.actions.emplace_back(trim(line.substr(8, bar - 8)), split(line.substr(bar + 1)));
    } else if (line.size() > 10) {
      // A transcript line has its time in columns 0 to 7 and the speaker from column 9. "00:01:05
      // Ann: Hello" gives speaker "Ann", text "Hello" and 65000 ms.
      int h = 0, m = 0, s = 0;
      std::sscanf(line.c_str(), "%d:%d:%d", &h, &m, &s);
      // Searching from column 9 passes over the colons of the time, so the first one found ends
      // the speaker's name.
      auto colon = line.find(':', 9);
      r.lines.push_back(
          {line.substr(9, colon - 9), trim(line.substr(colon + 1)), (h * 3600 + m * 60 + s) * 1000LL});
    }
  }
  return r;
}

// Whether `text` holds at least half of the reference's words (as the starts of its words).
bool matches(const std::string& text, const std::vector<std::string>& want) {
  // The blank in front lets the first word match too, since each key word is looked up with a
  // blank before it. Only the text is lowercased, so the key words in the meeting files must be
  // lowercase already.
  std::string t = " " + lower(text);
  for (char& c : t) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = ' ';
  }
  size_t hit = 0;
  // Five letters at most are compared, so "budget" is looked up as "budge" and also finds
  // "budgets" or "budgeting".
  for (const auto& w : want)
    hit += t.find(" " + w.substr(0, std::min<size_t>(w.size(), 5))) != std::string::npos;
  // Of three key words two must be found (4 >= 3), of four also two. An empty list matches every
  // text.
  return hit * 2 >= want.size();
}

// The highest resident size of the whole process so far, in kilobytes on Linux. It never falls, so
// a later meeting or model also shows the peak of those before it; compare models' memory in
// separate runs.
long peakKb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  // Line buffering shows each result as it comes, even when the output goes to a pipe or a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::vector<std::string> names;
  bool raw = false;  // --raw: print the model's answer to the first part of the first meeting only
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--raw") {
      raw = true;
    } else {
      names.push_back(argv[i]);
    }
  }
  if (names.empty()) names.push_back(TextModel::DEFAULT_MODEL);
  fs::path dir = fs::path(KT_SOURCE_DIR) / "server/bench/meetings";
  std::vector<std::pair<std::string, Reference>> meetings;
  for (const char* f : {"meeting-10min.txt", "meeting-30min.txt", "meeting-60min.txt"})
    meetings.emplace_back(f, read(dir / f));
  for (const auto& name : names) {
    auto folder = TextModel::fetch(name, {}, nullptr);
    if (!folder) {
      std::printf("%s: %s\n", name.c_str(), folder.error().description.c_str());
      continue;
    }
    // Taken after the fetch, so the load time leaves out any download.
    auto t0 = std::chrono::steady_clock::now();
    auto model = TextModel::load(*folder, name);
    if (!model) {
      std::printf("%s: %s\n", name.c_str(), model.error().description.c_str());
      continue;
    }
    double loadS = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("model %s  load %.1f s\n", name.c_str(), loadS);
    if (raw) {
      const auto& lines = meetings.front().second.lines;
      // Parts are measured with the loaded model's own token count, so the split can differ
      // between models.
      auto parts = splitParts(lines, SummarizeOptions().partTokens,
                              [&](const std::string& t) { return (*model)->countTokens(t); });
      auto answer = (*model)->chat(MINUTES_SYSTEM, minutesPrompt(parts.front(), false), ChatOptions());
      std::printf("%s\n", answer ? answer->c_str() : answer.error().description.c_str());
      continue;
    }
    for (const auto& [file, ref] : meetings) {
      SummarizeOptions o;
      // Matches the two cores of the taskset call above.
      o.chat.threads = 2;
      o.durationMs = ref.lengthMs;
      auto start = std::chrono::steady_clock::now();
      auto s = summarize(**model, ref.lines, o);
      double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (!s) {
        std::printf("  %s: failed: %s\n", file.c_str(), s.error().description.c_str());
        continue;
      }
      int owners = 0, decisions = 0;
      // The break counts each expected action once at most, so the share can't pass 100 %. One
      // item may still satisfy several expected actions. Owners must be equal apart from case, and
      // an item without an owner never counts.
      for (const auto& [owner, want] : ref.actions) {
        for (const auto& a : s->actionItems) {
          if (a.owner && lower(*a.owner) == lower(owner) && matches(a.text, want)) {
            ++owners;
            break;
          }
        }
      }
      for (const auto& want : ref.decisions) {
        for (const auto& d : s->decisions) {
          if (matches(d, want)) {
            ++decisions;
            break;
          }
        }
      }
      // Speaker names are included, so an owner who is named only as a speaker is still part of
      // the source.
      std::string whole;
      for (const auto& l : ref.lines) whole += l.speaker + ": " + l.text + "\n";
      // Runs `grounded` on what the summary kept, against the whole meeting and not a single part.
      // Each decision, each action with its owner, and the summary text add one at most.
      int invented = 0;
      for (const auto& d : s->decisions) invented += !grounded(d, whole);
      for (const auto& a : s->actionItems) invented += !grounded(a.text + " " + a.owner.value_or(""), whole);
      invented += !grounded(s->text, whole);
      std::printf(
          "  %s: %d parts, covered %lld of %lld s, %.1f s; actions with owner %d/%zu (%.0f %%), "
          "decisions %d/%zu (%.0f %%), items %zu actions %zu decisions, dropped by the check %d, "
          "invented left %d, peak memory %ld MB\n",
          file.c_str(), s->parts, static_cast<long long>(s->coveredMs / 1000),
          static_cast<long long>(ref.lengthMs / 1000), secs, owners, ref.actions.size(),
          100.0 * owners / ref.actions.size(), decisions, ref.decisions.size(),
          100.0 * decisions / ref.decisions.size(), s->actionItems.size(), s->decisions.size(), s->dropped,
          invented, peakKb() / 1024);
      std::printf("    title: %s\n    summary: %s\n", s->title.c_str(), s->text.c_str());
      for (const auto& d : s->decisions) std::printf("    decision: %s\n", d.c_str());
      for (const auto& a : s->actionItems) {
        // "-" stands for no owner or no due date, -1 for no time.
        std::printf("    action: [%s | %s | %lld] %s\n", a.owner.value_or("-").c_str(),
                    a.due.value_or("-").c_str(), static_cast<long long>(a.atMs.value_or(-1)), a.text.c_str());
      }
    }
  }
}

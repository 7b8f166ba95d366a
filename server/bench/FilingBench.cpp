// Filings per second and their latency (link, upload, finish: one filing) on loopback, side by side: one
// server instance on SQLite, one on PostgreSQL, and three on one PostgreSQL database with the requests
// spread round robin. Each filing sends a recording of its own. Bounded: a fixed number of filings by a
// fixed number of clients. Needs the test cluster (KT_TEST_POSTGRES_URL, scripts/lib/services.sh).
//   tallywick-filing-bench [filings per run, default 150] [clients, default 8]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "platform/curl/CurlHttpClient.h"
#include "server/ServerProcess.h"
#include "server/TestDatabase.h"
#include "support/Media.h"
#include "support/Process.h"
#include "support/TempDir.h"

namespace {

using namespace kt;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Instances started with the same `root` and `audio` share the recordings folder, so a file
// uploaded through one can be filed through another. An empty `database` adds no database option,
// which is the SQLite case. A server that does not start ends the whole program.
test::ServerProcess startServer(const fs::path& root, int n, const std::string& database,
                                const fs::path& audio) {
  std::vector<std::string> extra{"--max-upload-links", "1000",        "--max-connections", "1024",
                                 "--audio-dir",        audio.string()};
  if (!database.empty())
    extra.insert(extra.end(), {"--database-file", test::databaseFile(root, database).string()});
  try {
    return test::ServerProcess(SERVER_BIN, root, n, extra);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    std::exit(1);
  }
}

// A transport error comes back as a default-constructed response, so callers have a single kind of
// result to look at.
HttpResponse call(const std::string& method, const std::string& url, const std::string& body,
                  std::vector<std::pair<std::string, std::string>> headers) {
  auto r = CurlHttpClient::perform(HttpRequest{method, url, headers, body, {}, std::chrono::seconds(60)});
  return r ? *r : HttpResponse{};
}

// `latencies` holds successful filings only and is sorted by run() before it returns, as
// percentile() requires.
struct Figures {
  double seconds = 0;
  int failed = 0;
  std::vector<double> latencies;  // ms
};

// `filings` filings by `clients` threads; filing i asks for its link on server i, uploads to i + 1 and
// finishes on i + 2 (modulo the number of servers).
Figures run(const std::vector<test::ServerProcess>& servers, const std::vector<std::string>& recordings,
            int clients) {
  // The index wraps: with three servers, filing 4 gets its link from server 1, uploads to server 2
  // and finishes on server 0. With one server all three steps go to it.
  auto at = [&](size_t i) -> const std::string& { return servers[i % servers.size()].base; };
  // Done once, before the clock starts, so the slow password hashing is not part of the figures.
  // All clients share this token.
  auto signIn =
      call("POST", at(0) + "/api/auth/signin", R"({"email":"bench@example.com","password":"long enough"})",
           {{"content-type", "application/json"}});
  std::string token = json::parse(signIn.body, nullptr, false).value("token", "");
  std::vector<std::pair<std::string, std::string>> auth{{"content-type", "application/json"},
                                                        {"authorization", "Bearer " + token}};
  Figures f;
  std::mutex m;
  // Hands out the filings: each index goes to exactly one client, and a client that finishes early
  // takes the next one instead of idling.
  std::atomic<size_t> next{0};
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < clients; ++t) {
    threads.emplace_back([&] {
      for (size_t i; (i = next++) < recordings.size();) {
        auto began = Clock::now();
        json link = json::parse(call("POST", at(i) + "/api/notes/audio-url", R"({"ext":"m4a"})", auth).body,
                                nullptr, false);
        std::string url = link.value("upload_url", "");
        bool ok = !url.empty();
        if (ok) {
          // Keeps the link's path from "/upload/" on and puts another server's address before it.
          // The upload thus succeeds only if the servers share their record of links.
          ok = call("PUT", at(i + 1) + url.substr(url.find("/upload/")), recordings[i],
                    {{"content-type", "audio/mp4"}})
                   .status == 200;
        }
        if (ok) {
          json finish{{"action", "finish"}, {"path", link["path"]}, {"duration_sec", 8}};
          ok = call("POST", at(i + 2) + "/api/notes/desktop", finish.dump(), auth).status == 200;
        }
        // Spans all three requests, and is taken before the mutex so that waiting for other
        // clients is not counted.
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
        std::lock_guard lock(m);
        if (ok) {
          f.latencies.push_back(ms);
        } else {
          ++f.failed;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // Wall time from the start of the first client to the end of the last, including time spent on
  // failed filings.
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(f.latencies.begin(), f.latencies.end());
  return f;
}

// Takes an existing value without interpolating. For 150 values, p = 0.5 gives index 75 and p =
// 0.99 gives 148 (148.5 cut off). The minimum keeps p = 1 inside the vector.
double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  size_t i = std::min(sorted.size() - 1, static_cast<size_t>(p * static_cast<double>(sorted.size())));
  return sorted[i];
}

}  // namespace

int main(int argc, char** argv) {
  // atoi() gives 0 for text that is not a number, which the clamp turns into 1.
  const int filings = argc > 1 ? std::clamp(std::atoi(argv[1]), 1, 2000) : 150;
  const int clients = argc > 2 ? std::clamp(std::atoi(argv[2]), 1, 64) : 8;
  test::TempDir tmp;
  std::vector<std::string> recordings;
  for (int i = 0; i < filings; ++i) {
    // Each round overwrites the same file; the recordings are kept in memory, made once and reused
    // by all setups, so that every setup uploads the same bytes.
    fs::path m4a = tmp / "take.m4a";
    if (!test::makeM4a(m4a, 6 + 0.01 * i, 8000)) {  // lengths differ, so every recording is its own
      std::fprintf(stderr, "no recording made\n");
      return 1;
    }
    recordings.push_back(test::readFile(m4a));
  }
  std::printf("%d filings (link, upload of %zu KB, finish) by %d clients per run, loopback\n\n", filings,
              recordings.front().size() / 1024, clients);
  std::printf("%-32s %10s %12s %10s %10s %8s\n", "setup", "seconds", "filings/s", "p50 ms", "p99 ms",
              "failed");
  struct Setup {
    const char* name;
    bool postgres;
    int instances;
  };
  for (const Setup& s : {Setup{"1 instance, SQLite", false, 1}, Setup{"1 instance, PostgreSQL", true, 1},
                         Setup{"3 instances, one PostgreSQL", true, 3}}) {
    // A folder per setup keeps one run's database and recordings out of the next.
    fs::path root = tmp / s.name;
    fs::create_directories(root / "audio");
    // Stays empty for SQLite. Declared before the servers so that it outlives them on every way
    // out of the loop body.
    std::optional<test::TestDatabase> db;
    try {
      if (s.postgres) db.emplace(test::Engine::Postgres);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      return 1;
    }
    std::vector<test::ServerProcess> servers;
    for (int i = 0; i < s.instances; ++i) {
      // All instances of a setup get the same database URL and the same audio folder; only the
      // index differs.
      servers.push_back(startServer(root, i, db ? db->url() : "", root / "audio"));
    }
    Figures f = run(servers, recordings, clients);
    std::printf("%-32s %10.2f %12.1f %10.1f %10.1f %8d\n", s.name, f.seconds,
                static_cast<double>(f.latencies.size()) / f.seconds, percentile(f.latencies, 0.5),
                percentile(f.latencies, 0.99), f.failed);
    // The servers go before the database they are connected to.
    servers.clear();
  }
  return 0;
}

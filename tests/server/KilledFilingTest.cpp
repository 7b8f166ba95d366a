#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <thread>

#include "ServerHarness.h"
#include "bridge/CommandHandler.h"
#include "platform/ManualScheduler.h"
#include "platform/curl/CurlHttpClient.h"
#include "server/http/FaultPlan.h"
#include "server/http/Router.h"
#include "support/EventLog.h"
#include "support/Media.h"

extern char** environ;

namespace kt {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Kills a process with SIGKILL when the first request that `match` picks arrives, then lets that request
// through, so the server goes on to handle it for a client that is gone.
class KillOnRequest final : public server::FaultPlan {
 public:
  explicit KillOnRequest(std::function<bool(const server::ApiRequest&)> match) : match_(std::move(match)) {}
  void arm(pid_t pid) { pid_ = pid; }
  bool fired() const { return fired_; }
  std::optional<server::ApiResponse> intercept(const server::ApiRequest& request) override {
    pid_t pid = pid_;
    if (pid > 0 && !fired_ && match_(request) && !fired_.exchange(true)) ::kill(pid, SIGKILL);
    return std::nullopt;
  }

 private:
  std::function<bool(const server::ApiRequest&)> match_;
  std::atomic<pid_t> pid_{0};
  std::atomic<bool> fired_{false};
};

// The commands' view of an app that is not recording.
struct IdleController final : CommandHandler::Controller {
  void startRecording(std::function<void(std::optional<std::string>)> done) override { done("not here"); }
  void stopRecording() override {}
  bool isRecording() const override { return false; }
  std::optional<fs::path> recorderFolder() const override { return std::nullopt; }
  std::optional<std::chrono::system_clock::time_point> recorderStartedAt() const override {
    return std::nullopt;
  }
  void refresh() override {}
  void askConsent(const std::string&, const std::string&, std::function<void(bool)> done) override {
    done(false);
  }
  void reveal(const fs::path&) override {}
};

// Runs the filing program until the plan kills it; its exit status as waitpid reports it.
std::optional<int> fileUntilKilled(KillOnRequest& plan, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return std::nullopt;
  plan.arm(pid);
  int status = 0;
  for (int i = 0; i < 1200; ++i) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return std::nullopt;
}

bool isFinish(const server::ApiRequest& r) {
  if (r.path() != "/api/notes/desktop") return false;
  json body = json::parse(r.body, nullptr, false);
  return body.is_object() && body.value("action", "") == "finish";
}

TEST(KilledFiling, TheNextStartFilesTheRecordingOnceIntoTheLibrary) {
  struct Case {
    const char* name;
    std::function<bool(const server::ApiRequest&)> killAt;
    size_t notesBeforeRestart;  // the note the server made before the program died
  };
  const Case cases[] = {
      {"asking for the upload link",
       [](const server::ApiRequest& r) { return r.path() == "/api/notes/audio-url"; }, 0},
      {"sending the audio", [](const server::ApiRequest& r) { return r.method == "PUT"; }, 0},
      {"filing, after which the server made the note", isFinish, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KillOnRequest plan(c.killAt);  // outlives the server that asks it
    test::ServerHarness harness;
    harness.server().router().setFaultPlan(&plan);
    std::string token = harness.signIn("ada@example.com");
    auto notes = [&] {
      auto r = harness.request("GET", "/api/library/notes", "", {{"authorization", "Bearer " + token}});
      return test::parseJson(r.body)["notes"];
    };

    fs::path client = harness.scratch() / "client";
    fs::path folder = client / "recordings" / "2025-03-04T09-15-00Z";
    fs::create_directories(folder);
    test::writeFile(folder / "mic.caf", "x");
    ASSERT_TRUE(test::makeM4a(folder / "meeting.m4a", 8));
    ManualScheduler main;
    CurlHttpClient http;
    TallywickAPI::Config config{harness.base(), client / "session.json", "1.0", "Ada's Laptop"};
    TallywickAPI(config, http, main).save(Session{"", token});

    auto status =
        fileUntilKilled(plan, {CRASH_FILER, harness.base(), config.sessionFile.string(), folder.string()});
    ASSERT_TRUE(status.has_value()) << "the filing program did not end";
    ASSERT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << "the filing program was not killed";
    EXPECT_TRUE(plan.fired());
    // What the program left behind: filing under way, nothing marks the recording filed.
    RecordingStore before(client / "recordings");
    EXPECT_EQ(before.stage(folder), "transcribing");
    EXPECT_FALSE(fs::exists(folder / "filed.txt"));
    ASSERT_TRUE(main.waitUntil([&] { return notes().size() == c.notesBeforeRestart; }));

    // The next start: the page signs in again and the waiting recording is filed.
    test::EventLog events;
    RecordingStore store(client / "recordings", &events);
    TallywickAPI api(config, http, main);
    std::vector<std::string> notices;
    FilingPipeline filing(main, store, api,
                          {nullptr, [&](const std::string& text) { notices.push_back(text); }, nullptr});
    IdleController controller;
    CommandHandler handler(controller, store, api, filing);
    auto configure = [&] { handler.handle("configure", json{{"token", token}}, [](Result<json>) {}); };
    configure();
    ASSERT_EQ(filing.filing().size(), 1u);
    ASSERT_TRUE(main.waitUntil([&] { return filing.filing().empty(); }));

    json list = notes();
    ASSERT_EQ(list.size(), 1u) << list;
    EXPECT_EQ(store.stage(folder), "saved");
    auto stages = events.names("upload");
    EXPECT_EQ(std::count(stages.begin(), stages.end(), "upload:saved"), 1);
    EXPECT_EQ(notices,
              (std::vector<std::string>{FilingPipeline::SAVED_NOTICE + list[0]["title"].get<std::string>()}));
    EXPECT_EQ(test::readFile(folder / "filed.txt"), std::to_string(list[0]["id"].get<int64_t>()));
    // One copy of the audio is kept, the one sent.
    std::vector<fs::path> kept;
    for (const auto& e : fs::directory_iterator(harness.dataDir() / "audio")) kept.push_back(e.path());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(test::readFile(kept[0]) == test::readFile(folder / "meeting.m4a"));
    EXPECT_TRUE(fs::is_empty(harness.dataDir() / "partial"));

    // Filed now: a later start leaves it alone.
    configure();
    EXPECT_TRUE(filing.filing().empty());
  }
}

}  // namespace
}  // namespace kt

// The program quit while it uploads a waiting recording over a slow link: it ends at once without a
// sanitizer report, the recording folder stays on disk as it was, and the next launch files it once.
// The backend is the local one, in this process, on the build's default address; its upload links point
// at a loopback server that takes the body at a trickle. The page is signed in through its own form by a
// driver script, so that it hands the token to the program, which then files what is waiting.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "backend/RecordingStore.h"
#include "capture/AudioFiles.h"
#include "core/BuildSettings.h"
#include "core/Constants.h"
#include "platform/BundledBackend.h"
#include "server/ServerHarness.h"
#include "server/http/FaultPlan.h"
#include "server/http/PageDriver.h"
#include "server/http/Router.h"
#include "support/FakeStatusWatcher.h"
#include "support/PrivateDisplay.h"
#include "support/PrivateSessionBus.h"
#include "support/Process.h"
#include "support/SlowUploadServer.h"
#include "support/StatusItemClient.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

namespace kt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::eventually;

constexpr uint16_t DEFAULT_PORT = 8787;  // of BundledBackend::DEFAULT_BASE
constexpr const char* EMAIL = "quit@example.com";
constexpr const char* PASSWORD = "a long local test password";

// Fills the page's sign-in form and sends it when the page is signed out.
std::string driverScript() {
  json credentials{{"email", EMAIL}, {"password", PASSWORD}};
  return "const CREDENTIALS = " + credentials.dump() + ";\n" + R"JS((function () {
  function signIn() {
    if (localStorage.getItem('kestrioToken')) return;
    document.getElementById('email').value = CREDENTIALS.email;
    document.getElementById('password').value = CREDENTIALS.password;
    document.getElementById('signInForm').requestSubmit();
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', signIn);
  else signIn();
})();
)JS";
}

// The page with the driver script, and a count of the "finish" actions the backend was sent.
class PagePlan final : public server::FaultPlan {
 public:
  explicit PagePlan(const fs::path& driverDir) : driver_(driverDir) {}
  int finishes() const { return finishes_.load(); }
  std::optional<server::ApiResponse> intercept(const server::ApiRequest& request) override {
    if (auto answer = driver_.intercept(request)) return answer;
    if (request.method == "POST" && request.path() == "/api/notes/desktop") {
      json body = json::parse(request.body, nullptr, false);
      if (body.is_object() && body.value("action", "") == "finish") finishes_.fetch_add(1);
    }
    return std::nullopt;
  }

 private:
  server::PageDriver driver_;
  std::atomic<int> finishes_{0};
};

// The local backend on the default address with its data in `data`; upload links on `publicBase` (empty:
// the backend itself). The plan must outlive it.
std::unique_ptr<test::ServerHarness> startBackend(const fs::path& data, const std::string& publicBase,
                                                  PagePlan& plan) {
  auto backend = std::make_unique<test::ServerHarness>([&](server::ServerConfig& c) {
    c.dataDir = data;
    c.port = DEFAULT_PORT;
    c.publicBase = publicBase;
  });
  backend->server().router().setFaultPlan(&plan);
  return backend;
}

// Every file of a folder with its content.
std::map<std::string, std::string> contents(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(folder))
    out[e.path().filename().string()] = test::readFile(e.path());
  return out;
}

// The first sanitizer report in a program's standard error, "" when there is none.
std::string sanitizerReport(const fs::path& stderrFile) {
  std::string text = test::readFile(stderrFile);
  for (const char* mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"}) {
    if (auto at = text.find(mark); at != std::string::npos) return text.substr(at, 4000);
  }
  return "";
}

// Chooses Quit in the tray menu of the newest item the watcher knows.
bool chooseTrayQuit(const test::FakeStatusWatcher& watcher) {
  auto items = watcher.items();
  if (items.empty()) return false;
  test::StatusItemClient item(items.back());
  auto menu = item.menu();
  return !menu.empty() && menu.back().label == "Quit" && item.click(menu.back().id);
}

enum class QuitBy { Signal, TrayMenu };

TEST(QuitMidUpload, TheProgramEndsAtOnceKeepsTheRecordingAndTheNextLaunchFilesItOnce) {
  if (!BundledBackend::isBundledAddress(build::WEB_APP_URL, build::OS_BASE)) {
    GTEST_SKIP() << "the build's web app is not on the local backend's default address";
  }
  struct Row {
    const char* name;
    QuitBy by;
    int status;  // the exit status the quit gives
  };
  const Row rows[] = {
      {"SIGTERM", QuitBy::Signal, 128 + SIGTERM},
      {"Quit in the tray menu", QuitBy::TrayMenu, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::PrivateSessionBus bus;  // the program is one instance per session bus
    bus.useForThisProcess();
    test::FakeStatusWatcher watcher;
    ASSERT_TRUE(watcher.ok());
    test::PrivateDisplay display;
    test::TempDir tmp;

    // A recording the program did not file: both sources, nothing else.
    fs::path recordings = tmp / "home" / "Kestrio Tallywick" / "recordings";
    fs::path folder = recordings / "2025-03-04T09-15-00Z";
    fs::create_directories(folder);
    test::writeSource(folder / recfiles::SYSTEM_CAF, 20, 48000, 2, test::tone(440, 0.3f));
    test::writeSource(folder / recfiles::MIC_CAF, 20, 48000, 1, test::tone(660, 0.3f));
    RecordingStore store(recordings);

    fs::create_directories(tmp / "driver");
    test::writeFile(tmp / "driver" / "driver.js", driverScript());
    PagePlan plan(tmp / "driver");
    test::SlowUploadServer slow(8 * 1024);
    // The backend serves the program's own data folder, by which the program knows it for its backend.
    const fs::path serverData = tmp / "home" / SERVER_DATA_NAME;
    auto backend = startBackend(serverData, slow.url(""), plan);
    std::string token = backend->signIn(EMAIL, PASSWORD);
    // GTK and WebKit keep caches for the process lifetime; leak reports from them are noise.
    const char* asan = std::getenv("ASAN_OPTIONS");
    test::Environment env{
        {"DISPLAY", display.name()},
        {"XDG_DATA_HOME", (tmp / "home").string()},
        {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":detect_leaks=0"},
    };

    // The first launch files the recording; the upload trickles to the slow link when the quit comes.
    {
      test::Child program({KT_PROGRAM}, {.env = test::environmentWith(env), .errFile = tmp / "first.log"});
      ASSERT_TRUE(eventually([&] { return slow.bodyBytes() > 0 || !program.running(); }, 120s))
          << "no upload began";
      ASSERT_TRUE(program.running()) << sanitizerReport(tmp / "first.log");
      ASSERT_TRUE(eventually([&] { return !watcher.items().empty(); }, 10s));
      EXPECT_EQ(store.stage(folder), "transcribing");  // the stage while the upload is under way
      auto before = contents(folder);
      EXPECT_TRUE(before.count(recfiles::MEETING));

      auto asked = std::chrono::steady_clock::now();
      if (row.by == QuitBy::Signal) {
        program.signal(SIGTERM);
      } else {
        ASSERT_TRUE(chooseTrayQuit(watcher));
      }
      auto status = program.wait(60s);
      if (status) status = test::exitCode(*status);
      double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
      std::cout << "[ figures  ] " << row.name << ": the program ended " << took << " s after the quit\n";
      ASSERT_EQ(status, std::optional<int>(row.status));
      EXPECT_LE(took, 2.0) << "the quit waited for the upload";
      EXPECT_EQ(sanitizerReport(tmp / "first.log"), "");
      EXPECT_EQ(slow.answered(), 0) << "the upload ended before the quit; the test sent too little";
      EXPECT_TRUE(contents(folder) == before) << "the quit changed the recording folder";
      EXPECT_EQ(plan.finishes(), 0);
    }

    // The next launch, with the backend taking uploads itself again, files it once.
    backend.reset();
    backend = startBackend(serverData, "", plan);
    size_t itemsBefore = watcher.items().size();
    test::Child next({KT_PROGRAM}, {.env = test::environmentWith(env), .errFile = tmp / "next.log"});
    ASSERT_TRUE(eventually([&] { return store.stage(folder) == "saved" || !next.running(); }, 120s))
        << "stage " << store.stage(folder);
    ASSERT_TRUE(next.running()) << sanitizerReport(tmp / "next.log");
    ASSERT_TRUE(eventually([&] { return watcher.items().size() > itemsBefore; }, 10s));
    ASSERT_TRUE(chooseTrayQuit(watcher));
    EXPECT_EQ(next.wait(60s), std::optional<int>(0));
    EXPECT_EQ(sanitizerReport(tmp / "next.log"), "");

    EXPECT_EQ(plan.finishes(), 1);
    auto listed = backend->request("GET", "/api/library/notes", "", {{"authorization", "Bearer " + token}});
    json notes = test::parseJson(listed.body)["notes"];
    ASSERT_EQ(notes.size(), 1u) << listed.body;
    EXPECT_EQ(test::readFile(folder / recfiles::FILED), notes[0]["id"].dump());
  }
}

}  // namespace
}  // namespace kt

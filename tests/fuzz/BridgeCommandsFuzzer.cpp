// Bridge commands with arbitrary names and argument objects: every call replies exactly once, and no
// argument can reach outside the recordings folder.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bridge/CommandHandler.h"
#include "platform/ManualScheduler.h"
#include "platform/curl/CurlHttpClient.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

struct Controller : kt::CommandHandler::Controller {
  void startRecording(std::function<void(std::optional<std::string>)> done) override {
    done("no capture here");
  }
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
  void reveal(const fs::path& file) override {
    if (file.parent_path().parent_path() != root / "recordings") std::abort();
  }
  explicit Controller(fs::path r) : root(std::move(r)) {}
  fs::path root;
};

// A temporary root holding "recordings" (with one recording folder) and a sentinel file next to it.
fs::path prepared(const fs::path& root) {
  fs::create_directories(root / "recordings" / "keep");
  std::ofstream(root / "sentinel") << "x";
  return root;
}

struct World {
  // Members the others are made from come first: the store and the session file live in `tmp`.
  kt::test::TempDir tmp;
  kt::ManualScheduler main;
  kt::CurlHttpClient http;
  Controller controller{prepared(tmp.path())};
  kt::RecordingStore store{controller.root / "recordings"};
  // Requests go nowhere: an unroutable base is never contacted because no session is ever stored with a
  // token the fuzzer cannot also clear; filing is not started without pending recordings.
  kt::TallywickAPI api{kt::TallywickAPI::Config{.osBase = "http://127.0.0.1:9",
                                                .sessionFile = controller.root / "session.json",
                                                .version = "1",
                                                .computerName = "x"},
                       http, main};
  kt::FilingPipeline filing{main, store, api, {}};
  kt::CommandHandler handler{controller, store, api, filing};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World w;
  fs::create_directories(w.controller.root / "recordings" / "keep");  // an input may have removed it
  std::string text(reinterpret_cast<const char*>(data), size);
  auto split = text.find('\n');
  std::string method = text.substr(0, split);
  json args =
      split == std::string::npos ? json::object() : json::parse(text.substr(split + 1), nullptr, false);
  if (args.is_discarded()) args = json::object();
  int replies = 0;
  w.handler.handle(method, args, [&](kt::Result<json>) { ++replies; });
  if (replies != 1) std::abort();
  if (!fs::exists(w.controller.root / "sentinel") || !fs::exists(w.controller.root / "recordings"))
    std::abort();
  return 0;
}

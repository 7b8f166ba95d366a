// Identifiers and folder names from the page: lookup must never answer anything but a direct child of
// the recordings folder, and start-time parsing must never fail loudly.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "backend/RecordingStore.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;

static const fs::path& root() {
  static kt::test::TempDir tmp;
  static fs::path dir = [] {
    fs::create_directories(tmp / "recordings" / "2025-03-04T09-15-00Z");
    return tmp.path();
  }();
  return dir;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string id(reinterpret_cast<const char*>(data), size);
  kt::RecordingStore store(root() / "recordings");
  if (auto f = store.folder(nlohmann::json(id))) {
    if (f->parent_path() != root() / "recordings" || f->filename() == "." || f->filename() == "..")
      std::abort();
  }
  auto json = nlohmann::json::parse(id, nullptr, false);
  if (!json.is_discarded()) (void)store.folder(json);
  // Round trip for times a clock can hold (system_clock counts nanoseconds: about +-292 years).
  constexpr int64_t kLimitMs = int64_t(200) * 365 * 24 * 3600 * 1000;
  if (auto ms = kt::recfolders::startedAtMs(id); ms && *ms > -kLimitMs && *ms < kLimitMs) {
    if (kt::recfolders::identifier(std::chrono::system_clock::time_point(std::chrono::milliseconds(*ms))) !=
        id) {
      std::abort();
    }
  }
  return 0;
}

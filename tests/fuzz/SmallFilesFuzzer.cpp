// The program's own small files read back whatever they hold: session.json, stage.json, live.json,
// levels.json. Reads are tolerant: any content yields a value or a default, never a crash.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "backend/RecordingStore.h"
#include "backend/Session.h"
#include "core/Files.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;

static const fs::path& folder() {
  static kt::test::TempDir tmp;
  static fs::path dir = [] {
    fs::path d = tmp / "2025-03-04T09-15-00Z";
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  if (auto s = kt::decodeSession(text)) {
    if (!kt::decodeSession(kt::encodeSession(*s))) std::abort();
  }
  for (const char* name : {kt::recfiles::STAGE, kt::recfiles::LIVE, kt::recfiles::LEVELS}) {
    std::ofstream(folder() / name, std::ios::binary | std::ios::trunc) << text;
  }
  kt::RecordingStore store(folder().parent_path());
  (void)store.stage(folder());
  (void)store.sessionInfo(folder());
  (void)kt::RecordingStore::readLiveId(folder());
  (void)kt::files::readJson(folder() / kt::recfiles::LEVELS);
  return 0;
}

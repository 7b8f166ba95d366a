// Files one recording with the program's filing pipeline, as the app does, and waits for the outcome.
// The test that starts it kills it with SIGKILL part way through.
//   kt_crash_filer <backend base URL> <session file> <recording folder>
// Exit status: 0 when the recording ended "saved", 1 otherwise, 2 on a wrong command line.
#include <filesystem>

#include "backend/FilingPipeline.h"
#include "backend/RecordingStore.h"
#include "backend/TallywickAPI.h"
#include "platform/ManualScheduler.h"
#include "platform/curl/CurlHttpClient.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  std::filesystem::path folder = argv[3];
  kt::ManualScheduler main;
  kt::CurlHttpClient http;
  kt::TallywickAPI api({argv[1], argv[2], "1.0", "Ada's Laptop"}, http, main);
  kt::RecordingStore store(folder.parent_path());
  kt::FilingPipeline filing(main, store, api, {});
  filing.send(folder);
  main.waitUntil([&] { return filing.filing().empty(); }, std::chrono::minutes(5));
  return store.stage(folder) == "saved" ? 0 : 1;
}

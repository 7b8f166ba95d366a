// tallywick-server: the bundled local backend, web app and streaming speech service.
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "server/TallywickServer.h"
#include "server/http/PageDriver.h"
#include "server/http/Router.h"
#include "server/models/SpeechModels.h"

// Runs in one of three ways: prints the usage, fetches and converts models, or serves until a
// signal comes. The exit code is 2 for arguments that do not parse, 1 when a model could not be
// prepared or the server did not start, and 0 otherwise.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto config = kt::server::parseServerArguments(args);
  if (!config) {
    std::fprintf(stderr, "%s", config.error().description.c_str());
    return 2;
  }
  if (config->help) {
    std::fputs(kt::server::SERVER_USAGE, stdout);
    return 0;
  }
  if (config->fetchModels) {
    namespace models = kt::server::models;
    int failures = 0;
    for (const auto& name : {config->speechModel, config->fastSpeechModel}) {
      // A model folder replaces fetching by name: with one set, both names are passed over and
      // only that folder is prepared below.
      if (name.empty() || !config->modelDir.empty()) continue;
      int shown = -1;
      auto file = models::SpeechModels::fetchAndPrepare(
          name, config->hubCache,
          config->convertedModels.empty() ? models::SpeechModels::defaultConvertedDir()
                                          : config->convertedModels,
          [&](double p) {
            int percent = static_cast<int>(p * 100);
            // Prints only when the tens change: 19 to 20 gives a line, 20 to 29 gives none.
            if (percent / 10 != shown / 10)
              std::fprintf(stderr, "tallywick-server: %s %d %%\n", name.c_str(), percent);
            shown = percent;
            return true;
          });
      if (file) {
        std::printf("%s: %s\n", name.c_str(), file->c_str());
      } else {
        std::fprintf(stderr, "tallywick-server: %s\n", file.error().description.c_str());
        // One model that fails does not stop the next; the count only decides the exit code.
        ++failures;
      }
    }
    if (!config->modelDir.empty()) {
      auto file = models::SpeechModels::prepareFolder(
          config->modelDir, config->convertedModels.empty() ? models::SpeechModels::defaultConvertedDir()
                                                            : config->convertedModels);
      if (!file) {
        std::fprintf(stderr, "tallywick-server: %s\n", file.error().description.c_str());
        ++failures;
      }
    }
    return failures ? 1 : 0;
  }
  // The serving threads inherit this mask, so SIGINT and SIGTERM reach sigwait below.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // A write to a connection the peer has closed then fails with an error instead of ending the
  // process.
  std::signal(SIGPIPE, SIG_IGN);

  auto server = kt::server::TallywickServer::start(*config);
  if (!server) {
    std::fprintf(stderr, "tallywick-server: %s\n", server.error().description.c_str());
    return 1;
  }
  std::optional<kt::server::PageDriver> driver;
  if (!config->driverDir.empty()) {
    driver.emplace(config->driverDir);
    (*server)->router().setFaultPlan(&*driver);
  }
  std::fprintf(stderr, "tallywick-server: serving %s\n", (*server)->base().c_str());
  int signal = 0;
  sigwait(&stopSignals, &signal);
  // Destroys the server while `driver` still exists: the router was given a pointer to it, and at
  // the end of main `driver` would go first, being declared later.
  server->reset();
  return 0;
}

// tallywick-server: the bundled local backend, web app and streaming speech service.
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "server/TallywickServer.h"
#include "server/http/PageDriver.h"
#include "server/http/Router.h"

// Returns 2 for refused arguments, 1 when the server cannot start, and 0 after the usage text or a
// stop by signal.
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
  // The router holds a pointer to the driver, which is declared after the server and so would be
  // destroyed before it; the server therefore goes first, here.
  server->reset();
  return 0;
}

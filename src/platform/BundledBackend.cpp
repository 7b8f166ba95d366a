#include "platform/BundledBackend.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <thread>
#include <vector>

#include "core/LoopbackListener.h"
#include "core/WebOrigin.h"

namespace kt {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool BundledBackend::isBundledAddress(const std::string& webAppUrl, const std::string& osBase) {
  auto bundled = WebOrigin::parse(DEFAULT_BASE);
  auto page = WebOrigin::parse(webAppUrl);
  auto base = WebOrigin::parse(osBase);
  return bundled && page && base && page->sameOrigin(*bundled) && base->sameOrigin(*bundled);
}

std::optional<fs::path> BundledBackend::serverBeside(const fs::path& executable) {
  if (executable.empty()) return std::nullopt;
  const fs::path dir = executable.parent_path();
  // Installed: both programs in bin/. Build tree: the app is src/app/gui/, the server server/.
  for (const fs::path& candidate :
       {dir / SERVER_PROGRAM, dir / ".." / ".." / ".." / "server" / SERVER_PROGRAM}) {
    if (access(candidate.c_str(), X_OK) == 0) return candidate.lexically_normal();
  }
  return std::nullopt;
}

BundledBackend::BundledBackend(const Settings& settings) {
  if (!isBundledAddress(settings.webAppUrl, settings.osBase)) return;
  std::error_code ec;
  const fs::path executable =
      settings.executable.empty() ? fs::read_symlink("/proc/self/exe", ec) : settings.executable;
  switch (LoopbackListener::current(settings.webAppUrl)) {
    case LoopbackListener::Verdict::Ours:
      outcome_ = Outcome::AlreadyRunning;
      return;
    case LoopbackListener::Verdict::Foreign:
      std::fprintf(stderr, "kestrio-tallywick: %s\n",
                   LoopbackListener::refusal(WebOrigin::parse(DEFAULT_BASE)->port()).c_str());
      outcome_ = Outcome::PortTaken;
      return;
    default:
      break;
  }
  auto server = serverBeside(executable);
  if (!server) {
    std::fprintf(stderr, "kestrio-tallywick: %s was not found beside %s\n", SERVER_PROGRAM,
                 executable.c_str());
    outcome_ = Outcome::Missing;
    return;
  }
  auto origin = WebOrigin::parse(DEFAULT_BASE);
  std::string listen = origin->host() + ":" + std::to_string(origin->port());
  std::vector<std::string> argv{server->string(), "--data", settings.dataDir.string(), "--listen", listen};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls between fork and exec. The server ends with this program, even when
    // it is killed; its output goes where this program's does.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(1);
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, 0);
    // The program's other descriptors (display, bus) are close-on-exec or not the server's concern.
    execv(args[0], args.data());
    _exit(127);
  }
  if (pid_ < 0) {
    outcome_ = Outcome::DidNotListen;
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + settings.wait;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // It ended: the port was taken meanwhile (a second start racing this one), or it could not start.
      pid_ = -1;
      outcome_ = LoopbackListener::current(settings.webAppUrl) == LoopbackListener::Verdict::Ours
                     ? Outcome::AlreadyRunning
                     : Outcome::DidNotListen;
      return;
    }
    if (LoopbackListener::current(settings.webAppUrl) == LoopbackListener::Verdict::Ours) {
      outcome_ = Outcome::Started;
      return;
    }
    std::this_thread::sleep_for(50ms);
  }
  std::fprintf(stderr, "kestrio-tallywick: %s did not listen on %s in time\n", SERVER_PROGRAM,
               listen.c_str());
  stop();
  outcome_ = Outcome::DidNotListen;
}

BundledBackend::~BundledBackend() {
  stop();
}

void BundledBackend::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // The server finishes the requests under way and stops; a few seconds at most.
  for (int i = 0; i < 200; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(25ms);
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace kt

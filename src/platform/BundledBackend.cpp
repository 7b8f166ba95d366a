#include "platform/BundledBackend.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "core/Files.h"
#include "core/LoopbackListener.h"
#include "core/WebOrigin.h"
#include "platform/ThreadName.h"

namespace kt {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Whether one of the descriptors of process `pid` links to `target` ("socket:[N]" or a file's path).
bool holdsLink(pid_t pid, const std::string& target) {
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code linkError;
    if (fs::read_symlink(it->path(), linkError).string() == target && !linkError) return true;
  }
  return false;
}

// Whether the process `pid` holds the socket with `inode`.
bool holdsSocket(pid_t pid, uint64_t inode) {
  return inode != 0 && holdsLink(pid, "socket:[" + std::to_string(inode) + "]");
}

// The listening sockets behind `url`, when there are some and every one is held by `pid`.
bool listensAlone(pid_t pid, const std::string& url) {
  auto sockets = LoopbackListener::currentListeners(url);
  return !sockets.empty() && std::all_of(sockets.begin(), sockets.end(),
                                         [pid](const auto& s) { return holdsSocket(pid, s.inode); });
}

uint16_t bundledPort() {
  return WebOrigin::parse(BundledBackend::DEFAULT_BASE)->port();
}

// The process that holds the socket with `inode`, among those whose descriptors this user may read.
std::optional<pid_t> socketHolder(uint64_t inode) {
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (holdsSocket(pid, inode)) return pid;
  }
  return std::nullopt;
}

// Whether `pid` is a backend of this program's: it runs the server program (an installed one or a build
// tree's, also one replaced on disk by an upgrade since it started), or it has the Library in `dataDir`
// open (a backend that serves the program's own data, whatever its program file is called).
bool isBackend(pid_t pid, const fs::path& dataDir) {
  std::error_code ec;
  std::string exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).filename().string();
  const std::string deleted = " (deleted)";
  if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
    exe.resize(exe.size() - deleted.size());
  if (!ec && exe == BundledBackend::SERVER_PROGRAM) return true;
  if (dataDir.empty()) return false;
  const fs::path library = fs::weakly_canonical(dataDir / BundledBackend::LIBRARY_FILE, ec);
  return !ec && holdsLink(pid, library.string());
}

// A loopback port that nothing listens on now (the kernel's choice among the free ones).
std::optional<uint16_t> freeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  std::optional<uint16_t> port;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
    port = ntohs(address.sin_port);
  close(fd);
  return port;
}

// Whether a listener could take `port` on the loopback address now.
bool loopbackPortFree(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool free = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return free;
}

// The port kept in `file`, when it names one above the system's and it is free now.
std::optional<uint16_t> rememberedPort(const fs::path& file) {
  if (file.empty()) return std::nullopt;
  auto text = files::readAll(file);
  if (!text) return std::nullopt;
  char* end = nullptr;
  const long port = std::strtol(text->c_str(), &end, 10);
  if (end == text->c_str() || port < 1024 || port > 65535 || !loopbackPortFree(uint16_t(port)))
    return std::nullopt;
  return uint16_t(port);
}

// Sends SIGTERM, gives the server a few seconds to finish the requests under way, then SIGKILL; reaps it.
void terminate(pid_t pid) {
  kill(pid, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(25ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

}  // namespace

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

BundledBackend::BundledBackend(const Settings& settings) : settings_(settings) {
  bundled_ = isBundledAddress(settings.webAppUrl, settings.osBase);
  port_ = bundledPort();
  if (!bundled_) return;
  std::error_code ec;
  executable_ = settings.executable.empty() ? fs::read_symlink("/proc/self/exe", ec) : settings.executable;
  if (const Holder held = holder(); held == Holder::AnotherProgram || held == Holder::AnotherUser) {
    // Never the other program's page: ours on a port of its own, for this run.
    auto free = rememberedPort(settings.portFile);
    if (!free) {
      free = freeLoopbackPort();
      if (free && !settings.portFile.empty())
        (void)files::writeAtomic(settings.portFile, std::to_string(*free) + "\n", 0600);
    }
    if (free) {
      std::fprintf(stderr,
                   "kestrio-tallywick: port %u is held by another program; the local service uses %u\n",
                   port_, *free);
      port_ = *free;
      settings_.webAppUrl = address(settings_.webAppUrl);
      settings_.osBase = address(settings_.osBase);
    }
  }
  Started started = startOnce();
  outcome_ = started.outcome;
  pid_ = started.pid;
  startedAt_ = Clock::now();
}

bool BundledBackend::onBundledPort(const std::string& url) const {
  auto bundled = WebOrigin::parse(DEFAULT_BASE);
  auto target = WebOrigin::parse(url);
  return bundled && target && target->host() == bundled->host() && target->port() == port_;
}

std::string BundledBackend::address(const std::string& url) const {
  auto bundled = WebOrigin::parse(DEFAULT_BASE);
  auto target = WebOrigin::parse(url);
  const uint16_t from = bundledPort();
  if (!bundled || !target || target->host() != bundled->host() || target->port() != from || port_ == from)
    return url;
  // The authority is what follows "://" up to the path; its port is the bundled one, written out.
  const size_t begin = url.find("://") + 3;
  const size_t end = url.find_first_of("/?#", begin);
  std::string authority = url.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
  const size_t colon = authority.rfind(':');
  if (colon == std::string::npos) return url;
  return url.substr(0, begin) + authority.substr(0, colon + 1) + std::to_string(port_) +
         (end == std::string::npos ? "" : url.substr(end));
}

BundledBackend::Holder BundledBackend::holder() const {
  const auto sockets = LoopbackListener::currentListeners(settings_.webAppUrl);
  if (sockets.empty()) return Holder::Nobody;
  const uint32_t self = static_cast<uint32_t>(geteuid());
  for (const auto& s : sockets) {
    if (s.uid != self) return Holder::AnotherUser;
  }
  for (const auto& s : sockets) {
    auto pid = socketHolder(s.inode);
    if (!pid || !isBackend(*pid, settings_.dataDir)) return Holder::AnotherProgram;
  }
  return Holder::OurServer;
}

std::string BundledBackend::heldByAnotherProgram(uint16_t port) {
  return "Port " + std::to_string(port) +
         " on this computer is also held by another program, so Kestrio Tallywick sent nothing to it. Quit "
         "that program and try again.";
}

BundledBackend::Started BundledBackend::startOnce() {
  switch (holder()) {
    case Holder::OurServer:
      return {Outcome::AlreadyRunning};
    case Holder::AnotherUser:
      std::fprintf(stderr, "kestrio-tallywick: %s\n", LoopbackListener::refusal(port_).c_str());
      return {Outcome::PortTaken};
    case Holder::AnotherProgram:
      std::fprintf(stderr, "kestrio-tallywick: %s\n", heldByAnotherProgram(port_).c_str());
      return {Outcome::PortTaken};
    case Holder::Nobody:
      break;
  }
  auto server = serverBeside(executable_);
  if (!server) {
    std::fprintf(stderr, "kestrio-tallywick: %s was not found beside %s\n", SERVER_PROGRAM,
                 executable_.c_str());
    return {Outcome::Missing};
  }
  auto origin = WebOrigin::parse(DEFAULT_BASE);
  std::string listen = origin->host() + ":" + std::to_string(port_);
  std::vector<std::string> argv{server->string(), "--data", settings_.dataDir.string(), "--listen", listen};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const pid_t parent = getpid();
  const long openMax = std::clamp(sysconf(_SC_OPEN_MAX), 1024L, 65536L);
  const pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec. The server ends with this program, even when
    // it is killed; its output goes where this program's does.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(1);
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, 0);
    // Nothing else of this program's: not its display or bus connections, not a recording's files, not
    // a descriptor another thread opened without close-on-exec a moment ago.
    if (syscall(SYS_close_range, 3u, ~0u, 0u) != 0) {
      for (long fd = 3; fd < openMax; ++fd) close(static_cast<int>(fd));
    }
    execv(args[0], args.data());
    _exit(127);
  }
  if (pid < 0) return {Outcome::DidNotListen};
  const auto deadline = std::chrono::steady_clock::now() + settings_.wait;
  while (std::chrono::steady_clock::now() < deadline && !stopping_) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      // It ended: the port was taken meanwhile (a second start racing this one), or it could not start.
      return {holder() == Holder::OurServer ? Outcome::AlreadyRunning : Outcome::DidNotListen};
    }
    if (listensAlone(pid, settings_.webAppUrl)) return {Outcome::Started, pid};
    std::this_thread::sleep_for(50ms);
  }
  if (!stopping_) {
    std::fprintf(stderr, "kestrio-tallywick: %s did not listen on %s in time\n", SERVER_PROGRAM,
                 listen.c_str());
  }
  terminate(pid);
  return {Outcome::DidNotListen};
}

BundledBackend::~BundledBackend() {
  endSupervision();
  stopping_ = true;
  {
    std::lock_guard lock(mutex_);
    wake_.notify_all();
    if (pid_ > 0) kill(pid_, SIGTERM);
  }
  if (thread_.joinable()) {
    // The supervising thread reaps the server; a few seconds for the requests under way, then SIGKILL.
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard lock(mutex_);
        if (pid_ <= 0) break;
      }
      std::this_thread::sleep_for(25ms);
    }
    {
      std::lock_guard lock(mutex_);
      if (pid_ > 0) kill(pid_, SIGKILL);
    }
    thread_.join();
  }
  stop();
}

void BundledBackend::stop() {
  std::lock_guard lock(mutex_);
  if (pid_ <= 0) return;
  terminate(pid_);
  pid_ = -1;
}

std::string BundledBackend::offlineText() const {
  const auto sockets = LoopbackListener::currentListeners(settings_.webAppUrl);
  const uint32_t self = static_cast<uint32_t>(geteuid());
  if (std::any_of(sockets.begin(), sockets.end(), [self](const auto& s) { return s.uid != self; }))
    return LoopbackListener::refusal(port_);
  std::lock_guard lock(mutex_);
  return outcome_ == Outcome::Missing ? MISSING : STARTING;
}

BundledBackend::Outcome BundledBackend::outcome() const {
  std::lock_guard lock(mutex_);
  return outcome_;
}

std::optional<pid_t> BundledBackend::serverPid() const {
  std::lock_guard lock(mutex_);
  if (pid_ <= 0) return std::nullopt;
  return pid_;
}

void BundledBackend::supervise(Scheduler& main, Events events) {
  std::lock_guard lock(mutex_);
  if (thread_.joinable() || !bundled_) return;
  main_ = &main;
  events_ = std::move(events);
  eventsOn_ = std::make_shared<std::atomic<bool>>(true);
  thread_ = std::thread([this] {
    nameThisThread("kt-backend");
    run();
  });
}

void BundledBackend::endSupervision() {
  std::lock_guard lock(mutex_);
  if (eventsOn_) *eventsOn_ = false;
  main_ = nullptr;
}

void BundledBackend::post(const std::function<void()>& event) {
  if (!main_ || !event || !eventsOn_) return;
  main_->post([on = eventsOn_, event] {
    if (*on) event();
  });
}

void BundledBackend::startNow() {
  std::lock_guard lock(mutex_);
  startRequested_ = true;
  wake_.notify_all();
}

Result<void> BundledBackend::admit(const std::string& url) {
  // The default port after the move: whoever holds it is not ours.
  if (bundled_ && port_ != bundledPort() && address(url) != url) {
    return recorderError(heldByAnotherProgram(bundledPort()));
  }
  if (!bundled_ || !onBundledPort(url)) return LoopbackListener::check(url);
  std::unique_lock lock(mutex_);
  const auto sockets = LoopbackListener::currentListeners(url);
  const uint32_t self = static_cast<uint32_t>(geteuid());
  const bool foreign =
      std::any_of(sockets.begin(), sockets.end(), [self](const auto& s) { return s.uid != self; });
  if (outcome_ == Outcome::Started && pid_ > 0) {
    if (sockets.empty()) return recorderError(STARTING);
    for (const auto& s : sockets) {
      if (!holdsSocket(pid_, s.inode)) return recorderError(heldByAnotherProgram(port_));
    }
    return {};
  }
  if (outcome_ == Outcome::AlreadyRunning) {
    if (foreign) return recorderError(LoopbackListener::refusal(port_));
    if (!sockets.empty()) {
      if (holder() == Holder::OurServer) return {};
      return recorderError(heldByAnotherProgram(port_));
    }
    outcome_ = Outcome::Exited;  // the backend found at launch went away: start ours
  }
  // Missing too: a package upgrade takes the server away for a moment; it is looked for again.
  const bool missing = outcome_ == Outcome::Missing;
  startRequested_ = true;
  wake_.notify_all();
  if (missing && !foreign) return recorderError(MISSING);
  if (foreign) return recorderError(LoopbackListener::refusal(port_));
  return recorderError(STARTING);
}

void BundledBackend::run() {
  std::unique_lock lock(mutex_);
  size_t step = 0;
  auto nextWait = [&] {
    const auto& steps = settings_.backoff;
    auto wait = steps.empty() ? std::chrono::milliseconds(1000) : steps[std::min(step, steps.size() - 1)];
    ++step;
    return wait;
  };
  while (!stopping_) {
    std::optional<std::chrono::milliseconds> retry;
    if (pid_ > 0) {
      const pid_t pid = pid_;
      lock.unlock();
      // Wait for its end without reaping it: until it is reaped below (under the lock) its pid cannot be
      // reused, so the destructor's signals never reach another process.
      siginfo_t info{};
      int r;
      do {
        r = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
      } while (r < 0 && errno == EINTR);
      lock.lock();
      waitpid(pid, nullptr, 0);
      pid_ = -1;
      if (stopping_) break;
      outcome_ = Outcome::Exited;
      if (Clock::now() - startedAt_ >= settings_.steady) step = 0;
      std::fprintf(stderr, "kestrio-tallywick: %s ended (%s %d); starting it again\n", SERVER_PROGRAM,
                   info.si_code == CLD_EXITED ? "status" : "signal", info.si_status);
      post(events_.exited);
      retry = nextWait();
    } else if (outcome_ == Outcome::PortTaken || outcome_ == Outcome::DidNotListen ||
               outcome_ == Outcome::Exited || outcome_ == Outcome::Missing) {
      retry = nextWait();
    }
    const auto woken = [&] { return stopping_ || startRequested_; };
    if (retry) {
      wake_.wait_for(lock, *retry, woken);
    } else {
      wake_.wait(lock, woken);
    }
    if (stopping_) break;
    startRequested_ = false;
    lock.unlock();
    Started started = startOnce();
    lock.lock();
    outcome_ = started.outcome;
    pid_ = started.pid;
    startedAt_ = Clock::now();
    if (started.outcome == Outcome::Started || started.outcome == Outcome::AlreadyRunning) {
      if (started.outcome == Outcome::AlreadyRunning) step = 0;
      post(events_.listening);
    } else if (started.outcome == Outcome::PortTaken && events_.refused) {
      // The page says so now, not only at the next "Try again".
      post([refused = events_.refused, text = LoopbackListener::refusal(port_)] { refused(text); });
    }
  }
}

}  // namespace kt

/*
 * Runs a private sound server as a child process with its files in a temporary directory, and
 * starts client programs against it. The constructor starts the daemon, polls until it is up or a
 * deadline passes, and adds helper clients for the layouts with a microphone; on a timeout ready_
 * stays false and nothing is thrown. All children come from startChild and are reaped through
 * waitFor.
 */
#include "support/TestSoundServer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace kt::test {

namespace fs = std::filesystem;

namespace {

// Forks and runs argv with the inherited environment plus `env`. With out < 0 the output goes to
// /dev/null. A program that cannot be run shows up only later, as exit status 127; a failed fork
// returns -1.
pid_t startChild(const std::vector<std::string>& argv,
                 const std::vector<std::pair<std::string, std::string>>& env, int out = -1,
                 bool newGroup = false) {
  // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
  std::vector<std::string> args = argv;
  // These point into the strings of `args`, which must not change any more before the exec.
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string v = *e;
    bool replaced = false;
    // The "=" keeps longer names apart: replacing HOME drops "HOME=/x" but keeps "HOMEDIR=/x".
    for (auto& [k, _] : env) replaced = replaced || v.rfind(k + "=", 0) == 0;
    if (!replaced) vars.push_back(v);
  }
  for (auto& [k, v] : env) vars.push_back(k + "=" + v);
  std::vector<char*> cenv;
  for (auto& v : vars) cenv.push_back(v.data());
  cenv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    // The group's id is the child's pid, so a signal to -pid also reaches the programs it starts.
    if (newGroup) ::setpgid(0, 0);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(out >= 0 ? out : null, 1);
    ::dup2(null, 2);
    ::execvpe(cargs[0], cargs.data(), cenv.data());
    ::_exit(127);
  }
  return pid;
}

}  // namespace

int waitFor(pid_t pid) {
  int status = 0;
  // Also -1 for a pid that was already reaped; death by a signal gives -1 below.
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TestSoundServer::TestSoundServer(Layout layout, Server server) {
  if (server == Server::PipeWire) {
    // The test services' own start-up, in a shell that then waits for the programs it started.
    const fs::path ready = dir_ / "ready";
    address_ = "unix:" + (dir_ / "runtime" / "pulse" / "native").string();
    group_ = true;
    // "pipewire-server" fills $0, so the script is $1 and the directory $2. The && chain creates
    // the ready file only after a successful start; after a failed one the loop below runs to its
    // deadline.
    daemon_ =
        startChild({"dbus-run-session", "--", "bash", "-c",
                    ". \"$1\" && KT_SERVICES_DIR=\"$2\" && kt_start_pipewire && touch \"$2/ready\" && wait",
                    "pipewire-server", KT_SERVICES_SCRIPT, dir_.path().string()},
                   {}, -1, true);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline && !fs::exists(ready))
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ready_ = fs::exists(ready);
    return;
  }
  const fs::path runtime = dir_ / "runtime", home = dir_ / "home";
  fs::create_directories(runtime / "pulse");
  fs::create_directories(home);
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  fs::permissions(home, fs::perms::owner_all, fs::perm_options::replace);
  const std::string socket = (runtime / "pulse" / "native").string();
  address_ = "unix:" + socket;
  // The daemon runs these lines in order, so a sink must be loaded before a line names it as
  // default or master.
  std::string config = "load-module module-native-protocol-unix auth-anonymous=1 socket=" + socket + "\n";
  if (layout != Layout::NoSink)
    config +=
        "load-module module-null-sink sink_name=speakers rate=48000 channels=2 format=float32le\n"
        "set-default-sink speakers\n";
  if (layout == Layout::Full)
    config +=
        "load-module module-null-sink sink_name=mic_feed rate=48000 channels=1 format=float32le\n"
        "load-module module-remap-source master=mic_feed.monitor source_name=virtual_mic\n"
        "set-default-source virtual_mic\n";
  if (layout == Layout::MicHearsRight)
    config +=
        "load-module module-remap-source master=speakers.monitor source_name=virtual_mic channels=1 "
        "master_channel_map=front-right channel_map=mono\n"
        "set-default-source virtual_mic\n";
  writeFile(dir_ / "test.pa", config);
  // --daemonize=no keeps the server our direct child, so that daemon_ is the pid to kill and reap.
  daemon_ = startChild({"pulseaudio", "-n", "-F", (dir_ / "test.pa").string(), "--daemonize=no",
                        "--exit-idle-time=-1", "--use-pid-file=no", "--disallow-exit"},
                       // Kept off the session bus: every daemon there claims the same bus name, so a
                       // second one would exit.
                       {{"XDG_RUNTIME_DIR", runtime.string()},
                        {"HOME", home.string()},
                        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_ / "no-bus").string()}});
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    // The socket file may exist before the server answers, so pactl must succeed as well.
    if (fs::exists(socket) && run({"pactl", "info"}) == 0) {
      ready_ = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (ready_ && (layout == Layout::Full || layout == Layout::MicHearsRight)) {
    // Idle null sinks render in long blocks: a new stream's first data (played or recorded) may come
    // a second late. A silent player and a reader on each keep them rendering in 10 ms steps.
    std::vector<const char*> sinks = {"speakers"};
    if (layout == Layout::Full) sinks.push_back("mic_feed");
    // `exec` replaces the shell, so the stored pid is pacat's own and the destructor's SIGTERM
    // reaches the player.
    for (const char* sink : sinks)
      helpers_.push_back(spawn({"sh", "-c",
                                std::string("exec pacat -p -d ") + sink +
                                    " --latency-msec=10 --format=float32le --rate=48000 < /dev/zero"}));
    helpers_.push_back(spawn({"parec", "-d", "speakers.monitor", "--latency-msec=10"}));
    helpers_.push_back(spawn({"parec", "-d", "virtual_mic", "--latency-msec=10"}));
  }
}

TestSoundServer::~TestSoundServer() {
  for (pid_t p : helpers_) {
    ::kill(p, SIGTERM);
    waitFor(p);
  }
  kill();
}

void TestSoundServer::kill() {
  // Makes a second call harmless, as when the destructor follows a test's kill(). It also keeps -1
  // from ::kill, where it means every process we may signal.
  if (daemon_ <= 0) return;
  ::kill(group_ ? -daemon_ : daemon_, SIGKILL);
  waitFor(daemon_);
  daemon_ = -1;
}

pid_t TestSoundServer::spawn(const std::vector<std::string>& argv) const {
  return startChild(argv, {{"PULSE_SERVER", address_}});
}

int TestSoundServer::run(const std::vector<std::string>& argv) const {
  return waitFor(spawn(argv));
}

std::optional<std::string> TestSoundServer::output(const std::vector<std::string>& argv) const {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  // dup2 in the child clears close-on-exec on its copy. The parent closes its own write end next,
  // or the read loop would never see the end of the output.
  pid_t pid = startChild(argv, {{"PULSE_SERVER", address_}}, fds[1]);
  ::close(fds[1]);
  std::string text;
  char buf[4096];
  // Read to the end before waiting: a child with more output than the pipe holds would otherwise
  // block and never exit.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
  ::close(fds[0]);
  if (waitFor(pid) != 0) return std::nullopt;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace kt::test

#include "support/Media.h"

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace kt::test {

bool makeM4a(const std::filesystem::path& out, double seconds, int rate) {
  std::string src = "sine=frequency=440:sample_rate=" + std::to_string(rate) + ":duration=" + std::to_string(seconds);
  std::vector<std::string> args = {"ffmpeg", "-nostdin", "-loglevel", "error", "-y",  "-f", "lavfi", "-i",
                                   src,      "-c:a",     "aac",      "-b:a",   "64k", out.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    execvp("ffmpeg", argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace kt::test

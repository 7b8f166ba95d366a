#include "support/Speech.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

namespace kt::test {

bool runProgram(const std::vector<std::string>& args) {
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
    }
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::vector<int16_t> synthesizeSpeech(const std::string& text, const std::filesystem::path& scratch,
                                      int rate) {
  static int counter = 0;
  std::string stem =
      (scratch / ("speech-" + std::to_string(getpid()) + "-" + std::to_string(++counter))).string();
  std::string wav = stem + ".wav", raw = stem + ".raw";
  if (!runProgram({"flite", "-voice", "slt", "-t", text, "-o", wav})) return {};
  if (!runProgram({"sox", wav, "-r", std::to_string(rate), "-c", "1", "-b", "16", "-e", "signed-integer",
                   "-L", raw})) {
    return {};
  }
  std::ifstream in(raw, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<int16_t> samples(bytes.size() / 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<int16_t>(static_cast<uint16_t>(
        static_cast<unsigned char>(bytes[2 * i]) | static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
  }
  return samples;
}

}  // namespace kt::test

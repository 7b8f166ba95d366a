#pragma once
// One tallywick-server program on a free loopback port (it writes the port to its --port-file), with a data
// folder of its own under `root`, fast password hashing, and `extra` arguments after those: the benchmarks
// and tests that run several server programs side by side.
#include <filesystem>
#include <string>
#include <vector>

#include "support/Process.h"
#include "support/TempDir.h"

namespace kt::test {

// `url` in a file under `root` that only this user may read, for --database-file (the address may hold a
// password, which a program's arguments would show to every local user).
std::filesystem::path databaseFile(const std::filesystem::path& root, const std::string& url);

class ServerProcess {
 public:
  // Starts it (start()); `program` is the server's executable, `n` tells its folder and port file apart.
  ServerProcess(const std::string& program, const std::filesystem::path& root, int n,
                const std::vector<std::string>& extra);
  // Starts it again with the same arguments (after a kill, say). Throws std::runtime_error with its
  // standard error when it does not listen within 30 s.
  void start();

  Child child;
  std::string base;  // "http://127.0.0.1:PORT"

 private:
  std::vector<std::string> argv_;
  std::filesystem::path portFile_;
};

}  // namespace kt::test

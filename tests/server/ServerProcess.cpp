#include "ServerProcess.h"

#include <chrono>
#include <stdexcept>
#include <thread>

#include "core/Files.h"

namespace kt::test {

namespace fs = std::filesystem;

fs::path databaseFile(const fs::path& root, const std::string& url) {
  fs::path file = root / "database";
  if (auto r = files::writeAtomic(file, url + "\n", 0600); !r)
    throw std::runtime_error(r.error().description);
  return file;
}

ServerProcess::ServerProcess(const std::string& program, const fs::path& root, int n,
                             const std::vector<std::string>& extra)
    : portFile_(root / ("port" + std::to_string(n))) {
  argv_ = {program,
           "--data",
           (root / ("instance" + std::to_string(n))).string(),
           "--listen",
           "127.0.0.1:0",
           "--port-file",
           portFile_.string(),
           "--password-iterations",
           "1000"};
  argv_.insert(argv_.end(), extra.begin(), extra.end());
  start();
}

void ServerProcess::start() {
  // A file left by the previous run would end the wait below at once, with the old port.
  fs::remove(portFile_);
  Spawn how;
  how.dieWithParent = true;
  how.errFile = portFile_.string() + ".log";
  child = Child(argv_, how);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The file can exist before the port is in it, so its size counts too.
  while (std::chrono::steady_clock::now() < until &&
         (!fs::exists(portFile_) || fs::file_size(portFile_) == 0)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!fs::exists(portFile_) || fs::file_size(portFile_) == 0)
    throw std::runtime_error("the server did not start: " + readFile(how.errFile));
  base = "http://127.0.0.1:" + std::to_string(std::stoi(readFile(portFile_)));
}

}  // namespace kt::test

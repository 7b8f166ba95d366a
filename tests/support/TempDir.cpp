/*
 * Gives tests a scratch folder, whole-file reading and writing, and figures on this process's
 * memory from /proc.
 */
#include "support/TempDir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kt::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp. mkdtemp writes the final name over the X's, so
  // the template must be a string of our own.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kt-test-XXXXXX";
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken rights away from the folder, and without them its content could not be
  // removed. The error code keeps the destructor from throwing.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

void writeFile(const fs::path& file, const std::string& content) {
  std::ofstream out(file, std::ios::binary);
  out << content;
}

std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

unsigned permissions(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  // Drops the file type bits: 0100600 becomes 0600.
  return st.st_mode & 07777;
}

static long statusField(const char* name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  // The colon keeps a longer field name from matching.
  std::string key = std::string(name) + ":";
  while (std::getline(in, line)) {
    // strtol skips the blanks and stops at the unit: "VmRSS:   1234 kB" gives 1234.
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + key.size(), nullptr, 10);
  }
  return -1;
}

long rssKb() {
  return statusField("VmRSS");
}
long peakRssKb() {
  return statusField("VmHWM");
}

void resetPeakRss() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
}

}  // namespace kt::test

#pragma once
#include <filesystem>
#include <string>

namespace kt::test {

// A fresh folder under $TMPDIR, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

void writeFile(const std::filesystem::path& file, const std::string& content);
std::string readFile(const std::filesystem::path& file);
unsigned permissions(const std::filesystem::path& p);  // e.g. 0700

// Resident set size figures of this process, in kB, from /proc/self/status.
long rssKb();
long peakRssKb();
// Resets the peak figure (VmHWM) to the current RSS, where the kernel allows it.
void resetPeakRss();

}  // namespace kt::test

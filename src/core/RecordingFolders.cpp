/*
 * Claims, locks, examines and lists recording folders, keeping what it knows as small files inside
 * each folder. createFolder claims a name made by identifier; startedAtMs reads such a name back,
 * which is how isRecordingFolder tells a recording from other directories and how pending starts
 * its selection. FolderLock guards a folder through a lock file that exists at its path only while
 * somebody holds it. keepMicOnly and keepMixed write the same JSON record that keptMicOnly and
 * keptMixed read, and levelsOwed relies on it too.
 */
#include "core/RecordingFolders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <regex>
#include <utility>

#include "core/Files.h"

namespace kt {

namespace fs = std::filesystem;

static struct flock wholeFile(short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;  // from 0 to the end, however long; l_pid stays 0 as OFD locks require
  return fl;
}

FolderLock::FolderLock(const fs::path& folder) {
  const fs::path file = folder / recfiles::LOCK;
  // A holder removes the file when it lets go: a lock taken on a file that is no longer the one at the
  // path keeps nobody out, so it is taken again on the new one.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // O_NOFOLLOW makes the open fail on a symbolic link, so no file elsewhere is created or
    // locked. O_CLOEXEC matters for the lock itself: it belongs to the open file description, so a
    // program started with a copy of the descriptor would keep the lock alive.
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    struct flock fl = wholeFile(F_WRLCK);
    // F_OFD_SETLK fails at once instead of waiting. The file then belongs to another holder, so it
    // is closed but not unlinked, and fd_ stays -1.
    if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
      ::close(fd);
      return;
    }
    struct stat held {
    }, named{};
    // Device and inode together identify a file. If the previous holder unlinked it between the
    // open and the lock, the path is gone or names a new inode, and the next attempt starts over.
    if (::fstat(fd, &held) == 0 && ::lstat(file.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      fd_ = fd;
      file_ = file;
      return;
    }
    ::close(fd);
  }
}

FolderLock::FolderLock(FolderLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), file_(std::move(other.file_)) {}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
  // Without this test a self-assignment would release the lock and delete its file.
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    file_ = std::move(other.file_);
  }
  return *this;
}

FolderLock::~FolderLock() {
  release();
}

void FolderLock::release() {
  if (fd_ < 0) return;
  // Removed while still held, so that nobody takes a lock on it in between that then counts for nothing.
  ::unlink(file_.c_str());
  ::close(fd_);
  fd_ = -1;
}

bool FolderLock::isLocked(const fs::path& folder) {
  int fd = ::open((folder / recfiles::LOCK).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock fl = wholeFile(F_WRLCK);
  // F_OFD_GETLK takes nothing: it overwrites fl with a conflicting lock, or sets l_type to F_UNLCK
  // when there is none. A write lock is asked about because it conflicts with read and write locks
  // alike.
  bool locked = ::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
  ::close(fd);
  return locked;
}

namespace recfolders {

std::optional<int64_t> startedAtMs(const std::string& id) {
  static const std::regex form(R"(^(\d{4})-(\d\d)-(\d\d)T(\d\d)-(\d\d)-(\d\d)Z$)");
  std::smatch m;
  if (!std::regex_match(id, m, form)) return std::nullopt;
  std::tm tm{};
  tm.tm_year = std::stoi(m[1]) - 1900;
  tm.tm_mon = std::stoi(m[2]) - 1;
  tm.tm_mday = std::stoi(m[3]);
  tm.tm_hour = std::stoi(m[4]);
  tm.tm_min = std::stoi(m[5]);
  tm.tm_sec = std::stoi(m[6]);
  if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
      tm.tm_sec > 60) {
    return std::nullopt;
  }
  // timegm rewrites its argument, so it works on a copy and the fields as typed stay available for
  // comparison. For 2025-02-31 the copy becomes 3 March, the day 3 differs from 31, and the
  // identifier is refused.
  std::tm check = tm;
  time_t t = timegm(&check);
  // Reject dates that timegm normalised (31 February and the like).
  if (check.tm_mday != tm.tm_mday || check.tm_mon != tm.tm_mon) return std::nullopt;
  return static_cast<int64_t>(t) * 1000;
}

bool wholeMp4(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool index = false, data = false, whole = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  const uint64_t size = whole ? uint64_t(st.st_size) : 0;
  for (uint64_t at = 0; whole && at < size;) {
    unsigned char head[16];
    const uint64_t left = size - at;
    whole = left >= 8 && ::pread(fd, head, 8, off_t(at)) == 8;
    if (!whole) break;
    uint64_t length = 0, header = 8;
    // Box sizes are big-endian and count their own header: the bytes 00 00 01 00 give 256, so the
    // next box starts 256 bytes further on.
    for (int i = 0; i < 4; ++i) length = length << 8 | head[i];
    if (length == 1) {  // a 64-bit size follows the type
      header = 16;
      whole = left >= 16 && ::pread(fd, head + 8, 8, off_t(at + 8)) == 8;
      length = 0;
      for (int i = 8; i < 16; ++i) length = length << 8 | head[i];
    } else if (length == 0) {  // up to the end of the file
      length = left;
    }
    // A length of at least the header keeps the walk moving forward, and one of at most what is
    // left keeps `at` from passing the end or overflowing.
    whole = whole && length >= header && length <= left;
    const std::string type(reinterpret_cast<const char*>(head) + 4, 4);
    index = index || type == "moov";
    data = data || type == "mdat";
    at += length;
  }
  ::close(fd);
  // An empty file never enters the loop and fails here, having neither box.
  return whole && index && data;
}

std::optional<bool> keptMicOnly(const fs::path& folder) {
  auto kept = files::readJson(folder / recfiles::MIX);
  if (!kept || !kept->is_object()) return std::nullopt;
  auto it = kept->find("micOnly");
  if (it == kept->end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// This replaces the whole record, so a "mixed" list from an earlier mix goes too and keptMixed
// answers nullopt until keepMixed runs.
bool keepMicOnly(const fs::path& folder, bool micOnly) {
  return files::writeAtomic(folder / recfiles::MIX, nlohmann::json{{"micOnly", micOnly}}.dump(), 0600).ok();
}

std::optional<std::vector<std::string>> keptMixed(const fs::path& folder) {
  auto kept = files::readJson(folder / recfiles::MIX);
  if (!kept || !kept->is_object()) return std::nullopt;
  auto it = kept->find("mixed");
  if (it == kept->end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& name : *it) {
    // One entry that is no string voids the whole list, since a partial one would misstate what
    // the mix holds. An empty array is still an answer: a list without names.
    if (!name.is_string()) return std::nullopt;
    names.push_back(name.get<std::string>());
  }
  return names;
}

bool keepMixed(const fs::path& folder, bool micOnly, const std::vector<std::string>& mixed) {
  const nlohmann::json record{{"micOnly", micOnly}, {"mixed", mixed}};
  return files::writeAtomic(folder / recfiles::MIX, record.dump(), 0600).ok();
}

bool levelsOwed(const fs::path& folder) {
  // With no recorded choice the recording counts as not microphone-only, so the two source files
  // decide.
  return !files::exists(folder / recfiles::LEVELS) && files::exists(folder / recfiles::SYSTEM_CAF) &&
         files::exists(folder / recfiles::MIC_CAF) && !keptMicOnly(folder).value_or(false);
}

bool markRemoved(const fs::path& folder) {
  // The file's existence is the mark; its content is empty and isMarkedRemoved does not read it.
  return files::writeAtomic(folder / recfiles::REMOVED, "", 0600).ok();
}

bool isMarkedRemoved(const fs::path& folder) {
  return files::exists(folder / recfiles::REMOVED);
}

bool isRecordingFolder(const fs::path& folder) {
  if (!startedAtMs(folder.filename().string())) return false;
  struct stat st {};
  return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<fs::path> pending(const fs::path& recordingsDir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(recordingsDir, ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    if (!isRecordingFolder(p)) continue;
    if (files::exists(p / recfiles::FILED) || isMarkedRemoved(p)) continue;
    if (files::exists(p / recfiles::SYSTEM_CAF) || files::exists(p / recfiles::MIC_CAF)) out.push_back(p);
  }
  // The names have fixed-width fields from year down to second, so sorting them as text sorts them
  // by time.
  std::stable_sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().string() < b.filename().string();
  });
  return out;
}

std::string identifier(std::chrono::system_clock::time_point t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H-%M-%SZ", &tm);
  return buf;
}

Result<fs::path> createFolder(const fs::path& recordingsDir, std::chrono::system_clock::time_point t) {
  auto r = files::makeDirs(recordingsDir, 0700);
  if (!r) return r.error();
  auto second = std::chrono::time_point_cast<std::chrono::seconds>(t);
  for (int i = 0; i < 3600; ++i) {
    fs::path p = recordingsDir / identifier(second + std::chrono::seconds(i));
    // mkdir both tests and claims the name in one step, so two callers cannot get the same folder.
    // If 09-15-00 is taken, 09-15-01 is tried, for up to 3600 names; an error other than EEXIST
    // ends the search at once.
    if (::mkdir(p.c_str(), 0700) == 0) return p;
    if (errno != EEXIST) return platformError("POSIX", errno, p.string() + ": " + std::strerror(errno));
  }
  return recorderError("No free name for a new recording folder.");
}

}  // namespace recfolders

}  // namespace kt

/*
 * Reads small files whole and replaces them atomically through POSIX calls. A write goes to a
 * temporary sibling, which must be complete and closed before renameDurably syncs it, renames it
 * over the target and syncs the folder. System call failures on the writing side become a Result
 * carrying the errno text, while the readers reduce a failure to nullopt and openRegular leaves it
 * in errno. The functions share no state.
 */
#include "core/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace kt::files {

namespace fs = std::filesystem;

std::optional<std::string> readAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  // An empty file sets failbit on `out`, not badbit on `in`, so it yields an empty string rather
  // than nullopt.
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(out).str();
}

std::optional<nlohmann::json> readJson(const fs::path& file) {
  auto text = readAll(file);
  if (!text) return std::nullopt;
  auto value = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::string errnoText(int err) {
  return err == 0 ? "unknown" : std::strerror(err);
}

static Error posixError(const std::string& what, int err) {
  return platformError("POSIX", err, what + ": " + std::strerror(err));
}

Result<void> writeAtomic(const fs::path& file, std::string_view data, unsigned mode) {
  // mkstemp overwrites the X's in this buffer, so `tmpl` then holds the real name that the later
  // unlink and rename use.
  std::string tmpl = file.string() + ".tmp-XXXXXX";
  // mkstemp creates the file 0600; fchmod sets the final mode before any data is written, so the
  // content never exists with wider permissions than asked for.
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return posixError(file.string(), errno);
  if (::fchmod(fd, mode) != 0) {
    // Saved first, because close and unlink may overwrite errno.
    int err = errno;
    ::close(fd);
    ::unlink(tmpl.c_str());
    return posixError(file.string(), err);
  }
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      ::unlink(tmpl.c_str());
      return posixError(file.string(), err);
    }
    // A write may be short: if 4 of 10 bytes go out, the next round starts at byte 4 with 6 left.
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return posixError(file.string(), err);
  }
  auto renamed = renameDurably(tmpl, file);
  if (!renamed) ::unlink(tmpl.c_str());
  return renamed;
}

int openRegular(const fs::path& file, int flags) {
  int fd = ::open(file.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  const bool statted = ::fstat(fd, &st) == 0;
  if (!statted || !S_ISREG(st.st_mode)) {
    // A successful fstat sets no errno, so a wrong file type needs its own code.
    const int err = statted ? EINVAL : errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  // O_NONBLOCK was only needed for the open; the other status flags are kept.
  const int mode = ::fcntl(fd, F_GETFL);
  if (mode < 0 || ::fcntl(fd, F_SETFL, mode & ~O_NONBLOCK) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// fsync of what `path` names (a file or a folder), opened read-only.
static Result<void> syncPath(const fs::path& path, int flags) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
  if (fd < 0) return posixError(path.string(), errno);
  int err = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  if (err != 0) return posixError(path.string(), err);
  return {};
}

Result<void> renameDurably(const fs::path& from, const fs::path& to) {
  if (auto synced = syncPath(from, O_NOFOLLOW); !synced) return synced;
  if (::rename(from.c_str(), to.c_str()) != 0) return posixError(to.string(), errno);
  fs::path folder = to.parent_path();
  // A bare name such as "a.json" has an empty parent, meaning the current folder.
  return syncPath(folder.empty() ? fs::path(".") : folder, O_DIRECTORY);
}

Result<void> makeDirs(const fs::path& dir, unsigned mode) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  fs::path parent = dir.parent_path();
  // The root is its own parent, which ends the recursion.
  if (!parent.empty() && parent != dir) {
    auto r = makeDirs(parent, mode);
    if (!r) return r;
  }
  // EEXIST arises when another process creates the folder first, or for "a/b/", whose parent "a/b"
  // the recursion has just made.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return posixError(dir.string(), errno);
  return {};
}

bool exists(const fs::path& p) {
  std::error_code ec;
  // The link itself is examined, so a dangling symbolic link counts as existing; a failed lookup
  // gives false.
  return fs::exists(fs::symlink_status(p, ec));
}

}  // namespace kt::files

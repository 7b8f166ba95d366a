#include "core/Constants.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <vector>

#include "core/BuildSettings.h"
#include "core/Files.h"

namespace kt {

namespace fs = std::filesystem;

namespace detail {

fs::path homeDir() {
  const char* home = std::getenv("HOME");
  if (home && *home) return home;
  // No HOME (started by a service manager, say): the account's own home, never a shared folder.
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir) {
    return found->pw_dir;
  }
  std::error_code ec;
  return fs::current_path(ec);
}

fs::path dataHome() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // XDG says a relative value is invalid and must be ignored.
  if (xdg && *xdg && fs::path(xdg).is_absolute()) return xdg;
  return homeDir() / ".local" / "share";
}

fs::path computeAppDir() {
  fs::path dir = dataHome() / RECORDER_APP_NAME;
  (void)files::makeDirs(dir, 0700);
  return dir;
}

static std::string unquote(std::string v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    v = v.substr(1, v.size() - 2);
  }
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size()) ++i;
    out += v[i];
  }
  return out;
}

// Length of the well-formed UTF-8 sequence at s[i], or 0 when there is none.
static size_t utf8Sequence(const std::string& s, size_t i) {
  auto at = [&](size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  const unsigned b = at(i);
  auto cont = [&](size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) { return at(k) >= lo && at(k) <= hi; };
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (b == 0xE0) return cont(i + 1, 0xA0) && cont(i + 2) ? 3 : 0;
  if (b == 0xED) return cont(i + 1, 0x80, 0x9F) && cont(i + 2) ? 3 : 0;  // no surrogates
  if (b >= 0xE1 && b <= 0xEF) return cont(i + 1) && cont(i + 2) ? 3 : 0;
  if (b == 0xF0) return cont(i + 1, 0x90) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  if (b >= 0xF1 && b <= 0xF3) return cont(i + 1) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  if (b == 0xF4) return cont(i + 1, 0x80, 0x8F) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  return 0;
}

std::string validUtf8(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (size_t n = utf8Sequence(s, i)) {
      out.append(s, i, n);
      i += n;
    } else {
      out += "\xEF\xBF\xBD";  // U+FFFD REPLACEMENT CHARACTER
      ++i;
    }
  }
  return out;
}

// The name goes into every JSON body that names the computer, which only takes UTF-8: stray bytes of
// another encoding become replacement characters instead of failing every such request.
std::string computeComputerName(const fs::path& machineInfo) {
  std::ifstream in(machineInfo);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("PRETTY_HOSTNAME=", 0) == 0) {
      std::string v = unquote(line.substr(16));
      if (!v.empty()) return validUtf8(v);
    }
  }
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0 && host[0]) return validUtf8(host);
  return "my Mac";
}

}  // namespace detail

const fs::path& APP_DIR() {
  static const fs::path dir = detail::computeAppDir();
  return dir;
}

const fs::path& SERVER_DATA_DIR() {
  static const fs::path dir = detail::dataHome() / SERVER_DATA_NAME;
  return dir;
}

const fs::path& RECORDINGS_DIR() {
  static const fs::path dir = APP_DIR() / "recordings";
  return dir;
}

const fs::path& SESSION_FILE() {
  static const fs::path file = APP_DIR() / "session.json";
  return file;
}

const std::string& COMPUTER_NAME() {
  static const std::string name = detail::computeComputerName();
  return name;
}

const std::string& TALLYWICK_URL() {
  static const std::string v = build::WEB_APP_URL;
  return v;
}

const std::string& OS_BASE() {
  static const std::string v = build::OS_BASE;
  return v;
}

const std::string& SPEECH_BASE() {
  static const std::string v = build::SPEECH_BASE;
  return v;
}

const std::string& APP_VERSION() {
  static const std::string v = *build::VERSION ? build::VERSION : "dev";
  return v;
}

}  // namespace kt

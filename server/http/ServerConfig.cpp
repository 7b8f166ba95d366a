/*
 * Turns the program's arguments and a few environment variables into a checked ServerConfig. The
 * arguments are read once from left to right, so a repeated setting keeps its last value, and the
 * first bad one ends the parse with an error that carries the usage text. Whole-number options go
 * through a table of ranges and setters, while the others have a branch of their own. Settings
 * still empty after the loop are filled in last, the data folder before the database and audio
 * paths that are built from it.
 */
#include "server/http/ServerConfig.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "core/Constants.h"
#include "core/Files.h"
#include "server/store/Database.h"

namespace kt::server {

// A variable that is set but empty counts as unset and gives the fallback; only "none" gives an
// empty name. ServerConfig's member initializers call this, so the environment is read whenever a
// config is constructed, before any option can override it.
std::string speechModelDefault(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  return std::string(v) == "none" ? std::string() : std::string(v);
}

namespace {

template <class T>
bool parseNumber(const std::string& s, T& out) {
  // The whole text must be the number: "12x" stops at the x and fails, as do an empty string, a
  // leading space and a plus sign. A value too large for T fails too, so 70000 is refused for a
  // 16-bit port.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

Error usage(const std::string& what) {
  return recorderError(what + "\n" + SERVER_USAGE);
}

// The options that take a whole number: its range, what the usage error says, and where it goes.
struct NumberOption {
  const char* name;
  int64_t min, max;
  const char* wants;
  // A plain function pointer, so the table's lambdas must capture nothing. It casts or scales
  // without checking, relying on the caller to have held n to min and max.
  void (*set)(ServerConfig& c, int64_t n);
};

// This is 2^39 - 1, or 549755813887. Shifted left by 20 for the megabyte options it stays below
// 2^59, and divided by the seconds in a day it allows 6362914 days.
constexpr int64_t ANY = INT64_MAX >> 24;  // large enough for any setting, small enough to scale safely

// Both ends of a range are allowed. The settings stored as int need a max that fits one, because
// their setters narrow the value.
const NumberOption NUMBER_OPTIONS[] = {
    {"--min-seconds", 0, ANY, "wants a whole number.", [](ServerConfig& c, int64_t n) { c.minSeconds = n; }},
    {"--upload-ttl", 1, ANY, "wants seconds.",
     [](ServerConfig& c, int64_t n) { c.uploadLinkTtl = std::chrono::seconds(n); }},
    {"--key-ttl", 1, ANY, "wants seconds.",
     [](ServerConfig& c, int64_t n) { c.speechKeyTtl = std::chrono::seconds(n); }},
    {"--max-upload-mb", 1, ANY, "wants a number.",
     [](ServerConfig& c, int64_t n) { c.maxUploadBytes = uint64_t(n) << 20; }},
    {"--password-iterations", 1000, 10000000, "wants 1000 or more.",
     [](ServerConfig& c, int64_t n) { c.passwordIterations = int(n); }},
    {"--max-connections", 4, ANY, "wants 4 or more.",
     [](ServerConfig& c, int64_t n) { c.maxConnections = size_t(n); }},
    {"--max-connections-per-user", 1, ANY, "wants 1 or more.",
     [](ServerConfig& c, int64_t n) { c.maxConnectionsPerUser = size_t(n); }},
    {"--max-speech", 1, ANY, "wants 1 or more.",
     [](ServerConfig& c, int64_t n) { c.maxSpeechSessions = size_t(n); }},
    {"--max-speech-per-account", 1, ANY, "wants 1 or more.",
     [](ServerConfig& c, int64_t n) { c.maxSpeechSessionsPerAccount = size_t(n); }},
    {"--max-upload-links", 1, ANY, "wants 1 or more.",
     [](ServerConfig& c, int64_t n) { c.maxOpenUploadLinks = size_t(n); }},
    {"--max-unfiled-mb", 1, ANY, "wants a number.",
     [](ServerConfig& c, int64_t n) { c.maxUnfiledBytes = uint64_t(n) << 20; }},
    {"--signin-failures", 1, INT32_MAX, "wants 1 or more.",
     [](ServerConfig& c, int64_t n) { c.signInFailures = int(n); }},
    {"--signin-window", 1, ANY, "wants seconds.",
     [](ServerConfig& c, int64_t n) { c.signInWindow = std::chrono::seconds(n); }},
    {"--token-idle-days", 1, ANY / (24 * 3600), "wants days.",
     [](ServerConfig& c, int64_t n) { c.tokenIdleLifetime = std::chrono::hours(24 * n); }},
};

// A database address as --database, --database-file or TALLYWICK_DATABASE gives it.
Result<std::string> databaseAddress(std::string value, const std::string& from) {
  while (!value.empty() && std::strchr(" \t\r\n", value.back())) value.pop_back();
  while (!value.empty() && std::strchr(" \t\r\n", value.front())) value.erase(0, 1);
  if (value.rfind("sqlite:", 0) != 0 && value.rfind("postgresql://", 0) != 0 &&
      value.rfind("postgres://", 0) != 0) {
    // Names the source of the address but does not repeat the address, which may hold a password.
    return usage(from + " wants sqlite:PATH or postgresql://...");
  }
  return value;
}

// The address in FILE, which only its owner may read: it may hold a password.
Result<std::string> databaseFile(const std::string& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0)
    return usage("--database-file " + file + ": " + std::strerror(errno) + ".");
  // One permission bit for group or others is enough to refuse: 0640 leaves 040 and fails, 0600
  // leaves nothing and passes.
  if (st.st_mode & (S_IRWXG | S_IRWXO)) {
    return usage("--database-file " + file + " may be read by other users: make it yours alone (chmod 600).");
  }
  auto text = files::readAll(file);
  if (!text) return usage("--database-file " + file + " cannot be read.");
  return databaseAddress(*text, "--database-file");
}

// Null for a name that is not in the table, which the parser then reports as an unknown option.
const NumberOption* numberOption(const std::string& name) {
  for (const auto& option : NUMBER_OPTIONS)
    if (name == option.name) return &option;
  return nullptr;
}

}  // namespace

Result<ServerConfig> parseServerArguments(const std::vector<std::string>& args) {
  ServerConfig c;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& name = args[i];
    // Returns before the defaults below are filled in, so the data folder and the database may
    // still be empty here.
    if (name == "--help" || name == "-h") {
      c.help = true;
      return c;
    }
    if (name == "--fetch-models") {
      c.fetchModels = true;
      continue;
    }
    // Options without a value must be handled above this point. From here on the next argument is
    // consumed as the value, whatever it looks like.
    if (i + 1 >= args.size()) return usage("Missing value for " + name + ".");
    const std::string& value = args[++i];
    if (name == "--data") {
      c.dataDir = value;
    } else if (name == "--database") {
      auto address = databaseAddress(value, "--database");
      if (!address) return address.error();
      // The arguments of every process are readable by every local user.
      if (Database::redacted(*address) != *address) {
        return usage(
            "--database would show its password to every user of this computer: give the address in a file "
            "only you can read (--database-file FILE) or in TALLYWICK_DATABASE, or the password through "
            "~/.pgpass or PGPASSWORD.");
      }
      c.database = *address;
    } else if (name == "--database-file") {
      auto address = databaseFile(value);
      if (!address) return address.error();
      c.database = *address;
    } else if (name == "--audio-dir") {
      c.audioDir = value;
    } else if (name == "--listen") {
      // The last colon splits host from port, so an IPv6 address keeps its own: "[::1]:8787" gives
      // "[::1]" and 8787, and the brackets are then removed to leave "::1". Port 0 is accepted and
      // means any free port.
      auto colon = value.rfind(':');
      uint16_t port = 0;
      if (colon == std::string::npos || colon == 0 || !parseNumber(value.substr(colon + 1), port)) {
        return usage("--listen wants HOST:PORT.");
      }
      c.host = value.substr(0, colon);
      if (c.host.size() > 2 && c.host.front() == '[' && c.host.back() == ']')
        c.host = c.host.substr(1, c.host.size() - 2);
      c.port = port;
    } else if (name == "--public-base") {
      if (value.rfind("http://", 0) != 0 && value.rfind("https://", 0) != 0)
        return usage("--public-base wants an http(s) URL.");
      c.publicBase = value;
      while (!c.publicBase.empty() && c.publicBase.back() == '/') c.publicBase.pop_back();
    } else if (name == "--port-file") {
      c.portFile = value;
    } else if (name == "--driver") {
      c.driverDir = value;
    } else if (name == "--model") {
      c.modelDir = value;
    } else if (name == "--speech-model") {
      c.speechModel = value;
    } else if (name == "--summary-model") {
      c.summaryModel = value == "none" ? std::string() : value;
    } else if (name == "--summary-model-folder") {
      c.summaryModelDir = value;
    } else if (name == "--fast-speech-model") {
      c.fastSpeechModel = value == "none" ? std::string() : value;
    } else if (auto option = numberOption(name)) {
      int64_t n = 0;
      if (!parseNumber(value, n) || n < option->min || n > option->max)
        return usage(name + " " + option->wants);
      option->set(c, n);
    } else {
      return usage("Unknown option " + name + ".");
    }
  }
  if (c.dataDir.empty()) c.dataDir = SERVER_DATA_DIR();
  // Read only when no option gave an address, so a malformed variable does no harm beside a valid
  // --database. An address with a password is accepted here, unlike on the command line.
  if (const char* env = std::getenv("TALLYWICK_DATABASE"); c.database.empty() && env && *env) {
    auto address = databaseAddress(env, "TALLYWICK_DATABASE");
    if (!address) return address.error();
    c.database = *address;
  }
  if (c.database.empty()) c.database = "sqlite:" + (c.dataDir / "library.sqlite3").string();
  if (c.audioDir.empty()) c.audioDir = c.dataDir / "audio";
  return c;
}

}  // namespace kt::server

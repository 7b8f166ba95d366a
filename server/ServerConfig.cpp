/*
 * Turns the command line into a ServerConfig, one option and its value at a time. Each branch
 * checks its value before storing it, and the first bad one ends parsing with an Error that
 * carries the usage text, so a caller gets a full configuration or none. A repeated option
 * overwrites its earlier value, and options not given keep the defaults of ServerConfig.
 */
#include "server/ServerConfig.h"

#include <charconv>

#include "core/Constants.h"

namespace kt::server {

namespace {

// Succeeds only when the whole string is one number that fits T: "80x", "", " 80" and "+80" all
// fail, because from_chars skips no spaces, takes no plus sign and must stop exactly at the end.
template <class T>
bool parseNumber(const std::string& s, T& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

Error usage(const std::string& what) {
  return recorderError(what + "\n" + SERVER_USAGE);
}

}  // namespace

Result<ServerConfig> parseServerArguments(const std::vector<std::string>& args) {
  ServerConfig c;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& name = args[i];
    // Help takes no value, so it is tested before the check for a missing one. It also returns as
    // an Error, with nothing ahead of the usage text but a line break.
    if (name == "--help" || name == "-h") return usage("");
    if (i + 1 >= args.size()) return usage("Missing value for " + name + ".");
    // Steps past the value, so the loop's own increment lands on the next option. The value is
    // taken as it is, even when it starts with dashes.
    const std::string& value = args[++i];
    int64_t n = 0;
    if (name == "--data") {
      c.dataDir = value;
    } else if (name == "--listen") {
      // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:8080"
      // gives port 8080 and, once the brackets are off, host "::1".
      auto colon = value.rfind(':');
      uint16_t port = 0;
      // Parsing into uint16_t refuses 65536 and "-1" by itself; port 0 passes.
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
    } else if (name == "--min-seconds") {
      if (!parseNumber(value, n) || n < 0) return usage("--min-seconds wants a whole number.");
      c.minSeconds = n;
    } else if (name == "--port-file") {
      c.portFile = value;
    } else if (name == "--driver") {
      c.driverDir = value;
    } else if (name == "--model") {
      c.modelDir = value;
    } else if (name == "--upload-ttl") {
      if (!parseNumber(value, n) || n <= 0) return usage("--upload-ttl wants seconds.");
      c.uploadLinkTtl = std::chrono::seconds(n);
    } else if (name == "--key-ttl") {
      if (!parseNumber(value, n) || n <= 0) return usage("--key-ttl wants seconds.");
      c.speechKeyTtl = std::chrono::seconds(n);
    } else if (name == "--max-upload-mb") {
      if (!parseNumber(value, n) || n <= 0) return usage("--max-upload-mb wants a number.");
      // Shifting by 20 turns MiB into bytes: 5 becomes 5242880.
      c.maxUploadBytes = static_cast<uint64_t>(n) << 20;
    } else if (name == "--password-iterations") {
      // The upper bound also keeps the cast to int below from losing digits.
      if (!parseNumber(value, n) || n < 1000 || n > 10000000)
        return usage("--password-iterations wants 1000 or more.");
      c.passwordIterations = static_cast<int>(n);
    } else if (name == "--max-connections") {
      if (!parseNumber(value, n) || n < 4) return usage("--max-connections wants 4 or more.");
      c.maxConnections = static_cast<size_t>(n);
    } else if (name == "--max-speech") {
      if (!parseNumber(value, n) || n < 1) return usage("--max-speech wants 1 or more.");
      c.maxSpeechSessions = static_cast<size_t>(n);
    } else if (name == "--max-speech-per-account") {
      if (!parseNumber(value, n) || n < 1) return usage("--max-speech-per-account wants 1 or more.");
      c.maxSpeechSessionsPerAccount = static_cast<size_t>(n);
    } else if (name == "--max-upload-links") {
      if (!parseNumber(value, n) || n < 1) return usage("--max-upload-links wants 1 or more.");
      c.maxOpenUploadLinks = static_cast<size_t>(n);
    } else if (name == "--max-unfiled-mb") {
      if (!parseNumber(value, n) || n < 1) return usage("--max-unfiled-mb wants a number.");
      c.maxUnfiledBytes = static_cast<uint64_t>(n) << 20;
    } else if (name == "--signin-failures") {
      if (!parseNumber(value, n) || n < 1) return usage("--signin-failures wants 1 or more.");
      c.signInFailures = static_cast<int>(n);
    } else if (name == "--signin-window") {
      if (!parseNumber(value, n) || n < 1) return usage("--signin-window wants seconds.");
      c.signInWindow = std::chrono::seconds(n);
    } else if (name == "--token-idle-days") {
      if (!parseNumber(value, n) || n < 1) return usage("--token-idle-days wants days.");
      c.tokenIdleLifetime = std::chrono::hours(24 * n);
    } else {
      return usage("Unknown option " + name + ".");
    }
  }
  // Filled in after the loop, so an empty --data value gets the default folder too.
  if (c.dataDir.empty()) c.dataDir = SERVER_DATA_DIR();
  return c;
}

}  // namespace kt::server

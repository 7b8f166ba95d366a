#include "server/store/Database.h"

#include "server/store/postgres/PostgresDatabase.h"
#include "server/store/sqlite/SqliteDatabase.h"

namespace kt::server {

namespace {

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

Result<std::unique_ptr<Database>> Database::open(std::string_view url) {
  if (startsWith(url, "sqlite:")) {
    std::string_view path = url.substr(7);
    if (path.empty())
      return recorderError("--database sqlite: needs a file, as in sqlite:/path/library.sqlite3.");
    return SqliteDatabase::open(std::filesystem::path(std::string(path)));
  }
  if (startsWith(url, "postgresql://") || startsWith(url, "postgres://")) return PostgresDatabase::open(url);
  return recorderError("--database takes sqlite:PATH or postgresql://..., not " + redacted(url) + ".");
}

std::string Database::redacted(std::string_view url) {
  std::string out(url);
  // The password of "scheme://user:password@host": between the first ':' after "//" and the last '@'
  // before the path.
  if (size_t scheme = out.find("://"); scheme != std::string::npos) {
    size_t start = scheme + 3;
    size_t end = out.find_first_of("/?", start);
    size_t at = out.rfind('@', end == std::string::npos ? out.size() : end);
    if (at != std::string::npos && at >= start) {
      size_t colon = out.find(':', start);
      if (colon != std::string::npos && colon < at) out.replace(colon + 1, at - colon - 1, "***");
    }
  }
  // A "password=" parameter of the query string.
  for (size_t p = out.find("password="); p != std::string::npos; p = out.find("password=", p + 1)) {
    size_t value = p + 9;
    size_t end = out.find('&', value);
    out.replace(value, (end == std::string::npos ? out.size() : end) - value, "***");
  }
  return out;
}

}  // namespace kt::server

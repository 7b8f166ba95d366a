#pragma once
// One prepared SQLite statement. Values are always bound as parameters, never spliced into the text.
//
// Threads: used only while the owning Database's lock is held (see Database::lock).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/Result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kt::server {

class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql);

  // Binds parameters 1..n in order. Accepted: integers, strings, std::nullopt and optionals of those.
  template <class... Args>
  Statement& bind(const Args&... args) {
    int i = 0;
    (bindOne(++i, args), ...);
    return *this;
  }

  // Steps once; true when a row is available. After an error every call answers false.
  bool next();
  // Runs the statement to its end, ignoring rows; the outcome of preparing, binding and stepping.
  Result<void> run();
  // The first failure of this statement, if any.
  Result<void> status() const;

  int64_t integer(int column) const;
  std::string text(int column) const;
  std::optional<std::string> optionalText(int column) const;
  std::optional<int64_t> optionalInteger(int column) const;

 private:
  void bindOne(int i, int64_t v);
  void bindOne(int i, int v) { bindOne(i, static_cast<int64_t>(v)); }
  void bindOne(int i, std::string_view v);
  void bindOne(int i, const std::string& v) { bindOne(i, std::string_view(v)); }
  void bindOne(int i, const char* v) { bindOne(i, std::string_view(v)); }
  void bindOne(int i, std::nullopt_t);
  template <class T>
  void bindOne(int i, const std::optional<T>& v) {
    if (v) {
      bindOne(i, *v);
    } else {
      bindOne(i, std::nullopt);
    }
  }
  void fail(int rc);

  sqlite3* db_;
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt_;
  std::optional<Error> error_;
  bool done_ = false;
};

}  // namespace kt::server

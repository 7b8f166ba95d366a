#pragma once
// One prepared statement of either engine. Values are always bound as parameters, never spliced into the
// text; parameters are written "?" (or "?N" for the N-th again) whatever the engine.
//
// Threads: used only while the owning Database's lock is held (see Database::lock).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/Result.h"

namespace kt::server {

// What an engine implements for one statement. Parameters are numbered from 1, columns from 0. After a
// failure, next() answers false and status() the first error.
class Cursor {
 public:
  virtual ~Cursor() = default;
  virtual void bindInteger(int i, int64_t v) = 0;
  virtual void bindText(int i, std::string_view v) = 0;
  virtual void bindNull(int i) = 0;
  virtual bool next() = 0;
  virtual Result<void> status() const = 0;
  virtual bool isNull(int column) const = 0;
  virtual int64_t integer(int column) const = 0;
  virtual std::string text(int column) const = 0;
};

class Statement {
 public:
  explicit Statement(std::unique_ptr<Cursor> cursor) : cursor_(std::move(cursor)) {}

  // Binds parameters 1..n in order. Accepted: integers, strings, std::nullopt and optionals of those.
  template <class... Args>
  Statement& bind(const Args&... args) {
    int i = 0;
    (bindOne(++i, args), ...);
    return *this;
  }

  // Steps once; true when a row is available. After an error every call answers false.
  bool next() { return cursor_->next(); }
  // Runs the statement to its end, ignoring rows; the outcome of preparing, binding and stepping.
  Result<void> run();
  // The first failure of this statement, if any.
  Result<void> status() const { return cursor_->status(); }

  int64_t integer(int column) const { return cursor_->integer(column); }
  std::string text(int column) const { return cursor_->text(column); }
  std::optional<std::string> optionalText(int column) const;
  std::optional<int64_t> optionalInteger(int column) const;

 private:
  void bindOne(int i, int64_t v) { cursor_->bindInteger(i, v); }
  void bindOne(int i, int v) { bindOne(i, static_cast<int64_t>(v)); }
  void bindOne(int i, std::string_view v) { cursor_->bindText(i, v); }
  void bindOne(int i, const std::string& v) { bindOne(i, std::string_view(v)); }
  void bindOne(int i, const char* v) { bindOne(i, std::string_view(v)); }
  void bindOne(int i, std::nullopt_t) { cursor_->bindNull(i); }
  template <class T>
  void bindOne(int i, const std::optional<T>& v) {
    if (v) {
      bindOne(i, *v);
    } else {
      bindOne(i, std::nullopt);
    }
  }

  std::unique_ptr<Cursor> cursor_;
};

}  // namespace kt::server

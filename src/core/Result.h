#pragma once
// The program's one error type and the Result<T> returned at subsystem boundaries.
//
// Errors made by this program carry domain "KestrioTallywick" and code 1 (see recorderError); errors of a
// platform service (curl, libpulse, FFmpeg, the file system) carry their own domain, code and text unchanged.
// `description` is the user-visible text and is shown, stored and sent to the page exactly as it stands.
#include <functional>
#include <string>
#include <utility>
#include <variant>

namespace kt {

struct Error {
  std::string domain;
  long code = 0;
  std::string description;

  bool operator==(const Error&) const = default;
};

inline constexpr const char* ERROR_DOMAIN = "KestrioTallywick";

// The one constructor of the program's own errors: domain "KestrioTallywick", code 1, message unchanged.
Error recorderError(std::string message);

// An error of a platform service, its text passed on as it stands.
Error platformError(std::string domain, long code, std::string text);

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error error)
      : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const Error& error() const { return std::get<1>(v_); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), ok_(false) {}  // NOLINT(google-explicit-constructor)
  static Result success() { return {}; }
  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const Error& error() const { return error_; }

 private:
  Error error_;
  bool ok_ = true;
};

// Completion of an asynchronous operation. Which thread it runs on is stated by each operation.
template <class T>
using Callback = std::function<void(Result<T>)>;

}  // namespace kt

#pragma once
// A loopback listener of a program that is not ours. By default it belongs to another user (nobody): the
// socket is made while this process's file-system uid is nobody's, which is whose the kernel's tables
// then say it is; that needs root (CI runs as root), ok() is false elsewhere and the tests that need it
// skip. With Owner::ThisUser it is this user's, held by the test process (any other program of the user).
#include <cstdint>
#include <string>

namespace kt::test {

class ForeignListener {
 public:
  enum class Owner { AnotherUser, ThisUser };
  // 127.0.0.1, `port` or (0) a free one.
  explicit ForeignListener(uint16_t port = 0, Owner owner = Owner::AnotherUser);
  ~ForeignListener();
  ForeignListener(const ForeignListener&) = delete;
  ForeignListener& operator=(const ForeignListener&) = delete;

  bool ok() const { return fd_ >= 0; }
  uint16_t port() const { return port_; }
  // Accepts every connection waiting and reads what each sent until it closed or 1 s passed: what a
  // squatter would have got.
  std::string received();

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace kt::test

#pragma once
// Another local user of this computer, for probes of what such a user can do to the server: a child process
// that has become "nobody" and talks to the server over raw loopback sockets. Changing user needs root.
//
// The child runs `work`, sends back the text it returns, then keeps everything it opened (connections
// held) until release() or destruction. One at a time: a second one would inherit the first one's pipe.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace kt::test {

class OtherUser {
 public:
  // Whether this process may become another user.
  static bool available();

  explicit OtherUser(const std::function<std::string()>& work);
  ~OtherUser();
  OtherUser(const OtherUser&) = delete;
  OtherUser& operator=(const OtherUser&) = delete;

  // What `work` returned; empty when the child failed or did not answer within `timeout`.
  std::string result(std::chrono::seconds timeout = std::chrono::seconds(120));
  // Ends the child and everything it holds.
  void release();

  // For `work`: a connection to 127.0.0.1:port (-1 when refused).
  static int connect(uint16_t port);
  // For `work`: sends `request` on `fd` and reads one response (head, and the body its Content-Length
  // gives); the status, 0 when none came within 30 s; the whole text in `response` when given.
  static int exchange(int fd, const std::string& request, std::string* response = nullptr);
  // An HTTP/1.1 request for 127.0.0.1:port, kept alive, with a JSON body when one is given.
  static std::string request(const std::string& method, const std::string& target, uint16_t port,
                             const std::string& jsonBody = "", const std::string& extraHeaders = "");

 private:
  pid_t pid_ = -1;
  int resultFd_ = -1;
  int holdFd_ = -1;
};

}  // namespace kt::test

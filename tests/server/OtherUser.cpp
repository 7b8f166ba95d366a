/*
 * Runs a piece of work in a forked child that has given up root, and offers small blocking HTTP
 * helpers for that work to use over loopback. Two pipes join the processes: one carries the work's
 * text to the parent, the other keeps the child waiting afterwards, so that sockets it left open
 * stay open. The parent collects the text with result(), does its own checks, and then ends the
 * child through release(), which the destructor also calls.
 */
#include "OtherUser.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace kt::test {

namespace {
constexpr uid_t NOBODY = 65534;
}

bool OtherUser::available() {
  return ::geteuid() == 0;
}

OtherUser::OtherUser(const std::function<std::string()>& work) {
  int out[2], hold[2];
  // Close-on-exec keeps programs started later from inheriting a pipe end, which would delay the
  // end of file that the other side waits for.
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  if (::pipe2(hold, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(out[0]);
    ::close(hold[1]);
    // Groups go first and the user id last, because a process that has given up root may no longer
    // change its groups.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(NOBODY, NOBODY, NOBODY) != 0 ||
        ::setresuid(NOBODY, NOBODY, NOBODY) != 0) {
      ::_exit(3);
    }
    std::string text = work();
    // A write may take only part of the text, so the rest is sent in further rounds.
    for (size_t at = 0; at < text.size();) {
      ssize_t n = ::write(out[1], text.data() + at, text.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    ::close(out[1]);
    char c;
    // Blocks until the parent's end of the pipe closes; nothing is written to it.
    while (::read(hold[0], &c, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(out[1]);
  ::close(hold[0]);
  resultFd_ = out[0];
  holdFd_ = hold[1];
}

OtherUser::~OtherUser() {
  release();
}

// The text is complete when the child closes its end. The time limit covers the whole read, and on
// reaching it any partial text is dropped. After a full read the descriptor is gone, so a second
// call returns an empty string.
std::string OtherUser::result(std::chrono::seconds timeout) {
  std::string text;
  if (resultFd_ < 0) return text;
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{resultFd_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
    char buf[4096];
    ssize_t n = ::read(resultFd_, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(resultFd_);
  resultFd_ = -1;
  return text;
}

void OtherUser::release() {
  if (resultFd_ >= 0) ::close(resultFd_);
  if (holdFd_ >= 0) ::close(holdFd_);
  resultFd_ = holdFd_ = -1;
  // The check matters: kill with -1 would signal every process it may reach. Resetting the members
  // makes a second release harmless.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
}

int OtherUser::connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Returns the status code, or 0 when sending fails or no HTTP/1.1 status line arrives.
int OtherUser::exchange(int fd, const std::string& request, std::string* response) {
  if (fd < 0) return 0;
  for (size_t at = 0; at < request.size();) {
    ssize_t n = ::send(fd, request.data() + at, request.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return 0;
    at += static_cast<size_t>(n);
  }
  std::string text;
  size_t want = std::string::npos;  // the whole response's length, once the head is in
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (want == std::string::npos || text.size() < want) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    auto end = text.find("\r\n\r\n");
    if (want == std::string::npos && end != std::string::npos) {
      size_t length = 0;
      // Starts after the status line and steps from line to line; after the last header the
      // position passes the end of the head.
      for (size_t line = text.find("\r\n") + 2; line < end; line = text.find("\r\n", line) + 2) {
        static const char NAME[] = "content-length:";
        if (::strncasecmp(text.c_str() + line, NAME, sizeof NAME - 1) == 0)
          length = std::strtoul(text.c_str() + line + sizeof NAME - 1, nullptr, 10);
      }
      // A head ending at 100 with a content length of 20 gives 124; without that header the head
      // alone completes the response.
      want = end + 4 + length;
    }
  }
  if (response) *response = text;
  // "HTTP/1.1 " takes nine characters and the code three, hence at least twelve.
  if (text.size() < 12 || text.rfind("HTTP/1.1 ", 0) != 0) return 0;
  return std::atoi(text.c_str() + 9);
}

// Each extra header must bring its own line ending. A POST without a body still announces a length
// of 0.
std::string OtherUser::request(const std::string& method, const std::string& target, uint16_t port,
                               const std::string& jsonBody, const std::string& extraHeaders) {
  std::string r =
      method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + extraHeaders;
  if (!jsonBody.empty() || method == "POST") {
    r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(jsonBody.size()) + "\r\n";
  }
  return r + "\r\n" + jsonBody;
}

}  // namespace kt::test

/*
 * Serves uploads on one thread: serve() accepts a connection and handle() sees it through before
 * the next is taken. The body is paced by sleeping one step and then reading at most that step's
 * share. The counters are atomic because the test reads them while the thread writes. stop_ is
 * looked at between short waits, which lets the destructor join the thread.
 */
#include "support/SlowUploadServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <vector>

#include "support/Loopback.h"

namespace kt::test {

namespace {

constexpr int STEP_MS = 50;

// Waits up to `ms` for `fd` to be readable; false when stopping or on timeout.
bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
}

}  // namespace

SlowUploadServer::SlowUploadServer(uint64_t bytesPerSecond) : bytesPerSecond_(bytesPerSecond) {
  // A small receive buffer: the sender cannot run far ahead of the reader.
  auto s = listenOnLoopback({.receiveBuffer = 4096});
  if (s.fd < 0) throw std::runtime_error("no listening socket on 127.0.0.1");
  fd_ = s.fd;
  port_ = s.port;
  // Started last, since serve() uses fd_ at once.
  thread_ = std::thread([this] { serve(); });
}

SlowUploadServer::~SlowUploadServer() {
  // The thread uses fd_ until it is joined, so the socket is closed only afterwards.
  stop_.store(true);
  thread_.join();
  ::close(fd_);
}

void SlowUploadServer::serve() {
  while (!stop_.load()) {
    if (!readable(fd_, STEP_MS)) continue;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    connections_.fetch_add(1);
    handle(c);
    ::close(c);
  }
}

void SlowUploadServer::handle(int fd) {
  // The request head, byte by byte up to the blank line.
  std::string head;
  char ch;
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (stop_.load()) return;
    if (!readable(fd, STEP_MS)) continue;
    // Single bytes keep the start of the body out of `head`, so that bodyBytes_ counts all of it.
    if (::recv(fd, &ch, 1, 0) != 1) return;
    head += ch;
  }
  // Without a Content-Length the length stays 0 and the answer follows at once.
  uint64_t length = 0;
  for (size_t at = 0; (at = head.find("\r\n", at)) != std::string::npos;) {
    at += 2;
    if (strncasecmp(head.c_str() + at, "content-length:", 15) == 0)
      length = std::stoull(head.substr(at + 15));
  }
  // 100000 bytes per second make 100000 * 50 / 1000 = 5000 per step. The division rounds down, so
  // a pace below 20 gives 0 and the loop lasts until stop_.
  const uint64_t perStep = bytesPerSecond_ * STEP_MS / 1000;
  std::vector<char> buf(64 * 1024);
  uint64_t got = 0;
  while (got < length) {
    if (stop_.load()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(STEP_MS));
    uint64_t budget = std::min<uint64_t>(perStep, length - got);
    // Takes only what has already arrived; a share not used up is not carried over to the next
    // step.
    while (budget > 0 && readable(fd, 0)) {
      ssize_t n = ::recv(fd, buf.data(), std::min<uint64_t>(budget, buf.size()), 0);
      if (n <= 0) return;
      got += uint64_t(n);
      budget -= uint64_t(n);
      bodyBytes_.fetch_add(uint64_t(n));
    }
  }
  static const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  if (::send(fd, ok.data(), ok.size(), MSG_NOSIGNAL) == ssize_t(ok.size())) answered_.fetch_add(1);
}

}  // namespace kt::test

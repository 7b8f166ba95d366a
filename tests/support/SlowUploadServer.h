#pragma once
// An upload target on 127.0.0.1 that takes a request body at a fixed pace, like a slow uplink: a small
// receive buffer and a reader that takes `bytesPerSecond` in steps of 50 ms. Once the whole body
// (Content-Length) has arrived it answers "200 OK" with an empty body. A pace of 0 reads nothing after
// the request head, like a stalled link. One connection at a time, each on the server's thread.
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace kt::test {

class SlowUploadServer {
 public:
  explicit SlowUploadServer(uint64_t bytesPerSecond);
  ~SlowUploadServer();
  SlowUploadServer(const SlowUploadServer&) = delete;
  SlowUploadServer& operator=(const SlowUploadServer&) = delete;

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  uint64_t bodyBytes() const { return bodyBytes_.load(); }  // of all requests so far
  int answered() const { return answered_.load(); }         // requests answered 200 in full
  int connections() const { return connections_.load(); }

 private:
  void serve();
  void handle(int fd);

  uint64_t bytesPerSecond_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> bodyBytes_{0};
  std::atomic<int> answered_{0};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

}  // namespace kt::test

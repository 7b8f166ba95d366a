#pragma once
// A real HTTP/1.1 server on 127.0.0.1 for tests. Each connection is served on a thread of its own; the
// handler decides the answer. Every request is recorded (method, target, headers with lower-case names,
// body). Bodies larger than `maxStoredBody` are counted, not kept, so a huge upload costs no memory.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kt::test {

struct RecordedRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::vector<std::string> headerOrder;        // names in the order received
  std::string body;
  uint64_t bodyBytes = 0;
  std::string header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct Reply {
  int status = 200;
  std::string body = "{}";
  std::string contentType = "application/json";
  std::chrono::milliseconds delay{0};  // wait before answering
  bool reset = false;                  // close the connection without an answer
};

class TestHttpServer {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;
  explicit TestHttpServer(Handler handler = nullptr, size_t maxStoredBody = 16 << 20);
  ~TestHttpServer();

  uint16_t port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void setHandler(Handler h);
  std::vector<RecordedRequest> requests() const;
  size_t requestCount() const;
  // Waits (real time) until at least n requests have arrived.
  bool waitForRequests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
};

// A port on 127.0.0.1 where nothing listens (bound, then closed).
uint16_t closedPort();

}  // namespace kt::test

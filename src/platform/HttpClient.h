#pragma once
// HTTP client contract. One request per call; several may be in flight at once.
//
// Loopback: a connection to a loopback address whose listening socket belongs to another user is dropped
// before the request is sent, with LoopbackListener's refusal as the error.
//
// Threads: send() may be called from any thread and returns at once; `done` runs exactly once on a
// worker thread of the client (never on the caller's stack). Only http and https URLs are fetched.
// A transport failure (no connection, timeout, refused scheme) is an Error carrying the transport's own
// text; an HTTP answer of any status, 4xx and 5xx included, is a successful HttpResponse.
#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/Result.h"

namespace kt {

// How `HttpRequest::timeout` limits a request.
enum class TimeoutMode {
  Total,  // the whole request, from start to the last byte of the answer
  Stall,  // a time without any progress: a long transfer that keeps moving is never cut off
};

struct HttpRequest {
  std::string method = "POST";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  std::string body;
  std::filesystem::path bodyFile;  // when set, the body is streamed from this file instead of `body`
  std::chrono::seconds timeout{30};
  TimeoutMode timeoutMode = TimeoutMode::Total;
};

struct HttpResponse {
  long status = 0;  // 0 when the answer was not an HTTP answer
  std::string body;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  virtual void send(HttpRequest request, Callback<HttpResponse> done) = 0;
};

}  // namespace kt

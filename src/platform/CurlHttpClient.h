#pragma once
// HttpClient on libcurl: one easy handle per request, on a thread of its own. The destructor waits for
// the requests in flight.
#include <list>
#include <mutex>
#include <thread>

#include "platform/HttpClient.h"

namespace kt {

class CurlHttpClient final : public HttpClient {
 public:
  CurlHttpClient();
  ~CurlHttpClient() override;
  void send(HttpRequest request, Callback<HttpResponse> done) override;

  // The same request, run on the calling thread (the command-line companion and tests use it).
  static Result<HttpResponse> perform(const HttpRequest& request);

 private:
  void reap();
  std::mutex mutex_;
  std::list<std::thread> threads_;
  std::list<std::thread::id> finished_;
};

}  // namespace kt

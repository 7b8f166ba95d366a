#pragma once
// HttpClient on libcurl: one easy handle per request, on a thread of its own.
//
// close() (also run by the destructor) ends the client in bounded time: transfers in flight are aborted
// from curl's progress callback (within about a second, however slow the peer), their threads are joined,
// and from then on no `done` runs, neither of an aborted request nor of one sent later. Owners call it
// before they destroy anything a pending `done` reaches.
#include <atomic>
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
  // Main thread (the owner's); must not be called from a `done`.
  void close();

  // The same request, run on the calling thread (the command-line companion and tests use it). When
  // `abort` is given and turns true, the transfer ends with an error.
  static Result<HttpResponse> perform(const HttpRequest& request, const std::atomic<bool>* abort = nullptr);

 private:
  void reap();
  std::atomic<bool> closed_{false};
  std::mutex mutex_;
  std::list<std::thread> threads_;
  std::list<std::thread::id> finished_;
};

}  // namespace kt

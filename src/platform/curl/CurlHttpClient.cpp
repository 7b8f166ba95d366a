/*
 * Performs HTTP requests with libcurl, each accepted send() on a new thread that calls perform()
 * and then the completion. closed_ links the two sides: close() sets it, curl's progress callback
 * sees it and stops the transfer, and the worker drops its result. mutex_ guards the thread lists;
 * a worker records its id when done, and a later send() joins it. perform() keeps no state in the
 * client and can run alone on the caller's thread.
 */
#include "platform/curl/CurlHttpClient.h"

#include <curl/curl.h>

#include <cstdio>
#include <memory>
#include <optional>

#include "core/LoopbackListener.h"
#include "platform/ThreadName.h"

namespace kt {

namespace {

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// A function-local static is initialized once even when several threads get here together;
// perform() asks as well because it works without a client.
void ensureGlobal() {
  static CurlGlobal g;
}

using EasyPtr = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using ListPtr = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;
using FilePtr = std::unique_ptr<FILE, decltype(&std::fclose)>;

int checkAbort(void* abort, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return abort && static_cast<const std::atomic<bool>*>(abort)->load() ? 1 : 0;
}

size_t collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// Runs once the connection is made and before the request goes out on it: a loopback listener of another
// user gets nothing (not the token, not the recording).
struct PeerCheck {
  // Carries the real reason past curl, which reports only that a callback aborted.
  std::optional<Error> refused;
};

int checkPeer(void* user, char* primaryIp, char* localIp, int primaryPort, int localPort) {
  auto* check = static_cast<PeerCheck*>(user);
  // The accepting side of this very connection is judged (a listener may accept and then go away).
  auto trusted = LoopbackListener::checkConnected({.localIp = localIp ? localIp : "",
                                                   .localPort = static_cast<uint16_t>(localPort),
                                                   .remoteIp = primaryIp ? primaryIp : "",
                                                   .remotePort = static_cast<uint16_t>(primaryPort)});
  if (trusted) return CURL_PREREQFUNC_OK;
  check->refused = trusted.error();
  return CURL_PREREQFUNC_ABORT;
}

Error curlError(CURLcode code, const char* detail) {
  std::string text = detail && *detail ? detail : curl_easy_strerror(code);
  return platformError("curl", code, text);
}

}  // namespace

CurlHttpClient::CurlHttpClient() {
  ensureGlobal();
}

CurlHttpClient::~CurlHttpClient() {
  close();
}

void CurlHttpClient::close() {
  std::list<std::thread> threads;
  {
    // closed_ is set and the list taken in one locked step, so a concurrent send() either has its
    // thread joined below or sees closed_. The joins run without the lock, because each worker
    // needs it to record its id.
    std::lock_guard lock(mutex_);
    closed_.store(true);
    threads.swap(threads_);
  }
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

void CurlHttpClient::reap() {
  // Joins threads that have finished their request; called with mutex_ held.
  for (auto it = finished_.begin(); it != finished_.end();) {
    bool joined = false;
    for (auto t = threads_.begin(); t != threads_.end(); ++t) {
      if (t->get_id() == *it) {
        // The id was added under the lock held here, so the worker is already past its last use of
        // mutex_ and does not block this join by waiting for it.
        t->join();
        threads_.erase(t);
        joined = true;
        break;
      }
    }
    it = joined ? finished_.erase(it) : std::next(it);
  }
}

void CurlHttpClient::send(HttpRequest request, Callback<HttpResponse> done) {
  std::lock_guard lock(mutex_);
  if (closed_.load()) return;  // closing: nothing more runs
  reap();
  // Started under the lock, so a worker that finishes at once cannot record its id before its
  // thread is in the list.
  threads_.emplace_back([this, request = std::move(request), done = std::move(done)] {
    nameThisThread("http");
    auto result = perform(request, &closed_);
    // A result that arrives while the client closes is dropped, whatever it is: its receiver may be gone.
    if (!closed_.load()) done(std::move(result));
    // Taken only after the completion has run, so that a completion may itself call send().
    std::lock_guard lock(mutex_);
    finished_.push_back(std::this_thread::get_id());
  });
}

Result<HttpResponse> CurlHttpClient::perform(const HttpRequest& request, const std::atomic<bool>* abort) {
  ensureGlobal();
  EasyPtr easy(curl_easy_init(), curl_easy_cleanup);
  if (!easy) return platformError("curl", CURLE_FAILED_INIT, "Could not start an HTTP request.");
  CURL* c = easy.get();
  char errbuf[CURL_ERROR_SIZE] = {};
  std::string body;

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  const long limitSec = static_cast<long>(request.timeout.count());
  if (request.timeoutMode == TimeoutMode::Stall) {
    // Under one byte a second for the whole limit: nothing moves.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, limitSec);
  } else {
    curl_easy_setopt(c, CURLOPT_TIMEOUT, limitSec);
  }
  // A limit of 120 s gives 30 s to connect, one of 10 s gives 10 s.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, std::min<long>(30L, limitSec));
  if (abort) {
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, checkAbort);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(abort));
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  }
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  PeerCheck peerCheck;
  curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, checkPeer);
  curl_easy_setopt(c, CURLOPT_PREREQDATA, &peerCheck);

  curl_slist* raw = nullptr;
  for (auto& [name, value] : request.headers) raw = curl_slist_append(raw, (name + ": " + value).c_str());
  // An upload must not wait a second for "100 Continue".
  raw = curl_slist_append(raw, "Expect:");
  ListPtr headers(raw, curl_slist_free_all);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  FilePtr file(nullptr, std::fclose);
  if (!request.bodyFile.empty()) {
    file.reset(std::fopen(request.bodyFile.c_str(), "rb"));
    if (!file) return platformError("POSIX", errno, request.bodyFile.string() + ": cannot be read");
    std::fseek(file.get(), 0, SEEK_END);
    long size = std::ftell(file.get());
    std::fseek(file.get(), 0, SEEK_SET);
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READDATA, file.get());
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
    // Upload makes the method PUT; any other name is put in its place while the file is still sent
    // as the body.
    if (request.method != "PUT") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    // curl keeps only a pointer to the body, so request must stay unchanged until the transfer
    // ends; the explicit size lets it contain zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    if (request.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  CURLcode rc = curl_easy_perform(c);
  // Checked before rc, which would hold only the general callback error.
  if (peerCheck.refused) return *peerCheck.refused;
  if (rc != CURLE_OK) return curlError(rc, errbuf);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // Any HTTP status counts as success here, 404 or 500 included; redirects are not followed, so a
  // 3xx is returned as it is.
  return HttpResponse{status, std::move(body)};
}

}  // namespace kt

/*
 * Carries one client connection through a cycle: a head is read and judged, its route reads the
 * body and has the answer made, and respond writes that answer, then waits for the next head or
 * closes gently. Blocking work is posted to other executors and its result posted back to the
 * stream's executor, where the socket is read and written. The parsers belong to the request in
 * progress, and the head parser is moved into a body parser once the route is known. Pending
 * handlers hold a shared pointer to the session, which is what keeps it alive between steps.
 */
#include "server/http/HttpSession.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <cerrno>
#include <future>

#include "server/accounts/Crypto.h"
#include "server/http/ByteRange.h"
#include "server/http/HttpError.h"
#include "server/speech/Prerecorded.h"
#include "server/store/Cancellation.h"

namespace kt::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;

namespace {
// Also bounds how long a kept-alive connection may sit idle, since the wait for the next head runs
// under it.
constexpr auto HEADER_TIMEOUT = std::chrono::seconds(60);
// Covers reading a JSON body and, in respond, writing an answer that has no file.
constexpr auto BODY_TIMEOUT = std::chrono::seconds(60);
// Covers recordings and file answers as well as uploads: transfers whose length may be large.
constexpr auto UPLOAD_TIMEOUT = std::chrono::minutes(15);
constexpr auto LINGER_TIMEOUT = std::chrono::seconds(3);
constexpr uint32_t HEADER_LIMIT = 16 * 1024;

// `length` bytes of an open file from `first`, as a response body.
struct FileSliceBody {
  struct value_type {
    beast::file file;
    uint64_t first = 0;
    uint64_t length = 0;
  };
  // prepare_payload takes the Content-Length from here, so it must be the slice's length, not the
  // file's.
  static uint64_t size(const value_type& body) { return body.length; }

  class writer {
   public:
    using const_buffers_type = asio::const_buffer;
    template <bool isRequest, class Fields>
    writer(http::header<isRequest, Fields>&, value_type& body) : body_(body), remain_(body.length) {}
    // Reading starts at the slice's first byte; from there get reads on in sequence and does not
    // seek again.
    void init(beast::error_code& ec) { body_.file.seek(body_.first, ec); }
    // Gives the next piece and whether more follow. A slice of 150000 bytes goes out, when the
    // reads are full, as 65536, 65536 and 18928 bytes, the last one with false. The piece points
    // into buf_, so it is valid until the next call.
    boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& ec) {
      ec = {};
      if (remain_ == 0) return boost::none;
      size_t n =
          body_.file.read(buf_.data(), static_cast<size_t>(std::min<uint64_t>(remain_, buf_.size())), ec);
      if (ec) return boost::none;
      // The length has already been promised in the head, so running out early has to be an error:
      // the write fails and the connection is not used for another request.
      if (n == 0) {
        ec = http::error::short_read;  // the file was cut meanwhile
        return boost::none;
      }
      remain_ -= n;
      return std::make_pair(asio::const_buffer(buf_.data(), n), remain_ > 0);
    }

   private:
    value_type& body_;
    uint64_t remain_;
    std::array<char, 64 * 1024> buf_;
  };
};
}  // namespace

// `context` is kept as a reference and must outlive the session. The session must be owned by a
// shared_ptr before run is called, since the first read already takes shared_from_this.
HttpSession::HttpSession(asio::ip::tcp::socket&& socket, const Context& context,
                         std::shared_ptr<void> connection, Peer peer)
    : stream_(std::move(socket)), context_(context), connection_(std::move(connection)), peer_(peer) {}

// Copies the head out of the parser, because the parser is moved away when the body is read. Names
// are put in lower case, as ApiRequest::header expects; a name that occurs more than once keeps
// its last value. The body and the peer fields are left for the callers to fill.
ApiRequest HttpSession::headOf(const Head& parser) {
  const auto& msg = parser.get();
  ApiRequest r;
  r.method = std::string(msg.method_string());
  r.target = std::string(msg.target());
  for (const auto& field : msg) {
    std::string name(field.name_string());
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    r.headers[name] = std::string(field.value());
  }
  return r;
}

void HttpSession::readHeader() {
  // A parser serves one message, so each request gets a new one. buffer_ is kept: it may already
  // hold the first bytes of the next request.
  head_.emplace();
  head_->header_limit(HEADER_LIMIT);
  // The head parser would hold a declared length against its default limit; the limit that applies
  // depends on the route and is checked in onHeader.
  head_->body_limit(boost::none);
  // Drops what the previous request left behind, so that an idle connection does not hold on to
  // its body.
  body_.reset();
  upload_.reset();
  stream_.expires_after(HEADER_TIMEOUT);
  http::async_read_header(
      stream_, buffer_, *head_, [self = shared_from_this()](beast::error_code ec, size_t) {
        if (!ec) return self->onHeader();
        // The client closed, went silent or was cut off: no answer is owed, and the connection
        // just ends. Other errors mean that bytes arrived which could not be parsed, and these are
        // answered.
        if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
            ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
            ec == asio::error::eof) {
          beast::error_code ignored;
          self->stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
          return;
        }
        if (ec == http::error::header_limit) {
          return self->respond(ApiResponse::error(431, "The request head is too large."), false);
        }
        self->respond(ApiResponse::error(400, "The request could not be read."), false);
      });
}

// Judges the head before any of the body is read, then picks one of four paths: live speech,
// recording, upload or JSON. Refusals made here pass keepAlive false, because an unread body would
// otherwise be taken for the next request's head.
void HttpSession::onHeader() {
  // The guard and the routes read each of these once: a request that repeats one could be judged by one
  // copy and served by another.
  for (auto field : {http::field::host, http::field::origin, http::field::content_type}) {
    if (head_->get().count(field) > 1) {
      return respond(ApiResponse::error(400, "The request repeats its Host, Origin or Content-Type."), false);
    }
  }
  ApiRequest head = headOf(*head_);
  // Both must be set: ApiRequest's default for fromOwner is true, meant for in-process callers,
  // and would make every client the server's own user.
  head.peerUid = peer_.uid;
  head.fromOwner = peer_.owner;
  const bool upgrade = beast::websocket::is_upgrade(head_->get());
  if (auto refusal = context_.guard.check(head, upgrade)) return respond(*refusal, false);
  if (auto refusal = Router::refuseBadText(head)) return respond(*refusal, false);
  if (upgrade) {
    // Checking the speech key reads the database: not on an I/O thread.
    asio::post(context_.database, [self = shared_from_this(), head = std::move(head)] {
      auto verdict = self->context_.router.beginListen(head);
      // Back to the stream's executor before the stream or the parser is touched.
      asio::post(self->stream_.get_executor(), [self, verdict = std::move(verdict)] {
        if (auto* refusal = std::get_if<ApiResponse>(&verdict)) return self->respond(*refusal, false);
        const auto& params = std::get<ListenParams>(verdict);
        // The stream and the connection's hold move to the new session, so the connection stays
        // counted while speech runs. Nothing of this object is pending afterwards, and it goes
        // when the handler returns.
        auto session = std::make_shared<ListenSession>(
            std::move(self->stream_), params, self->context_.models, self->context_.recognition,
            self->context_.listenLimits, self->context_.speechSlots.take(params.accountId),
            std::move(self->connection_));
        session->run(self->head_->release());
      });
    });
    return;
  }
  if (Router::isPrerecorded(head)) {
    // A declared length is refused before the database is asked, so an oversized recording costs
    // no query.
    if (tooLarge(context_.maxListenBodyBytes))
      return respond(ApiResponse::error(413, "The recording is too large."), false);
    asio::post(context_.database, [self = shared_from_this(), head = std::move(head)]() mutable {
      auto verdict = self->context_.router.beginListen(head);
      asio::post(self->stream_.get_executor(),
                 [self, head = std::move(head), verdict = std::move(verdict)]() mutable {
                   if (auto* refusal = std::get_if<ApiResponse>(&verdict))
                     return self->respond(*refusal, false);
                   self->readRecording(std::move(head), std::get<ListenParams>(std::move(verdict)));
                 });
    });
    return;
  }
  if (Router::isUploadPath(head.path()) && head.method == "PUT") {
    // Claiming the link writes to the database: not on an I/O thread.
    asio::post(context_.database, [self = shared_from_this(), head = std::move(head)]() mutable {
      auto verdict = self->context_.router.beginUpload(head);
      auto* claim = std::get_if<Uploads::Claim>(&verdict);
      // Runs on the database executor, yet may read head_: the session has no operation pending
      // until the verdict is posted back. The claim is already made at this point, so a refusal
      // has to go through endUpload, whose answer replaces the claim as the verdict.
      if (claim && self->tooLarge(std::min(self->context_.maxUploadBytes, claim->maxBytes))) {
        verdict = self->context_.router.endUpload(*claim, httpError(413, "The upload is too large."));
      }
      asio::post(self->stream_.get_executor(),
                 [self, head = std::move(head), verdict = std::move(verdict)]() mutable {
                   if (auto* refusal = std::get_if<ApiResponse>(&verdict))
                     return self->respond(*refusal, false);
                   self->readUpload(std::move(head), std::get<Uploads::Claim>(std::move(verdict)));
                 });
    });
    return;
  }
  if (tooLarge(context_.maxJsonBytes))
    return respond(ApiResponse::error(413, "The request body is too large."), false);
  readBody(std::move(head));
}

bool HttpSession::tooLarge(uint64_t limit) const {
  auto declared = head_->content_length();
  // A body of exactly `limit` bytes passes. Without a declared length the answer is false, and the
  // body parser's own limit decides later.
  return declared && *declared > limit;
}

// A client that sent "Expect: 100-continue" may hold its body back until it is told to go on, so
// reading at once could wait for bytes that do not come. Without that header `next` runs directly,
// before this returns.
void HttpSession::continueThen(const ApiRequest& head, std::function<void()> next) {
  std::string expect = head.header("expect");
  std::transform(expect.begin(), expect.end(), expect.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  if (expect != "100-continue") return next();
  // async_write keeps just a reference to the message; the handler's copy of the pointer keeps it
  // alive until the write is over.
  auto res = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
  http::async_write(stream_, *res,
                    [self = shared_from_this(), res, next = std::move(next)](beast::error_code ec, size_t) {
                      if (ec) return;
                      next();
                    });
}

void HttpSession::readBody(ApiRequest head) {
  // Continues from the parsed head with a parser that collects a string; head_ is moved from and
  // must not be read after this. The limit has to be set anew, as the head parser had none.
  body_.emplace(std::move(*head_));
  body_->body_limit(context_.maxJsonBytes);
  stream_.expires_after(BODY_TIMEOUT);
  continueThen(head, [self = shared_from_this(), head = std::move(head)]() mutable {
    http::async_read(
        self->stream_, self->buffer_, *self->body_,
        [self, head = std::move(head)](beast::error_code ec, size_t) mutable {
          // Reached by a body that declared no length and grew past the limit. The rest of it is
          // still unread, hence no keep-alive.
          if (ec == http::error::body_limit) {
            return self->respond(ApiResponse::error(413, "The request body is too large."), false);
          }
          if (ec) return self->respond(ApiResponse::error(400, "The request body could not be read."), false);
          bool keepAlive = self->body_->get().keep_alive();
          head.body = std::move(self->body_->get().body());
          self->answer(head, keepAlive);
        });
  });
}

// Both ways lead to proceed, which must run on the stream's executor because it may respond
// directly. `request` is copied into the posted work, since the caller's object may be gone by
// then.
void HttpSession::answer(const ApiRequest& request, bool keepAlive) {
  if (!Router::answersAtOnce(request)) {
    // Deciding may read the database (a sign-in asks whether its account exists): not on an I/O thread.
    asio::post(context_.database, [self = shared_from_this(), request, keepAlive] {
      auto verdict = self->context_.router.begin(request);
      asio::post(self->stream_.get_executor(), [self, verdict = std::move(verdict), keepAlive]() mutable {
        self->proceed(std::move(verdict), keepAlive);
      });
    });
    return;
  }
  proceed(context_.router.begin(request), keepAlive);
}

// Answers at once, or queues the work the router deferred. Database work goes straight to its
// executor; other work must first get a place in the sign-in queue.
void HttpSession::proceed(std::variant<ApiResponse, Router::Deferred> verdict, bool keepAlive) {
  if (auto* done = std::get_if<ApiResponse>(&verdict)) return respond(*done, keepAlive);
  auto work = std::get<Router::Deferred>(std::move(verdict));
  if (work.queue == Router::Deferred::Queue::Database)
    return respondLater(std::move(work.run), keepAlive, context_.database, std::chrono::milliseconds(0),
                        work.stopsWithClient);
  // Sign-ins wait for hashing, in a bounded queue.
  const size_t maxCreations = std::max<size_t>(1, context_.maxQueuedSignIns / 2);
  std::atomic<size_t>* counters[] = {&context_.queuedSignIns,
                                     work.createsAccount ? &context_.queuedCreations : nullptr};
  const size_t caps[] = {context_.maxQueuedSignIns, maxCreations};
  for (size_t i = 0; i < 2; ++i) {
    // fetch_add returns the count before this request, so a cap of 8 admits those that saw 0 to 7.
    // Counting first and comparing after leaves no gap in which two requests could both take the
    // last place.
    if (!counters[i] || counters[i]->fetch_add(1) < caps[i]) continue;
    // Gives back what was taken so far, the failed counter included. A creation that finds 5
    // sign-ins of 8 but 4 creations of 4 has raised both and lowers both; one that fails on the
    // first counter has not touched the second.
    for (size_t j = 0; j <= i; ++j) {
      if (counters[j]) counters[j]->fetch_sub(1);
    }
    ApiResponse busy = ApiResponse::error(429, "Too many sign-ins at once. Try again in a moment.");
    busy.headers.emplace_back("Retry-After", "1");
    busy.headers.emplace_back("Cache-Control", "no-store");
    return respond(busy, keepAlive);
  }
  // The counts are given back when the work is done or dropped (the server stopping).
  auto release = std::shared_ptr<void>(counters[0], [a = counters[0], b = counters[1]](void*) {
    a->fetch_sub(1);
    if (b) b->fetch_sub(1);
  });
  respondLater(
      [run = std::move(work.run), release] {
        (void)release;  // held until the work is done
        return run();
      },
      keepAlive, context_.work, work.delay);
}

// The delay is spent on a timer and not in the executor, so a waiting request occupies none of its
// threads. The work itself runs on `executor`, the answer is written on the stream's.
void HttpSession::respondLater(std::function<ApiResponse()> work, bool keepAlive,
                               asio::any_io_executor executor, std::chrono::milliseconds delay,
                               bool stopsWithClient) {
  auto cancellation = std::make_shared<Cancellation>();
  auto done = std::make_shared<std::atomic<bool>>(false);
  // Armed before the work is queued, so a client that leaves while it waits its turn is noticed
  // too.
  if (stopsWithClient) watchForHangUp(cancellation, done);
  auto run = [self = shared_from_this(), work = std::move(work), keepAlive, executor, cancellation, done] {
    asio::post(executor, [self, work, keepAlive, cancellation, done] {
      std::shared_ptr<ApiResponse> response;
      {
        // Ties the cancellation to this thread for the duration of work() alone; the inner block
        // ends the scope before the answer is posted.
        Cancellation::Scope scope(*cancellation);
        response = std::make_shared<ApiResponse>(work());
      }
      // Set before the answer is posted: a client that closes after receiving it, or sends its
      // next request, must not count as one that gave up.
      done->store(true);
      asio::post(self->stream_.get_executor(),
                 [self, response, keepAlive] { self->respond(*response, keepAlive); });
    });
  };
  if (delay.count() <= 0) return run();
  // The handler holds the timer, which would otherwise be destroyed on return and cut its own wait
  // short.
  auto timer = std::make_shared<asio::steady_timer>(stream_.get_executor(), delay);
  timer->async_wait([timer, run = std::move(run)](beast::error_code) { run(); });
}

void HttpSession::watchForHangUp(std::shared_ptr<Cancellation> cancellation,
                                 std::shared_ptr<std::atomic<bool>> done) {
  auto& socket = stream_.socket();
  // Waits on the bare socket and reads nothing, so no byte of a following request is lost and the
  // stream's deadline plays no part.
  socket.async_wait(asio::socket_base::wait_read, [self = shared_from_this(), cancellation,
                                                   done](beast::error_code ec) {
    if (done->load() || ec == asio::error::operation_aborted) return;
    // Readable: the client closed its end (nothing to peek), reset it (an error), or sent its next request
    // ahead of this answer, which says nothing of its going: then the watch ends.
    char byte = 0;
    // MSG_PEEK leaves the byte for the next readHeader, and MSG_DONTWAIT keeps the I/O thread from
    // blocking.
    ssize_t n = ec ? -1 : ::recv(self->stream_.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return;
    // Woken with nothing to read: watch again. `!ec` matters because recv was not called when the
    // wait failed, and errno would then be left from some other call.
    if (n < 0 && !ec && (errno == EAGAIN || errno == EWOULDBLOCK))
      return self->watchForHangUp(cancellation, done);
    cancellation->cancel();
  });
}

// Streams the body to the claim's partial file, so its size does not weigh on memory. Whether the
// body arrives whole, grows too large or breaks off, the claim is settled through endUpload.
void HttpSession::readUpload(ApiRequest head, Uploads::Claim claim) {
  upload_.emplace(std::move(*head_));
  // The smaller of the two limits holds, as in the check of the declared length; here it also
  // catches a body that declared none.
  upload_->body_limit(std::min(context_.maxUploadBytes, claim.maxBytes));
  beast::error_code ec;
  // beast opens with fopen, whose file would take the umask's permissions: the file is made owner-only
  // first and then opened (and emptied) there.
  if (auto made = Uploads::createPartial(claim.partial); !made) {
    return respond(context_.router.endUpload(claim, made.error()), false);
  }
  upload_->get().body().open(claim.partial.c_str(), beast::file_mode::write, ec);
  if (ec) {
    return respond(context_.router.endUpload(claim, platformError("POSIX", ec.value(), ec.message())), false);
  }
  stream_.expires_after(UPLOAD_TIMEOUT);
  continueThen(head, [self = shared_from_this(), claim = std::move(claim)] {
    http::async_read(
        self->stream_, self->buffer_, *self->upload_, [self, claim](beast::error_code ec, size_t) {
          // Closed before the size is taken and before endUpload works with the file by its path.
          self->upload_->get().body().close();
          if (ec == http::error::body_limit) {
            return self->respondLater(
                [self, claim] {
                  return self->context_.router.endUpload(claim, httpError(413, "The upload is too large."));
                },
                false, self->context_.database);
          }
          if (ec) {  // the client went away: nobody to answer
            // Nothing is answered, but the claim still has to be ended, and that is database work.
            asio::post(self->context_.database, [self, claim] {
              (void)self->context_.router.endUpload(claim, httpError(400, "The upload was cut off."));
            });
            return;
          }
          std::error_code sizeError;
          uint64_t bytes = fs::file_size(claim.partial, sizeError);
          bool keepAlive = self->upload_->get().keep_alive();
          // Probing and hashing a large file takes a while: not on an I/O thread.
          self->respondLater([self, claim, bytes] { return self->context_.router.endUpload(claim, bytes); },
                             keepAlive, self->context_.work);
        });
  });
}

// Collects the whole recording in memory, then has it recognised on `passes`. It does not use
// respondLater, because here a client that left gets no answer at all and the recording is freed
// before the answer is written.
void HttpSession::readRecording(ApiRequest head, ListenParams params) {
  body_.emplace(std::move(*head_));
  body_->body_limit(context_.maxListenBodyBytes);
  stream_.expires_after(UPLOAD_TIMEOUT);
  continueThen(head, [self = shared_from_this(), params]() mutable {
    http::async_read(
        self->stream_, self->buffer_, *self->body_, [self, params](beast::error_code ec, size_t) mutable {
          if (ec == http::error::body_limit) {
            return self->respond(ApiResponse::error(413, "The recording is too large."), false);
          }
          if (ec) return;  // the client went away: nobody to answer
          bool keepAlive = self->body_->get().keep_alive();
          auto body = std::make_shared<std::string>(std::move(self->body_->get().body()));
          // The audio has been moved out, and the parser is not needed for the minutes a
          // transcription may take.
          self->body_.reset();
          auto cancellation = std::make_shared<Cancellation>();
          auto done = std::make_shared<std::atomic<bool>>(false);
          // Started here, on the stream's executor, before the recording joins the queue: one
          // whose client has left by its turn finds the cancellation already set.
          self->watchForHangUp(cancellation, done);
          asio::post(self->context_.passes, [self, params, body, keepAlive, cancellation, done]() mutable {
            // The test captures by reference, which holds because transcribeRecording returns
            // before this handler's captures go. It also turns true when the server stops; that
            // case is still answered.
            auto response = std::make_shared<ApiResponse>(self->transcribeRecording(
                *body, params, [&] { return cancellation->cancelled() || self->context_.stopping.load(); }));
            body.reset();
            done->store(true);
            if (cancellation->cancelled()) return;
            asio::post(self->stream_.get_executor(),
                       [self, response, keepAlive] { self->respond(*response, keepAlive); });
          });
        });
  });
}

// Blocks its thread until the transcription is finished or aborted, so it must run on `passes` and
// not on an I/O thread.
ApiResponse HttpSession::transcribeRecording(const std::string& body, ListenParams params,
                                             const std::function<bool()>& abort) {
  // The recorder and live connections come first: this thread (and the recognition library's threads that
  // it starts, which inherit it) runs at the lowest priority.
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
  // Read before the models are looked at, so that unusable audio is refused without waiting for
  // them to load.
  auto audio = Prerecorded::readBody(body, params);
  if (!audio) return ApiResponse::fromError(audio.error());
  auto model = context_.models.live();
  if (!model) {
    // The models are still loading: wait for them (or for their failure).
    auto settled = std::make_shared<std::promise<void>>();
    auto future = settled->get_future();
    context_.models.whenSettled([settled] { settled->set_value(); });
    // Wakes every 200 ms to ask `abort`; a plain wait would hold the thread until loading ended,
    // even with the client gone or the server stopping.
    while (future.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
      if (abort()) return ApiResponse::error(503, "The transcription was stopped.");
    }
    // Settled can also mean failed, so the model is asked for again and may still be missing.
    model = context_.models.live();
    if (!model) {
      return ApiResponse::error(503,
                                "The speech model could not be loaded: " + context_.models.status().error);
    }
  }
  // Failing to make an id does not fail the transcription: it goes on with an empty one.
  auto id = crypto::randomHex(16);
  Prerecorded::Options options;
  options.abort = abort;
  // True while any speech slot is taken; this is how the pass learns that live recognition needs
  // the machine.
  options.liveBusy = [this] { return context_.speechSlots.inUse() > 0; };
  // As many stretches at once as the models run transcriptions at once: the pass runs only while no live
  // recognition does.
  options.workers = models::SpeechModel::usableCores();
  auto result = Prerecorded::transcribe(*model, *audio, params, options, id ? *id : std::string());
  if (!result) return ApiResponse::fromError(result.error());
  return ApiResponse::json(200, *result);
}

// Ends the exchange: once the write succeeds, the next head is read or the connection closes. It
// must be called on the stream's executor and once for a request, as a second call would start a
// second write on the same stream.
void HttpSession::respond(const ApiResponse& response, bool keepAlive) {
  auto fill = [&](auto& res) {
    res.version(11);
    res.result(static_cast<http::status>(response.status));
    res.set(http::field::content_type, response.contentType);
    // `set` replaces a field of the same name, so a header in the response's list wins over the
    // content type set above.
    for (const auto& [name, value] : response.headers) res.set(name, value);
    res.keep_alive(keepAlive);
  };
  auto after = [self = shared_from_this(), keepAlive](beast::error_code ec, size_t) {
    // A failed write leaves the stream at an unknown point: no further read is started, and the
    // session ends with its last handler.
    if (ec) return;
    if (keepAlive) return self->readHeader();
    self->lingeringClose();
  };
  stream_.expires_after(response.file.empty() ? BODY_TIMEOUT : UPLOAD_TIMEOUT);
  if (!response.file.empty()) {
    auto res = std::make_shared<http::response<FileSliceBody>>();
    beast::error_code ec;
    res->body().file.open(response.file.c_str(), beast::file_mode::scan, ec);
    uint64_t size = ec ? 0 : res->body().file.size(ec);
    // Covers a failed open and a failed size alike. The error answer carries no file, so this call
    // takes the string branch and goes no deeper.
    if (ec) return respond(ApiResponse::error(404, "The file is gone."), keepAlive);
    fill(*res);
    // The whole file unless a range narrows it below; an empty or unreadable Range leaves this in
    // place with status 200.
    res->body().length = size;
    if (response.fileRange) {
      res->set(http::field::accept_ranges, "bytes");
      auto range = byteRange(*response.fileRange, size);
      // For 1000 bytes, "bytes=-200" gives first 800 and length 200, sent as "bytes 800-999/1000";
      // the header names the last byte, hence the minus one.
      if (auto* part = std::get_if<ByteRange>(&range); part && response.status == 200) {
        res->result(http::status::partial_content);
        res->set(http::field::content_range, "bytes " + std::to_string(part->first) + "-" +
                                                 std::to_string(part->first + part->length - 1) + "/" +
                                                 std::to_string(size));
        res->body().first = part->first;
        res->body().length = part->length;
      } else if (std::holds_alternative<Unsatisfiable>(range)) {
        res->result(http::status::range_not_satisfiable);
        res->set(http::field::content_range, "bytes */" + std::to_string(size));
        res->body().length = 0;
      }
    }
    // Must follow the range handling, since it fixes the Content-Length from the body's final
    // length.
    res->prepare_payload();
    http::async_write(stream_, *res, [res, after](beast::error_code ec, size_t n) { after(ec, n); });
    return;
  }
  auto res = std::make_shared<http::response<http::string_body>>();
  fill(*res);
  // Copied, because `response` belongs to the caller and may be gone before the write is over.
  res->body() = response.body;
  res->prepare_payload();
  http::async_write(stream_, *res, [res, after](beast::error_code ec, size_t n) { after(ec, n); });
}

void HttpSession::lingeringClose() {
  beast::error_code ec;
  // Closes the sending half alone. Closing the socket outright with received bytes still unread
  // would make TCP send a reset, which can cost the client the answer just written.
  stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  drain_.resize(64 * 1024);
  stream_.expires_after(LINGER_TIMEOUT);  // one deadline for the whole drain
  drainRest();
}

void HttpSession::drainRest() {
  // Each read overwrites drain_, as the bytes are of no use. The loop ends when the client closes
  // or the deadline set by lingeringClose passes; no read here renews it, so a client that keeps
  // sending cannot hold the connection open.
  stream_.async_read_some(asio::buffer(drain_), [self = shared_from_this()](beast::error_code ec, size_t) {
    if (!ec) return self->drainRest();
    beast::error_code ignored;
    self->stream_.socket().close(ignored);
  });
}

}  // namespace kt::server

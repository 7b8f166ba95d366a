#include "server/TallywickServer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "core/Files.h"
#include "core/LoopbackListener.h"
#include "server/accounts/Accounts.h"
#include "server/http/HttpSession.h"
#include "server/http/RequestGuard.h"
#include "server/http/Router.h"
#include "server/http/Slots.h"
#include "server/library/Library.h"
#include "server/library/SummaryWorker.h"
#include "server/library/Uploads.h"
#include "server/models/SpeechModels.h"
#include "server/models/TextModel.h"
#include "server/speech/SpeechKeys.h"
#include "server/store/Database.h"

namespace kt::server {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

// Members are destroyed in reverse order: the threads stop first (destructor), then the sockets and the
// sessions they hold, then the decoders and stores those sessions use.
struct TallywickServer::Impl {
  ServerConfig config;
  WallClock clock;
  std::unique_ptr<Database> db;
  std::optional<Accounts> accounts;
  std::optional<Uploads> uploads;
  std::optional<Library> library;
  std::optional<SpeechKeys> speechKeys;
  std::optional<models::SpeechModels> models;
  std::optional<SummaryWorker> summaries;  // after the Library, which it works through
  std::optional<Router> router;
  std::optional<RequestGuard> guard;
  std::optional<Slots> speechSlots;
  std::atomic<size_t> queuedSignIns{0};
  std::atomic<size_t> queuedCreations{0};
  std::optional<HttpSession::Context> context;
  asio::thread_pool recognition;
  asio::thread_pool work;
  asio::thread_pool database;
  asio::thread_pool passes{1};
  std::atomic<bool> stopping{false};
  asio::io_context io;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> acceptPause;
  // Open connections, by the local user the client runs as: the server's own user has a budget that no
  // one else can use up; every other user (and peers whose user cannot be told, as one) has a smaller one,
  // within one budget for them all. Each connection holds its slot until it ends.
  std::optional<Slots> ownConnections;
  std::optional<Slots> otherConnections;
  uint32_t ownerUid = 0;
  std::vector<std::thread> threads;
  std::string base;
  uint16_t port = 0;

  Impl(int recognitionThreads, int workThreads, int databaseThreads)
      : recognition(static_cast<size_t>(std::max(1, recognitionThreads))),
        work(static_cast<size_t>(std::max(1, workThreads))),
        database(static_cast<size_t>(std::max(1, databaseThreads))) {}

  // The user of a loopback client, from the kernel's table row of the client's end.
  static std::optional<uint32_t> peerUid(const tcp::socket& socket) {
    boost::system::error_code ec, ec2;
    auto peer = socket.remote_endpoint(ec);
    auto local = socket.local_endpoint(ec2);
    if (ec || ec2) return std::nullopt;
    auto address = peer.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
      address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    if (!address.is_loopback()) return std::nullopt;
    return LoopbackListener::currentSocketOwner(
        {peer.address().to_string(), peer.port(), local.address().to_string(), local.port()});
  }

  // The connection's slot in its user's budget; null when that budget is spent.
  std::shared_ptr<void> connectionSlot(const HttpSession::Peer& peer) {
    if (peer.owner) return ownConnections->take(ownerUid);
    return otherConnections->take(peer.uid ? int64_t(*peer.uid) : -1);
  }

  void accept() {
    acceptor->async_accept(asio::make_strand(io), [this](boost::system::error_code ec, tcp::socket socket) {
      if (!acceptor->is_open()) return;
      if (ec) {
        // Out of descriptors (EMFILE, ENFILE) or memory: accepting again at once would fail again and
        // spin; wait for connections to end.
        acceptPause->expires_after(std::chrono::milliseconds(100));
        acceptPause->async_wait([this](boost::system::error_code waitError) {
          if (!waitError) accept();
        });
        return;
      }
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      HttpSession::Peer peer;
      peer.uid = peerUid(socket);
      peer.owner = peer.uid == ownerUid;
      if (auto slot = connectionSlot(peer)) {
        std::make_shared<HttpSession>(std::move(socket), *context, std::move(slot), peer)->run();
      } else {
        refuseBusy(std::move(socket));
      }
      accept();
    });
  }

  // Over the cap: a short 503 and the connection is closed.
  static void refuseBusy(tcp::socket socket) {
    static const std::string BUSY =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nRetry-After: 1\r\n"
        "Connection: close\r\nContent-Length: 44\r\n\r\n{\"error\":\"Too many connections. Try again.\"}";
    auto held = std::make_shared<tcp::socket>(std::move(socket));
    asio::async_write(*held, asio::buffer(BUSY), [held](boost::system::error_code, size_t) {
      boost::system::error_code ignored;
      held->shutdown(tcp::socket::shutdown_both, ignored);
      held->close(ignored);
    });
  }
};

namespace {

// The notes' summarizer: the language model is fetched (or read from the user's folder) and loaded at
// the first summary asked for, and kept; a model that cannot be had fails that summary and is tried again
// at the next.
SummaryWorker::Summarize summarizer(const ServerConfig& config) {
  struct Loaded {
    std::mutex mutex;
    std::shared_ptr<models::TextModel> model;
  };
  auto loaded = std::make_shared<Loaded>();
  return [loaded, name = config.summaryModel, folder = config.summaryModelDir, cache = config.hubCache,
          threads = config.summaryThreads](const SummaryWorker::Job& job) -> Result<SummaryWorker::Written> {
    std::shared_ptr<models::TextModel> model;
    {
      std::lock_guard lock(loaded->mutex);
      if (!loaded->model) {
        std::filesystem::path dir = folder;
        if (dir.empty()) {
          auto fetched = models::TextModel::fetch(name, cache, nullptr);
          if (!fetched) return fetched.error();
          dir = *fetched;
        }
        auto made = models::TextModel::load(dir, folder.empty() ? name : dir.string());
        if (!made) return made.error();
        loaded->model = *made;
      }
      model = loaded->model;
    }
    std::vector<models::TranscriptLine> lines;
    for (const auto& l : job.lines) lines.push_back({l.speaker, l.text, l.atMs});
    models::SummarizeOptions o;
    o.durationMs = job.durationMs;
    o.progress = job.progress;
    o.chat.threads = threads;
    o.chat.abort = job.stop;
    auto s = models::summarize(*model, lines, o);
    if (!s) return s.error();
    nlohmann::json items = nlohmann::json::array();
    for (const auto& a : s->actionItems) {
      nlohmann::json item{{"text", a.text}};
      if (a.owner) item["owner"] = *a.owner;
      if (a.due) item["due"] = *a.due;
      if (a.atMs) item["at_ms"] = *a.atMs;
      items.push_back(std::move(item));
    }
    return SummaryWorker::Written{
        nlohmann::json{{"text", s->text}, {"decisions", s->decisions}, {"action_items", std::move(items)}},
        s->coveredMs, s->title};
  };
}

// The data folder holds every account's recordings and sign-ins: it must be this user's own and closed to
// others. One made by someone else is refused (they could read or swap its files); an existing one that
// others may enter is closed to them.
Result<void> secureDataFolder(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0)
    return platformError("POSIX", errno, dir.string() + ": " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return recorderError(dir.string() + " is not a folder.");
  if (st.st_uid != ::geteuid()) return recorderError(dir.string() + " belongs to another user.");
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    return platformError("POSIX", errno, dir.string() + ": " + std::strerror(errno));
  }
  return {};
}

Result<void> prepareFolders(const ServerConfig& c) {
  for (const fs::path& dir : {c.dataDir, c.audioDir, c.dataDir / "partial"}) {
    if (auto r = files::makeDirs(dir, 0700); !r) return r;
    if (auto r = secureDataFolder(dir); !r) return r;
  }
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(c.dataDir / "partial", ec)) fs::remove(entry.path(), ec);
  return {};
}

Error socketError(const std::string& what, const boost::system::error_code& ec) {
  return platformError("socket", ec.value(), what + ": " + ec.message());
}

}  // namespace

Result<std::unique_ptr<TallywickServer>> TallywickServer::start(ServerConfig config, WallClock clock) {
  if (config.database.empty()) config.database = "sqlite:" + (config.dataDir / "library.sqlite3").string();
  if (config.audioDir.empty()) config.audioDir = config.dataDir / "audio";
  if (auto r = prepareFolders(config); !r) return r.error();
  auto impl = std::make_unique<Impl>(config.recognitionThreads, config.workThreads, config.databaseThreads);
  impl->config = config;
  impl->clock = clock;

  // A reader connection per database thread: a search that takes long holds up neither the other thread's
  // reads nor any write.
  auto db = Database::open(config.database, Database::Options{.readers = std::max(1, config.databaseThreads),
                                                              .statementLimit = config.statementLimit});
  if (!db) return db.error();
  impl->db = std::move(*db);
  {
    // Uploads that were arriving when the server last stopped never completed. A shared database also
    // holds the uploads other instances are receiving now: there only those whose link expired longer
    // ago than any upload may last are taken as broken off.
    int64_t before =
        impl->db->engine() == Database::Engine::Sqlite ? INT64_MAX : clock() - Uploads::RECEIVING_LIMIT_MS;
    if (auto r = Uploads::failBrokenOff(*impl->db, config.audioDir, before); !r) return r.error();
  }

  boost::system::error_code ec;
  auto address = asio::ip::make_address(config.host, ec);
  if (ec) return socketError("listen address " + config.host, ec);
  tcp::endpoint endpoint(address, config.port);
  impl->acceptor.emplace(impl->io);
  impl->acceptor->open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor->bind(endpoint, ec);
  if (!ec) impl->acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return socketError("listen on " + config.host + ":" + std::to_string(config.port), ec);
  uint16_t port = impl->acceptor->local_endpoint().port();
  impl->port = port;
  std::string host = address.is_v6() ? "[" + config.host + "]" : config.host;
  impl->base = "http://" + host + ":" + std::to_string(port);

  impl->accounts.emplace(*impl->db, clock, config.passwordIterations,
                         std::chrono::duration_cast<std::chrono::milliseconds>(config.tokenIdleLifetime));
  impl->uploads.emplace(
      *impl->db, config.audioDir, config.dataDir / "partial", clock, config.uploadLinkTtl,
      Uploads::Limits{.maxOpenLinks = config.maxOpenUploadLinks, .maxUnfiledBytes = config.maxUnfiledBytes});
  impl->library.emplace(*impl->db, config.audioDir, clock, config.minSeconds);
  impl->speechKeys.emplace(*impl->db, clock, config.speechKeyTtl);
  if (!config.summaryModel.empty() || !config.summaryModelDir.empty()) {
    impl->summaries.emplace(*impl->library, summarizer(config));
    impl->summaries->start();
  }
  impl->models.emplace(models::SpeechModels::Settings{.live = config.speechModel,
                                                      .fast = config.fastSpeechModel,
                                                      .liveFolder = config.modelDir,
                                                      .hubCache = config.hubCache,
                                                      .convertedDir = config.convertedModels});
  impl->models->start();
  impl->router.emplace(
      Router::Services{*impl->accounts, *impl->uploads, *impl->library, *impl->speechKeys, *impl->models},
      config.publicBase.empty() ? impl->base : config.publicBase,
      Router::Options{.maxJsonDepth = config.maxJsonDepth,
                      .signIn = {.failures = config.signInFailures, .window = config.signInWindow},
                      .clock = clock});
  impl->guard.emplace(config.host, port, config.publicBase);
  impl->speechSlots.emplace(
      Slots::Limits{.overall = config.maxSpeechSessions, .perKey = config.maxSpeechSessionsPerAccount});
  impl->ownerUid = ::geteuid();
  impl->ownConnections.emplace(
      Slots::Limits{.overall = config.maxConnections, .perKey = config.maxConnections});
  impl->otherConnections.emplace(
      Slots::Limits{.overall = config.maxConnections, .perKey = config.maxConnectionsPerUser});
  impl->acceptPause.emplace(impl->io);
  impl->context.emplace(HttpSession::Context{
      *impl->router, *impl->models, impl->recognition.get_executor(), config.maxJsonBytes,
      config.maxUploadBytes, ListenSession::Limits{config.speechIdle}, *impl->guard, *impl->speechSlots,
      impl->work.get_executor(), config.maxQueuedSignIns, impl->queuedSignIns, impl->queuedCreations,
      impl->database.get_executor(), impl->passes.get_executor(), config.maxListenBodyBytes, impl->stopping});

  if (!config.portFile.empty()) {
    if (auto r = files::writeAtomic(config.portFile, std::to_string(port) + "\n", 0644); !r) return r.error();
  }
  impl->accept();
  for (int i = 0; i < std::max(1, config.ioThreads); ++i)
    impl->threads.emplace_back([io = &impl->io] { io->run(); });
  return std::unique_ptr<TallywickServer>(new TallywickServer(std::move(impl)));
}

TallywickServer::TallywickServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TallywickServer::~TallywickServer() {
  // Once the threads are gone nothing runs; the acceptor, the sessions and the decoders then go in the order
  // of Impl's members.
  impl_->stopping = true;
  impl_->io.stop();
  for (auto& t : impl_->threads) t.join();
  impl_->passes.stop();
  impl_->passes.join();
  impl_->work.stop();
  impl_->work.join();
  impl_->database.stop();
  impl_->database.join();
  impl_->recognition.stop();
  impl_->recognition.join();
}

uint16_t TallywickServer::port() const {
  return impl_->port;
}
std::string TallywickServer::base() const {
  return impl_->base;
}
Library& TallywickServer::library() {
  return *impl_->library;
}

Router& TallywickServer::router() {
  return *impl_->router;
}
const ServerConfig& TallywickServer::config() const {
  return impl_->config;
}

}  // namespace kt::server

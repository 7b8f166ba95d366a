#pragma once
// The local backend running in-process on a free loopback port, with its own data folder and a wall clock
// the test can move, plus small helpers to call it over real HTTP.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "TestDatabase.h"
#include "platform/HttpClient.h"
#include "server/TallywickServer.h"
#include "support/TempDir.h"

namespace kt::test {

class ServerHarness {
 public:
  explicit ServerHarness(const std::function<void(server::ServerConfig&)>& adjust = {});
  // The same on `engine`'s database (a fresh one of its own for PostgreSQL).
  explicit ServerHarness(Engine engine, const std::function<void(server::ServerConfig&)>& adjust = {});

  Engine engine() const { return database_.engine(); }
  // The --database URL of the server.
  std::string databaseUrl() const;
  // The first column of the first row `sql` answers, read from the server's database on a connection of
  // its own; -1 when there is none.
  int64_t scalar(const std::string& sql);
  // Everything the server keeps of its accounts: the bytes of its data folder's files, and on PostgreSQL
  // every row of every table as text.
  std::string storedText();

  server::TallywickServer& server() { return *server_; }
  std::string base() const { return server_->base(); }
  uint16_t port() const { return server_->port(); }
  const std::filesystem::path& dataDir() const { return data_; }
  const std::filesystem::path& scratch() const { return tmp_.path(); }
  void advanceClock(std::chrono::milliseconds d) { *offset_ += d.count(); }

  // One request; transport failures fail the test and answer status 0.
  HttpResponse request(const std::string& method, const std::string& path, const std::string& body = "",
                       const std::vector<std::pair<std::string, std::string>>& headers = {});
  HttpResponse post(const std::string& path, const nlohmann::json& body, const std::string& token);
  // Signs in (creating the account on first use) and answers the bearer token.
  std::string signIn(const std::string& email, const std::string& password = "correct horse");
  // Sends `bytes` as they are on a new connection, reads until the server closes it, and answers the status
  // of the first response (0 when none came), everything read in `response` when given.
  int raw(const std::string& bytes, std::string* response = nullptr);
  // An action on api/notes/desktop; the answer's JSON (or null) and status.
  std::pair<long, nlohmann::json> desktop(const std::string& token, const nlohmann::json& body);
  // A note filed through the contract: an upload of a recording of its own (no two calls send the same
  // audio), a live transcript whose `lines` come in one "live_end" push, and "finish" with
  // "duration_sec" 7 and the members of `finish`. Answers the finish answer.
  nlohmann::json fileNote(const std::string& token, const nlohmann::json& lines,
                          const nlohmann::json& finish = nlohmann::json::object());
  // GET/PATCH/DELETE... of `path` with the bearer token (and a JSON body when given).
  HttpResponse call(const std::string& method, const std::string& path, const std::string& token,
                    const nlohmann::json& body = nullptr);

 private:
  TempDir tmp_;
  TestDatabase database_;
  std::filesystem::path data_;
  std::shared_ptr<std::atomic<int64_t>> offset_ = std::make_shared<std::atomic<int64_t>>(0);
  std::unique_ptr<server::TallywickServer> server_;
  int recordings_ = 0;
};

nlohmann::json parseJson(const std::string& text);

}  // namespace kt::test

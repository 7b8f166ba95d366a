#include "ServerHarness.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include "platform/curl/CurlHttpClient.h"
#include "server/store/Database.h"
#include "support/Media.h"

namespace kt::test {

using nlohmann::json;

// Exceptions are off, so text that is not JSON gives a discarded value. contains() answers false
// on it, which is why callers test that before reading a member.
nlohmann::json parseJson(const std::string& text) {
  return json::parse(text, nullptr, false);
}

ServerHarness::ServerHarness(const std::function<void(server::ServerConfig&)>& adjust)
    : ServerHarness(Engine::Sqlite, adjust) {}

ServerHarness::ServerHarness(Engine engine, const std::function<void(server::ServerConfig&)>& adjust)
    : database_(engine), data_(tmp_ / "data") {
  server::ServerConfig config;
  config.dataDir = data_;
  config.database = database_.url();
  config.port = 0;
  config.passwordIterations = 1000;  // hashing speed is not under test here
  config.summaryModel.clear();       // a test that summarises names its model
  if (adjust) adjust(config);
  auto offset = offset_;
  server::WallClock clock = [offset, system = server::systemWallClock()] {
    return system() + offset->load();
  };
  auto started = server::TallywickServer::start(config, clock);
  if (!started) throw std::runtime_error("server did not start: " + started.error().description);
  server_ = std::move(*started);
}

// An empty URL leaves the choice to the server, which then uses library.sqlite3 in its data
// folder; the same path is rebuilt here and must stay in step with that default.
std::string ServerHarness::databaseUrl() const {
  return database_.url().empty() ? "sqlite:" + (data_ / "library.sqlite3").string() : database_.url();
}

int64_t ServerHarness::scalar(const std::string& sql) {
  auto db = server::Database::open(databaseUrl());
  if (!db) {
    ADD_FAILURE() << db.error().description;
    return -1;
  }
  // Named so that it lives until the function returns, past the last use of the query.
  auto held = (*db)->lock();
  auto q = (*db)->query(sql);
  int64_t n = q.next() ? q.integer(0) : -1;
  // A failed query also yields no row, so the status tells an error from an empty answer; both
  // give -1.
  EXPECT_TRUE(q.status().ok()) << sql << ": " << q.status().error().description;
  return n;
}

std::string ServerHarness::storedText() {
  std::string stored;
  // The iterator does not descend, so only files directly in the data folder are read and
  // subfolders are left out.
  for (const auto& entry : std::filesystem::directory_iterator(data_)) {
    if (entry.is_regular_file()) stored += readFile(entry.path());
  }
  // The SQLite database is itself one of the files just read.
  if (engine() == Engine::Sqlite) return stored;
  auto db = server::Database::open(databaseUrl());
  if (!db) {
    ADD_FAILURE() << db.error().description;
    return stored;
  }
  auto held = (*db)->lock();
  std::vector<std::string> tables;
  auto names = (*db)->query("SELECT tablename FROM pg_tables WHERE schemaname = 'public'");
  while (names.next()) tables.push_back(names.text(0));
  // The names were read to the end first, so each table's query has the connection to itself.
  // Casting the row alias to text gives all columns at once, whatever the table's layout.
  for (const auto& table : tables) {
    // Table names come from the catalogue, quoted as identifiers.
    auto rows = (*db)->query("SELECT t::text FROM \"" + table + "\" t");
    while (rows.next()) stored += rows.text(0) + "\n";
    EXPECT_TRUE(rows.status().ok()) << table;
  }
  return stored;
}

HttpResponse ServerHarness::request(const std::string& method, const std::string& path,
                                    const std::string& body,
                                    const std::vector<std::pair<std::string, std::string>>& headers) {
  HttpRequest req;
  req.method = method;
  // Upload links come back as full URLs and are used unchanged; "/api/me" gets the server's base
  // in front.
  req.url = path.rfind("http", 0) == 0 ? path : base() + path;
  req.body = body;
  req.headers = headers;
  req.timeout = std::chrono::seconds(30);
  auto r = CurlHttpClient::perform(req);
  if (!r) {
    ADD_FAILURE() << method << " " << path << ": " << r.error().description;
    return HttpResponse{};
  }
  return *r;
}

HttpResponse ServerHarness::post(const std::string& path, const json& body, const std::string& token) {
  std::vector<std::pair<std::string, std::string>> headers{{"content-type", "application/json"}};
  if (!token.empty()) headers.emplace_back("authorization", "Bearer " + token);
  return request("POST", path, body.dump(), headers);
}

std::string ServerHarness::signIn(const std::string& email, const std::string& password) {
  auto r = post("/api/auth/signin", json{{"email", email}, {"password", password}}, "");
  json answer = parseJson(r.body);
  if (r.status != 200 || !answer.contains("token")) {
    ADD_FAILURE() << "sign-in failed: " << r.status << " " << r.body;
    return {};
  }
  return answer["token"];
}

int ServerHarness::raw(const std::string& bytes, std::string* response) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({asio::ip::make_address("127.0.0.1"), port()}, ec);
  if (ec) return 0;
  // A write error is not final: the first read overwrites ec, so an answer sent before the server
  // took all the bytes can still be collected.
  asio::write(socket, asio::buffer(bytes), ec);
  std::string text;
  char buf[4096];
  for (;;) {
    size_t n = socket.read_some(asio::buffer(buf), ec);
    text.append(buf, n);
    if (ec) break;  // the requests ask for "Connection: close", so the server ends the connection
  }
  if (response) *response = text;
  // "HTTP/1.1 404 Not Found"
  if (text.size() < 12 || text.rfind("HTTP/1.1 ", 0) != 0) return 0;
  // The prefix takes 9 characters and the code 3, hence the minimum of 12; the line above gives
  // 404.
  return std::stoi(text.substr(9, 3));
}

std::pair<long, json> ServerHarness::desktop(const std::string& token, const json& body) {
  auto r = post("/api/notes/desktop", body, token);
  return {r.status, parseJson(r.body)};
}

json ServerHarness::fileNote(const std::string& token, const json& lines, const json& finish) {
  // Recordings of different lengths differ, so that none is taken for a copy of another.
  std::filesystem::path m4a = scratch() / ("note" + std::to_string(++recordings_) + ".m4a");
  // The counter has already gone up, so the first recording lasts 6.1 s and the second 6.2 s.
  if (!makeM4a(m4a, 6 + 0.1 * recordings_)) ADD_FAILURE() << "no recording made";
  auto link = parseJson(post("/api/notes/audio-url", json{{"ext", "m4a"}}, token).body);
  auto put = request("PUT", link.value("upload_url", ""), readFile(m4a), {{"content-type", "audio/mp4"}});
  EXPECT_EQ(put.status, 200) << put.body;
  std::string liveId = desktop(token, json{{"action", "live_start"}}).second.value("live_id", "");
  desktop(token, json{{"action", "live_end"}, {"live_id", liveId}, {"lines", lines}, {"partial", nullptr}});
  json body{{"action", "finish"}, {"path", link["path"]}, {"duration_sec", 7}, {"live_id", liveId}};
  // Applied last, so members of `finish` replace the defaults: {"duration_sec": 9} sends 9 instead
  // of 7.
  body.update(finish);
  auto [status, answer] = desktop(token, body);
  EXPECT_EQ(status, 200) << answer;
  return answer;
}

HttpResponse ServerHarness::call(const std::string& method, const std::string& path, const std::string& token,
                                 const json& body) {
  std::vector<std::pair<std::string, std::string>> headers{{"authorization", "Bearer " + token}};
  // Only null means no body; an empty object is still sent as "{}" with its content type.
  if (body.is_null()) return request(method, path, "", headers);
  headers.emplace_back("content-type", "application/json");
  return request(method, path, body.dump(), headers);
}

}  // namespace kt::test

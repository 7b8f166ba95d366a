#pragma once
// A scriptable backend on a real loopback HTTP server, answering the desktop contract: upload links that
// point back at itself, the upload itself, and the desktop actions. Tests change the answers per call.
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>

#include "support/TestHttpServer.h"

namespace kt::test {

class BackendStub {
 public:
  BackendStub();
  TestHttpServer& server() { return server_; }
  std::string base() const { return server_.base(); }

  // Answers; each can be replaced at any time.
  void setLinkReply(Reply r);
  void setUploadReply(Reply r);
  void setFinishReply(Reply r);
  // Answer for other desktop actions (live_token, live_start, live_push, live_end): by action name.
  void setActionReply(const std::string& action, Reply r);

  // Recorded requests with a JSON body, by action ("audio-url" for the link request, "upload" for PUTs).
  std::vector<nlohmann::json> bodies(const std::string& action) const;
  size_t count(const std::string& action) const;

 private:
  Reply answer(const RecordedRequest& r);
  mutable std::mutex mutex_;
  Reply link_, upload_{200, ""}, finish_{200, R"({"note_id":1,"title":"Meeting notes"})"};
  std::map<std::string, Reply> actions_;
  std::vector<std::pair<std::string, nlohmann::json>> seen_;
  TestHttpServer server_;
};

}  // namespace kt::test

/*
 * Serves scripted replies over HTTP and logs each request that reaches the handler. One function
 * does both, choosing by target first and by the body's action second. A single mutex guards
 * replies and log, so a test may change or read them while requests are being answered.
 */
#include "support/BackendStub.h"

namespace kt::test {

using nlohmann::json;

BackendStub::BackendStub() : server_([this](const RecordedRequest& r) { return answer(r); }, 1 << 20) {
  // Built in the body because the link needs the server's own address, which exists only once
  // server_ is constructed.
  link_ = Reply{200, json{{"upload_url", server_.base() + "/upload/one"}, {"path", "rec/one.m4a"}}.dump()};
}

void BackendStub::setLinkReply(Reply r) {
  std::lock_guard lock(mutex_);
  link_ = std::move(r);
}
void BackendStub::setUploadReply(Reply r) {
  std::lock_guard lock(mutex_);
  upload_ = std::move(r);
}
void BackendStub::setFinishReply(Reply r) {
  std::lock_guard lock(mutex_);
  finish_ = std::move(r);
}
void BackendStub::setActionReply(const std::string& action, Reply r) {
  std::lock_guard lock(mutex_);
  actions_[action] = std::move(r);
}

Reply BackendStub::answer(const RecordedRequest& r) {
  std::lock_guard lock(mutex_);
  if (r.target.rfind("/upload/", 0) == 0) {
    seen_.emplace_back("upload", json{{"bytes", r.bodyBytes}, {"type", r.header("content-type")}});
    return upload_;
  }
  // Parsing without exceptions: malformed JSON gives a discarded value, which is not an object, so
  // the request is logged under the empty action.
  json body = json::parse(r.body, nullptr, false);
  if (r.target == "/api/notes/audio-url") {
    seen_.emplace_back("audio-url", body);
    return link_;
  }
  std::string action = body.is_object() && body.contains("action") && body["action"].is_string()
                           ? body["action"].get<std::string>()
                           : "";
  seen_.emplace_back(action, body);
  if (action == "finish") return finish_;
  auto it = actions_.find(action);
  return it == actions_.end() ? Reply{200, "{}"} : it->second;
}

std::vector<json> BackendStub::bodies(const std::string& action) const {
  std::lock_guard lock(mutex_);
  std::vector<json> out;
  for (auto& [a, b] : seen_) {
    if (a == action) out.push_back(b);
  }
  return out;
}

size_t BackendStub::count(const std::string& action) const {
  // Takes no lock here, since bodies() locks the same non-recursive mutex.
  return bodies(action).size();
}

}  // namespace kt::test

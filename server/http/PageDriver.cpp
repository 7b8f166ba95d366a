/*
 * Answers the page and its driver script before normal routing and returns nullopt for other
 * paths, which leaves them to the caller. The script is read from disk on each GET and marked
 * no-store, so a changed file takes effect at the next load.
 */
#include "server/http/PageDriver.h"

#include "core/Files.h"
#include "server/web/WebAssets.h"

namespace kt::server {

PageDriver::PageDriver(std::filesystem::path dir) : dir_(std::move(dir)) {}

std::optional<ApiResponse> PageDriver::intercept(const ApiRequest& request) {
  const std::string_view path = request.path();
  const bool get = request.method == "GET";
  if (path == "/" || path == "/index.html") return get ? page() : ApiResponse::methodNotAllowed("GET");
  if (path == "/driver.js") {
    if (!get) return ApiResponse::methodNotAllowed("GET");
    auto script = files::readAll(dir_ / "driver.js");
    if (!script) return ApiResponse::error(404, "No driver script.");
    ApiResponse r{200, "text/javascript; charset=utf-8", *script, {}, {}};
    r.headers.emplace_back("Cache-Control", "no-store");
    return r;
  }
  return std::nullopt;
}

ApiResponse PageDriver::page() const {
  const WebAsset* asset = findWebAsset("/");
  std::string body(asset->body);
  // The last closing body tag counts, so markup before it is already parsed when the script runs.
  auto end = body.rfind("</body>");
  body.insert(end == std::string::npos ? body.size() : end, std::string(SCRIPT_TAG) + "\n");
  return ApiResponse::webPage(std::string(asset->contentType), std::move(body));
}

}  // namespace kt::server

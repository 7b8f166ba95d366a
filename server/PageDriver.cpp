/*
 * Answers requests for the start page and for `/driver.js` in the router's place, and lets the
 * rest through by returning nothing. The page is the built-in one with a script tag added, and the
 * script comes from `dir_`.
 */
#include "server/PageDriver.h"

#include <fstream>
#include <sstream>

#include "server/WebAssets.h"

namespace kt::server {

namespace {

std::optional<std::string> readText(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

ApiResponse methodNotAllowed(const char* allow) {
  ApiResponse r = ApiResponse::error(405, "Method not allowed.");
  r.headers.emplace_back("Allow", allow);
  return r;
}

}  // namespace

PageDriver::PageDriver(std::filesystem::path dir) : dir_(std::move(dir)) {}

std::optional<ApiResponse> PageDriver::intercept(const ApiRequest& request) {
  const std::string_view path = request.path();
  const bool get = request.method == "GET";
  if (path == "/" || path == "/index.html") return get ? page() : methodNotAllowed("GET");
  if (path == "/driver.js") {
    if (!get) return methodNotAllowed("GET");
    // Read again for each request and sent with `no-store`, so an edited script takes effect on
    // the next load without a restart.
    auto script = readText(dir_ / "driver.js");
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
  // The last closing tag is used, in case the same text appears earlier, for example inside a
  // script. Without one the tag goes at the end of the page.
  auto end = body.rfind("</body>");
  body.insert(end == std::string::npos ? body.size() : end, std::string(SCRIPT_TAG) + "\n");
  ApiResponse r{200, std::string(asset->contentType), std::move(body), {}, {}};
  r.headers.emplace_back("Cache-Control", "no-cache");
  return r;
}

}  // namespace kt::server

/*
 * Answers the two paths of an automated run, the web page with a script tag added and the script
 * itself, and gives nullopt for other paths. Both read the script from disk anew, so the page's
 * policy follows the file as it stands at that request.
 */
#include "server/http/PageDriver.h"

#include "core/Files.h"
#include "server/web/WebAssets.h"

namespace kt::server {

PageDriver::PageDriver(std::filesystem::path dir) : dir_(std::move(dir)) {}

std::optional<ApiResponse> PageDriver::intercept(const ApiRequest& request) {
  const std::string_view path = request.path();
  const bool get = request.method == "GET";
  if (path == "/" || path == "/index.html") return get ? page(request) : ApiResponse::methodNotAllowed("GET");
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

ApiResponse PageDriver::page(const ApiRequest& request) const {
  const WebAsset* asset = findWebAsset("/");
  std::string body(asset->body);
  auto end = body.rfind("</body>");
  // The last closing body tag counts, since the same text may stand earlier inside a script; a
  // page without one gets the tag at its very end.
  body.insert(end == std::string::npos ? body.size() : end, std::string(SCRIPT_TAG) + "\n");
  // The driver talks to the run's control server: its origin, from the script's first line
  // "const CONTROL = 'http://127.0.0.1:PORT';", joins the page's connect-src.
  std::string control;
  if (auto script = files::readAll(dir_ / "driver.js")) {
    constexpr std::string_view START = "const CONTROL = 'http://127.0.0.1:";
    if (script->rfind(START, 0) == 0) {
      auto close = script->find('\'', START.size());
      std::string port = close == std::string::npos ? "" : script->substr(START.size(), close - START.size());
      // The text ends up in a policy, so one to five digits are required: 9000 passes, while 90a0
      // or a missing closing quote leaves control empty.
      if (!port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos)
        control = "http://127.0.0.1:" + port;
    }
  }
  return ApiResponse::webPage(std::string(asset->contentType), std::move(body),
                              ApiResponse::pagePolicy(request.header("host"), control));
}

}  // namespace kt::server

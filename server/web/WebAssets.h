#pragma once
// The web app page and its script and style sheet, built into the program from server/web/.
#include <string_view>

namespace kt::server {

struct WebAsset {
  std::string_view contentType;
  std::string_view body;
};

// The asset served at `path` ("/" is the page), or nullptr.
const WebAsset* findWebAsset(std::string_view path);

}  // namespace kt::server

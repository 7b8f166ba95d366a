#include "bridge/JsLiteral.h"

#include <nlohmann/json.hpp>

namespace kt {

std::string jsStringLiteral(std::string_view text) {
  // A JSON string is a valid script string literal; U+2028 and U+2029 are allowed in both since ES2019.
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace kt

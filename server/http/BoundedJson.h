#pragma once
// JSON text from clients, parsed with a limit on how deeply arrays and objects nest. The values are
// copied, printed and destroyed recursively, so a deeply nested text (an array inside an array a million
// times, a few megabytes) would overflow the stack; such a text is refused before any value is built.
//
// Threads: no state; any thread.
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace kt::server {

inline constexpr size_t MAX_JSON_DEPTH = 64;

// The value of `text`; nullopt when it is not JSON or nests deeper than `maxDepth`.
std::optional<nlohmann::json> parseBoundedJson(std::string_view text, size_t maxDepth = MAX_JSON_DEPTH);

}  // namespace kt::server

#pragma once
// Text written into a script as a double-quoted string literal with backslash escapes. Bytes that are not
// UTF-8 become U+FFFD, so the statement itself is always valid UTF-8.
#include <string>
#include <string_view>

namespace kt {

std::string jsStringLiteral(std::string_view text);

}  // namespace kt

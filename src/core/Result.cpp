/*
 * Builds Error values for both kinds of failure, moving the strings in unchanged.
 */
#include "core/Result.h"

namespace kt {

Error recorderError(std::string message) {
  return Error{ERROR_DOMAIN, 1, std::move(message)};
}

Error platformError(std::string domain, long code, std::string text) {
  return Error{std::move(domain), code, std::move(text)};
}

}  // namespace kt

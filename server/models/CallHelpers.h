#pragma once
// Small helpers of the C++ side of the model crate's C interface (kt_models.h), shared by its wrappers.
#include <cstdint>
#include <functional>
#include <string>

#include "server/models/kt_models.h"

namespace kt::server::models::detail {

// A string the crate handed out, copied and freed (null: empty).
inline std::string take(char* s) {
  std::string out = s ? s : "";
  kt_string_free(s);
  return out;
}

// The crate's abort callback over a std::function<bool()> passed as its user data.
inline int32_t callAbort(void* user) {
  return (*static_cast<const std::function<bool()>*>(user))() ? 1 : 0;
}

}  // namespace kt::server::models::detail

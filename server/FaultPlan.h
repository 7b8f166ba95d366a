#pragma once
// Injected failures. The router asks the plan first about every request (ordinary requests, upload PUTs and
// speech connections); a plan answers in the request's place, or lets it through.
#include <optional>

#include "server/HttpExchange.h"

namespace kt::server {

class FaultPlan {
 public:
  virtual ~FaultPlan() = default;
  // The answer to give instead of handling `request`; nullopt handles it normally.
  virtual std::optional<ApiResponse> intercept(const ApiRequest& request) = 0;
};

}  // namespace kt::server

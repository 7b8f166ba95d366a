#pragma once
// Answers given in a request's place: injected failures, or the page driver of end-to-end runs. The router
// asks the plan first about every request (ordinary requests, upload PUTs and speech connections); a plan
// answers in the request's place, or lets it through.
#include <optional>

#include "server/http/HttpExchange.h"

namespace kt::server {

class FaultPlan {
 public:
  virtual ~FaultPlan() = default;
  // The answer to give instead of handling `request`; nullopt handles it normally.
  virtual std::optional<ApiResponse> intercept(const ApiRequest& request) = 0;
};

}  // namespace kt::server

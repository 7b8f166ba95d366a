#pragma once
// Page automation for end-to-end runs of the desktop program (the server's --driver DIR option): the web
// page is served with a script tag for GET /driver.js, which answers with DIR/driver.js as it is at the
// time (the run writes it). Only those two are answered here; everything else goes on to the router. The
// page's connect-src also takes the run's control server (see page()).
//
// Threads: intercept() may be called from any thread.
#include <filesystem>
#include <optional>

#include "server/http/FaultPlan.h"

namespace kt::server {

class PageDriver : public FaultPlan {
 public:
  explicit PageDriver(std::filesystem::path dir);
  std::optional<ApiResponse> intercept(const ApiRequest& request) override;

  static constexpr const char* SCRIPT_TAG = "<script src=\"/driver.js\"></script>";

 private:
  ApiResponse page(const ApiRequest& request) const;

  std::filesystem::path dir_;
};

}  // namespace kt::server

#include "server/store/Statement.h"

namespace kt::server {

Result<void> Statement::run() {
  while (next()) {
  }
  return status();
}

std::optional<std::string> Statement::optionalText(int column) const {
  if (cursor_->isNull(column)) return std::nullopt;
  return text(column);
}

std::optional<int64_t> Statement::optionalInteger(int column) const {
  if (cursor_->isNull(column)) return std::nullopt;
  return integer(column);
}

}  // namespace kt::server

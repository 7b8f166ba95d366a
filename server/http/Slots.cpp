#include "server/http/Slots.h"

namespace kt::server {

std::shared_ptr<void> Slots::take(int64_t key) {
  std::lock_guard lock(state_->mutex);
  size_t& mine = state_->byKey[key];
  if (state_->total >= state_->limits.overall || mine >= state_->limits.perKey) {
    if (mine == 0) state_->byKey.erase(key);
    return nullptr;
  }
  ++mine;
  ++state_->total;
  // The handle keeps the counts alive, so it may outlive this object.
  return std::shared_ptr<void>(state_.get(), [state = state_, key](void*) {
    std::lock_guard lock(state->mutex);
    --state->total;
    if (--state->byKey[key] == 0) state->byKey.erase(key);
  });
}

size_t Slots::inUse() const {
  std::lock_guard lock(state_->mutex);
  return state_->total;
}

}  // namespace kt::server

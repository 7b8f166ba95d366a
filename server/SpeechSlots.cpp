/*
 * Hands out slots as handles whose destruction gives the slot back, with both counts changed under
 * one mutex.
 */
#include "server/SpeechSlots.h"

namespace kt::server {

std::shared_ptr<void> SpeechSlots::take(int64_t accountId) {
  std::lock_guard lock(state_->mutex);
  size_t& mine = state_->byAccount[accountId];
  if (state_->total >= state_->limits.overall || mine >= state_->limits.perAccount) {
    // The lookup above inserted a zero count for a new account; removing it keeps refused accounts
    // from piling up in the map.
    if (mine == 0) state_->byAccount.erase(accountId);
    return nullptr;
  }
  ++mine;
  ++state_->total;
  // The handle keeps the counts alive, so it may outlive this object.
  return std::shared_ptr<void>(state_.get(), [state = state_, accountId](void*) {
    std::lock_guard lock(state->mutex);
    --state->total;
    if (--state->byAccount[accountId] == 0) state->byAccount.erase(accountId);
  });
}

size_t SpeechSlots::inUse() const {
  std::lock_guard lock(state_->mutex);
  return state_->total;
}

}  // namespace kt::server

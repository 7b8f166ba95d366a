#pragma once
// Counts the speech connections being served, overall and per account, so that no account or local user
// can load decoders (about 110 MB each) without end.
//
// Threads: every method may be called from any thread.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace kt::server {

class SpeechSlots {
 public:
  struct Limits {
    size_t overall = 8;
    size_t perAccount = 2;
  };
  explicit SpeechSlots(Limits limits) : state_(std::make_shared<State>(limits)) {}

  // A slot held until the returned handle is destroyed; null when a cap is reached.
  std::shared_ptr<void> take(int64_t accountId);
  size_t inUse() const;

 private:
  struct State {
    explicit State(Limits l) : limits(l) {}
    Limits limits;
    mutable std::mutex mutex;
    size_t total = 0;
    std::map<int64_t, size_t> byAccount;
  };
  std::shared_ptr<State> state_;
};

}  // namespace kt::server

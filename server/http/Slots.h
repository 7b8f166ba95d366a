#pragma once
// Counts what is held per key under a cap per key and one overall, so that no key can take without end:
// speech connections per account (each loads about 110 MB of decoders), connections per local user.
//
// Threads: every method may be called from any thread.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace kt::server {

class Slots {
 public:
  struct Limits {
    size_t overall = 8;
    size_t perKey = 2;
  };
  explicit Slots(Limits limits) : state_(std::make_shared<State>(limits)) {}

  // A slot held until the returned handle is destroyed; null when a cap is reached.
  std::shared_ptr<void> take(int64_t key);
  size_t inUse() const;

 private:
  struct State {
    explicit State(Limits l) : limits(l) {}
    Limits limits;
    mutable std::mutex mutex;
    size_t total = 0;
    std::map<int64_t, size_t> byKey;
  };
  std::shared_ptr<State> state_;
};

}  // namespace kt::server

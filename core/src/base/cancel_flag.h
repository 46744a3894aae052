#pragma once

#include <atomic>
#include <memory>

namespace pelmar::core {

// A task's stop request. It starts clear and is only ever set; nothing else is
// published through it, so relaxed atomics are enough.
class CancelFlag {
 public:
  void cancel() { set_.store(true, std::memory_order_relaxed); }
  bool is_cancelled() const { return set_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> set_{false};
};

using CancelFlagPtr = std::shared_ptr<CancelFlag>;

inline CancelFlagPtr make_cancel_flag() { return std::make_shared<CancelFlag>(); }

}  // namespace pelmar::core

#include "command_slots.h"

namespace pelmar::dev {

CommandSlots::Slot CommandSlots::take(const std::function<void()>& waiting,
                                      std::chrono::milliseconds every) {
  std::unique_lock lock(mu_);
  while (free_ == 0) {
    lock.unlock();
    waiting();
    lock.lock();
    freed_.wait_for(lock, every, [&] { return free_ != 0; });
  }
  --free_;
  // The place comes back with the last copy of the handle, wherever that goes.
  return Slot(this, [](void* slots) { static_cast<CommandSlots*>(slots)->give_back(); });
}

void CommandSlots::give_back() {
  {
    std::lock_guard lock(mu_);
    ++free_;
  }
  freed_.notify_one();
}

}  // namespace pelmar::dev

#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

namespace pelmar::dev {

// The places of the commands that may run at once. A command holds its place until its
// last handle is gone; the next command waits for a place, first come first served
// (one reader takes them, in the order of the lines).
class CommandSlots {
 public:
  using Slot = std::shared_ptr<void>;

  explicit CommandSlots(std::size_t count) : free_(count) {}
  CommandSlots(const CommandSlots&) = delete;
  CommandSlots& operator=(const CommandSlots&) = delete;

  // A place, once one is free. While it waits, `waiting` runs at once and then every
  // `every`. The slots must outlive every place taken.
  Slot take(const std::function<void()>& waiting,
            std::chrono::milliseconds every = std::chrono::milliseconds(100));

 private:
  void give_back();

  std::mutex mu_;
  std::condition_variable freed_;
  std::size_t free_;
};

}  // namespace pelmar::dev

#pragma once

#include <functional>

namespace pelmar::app {

// Runs `work` on the main thread's loop, from any thread, never before this returns;
// calls posted from one thread run in the order they were posted.
void post_to_main(std::function<void()> work);

}  // namespace pelmar::app

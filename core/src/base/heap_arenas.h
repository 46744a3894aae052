#pragma once

namespace pelmar::core {

// Caps the C library's allocator at a few heap arenas for the whole process. Left alone,
// every thread that allocates may get an arena of its own (up to eight per core), and
// each arena keeps what was freed in it for later use: a transfer runs dozens of
// threads (its file jobs, the blocking pool, the HTTP connections), so a long run held
// several times its live heap in arenas. Called first in main, before any thread
// starts.
void cap_heap_arenas();

}  // namespace pelmar::core

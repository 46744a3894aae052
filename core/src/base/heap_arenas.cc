#include "base/heap_arenas.h"

#include <malloc.h>

namespace pelmar::core {

namespace {
// Enough that threads seldom wait for an arena: allocation is no bottleneck of a
// transfer, whose threads mostly wait for the network and the disk.
constexpr int kHeapArenas = 2;
}  // namespace

void cap_heap_arenas() { ::mallopt(M_ARENA_MAX, kHeapArenas); }

}  // namespace pelmar::core

#include "core/heap.hpp"

#include <malloc.h>

namespace tarvelo::heap {

namespace {

// Two rather than one: a round runs eight fetches at once, and they should not all queue on one lock.
constexpr int ARENAS = 2;

}  // namespace

void share_arenas() {
    // Only a hint: with it refused, the heap works as before.
    (void)mallopt(M_ARENA_MAX, ARENAS);
}

}  // namespace tarvelo::heap

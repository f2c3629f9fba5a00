// The C library's heap, set up once for the whole process.
#pragma once

namespace tarvelo::heap {

// Bounds the heap to a few arenas that every thread shares. Call it first in main, before any thread
// starts: by default each thread that allocates gets an arena of its own, and what is freed there stays
// with it, so the pool threads and the kept fetch workers would each hold a heap at rest.
void share_arenas();

}  // namespace tarvelo::heap

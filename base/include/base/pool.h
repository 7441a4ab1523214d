// The process-wide data-parallel pool: the one set of threads this module
// starts for data parallelism (the embedder keeps its own four workers).
//
// parallel_for(n, fn) runs fn(item, slot) once for every item in [0, n) and
// returns when all have run. The calling thread takes items too. Within one
// call each thread that works on it has its own slot, below parallel_width(),
// so a caller can keep per-thread scratch in a vector of that length.
//
// A worker that cannot be started is not an error: the items run on the
// threads that did start, the calling thread at least, and a later call tries
// to start the missing ones again. Which thread runs an item is never
// observable in a result: callers combine per-item results in item order.
//
// If fn throws, no further item starts; the first exception is rethrown on the
// caller once every item already started has returned.
//
// Called from inside an item it runs every item inline on that thread.
// Thread-safe: several threads may call parallel_for at once.
#pragma once

#include <cstddef>

#include "base/function_ref.h"

namespace base {

// The most threads one parallel_for can use, the caller included; fixed for
// the life of the process and at least 1.
std::size_t parallel_width();

void parallel_for(std::size_t n, FunctionRef<void(std::size_t item, std::size_t slot)> fn);

}  // namespace base

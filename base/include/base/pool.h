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
// The pool serves one call at a time. A call that finds it taken (one made
// from inside an item, or while another thread's call runs) runs every item
// inline on its own thread, in item order, under slot 0; it never waits.
// Thread-safe: several threads may call parallel_for at once.
#pragma once

#include <cstddef>

#include "base/function_ref.h"

namespace base {

// The most threads one parallel_for can use, the caller included; fixed for
// the life of the process and at least 1.
std::size_t parallel_width();

void parallel_for(std::size_t n, FunctionRef<void(std::size_t item, std::size_t slot)> fn);

namespace testing {
// While set, every attempt to start a worker fails as a refused thread would.
void fail_worker_starts(bool fail);
// The workers started so far.
std::size_t running_workers();
}  // namespace testing

}  // namespace base

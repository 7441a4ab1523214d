// The storage engine's own way into a Store: a store built over a pager
// already open, and the pager behind a store. The facade's sources, the
// storage engine's tests, the page-image fuzz target and the SQL engine's
// tests that damage pages (through ravezeveze_testing) use it; code above
// the storage engine cannot include it and opens stores with Store::open or
// Store::open_read_only.
#pragma once

#include <memory>

#include "pager.h"
#include "ravezeveze/store.h"

namespace ravezeveze {

class StoreAccess {
 public:
  // Takes the pager over; an empty cell-count cache. Cannot fail.
  static std::unique_ptr<Store> from_pager(std::unique_ptr<Pager> pager) {
    return std::unique_ptr<Store>(new Store(std::move(pager)));
  }
  static Pager& pager(Store& store) { return *store.pager_; }
};

}  // namespace ravezeveze

// The explicit transaction of one connection (BEGIN, or executemany's own):
// one storage write transaction that every statement joins, the schema as
// it was when it began, and whether a write failed inside it.
#pragma once

#include <optional>
#include <utility>

#include "conn/schema.h"
#include "ravezeveze/store.h"
#include "vazizuvaruv/error.h"

namespace vazizuvaruv::conn {

class Transaction {
 public:
  bool open() const { return open_; }
  // A write failed inside the open transaction: the per-table indexes may
  // answer for rows the file never kept.
  bool indexes_dirty() const { return dirty_; }
  bool holds_snapshot() const { return held_; }

  // Begins the store's write transaction and keeps `schema` for a rollback.
  Status begin(ravezeveze::Store& store, const Schema& schema);
  // Writes the generations the meta table held back, then commits the
  // store's write transaction. A failed commit changes nothing else: the
  // transaction stays open for a retry or a rollback.
  // REQUIRES: open()
  Status commit(ravezeveze::Store& store, meta::MetaTable& meta);
  // Rolls the store back when open and puts the schema of `begin` back;
  // both flags end false. Returns the store's error, if any.
  Status rollback(ravezeveze::Store& store, Schema& schema);
  void mark_indexes_dirty() { dirty_ = true; }
  // Whether the indexes were dirty; clears the flag.
  bool take_indexes_dirty() { return std::exchange(dirty_, false); }

 private:
  bool open_ = false;
  bool dirty_ = false;
  // The schema at begin while held_. Kept past the transaction's end, so the
  // next begin copies over it and reuses what it allocated, or copies only
  // the meta table when the catalog and roots have not changed since.
  std::optional<Schema> snapshot_;
  bool held_ = false;
  std::optional<std::uint64_t> snapshot_changes_;  // Schema::changes() when snapshot_ was copied whole
};

}  // namespace vazizuvaruv::conn

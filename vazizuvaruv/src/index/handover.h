// The process-wide structures through which connections of one process hand
// built read indexes to each other, their keys, the two timing settings, and
// what an exported snapshot holds.
//
// Each structure has its own mutex and is locked for one lookup or one update
// at a time: no caller holds two of them together, and no index build, count
// or file operation runs under one. A critical section that throws leaves its
// structure poisoned: it is never trusted again, and every later use answers
// "unusable" (with_or_none: nullopt) instead of reading a half-updated map.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/guarded.h"
#include "index/id_col_index.h"
#include "index/ordered_index.h"
#include "ravezeveze/store.h"

namespace vazizuvaruv::index {

// The database part of every process-wide cache key: the path as opened,
// compared component by component, and the file's identity (device, inode,
// birth time), so a file recreated at the same path or another database
// spelt alike never matches.
struct DbKey {
  std::string path;  // normal form of the path as given (not resolved)
  std::string file;  // "dev:ino:btime_sec:btime_nsec"; empty when unknown
  bool operator==(const DbKey&) const = default;
};

// One table's built indexes as one connection exported them.
struct SnapshotEntry {
  std::string table;
  std::int64_t generation = 0;  // the table's write generation at export
  ColIndex col;                 // always built
  IdIndex id;                   // or an empty, unbuilt one
  OrderedColIndex ordered;      // or an empty, unbuilt one without a column
};

}  // namespace vazizuvaruv::index

namespace vazizuvaruv::index::handover {

using Clock = std::chrono::steady_clock;

// Empties `map` whole when it holds `limit` or more entries: the bounded
// structures never evict one by one.
template <class Map>
void make_room(Map& map, std::size_t limit) {
  if (map.size() >= limit) map.clear();
}

// ------------------------------------------------------------ keys

struct TableKey {
  DbKey db;
  std::string table;
  bool operator==(const TableKey&) const = default;
};

struct GenKey {
  DbKey db;
  std::string table;
  std::int64_t generation = 0;
  bool operator==(const GenKey&) const = default;
};

struct KeyHash {
  std::size_t operator()(const TableKey& k) const;
  std::size_t operator()(const GenKey& k) const;
};

// The path compared component by component: doubled and trailing
// separators and "." components other than a leading one do not count.
std::string path_key(std::string_view path);

// "dev:ino:btime_sec:btime_nsec" of the store's open file; empty when the
// file cannot be asked (the birth time is 0 where the file system keeps none).
std::string file_identity(ravezeveze::Store& store);

// --------------------------------------------------------- settings

// An unsigned 64-bit decimal: an optional single "+" and ASCII digits only.
// None for anything else (unset included), which means the default.
std::optional<std::uint64_t> parse_setting(const char* value);

// Read once per process from the environment, bounded so that adding them
// to an instant cannot overflow.
Clock::duration demand_ttl();        // ZARVI_INDEX_DEMAND_TTL_SEC, default 900 s
Clock::duration publish_interval();  // ZARVI_INDEX_PUBLISH_MIN_INTERVAL_MS, default 250 ms
// The same bounding, for the tests.
Clock::duration bounded_seconds(std::uint64_t seconds);
Clock::duration bounded_millis(std::uint64_t millis);

// ------------------------------------------------------- structures

struct BuiltEntry {
  ColIndex col;
  IdIndex id;
  std::optional<std::int64_t> row_count;
};

using BuiltIndexCache = std::unordered_map<GenKey, BuiltEntry, KeyHash>;
using Instants = std::unordered_map<TableKey, Clock::time_point, KeyHash>;
using TableSet = std::unordered_set<TableKey, KeyHash>;
using CountMemo = std::unordered_map<GenKey, std::uint64_t, KeyHash>;

inline constexpr std::size_t kBuiltIndexCacheLimit = 32;
inline constexpr std::size_t kTimingLimit = 32;
inline constexpr std::size_t kGateCountLimit = 64;

base::Guarded<BuiltIndexCache>& built_index_cache();
base::Guarded<Instants>& ro_index_demand();
base::Guarded<TableSet>& ro_index_publish_pending();
base::Guarded<Instants>& ro_table_last_commit();
base::Guarded<Instants>& ro_index_last_publish();
// Row counts the sidecar gate has counted, per write generation.
base::Guarded<CountMemo>& gate_count_memo();

// A reader of this path registered demand for the table less than the TTL ago.
bool ro_index_demand_active(const TableKey& key);
void clear_publish_pending(const TableKey& key);

// Forgets the built indexes and gate counts of every database at `path`
// (normal form): a writer opening it may have recreated the file.
void purge_path(const std::string& path);

}  // namespace vazizuvaruv::index::handover

// The engine's indexes, one file per idea in src/index/:
//
// Per table in memory, kept by the connection's table caches and lent to the
// executors for one statement:
//   key_tags.h        the text keys: a value's index key tag ("i7", "tabc")
//                     and a column list's conflict key; a file format
//   column_scan.h     ColumnScan, the one column-selective scan every index
//                     is built by (the executor binds it to the table's tree)
//   id_col_index.h    IdIndex (id text -> rowid) and ColIndex ((column, tag)
//                     -> rowids), maps shared copy-on-write
//   key_index.h       KeyIndex (PRIMARY KEY and UNIQUE columns' values ->
//                     rowids), for equalities on keys of any name
//   compact_text.h    the key the id and key indexes' maps hold: short
//                     texts inside the node, hashed as std::string
//   node_pool.h       the allocator of those maps: nodes cut from slabs
//                     each map owns
//   ordered_index.h   OrderedColIndex (one column's order -> rowids): top-k,
//                     ordered walks, MIN/MAX
//   conflict_index.h  ConflictIndex (conflict key -> rowid per UNIQUE column
//                     set), the writer's own cache. The UNIQUE check that
//                     asks it is InsertRun::check_unique in exec/insert.cc.
//
// Beyond the connection that built them (id, column and ordered indexes
// only; a conflict index never leaves its connection):
//   handover.h        to other connections of this process: the process-wide
//                     built-index cache, readers' demand and the writer's
//                     publication times, and what an exported snapshot holds
//   sidecar.h         to other processes: records.colindex beside the
//                     database (its format and checksum, the cached read, the
//                     crash-safe write)
//   index_codec.h     the CBOR record of each read index in that file
//   cbor_io.h         the CBOR writer and untrusted-input reader under them
//
// When a connection exports, adopts, persists and publishes its indexes is
// the connection's part IndexHandover (conn/index_handover.*): it works on
// the schema, the table caches and the transaction, so it sits with the
// connection, above the executor. Nothing in src/index/ includes exec/ or
// conn/.
//
// This header gathers the in-memory indexes for the executors and the
// connection.
#pragma once

#include "index/column_scan.h"
#include "index/conflict_index.h"
#include "index/id_col_index.h"
#include "index/key_index.h"
#include "index/key_tags.h"
#include "index/ordered_index.h"

// The column-index sidecar `records.colindex`: the indexes a writer has
// built, stamped per table with the write generation and the row count, so
// that a later opening in any process adopts them instead of scanning.
//
//   {"format_version": 3,
//    "tables_crc32": CRC-32 of the encoded "tables" value,
//    "tables": [{"table", "columns", "generation", "row_count", "index",
//                "id_index", "ordered_index", "db_identity"}, ...]}
//
// "db_identity" ties an entry to one database file (device, inode, birth
// time); files without it are read as before, entries with it are adopted
// only by that file. "tables_crc32" is the zlib CRC-32 of the exact bytes of
// the "tables" value, from its array head (or a tag before it) to the end of
// its last entry: a file whose tables do not match it is rejected whole, so
// a damaged file is never adopted. Readers that predate it skip it as an
// unknown key, and files written without it are read as before. The file is
// untrusted input: any decoding failure rejects the whole file.
//
// Which tables go into the file, and which of its entries a connection
// adopts, is the connection's IndexHandover (conn/index_handover.cc).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/replace_file.h"

#include "index/id_col_index.h"
#include "index/ordered_index.h"

namespace vazizuvaruv::index::sidecar {

inline constexpr std::uint32_t kFormatVersion = 3;

struct TableEntry {
  std::string table;
  std::vector<std::string> columns;  // the declared index columns when written
  std::int64_t generation = 0;
  std::uint64_t row_count = 0;
  ColIndex index;
  IdIndex id_index;               // absent: empty, not built
  OrderedColIndex ordered_index;  // absent: empty, not built, no column
  std::string db_identity;        // absent: empty
};

struct Container {
  std::uint32_t format_version = kFormatVersion;
  std::vector<TableEntry> tables;
};

std::vector<std::uint8_t> encode(const Container& container);
std::optional<Container> decode(std::string_view bytes);

// `records.colindex` in the directory part of the database path as given.
std::string sidecar_path(std::string_view db_path);

// The decoded file at `path`, from a process-wide cache of a few files while
// the file's size and modification time are unchanged; null when it is
// missing, no regular file, unreadable or rejected by decode. A FIFO in its
// place never blocks the read.
std::shared_ptr<const Container> load(const std::string& path);

// Writes `container` as the sidecar of the database at `db_path`, replacing
// the file whole.
std::expected<void, base::ReplaceError> save(std::string_view db_path, const Container& container);

}  // namespace vazizuvaruv::index::sidecar

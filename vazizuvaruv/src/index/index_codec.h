// The CBOR records of the three read indexes, as stored in the column-index
// sidecar (a file format shared by every process that opens the database).
// Readers take untrusted input: any failure fails the whole record.
#pragma once

#include <optional>

#include "index/cbor_io.h"
#include "index/id_col_index.h"
#include "index/ordered_index.h"

namespace vazizuvaruv {

void write_sort_key(cbor::Writer& w, const SortKey& key);
std::optional<SortKey> read_sort_key(cbor::Reader& r);

void write_index(cbor::Writer& w, const IdIndex& index);
void write_index(cbor::Writer& w, const ColIndex& index);
void write_index(cbor::Writer& w, const OrderedColIndex& index);

std::optional<IdIndex> read_id_index(cbor::Reader& r);
std::optional<ColIndex> read_col_index(cbor::Reader& r);
std::optional<OrderedColIndex> read_ordered_index(cbor::Reader& r);

}  // namespace vazizuvaruv

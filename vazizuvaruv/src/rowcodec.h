// Decoding of stored table rows. A record that does not decode is an
// Operational error "row decode: <storage text>", not storage corruption.
#pragma once

#include <vector>

#include "ravezeveze/codec.h"
#include "vazizuvaruv/error.h"

namespace vazizuvaruv::rowcodec {

// One Value per column stored in the record (a whole B-tree value).
Result<std::vector<ravezeveze::Value>> decode_row(ravezeveze::ByteView record);

// Only the flagged columns are decoded; the others (and those beyond the
// flags) come back Null. One entry per stored column.
Result<std::vector<ravezeveze::Value>> decode_row_columns(ravezeveze::ByteView record,
                                                          const std::vector<bool>& wanted);

// The same (every column when `wanted` is null) into `out`, reusing the
// storage of the values it already holds.
Status decode_row_columns_into(ravezeveze::ByteView record, const std::vector<bool>* wanted,
                               std::vector<ravezeveze::Value>& out);

}  // namespace vazizuvaruv::rowcodec

/*
 * Adapters between the storage codec and the engine's error type. Each hands the record to a codec
 * function with 0 as the second argument, and on failure decode_error turns the StoreError into an
 * operational EngineError, so callers meet one kind of error.
 */
#include "rowcodec.h"

namespace vazizuvaruv::rowcodec {

namespace {

EngineError decode_error(const ravezeveze::StoreError& e) {
  return EngineError::operational("row decode: " + e.message());
}

}  // namespace

Result<std::vector<ravezeveze::Value>> decode_row(ravezeveze::ByteView record) {
  auto r = ravezeveze::decode_record(record, 0);
  if (!r) return std::unexpected(decode_error(r.error()));
  // Moved out of `r`, so the decoded values are not copied.
  return std::move(*r);
}

Result<std::vector<ravezeveze::Value>> decode_row_columns(ravezeveze::ByteView record,
                                                          const std::vector<bool>& wanted) {
  auto r = ravezeveze::decode_record_columns(record, 0, wanted);
  if (!r) return std::unexpected(decode_error(r.error()));
  return std::move(*r);
}

Status decode_row_columns_into(ravezeveze::ByteView record, const std::vector<bool>* wanted,
                               std::vector<ravezeveze::Value>& out) {
  // A null `wanted` is passed on as it is: the codec, not this function, handles the every-column
  // case.
  auto r = ravezeveze::decode_record_columns_into(record, 0, wanted, out);
  if (!r) return std::unexpected(decode_error(r.error()));
  return {};
}

}  // namespace vazizuvaruv::rowcodec

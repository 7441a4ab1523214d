// EngineError text forms, the StoreError conversion and row decoding.
#include <gtest/gtest.h>

#include "plan.h"
#include "ravezeveze/codec.h"
#include "ravezeveze/error.h"
#include "rowcodec.h"
#include "vazizuvaruv/error.h"

namespace vazizuvaruv {
namespace {

using ravezeveze::StoreError;
using ravezeveze::Value;

// Each row pairs a store error with the kind and full text that EngineError::from must give it.
// The texts are compared whole, so a change to a prefix or to the store's own wording shows up
// here.
TEST(EngineError, FromStoreError) {
  struct Case {
    StoreError in;
    ErrorKind kind;
    // Compared only when kind is Corruption; the Io and SnapshotFence rows put CrcMismatch here
    // merely to fill the field.
    CorruptionKind corruption;
    std::string text;
  };
  std::vector<Case> cases;
  // Checksums print as eight zero-padded hex digits, so 31 becomes 0x0000001f, while the page
  // number stays decimal.
  cases.push_back({StoreError::crc_mismatch(7, 31, 0), ErrorKind::Corruption, CorruptionKind::CrcMismatch,
                   "storage corruption: checksum mismatch on page 7 (expected 0x0000001f, got 0x00000000)"});
  cases.push_back({StoreError::freelist_corruption("loop"), ErrorKind::Corruption,
                   CorruptionKind::FreelistCorruption, "storage corruption: freelist corruption: loop"});
  cases.push_back({StoreError::integrity("bad page"), ErrorKind::Corruption, CorruptionKind::Integrity,
                   "storage corruption: integrity violation: bad page"});
  cases.push_back({StoreError::page_out_of_bounds(9, 8), ErrorKind::Corruption,
                   CorruptionKind::PageOutOfBounds, "storage corruption: page 9 out of bounds (db_size=8)"});
  cases.push_back({StoreError::file_closed(), ErrorKind::Io, CorruptionKind::CrcMismatch,
                   "storage io error: io error: pager file already closed"});
  // A fence error passes its message through with no "storage ..." prefix, unlike the rows above.
  cases.push_back({StoreError::snapshot_fence("fence moved"), ErrorKind::SnapshotFence,
                   CorruptionKind::CrcMismatch, "fence moved"});
  for (const Case& c : cases) {
    EngineError e = EngineError::from(c.in);
    EXPECT_EQ(e.kind(), c.kind) << c.text;
    if (c.kind == ErrorKind::Corruption) {
      EXPECT_EQ(e.corruption_kind(), c.corruption) << c.text;
    }
    EXPECT_EQ(e.text(), c.text);
  }
}

TEST(EngineError, TextIsMessageForOtherKinds) {
  // Corruption and Io are left out because their texts gain a prefix, as the conversion test
  // shows.
  for (ErrorKind k : {ErrorKind::Operational, ErrorKind::Programming, ErrorKind::Integrity,
                      ErrorKind::SnapshotFence}) {
    EXPECT_EQ(EngineError(k, "m").text(), "m");
  }
  EngineError alt = EngineError::operational("m", OperationalCode::Alt);
  EXPECT_EQ(alt.kind(), ErrorKind::Operational);
  EXPECT_EQ(alt.operational_code(), OperationalCode::Alt);
  EXPECT_EQ(alt.text(), "m");
  EXPECT_EQ(EngineError::operational("m").operational_code(), OperationalCode::General);
  EngineError e = plan::too_many_bindings_error(2);
  EXPECT_EQ(e.kind(), ErrorKind::Programming);
  EXPECT_EQ(e.text(), "Incorrect number of bindings supplied: 2 surplus parameter(s)");
}

TEST(EngineError, QuoteDiag) {
  EXPECT_EQ(quote_diag("a\"b\\c"), "\"a\\\"b\\\\c\"");
  // The explicit length of 5 keeps the NUL and the quote after it; a plain C string would end at
  // the NUL. A single quote needs no escape.
  EXPECT_EQ(quote_diag(std::string("\n\r\t\0'", 5)), "\"\\n\\r\\t\\0'\"");
  EXPECT_EQ(quote_diag("\x7f\xc2\x85 \xc3\xa9\xe2\x80\x8b"), "\"\\u{7f}\\u{85} \xc3\xa9\\u{200b}\"");
}

TEST(RowCodec, DecodeRow) {
  auto bytes = ravezeveze::encode_record({Value::integer(5), Value::text("x"), Value::null()});
  auto row = rowcodec::decode_row(bytes);
  ASSERT_TRUE(row);
  ASSERT_EQ(row->size(), 3u);
  EXPECT_EQ((*row)[0].as_integer(), 5);
  EXPECT_EQ((*row)[1].as_text(), "x");

  // Column 0 holds 5 in the record but reads as NULL because its mask entry is false; the row
  // still keeps a slot for each of the three columns.
  auto cols = rowcodec::decode_row_columns(bytes, {false, true});
  ASSERT_TRUE(cols);
  ASSERT_EQ(cols->size(), 3u);
  EXPECT_TRUE((*cols)[0].is_null());
  EXPECT_EQ((*cols)[1].as_text(), "x");
  EXPECT_TRUE((*cols)[2].is_null());

  auto none = rowcodec::decode_row_columns(bytes, {false, false, false});
  ASSERT_TRUE(none);
  for (const Value& v : *none) EXPECT_TRUE(v.is_null());
}

TEST(RowCodec, BadRecordIsOperational) {
  // Header of 3 bytes: serial types 1 and 3 (3 is never valid).
  const ravezeveze::Bytes bad = {0x03, 0x01, 0x03, 0x07, 0x00, 0x00, 0x00};
  // The mask {true, false} does not ask for the bad column, yet decoding still fails. The error is
  // Operational with a "row decode: " prefix, although EngineError::from turns an integrity error
  // into Corruption.
  for (auto r : {rowcodec::decode_row(bad), rowcodec::decode_row_columns(bad, {true, false})}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Operational);
    EXPECT_EQ(r.error().text(), "row decode: integrity violation: record: unknown serial type 3");
  }
}

}  // namespace
}  // namespace vazizuvaruv

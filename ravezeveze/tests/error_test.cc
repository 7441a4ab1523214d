/*
 * Pins the exact text a StoreError renders as, along with the fields and kind numbers it carries.
 * A table pairs factory calls with their expected message() and debug() strings, and one loop
 * builds each error and compares both forms. A second test moves an error and reads its fields
 * back from the new object. A change to the wording, however small, has to be made in the table
 * too.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "ravezeveze/error.h"

namespace ravezeveze {
namespace {

struct Case {
  const char* name;
  // A plain function pointer, so a row's lambda cannot capture anything. The error is built when
  // the loop calls it, not when the table is initialised.
  StoreError (*make)();
  const char* display;
  const char* debug;
};

// Checksums print as eight-digit hex in the message but in decimal in the debug form: 171 is
// 0x000000ab in one and 171 in the other. The quotes row shows that the debug form escapes quotes
// and newlines while the message passes them through.
const Case kCases[] = {
    {"crc", [] { return StoreError::crc_mismatch(5, 31, 171); },
     "checksum mismatch on page 5 (expected 0x0000001f, got 0x000000ab)",
     "CrcMismatch { page_no: 5, expected: 31, actual: 171 }"},
    {"crc_wide", [] { return StoreError::crc_mismatch(7, 0xaac184f9u, 0); },
     "checksum mismatch on page 7 (expected 0xaac184f9, got 0x00000000)",
     "CrcMismatch { page_no: 7, expected: 2864809209, actual: 0 }"},
    {"bounds", [] { return StoreError::page_out_of_bounds(9, 8); }, "page 9 out of bounds (db_size=8)",
     "PageOutOfBounds { page_no: 9, db_size: 8 }"},
    {"freelist", [] { return StoreError::freelist_corruption("chain cycle: page 4 repeated"); },
     "freelist corruption: chain cycle: page 4 repeated",
     "FreelistCorruption { detail: \"chain cycle: page 4 repeated\" }"},
    {"integrity", [] { return StoreError::integrity("commit: no transaction is open"); },
     "integrity violation: commit: no transaction is open",
     "Integrity { detail: \"commit: no transaction is open\" }"},
    {"fence", [] { return StoreError::snapshot_fence("read-only snapshot invalidated: x"); },
     "read-only snapshot invalidated: x", "SnapshotFence { detail: \"read-only snapshot invalidated: x\" }"},
    {"closed", [] { return StoreError::file_closed(); }, "io error: pager file already closed",
     "Io(Custom { kind: NotConnected, error: \"pager file already closed\" })"},
    {"os", [] { return StoreError::io_os(ENOENT); }, "io error: No such file or directory (os error 2)",
     "Io(Os { code: 2, kind: NotFound, message: \"No such file or directory\" })"},
    {"quotes", [] { return StoreError::integrity("a \"b\"\n"); }, "integrity violation: a \"b\"\n",
     "Integrity { detail: \"a \\\"b\\\"\\n\" }"},
};

TEST(StoreError, DisplayAndDebugForms) {
  for (const Case& c : kCases) {
    StoreError e = c.make();
    EXPECT_EQ(e.message(), c.display) << c.name;
    EXPECT_EQ(e.debug(), c.debug) << c.name;
  }
}

TEST(StoreError, KindsAndFieldsSurviveAMove) {
  StoreError e = StoreError::crc_mismatch(3, 1, 2);
  StoreError moved = std::move(e);
  EXPECT_EQ(moved.kind(), StoreError::Kind::CrcMismatch);
  EXPECT_EQ(moved.page_no(), 3u);
  EXPECT_EQ(moved.expected(), 1u);
  EXPECT_EQ(moved.actual(), 2u);
  // The numbers are pinned as well as the names, so reordering Kind fails here.
  EXPECT_EQ(static_cast<int>(StoreError::page_out_of_bounds(1, 0).kind()), 4);
  EXPECT_EQ(static_cast<int>(StoreError::snapshot_fence("").kind()), 5);
}

}  // namespace
}  // namespace ravezeveze

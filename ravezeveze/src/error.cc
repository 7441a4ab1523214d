// Display and debug forms of StoreError; the texts are part of the interface.
#include "ravezeveze/error.h"

#include <cstdio>

#include "base/quote.h"

namespace ravezeveze {
namespace {

// Details in the debug form: byte by byte, NUL as \u{0}.
std::string quoted(std::string_view s) { return base::quote(s, {.utf8 = false, .nul_as_zero = false}); }

// What the display form puts before the detail of a kind that carries one.
std::string_view detail_prefix(StoreErrorKind k) {
  // with_detail puts this prefix in front of the detail and detail() cuts it off again by length,
  // so both must get the same answer for a kind. A kind under default, such as SnapshotFence, has
  // no prefix and its message is the detail itself.
  switch (k) {
    case StoreErrorKind::FreelistCorruption: return "freelist corruption: ";
    case StoreErrorKind::Integrity: return "integrity violation: ";
    default: return {};
  }
}

}  // namespace

StoreError StoreError::with_detail(Kind k, std::string detail) {
  return StoreError(k, std::string(detail_prefix(k)) + detail);
}

StoreError StoreError::io(IoError e) {
  // The text is built in its own statement before e is moved; inside the constructor call the
  // order of evaluation could read an already emptied error.
  std::string message = "io error: " + e.text();
  return StoreError(Kind::Io, std::move(message), std::move(e));
}

StoreError StoreError::crc_mismatch(std::uint32_t page_no, std::uint32_t expected, std::uint32_t actual) {
  // The longest text is 74 characters (a ten-digit page number and two eight-digit sums), so it
  // fits with its NUL.
  char buf[128];
  std::snprintf(buf, sizeof buf, "checksum mismatch on page %u (expected 0x%08x, got 0x%08x)", page_no, expected,
                actual);
  return StoreError(Kind::CrcMismatch, buf, PageChecksum{page_no, expected, actual});
}

StoreError StoreError::freelist_corruption(std::string detail) {
  return with_detail(Kind::FreelistCorruption, std::move(detail));
}

StoreError StoreError::integrity(std::string detail) {
  return with_detail(Kind::Integrity, std::move(detail));
}

StoreError StoreError::page_out_of_bounds(std::uint32_t page_no, std::uint32_t db_size) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "page %u out of bounds (db_size=%u)", page_no, db_size);
  return StoreError(Kind::PageOutOfBounds, buf, PageBounds{page_no, db_size});
}

StoreError StoreError::snapshot_fence(std::string detail) {
  return with_detail(Kind::SnapshotFence, std::move(detail));
}

StoreError StoreError::busy() { return StoreError(Kind::Busy, "database is locked"); }

// Drops the prefix of the kind by its length: "integrity violation: " is 21 characters, so the
// detail starts at offset 21. The result is a view, not a copy, and must not outlive the text it
// points into.
std::string_view StoreError::detail() const {
  return std::string_view(message()).substr(detail_prefix(kind()).size());
}

std::string StoreError::debug() const {
  switch (kind()) {
    case Kind::Io: return "Io(" + io_error().debug() + ")";
    case Kind::CrcMismatch: {
      const PageChecksum& c = checksum();
      // The sums are decimal here but hexadecimal in the message: an expected sum of 255 shows as
      // 255 here and as 0x000000ff there.
      return "CrcMismatch { page_no: " + std::to_string(c.page_no) + ", expected: " + std::to_string(c.expected) +
             ", actual: " + std::to_string(c.actual) + " }";
    }
    case Kind::FreelistCorruption: return "FreelistCorruption { detail: " + quoted(detail()) + " }";
    case Kind::Integrity: return "Integrity { detail: " + quoted(detail()) + " }";
    case Kind::PageOutOfBounds:
      return "PageOutOfBounds { page_no: " + std::to_string(bounds().page_no) +
             ", db_size: " + std::to_string(bounds().db_size) + " }";
    case Kind::SnapshotFence: return "SnapshotFence { detail: " + quoted(detail()) + " }";
    case Kind::Busy: return "Busy";
  }
  // Reached only by a kind that has no case above.
  return {};
}

}  // namespace ravezeveze

// Display and debug forms of StoreError; the texts are part of the interface.
#include "ravezeveze/error.h"

#include <cstdio>

#include "base/quote.h"

namespace ravezeveze {
namespace {

// Details in the debug form: byte by byte, NUL as \u{0}.
std::string quoted(const std::string& s) { return base::quote(s, {.utf8 = false, .nul_as_zero = false}); }

}  // namespace

StoreError StoreError::with_detail(Kind k, std::string detail) {
  StoreError s(k);
  s.detail_ = std::move(detail);
  return s;
}

StoreError StoreError::io(IoError e) {
  StoreError s(Kind::Io);
  s.io_ = std::move(e);
  return s;
}

StoreError StoreError::crc_mismatch(std::uint32_t page_no, std::uint32_t expected, std::uint32_t actual) {
  StoreError s(Kind::CrcMismatch);
  s.a_ = page_no;
  s.b_ = expected;
  s.c_ = actual;
  return s;
}

StoreError StoreError::freelist_corruption(std::string detail) {
  return with_detail(Kind::FreelistCorruption, std::move(detail));
}

StoreError StoreError::integrity(std::string detail) {
  return with_detail(Kind::Integrity, std::move(detail));
}

StoreError StoreError::page_out_of_bounds(std::uint32_t page_no, std::uint32_t db_size) {
  StoreError s(Kind::PageOutOfBounds);
  s.a_ = page_no;
  s.b_ = db_size;
  return s;
}

StoreError StoreError::snapshot_fence(std::string detail) {
  return with_detail(Kind::SnapshotFence, std::move(detail));
}

std::string StoreError::message() const {
  char buf[128];
  switch (kind_) {
    case Kind::Io: return "io error: " + io_.text();
    case Kind::CrcMismatch:
      std::snprintf(buf, sizeof buf, "checksum mismatch on page %u (expected 0x%08x, got 0x%08x)", a_, b_, c_);
      return buf;
    case Kind::FreelistCorruption: return "freelist corruption: " + detail_;
    case Kind::Integrity: return "integrity violation: " + detail_;
    case Kind::PageOutOfBounds:
      std::snprintf(buf, sizeof buf, "page %u out of bounds (db_size=%u)", a_, b_);
      return buf;
    case Kind::SnapshotFence: return detail_;
  }
  return detail_;
}

std::string StoreError::debug() const {
  switch (kind_) {
    case Kind::Io: return "Io(" + io_.debug() + ")";
    case Kind::CrcMismatch:
      return "CrcMismatch { page_no: " + std::to_string(a_) + ", expected: " + std::to_string(b_) +
             ", actual: " + std::to_string(c_) + " }";
    case Kind::FreelistCorruption: return "FreelistCorruption { detail: " + quoted(detail_) + " }";
    case Kind::Integrity: return "Integrity { detail: " + quoted(detail_) + " }";
    case Kind::PageOutOfBounds:
      return "PageOutOfBounds { page_no: " + std::to_string(a_) + ", db_size: " + std::to_string(b_) + " }";
    case Kind::SnapshotFence: return "SnapshotFence { detail: " + quoted(detail_) + " }";
  }
  return {};
}

}  // namespace ravezeveze

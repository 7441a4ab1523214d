// Display and debug forms of StoreError; the texts are part of the interface.
#include "ravezeveze/error.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace ravezeveze {
namespace {

IoKind kind_of_errno(int code) {
  switch (code) {
    case ENOENT: return IoKind::NotFound;
    case EACCES:
    case EPERM: return IoKind::PermissionDenied;
    case EEXIST: return IoKind::AlreadyExists;
    case EWOULDBLOCK: return IoKind::WouldBlock;
    case ENOTCONN: return IoKind::NotConnected;
    case EINTR: return IoKind::Interrupted;
    case EINVAL: return IoKind::InvalidInput;
    default: return IoKind::Other;
  }
}

const char* kind_name(IoKind k) {
  switch (k) {
    case IoKind::NotFound: return "NotFound";
    case IoKind::PermissionDenied: return "PermissionDenied";
    case IoKind::AlreadyExists: return "AlreadyExists";
    case IoKind::WouldBlock: return "WouldBlock";
    case IoKind::NotConnected: return "NotConnected";
    case IoKind::UnexpectedEof: return "UnexpectedEof";
    case IoKind::WriteZero: return "WriteZero";
    case IoKind::Interrupted: return "Interrupted";
    case IoKind::InvalidInput: return "InvalidInput";
    case IoKind::Other: break;
  }
  return "Other";
}

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string strerror_text(int code) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* s = strerror_r(code, buf, sizeof buf);
  return s ? std::string(s) : std::string("Unknown error");
}

}  // namespace

IoError IoError::os(int code) { return IoError{kind_of_errno(code), code, {}}; }

IoError IoError::make(IoKind kind, std::string message) { return IoError{kind, 0, std::move(message)}; }

std::string IoError::text() const {
  if (code == 0) return custom;
  return strerror_text(code) + " (os error " + std::to_string(code) + ")";
}

std::string IoError::debug() const {
  if (code == 0) return std::string("Custom { kind: ") + kind_name(kind) + ", error: " + quoted(custom) + " }";
  return "Os { code: " + std::to_string(code) + ", kind: " + kind_name(kind) +
         ", message: " + quoted(strerror_text(code)) + " }";
}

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

// StoreError: the one error type of the storage engine.
//
// Every fallible operation of the pager, journal, write-ahead log, freelist,
// codec, B-tree, checker and facade returns Result<T>. The display text
// (message()) is what users see: the Python layer raises it verbatim and the
// SQL engine embeds it in its own messages, so the forms below are fixed.
// A StoreError owns its strings and its I/O error; it is moved, never copied.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "base/io.h"

namespace ravezeveze {

// An I/O failure: an errno or a custom condition with its own text (base/io.h).
using IoKind = base::IoKind;
using IoError = base::IoError;

class StoreError {
 public:
  // The order is the kind order the SQL layer maps (1..4 are its corruption kinds).
  enum class Kind : std::uint8_t { Io, CrcMismatch, FreelistCorruption, Integrity, PageOutOfBounds, SnapshotFence };

  static StoreError io(IoError e);
  static StoreError io_os(int code) { return io(IoError::os(code)); }
  static StoreError io_custom(IoKind kind, std::string message) {
    return io(IoError::make(kind, std::move(message)));
  }
  // The closed-file error every file operation reports after unlock.
  static StoreError file_closed() { return io_custom(IoKind::NotConnected, "pager file already closed"); }
  static StoreError crc_mismatch(std::uint32_t page_no, std::uint32_t expected, std::uint32_t actual);
  static StoreError freelist_corruption(std::string detail);
  static StoreError integrity(std::string detail);
  static StoreError page_out_of_bounds(std::uint32_t page_no, std::uint32_t db_size);
  static StoreError snapshot_fence(std::string detail);

  StoreError(StoreError&&) noexcept = default;
  StoreError& operator=(StoreError&&) noexcept = default;
  StoreError(const StoreError&) = delete;
  StoreError& operator=(const StoreError&) = delete;

  Kind kind() const { return kind_; }
  const IoError& io_error() const { return io_; }         // Io only
  std::uint32_t page_no() const { return a_; }             // CrcMismatch, PageOutOfBounds
  std::uint32_t expected() const { return b_; }            // CrcMismatch
  std::uint32_t actual() const { return c_; }              // CrcMismatch
  std::uint32_t db_size() const { return b_; }             // PageOutOfBounds
  const std::string& detail() const { return detail_; }    // FreelistCorruption, Integrity, SnapshotFence

  // Display form, e.g. "checksum mismatch on page 5 (expected 0x0000001f, got 0x000000ab)".
  std::string message() const;
  // Diagnostic form, e.g. "PageOutOfBounds { page_no: 9, db_size: 8 }".
  std::string debug() const;

 private:
  explicit StoreError(Kind k) : kind_(k) {}
  static StoreError with_detail(Kind k, std::string detail);
  Kind kind_;
  IoError io_;
  std::uint32_t a_ = 0, b_ = 0, c_ = 0;
  std::string detail_;
};

template <class T>
using Result = std::expected<T, StoreError>;
using Status = Result<void>;

// Shorthand for returning an error: `return fail(StoreError::integrity("..."));`
inline std::unexpected<StoreError> fail(StoreError e) { return std::unexpected<StoreError>(std::move(e)); }

}  // namespace ravezeveze

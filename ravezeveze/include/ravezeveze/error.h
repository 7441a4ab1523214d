// StoreError: the one error type of the storage engine.
//
// Every fallible operation of the pager, journal, write-ahead log, freelist,
// codec, B-tree, checker and facade returns Result<T>. The display text
// (message()) is what users see: the Python layer raises it verbatim and the
// SQL engine embeds it in its own messages, so the forms below are fixed.
// A StoreError owns its strings and its I/O error; it is moved, never copied.
#pragma once

#include <cassert>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/error.h"
#include "base/io.h"

namespace ravezeveze {

// An I/O failure: an errno or a custom condition with its own text (base/io.h).
using IoKind = base::IoKind;
using IoError = base::IoError;

// The order is the kind order the SQL layer maps (1..4 are its corruption kinds).
enum class StoreErrorKind : std::uint8_t {
  Io,
  CrcMismatch,
  FreelistCorruption,
  Integrity,
  PageOutOfBounds,
  SnapshotFence,
  // The writer waited its busy timeout for readers to leave the main file
  // and gave up before writing anything; the operation may be retried.
  Busy,
};

// message() is the display form, set when the error is made; what a kind
// carries beside it is its payload below.
class StoreError : public base::Error<StoreErrorKind> {
 public:
  using Kind = StoreErrorKind;

  // The payloads of the kinds that carry numbers.
  struct PageChecksum {  // CrcMismatch
    std::uint32_t page_no;
    std::uint32_t expected;
    std::uint32_t actual;
  };
  struct PageBounds {  // PageOutOfBounds
    std::uint32_t page_no;
    std::uint32_t db_size;
  };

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
  // "database is locked"
  static StoreError busy();

  StoreError(StoreError&&) noexcept = default;
  StoreError& operator=(StoreError&&) noexcept = default;
  StoreError(const StoreError&) = delete;
  StoreError& operator=(const StoreError&) = delete;

  // REQUIRES: kind() == Io
  const IoError& io_error() const { return payload<IoError>(Kind::Io); }
  // REQUIRES: kind() == CrcMismatch
  const PageChecksum& checksum() const { return payload<PageChecksum>(Kind::CrcMismatch); }
  // REQUIRES: kind() == PageOutOfBounds
  const PageBounds& bounds() const { return payload<PageBounds>(Kind::PageOutOfBounds); }
  // REQUIRES: kind() is CrcMismatch or PageOutOfBounds
  std::uint32_t page_no() const { return kind() == Kind::CrcMismatch ? checksum().page_no : bounds().page_no; }
  std::uint32_t expected() const { return checksum().expected; }
  std::uint32_t actual() const { return checksum().actual; }
  std::uint32_t db_size() const { return bounds().db_size; }
  // FreelistCorruption, Integrity, SnapshotFence: the message without its prefix.
  std::string_view detail() const;

  // message(), the display form, e.g.
  // "checksum mismatch on page 5 (expected 0x0000001f, got 0x000000ab)".
  // Diagnostic form, e.g. "PageOutOfBounds { page_no: 9, db_size: 8 }".
  std::string debug() const;

 private:
  using Payload = std::variant<std::monostate, IoError, PageChecksum, PageBounds>;
  StoreError(Kind kind, std::string message, Payload payload = {})
      : Error(kind, std::move(message)), payload_(std::move(payload)) {}
  static StoreError with_detail(Kind k, std::string detail);
  template <class P>
  const P& payload(Kind k) const {
    assert(kind() == k);
    (void)k;
    return *std::get_if<P>(&payload_);
  }
  Payload payload_;
};

template <class T>
using Result = std::expected<T, StoreError>;
using Status = Result<void>;

// Shorthand for returning an error: `return fail(StoreError::integrity("..."));`
inline std::unexpected<StoreError> fail(StoreError e) { return std::unexpected<StoreError>(std::move(e)); }

}  // namespace ravezeveze

/*
 * Translates storage errors into engine errors and renders engine errors as text. Four storage
 * kinds collapse into the single Corruption kind, with the precise cause kept as a numeric detail
 * beside the message. Prefixes are added only when the text is rendered, so the stored message
 * stays exactly as the storage layer wrote it.
 */
#include "vazizuvaruv/error.h"

#include "base/quote.h"
#include "ravezeveze/error.h"

namespace vazizuvaruv {

std::string EngineError::text() const {
  switch (kind()) {
    case ErrorKind::Corruption:
      return "storage corruption: " + message();
    case ErrorKind::Io:
      return "storage io error: " + message();
    default:
      return message();
  }
}

namespace {

EngineError corruption(const ravezeveze::StoreError& e, CorruptionKind k) {
  return EngineError(ErrorKind::Corruption, e.message(), static_cast<std::uint8_t>(k));
}

}  // namespace

EngineError EngineError::from(const ravezeveze::StoreError& e) {
  using K = ravezeveze::StoreError::Kind;
  switch (e.kind()) {
    case K::Io:
      return EngineError(ErrorKind::Io, e.message());
    case K::CrcMismatch:
      return corruption(e, CorruptionKind::CrcMismatch);
    case K::FreelistCorruption:
      return corruption(e, CorruptionKind::FreelistCorruption);
    case K::Integrity:
      return corruption(e, CorruptionKind::Integrity);
    case K::PageOutOfBounds:
      return corruption(e, CorruptionKind::PageOutOfBounds);
    case K::SnapshotFence:
      return EngineError(ErrorKind::SnapshotFence, e.message());
    case K::Busy:
      return EngineError::operational(e.message());
  }
  // Reached only by a kind value outside the cases above, which is reported as an I/O error.
  return EngineError(ErrorKind::Io, e.message());
}

std::string quote_diag(std::string_view s) { return base::quote(s, {.utf8 = true}); }

}  // namespace vazizuvaruv

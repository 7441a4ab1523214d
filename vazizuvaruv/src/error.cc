#include "vazizuvaruv/error.h"

#include "base/quote.h"
#include "ravezeveze/error.h"

namespace vazizuvaruv {

std::string EngineError::text() const {
  switch (kind_) {
    case ErrorKind::Corruption:
      return "storage corruption: " + message_;
    case ErrorKind::Io:
      return "storage io error: " + message_;
    default:
      return message_;
  }
}

EngineError EngineError::from(const ravezeveze::StoreError& e) {
  using K = ravezeveze::StoreError::Kind;
  switch (e.kind()) {
    case K::Io:
      return EngineError(ErrorKind::Io, e.message());
    case K::CrcMismatch:
      return EngineError(ErrorKind::Corruption, e.message(), CorruptionKind::CrcMismatch);
    case K::FreelistCorruption:
      return EngineError(ErrorKind::Corruption, e.message(), CorruptionKind::FreelistCorruption);
    case K::Integrity:
      return EngineError(ErrorKind::Corruption, e.message(), CorruptionKind::Integrity);
    case K::PageOutOfBounds:
      return EngineError(ErrorKind::Corruption, e.message(), CorruptionKind::PageOutOfBounds);
    case K::SnapshotFence:
      return EngineError(ErrorKind::SnapshotFence, e.message());
  }
  return EngineError(ErrorKind::Io, e.message());
}

std::string quote_diag(std::string_view s) { return base::quote(s, {.utf8 = true}); }

}  // namespace vazizuvaruv

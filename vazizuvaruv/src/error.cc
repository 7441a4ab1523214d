#include "vazizuvaruv/error.h"

#include <utf8proc.h>

#include "ravezeveze/error.h"

#include <cstdio>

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

namespace {

bool printable(char32_t cp) {
  if (cp == U' ') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
    case UTF8PROC_CATEGORY_ZS:
      return false;
    default:
      return true;
  }
}

}  // namespace

std::string quote_diag(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  std::size_t i = 0;
  while (i < s.size()) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p + i, static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    if (n <= 0) {  // not UTF-8: show the replacement character's code
      out += "\\u{fffd}";
      ++i;
      continue;
    }
    switch (cp) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (printable(static_cast<char32_t>(cp))) {
          out.append(s.substr(i, static_cast<std::size_t>(n)));
        } else {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
          out += buf;
        }
    }
    i += static_cast<std::size_t>(n);
  }
  out.push_back('"');
  return out;
}

}  // namespace vazizuvaruv

// PRAGMA statements: connection settings answered and changed by name.
//
// Names and values are matched on the uppercased text, table names of
// index_list / table_info keep their case. Unknown PRAGMAs and unusable
// values are accepted and change nothing, as callers written for other
// engines expect.
#include <charconv>
#include <chrono>

#include "conn/pragma.h"

#include "conn/internal.h"
#include "lexer.h"

namespace vazizuvaruv::conn {

namespace {

using lexer::trim_white;

std::string_view strip_trailing(std::string_view s, char c) {
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

// Optional sign and one or more ASCII digits, within 64 bits.
std::optional<std::int64_t> pragma_integer(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  constexpr std::uint64_t kMaxPositive = static_cast<std::uint64_t>(INT64_MAX);
  if (negative) {
    if (magnitude > kMaxPositive + 1) return std::nullopt;
    return static_cast<std::int64_t>(0 - magnitude);  // two's complement, INT64_MIN included
  }
  if (magnitude > kMaxPositive) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

// N > 0 pages; 0 unbounded; N < 0 is |N| KiB, in 8192-byte pages, at least
// one. The magnitude is taken unsigned so the most negative N cannot overflow.
std::optional<std::size_t> cache_pages_for(std::int64_t n) {
  if (n == 0) return std::nullopt;
  if (n > 0) return static_cast<std::size_t>(n);
  const std::uint64_t kib = 0 - static_cast<std::uint64_t>(n);
  return static_cast<std::size_t>(std::max<std::uint64_t>(kib / 8, 1));
}

CursorState one_value(std::string name, Value v) {
  std::vector<std::vector<Value>> rows;
  rows.push_back({std::move(v)});
  return CursorState::from_rows({std::move(name)}, std::move(rows));
}

}  // namespace

std::optional<std::string> pragma_one_space(std::string_view text) {
  constexpr std::string_view kWord = "PRAGMA";
  if (text.size() <= kWord.size() || lexer::ascii_upper(text.substr(0, kWord.size())) != kWord) return std::nullopt;
  const std::string_view rest = text.substr(kWord.size());
  const std::string_view name = trim_white(rest);
  if (name.size() == rest.size()) return std::nullopt;  // no white space after the word
  return std::string(kWord) + " " + std::string(name);
}

std::string pragma_rhs(std::string_view text) {
  const auto eq = text.find('=');
  if (eq == std::string_view::npos) return {};
  return std::string(trim_white(strip_trailing(trim_white(text.substr(eq + 1)), ';')));
}

std::string pragma_paren_arg(std::string_view text) {
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || open > close) return {};
  std::string_view inner = trim_white(text.substr(open + 1, close - open - 1));
  auto quote = [](char c) { return c == '"' || c == '\'' || c == '[' || c == ']'; };
  while (!inner.empty() && quote(inner.front())) inner.remove_prefix(1);
  while (!inner.empty() && quote(inner.back())) inner.remove_suffix(1);
  return std::string(inner);
}

Result<CursorState> Pragmas::execute_pragma(std::string_view text, std::string_view upper, ravezeveze::Store& store,
                                            const catalog::Catalog& catalog, bool in_transaction) {
  const bool assigns = upper.find('=') != std::string_view::npos;
  if (upper.size() < 17) return CursorState::empty();

  if (upper.starts_with("PRAGMA JOURNAL_MODE")) {
    // The file is only ever switched to the write-ahead log; the answer is
    // "wal" whatever mode it is in. The switch writes the header page
    // straight to the file, which neither a reader nor a transaction's
    // uncommitted pages allow.
    if (assigns && pragma_rhs(upper) == "WAL") {
      if (read_only_) return std::unexpected(readonly_error());
      if (in_transaction && !store.wal_mode()) {
        return operational_error("cannot change into wal mode from within a transaction");
      }
      if (auto st = store.enable_wal_mode(); !st) return std::unexpected(EngineError::from(st.error()));
    }
    return one_value("journal_mode", Value::text("wal"));
  }
  if (upper == "PRAGMA FOREIGN_KEYS") return one_value("foreign_keys", Value::integer(1));
  if (upper.starts_with("PRAGMA CACHE_SIZE")) {
    if (assigns) {
      if (auto n = pragma_integer(pragma_rhs(upper))) store.set_cache_pages(cache_pages_for(*n));
    }
    return CursorState::empty();
  }
  if (upper.starts_with("PRAGMA WAL_CHECKPOINT")) {
    if (auto st = store.checkpoint(); !st) return std::unexpected(EngineError::from(st.error()));
    return CursorState::empty();
  }
  if (upper.starts_with("PRAGMA QUERY_ONLY")) {
    if (!assigns) return CursorState::query_only_report(query_only_);
    query_only_ = pragma_flag(pragma_rhs(upper));
    return CursorState::empty();
  }
  if (upper.starts_with("PRAGMA INDEX_LIST")) {
    std::vector<std::vector<Value>> rows;
    for (const catalog::IndexListRow& r : catalog.index_list(pragma_paren_arg(text))) {
      rows.push_back({Value::integer(r.seq), Value::text(r.name), Value::integer(r.unique), Value::text(r.origin),
                      Value::integer(r.partial)});
    }
    return CursorState::from_rows({"seq", "name", "unique", "origin", "partial"}, std::move(rows));
  }
  if (upper.starts_with("PRAGMA TABLE_INFO")) {
    std::vector<std::vector<Value>> rows;
    if (auto info = catalog.table_info(pragma_paren_arg(text))) {
      for (catalog::TableInfoRow& r : *info) {
        rows.push_back({Value::integer(r.cid), Value::text(r.name), Value::text(r.type), Value::integer(r.notnull),
                        std::move(r.dflt_value), Value::integer(r.pk)});
      }
    }
    return CursorState::from_rows({"cid", "name", "type", "notnull", "dflt_value", "pk"}, std::move(rows));
  }
  if (upper.starts_with("PRAGMA BUSY_TIMEOUT")) {
    if (assigns) {
      if (auto n = pragma_integer(pragma_rhs(upper))) {
        // Milliseconds a commit or checkpoint waits for readers; zero or
        // less: none. Until set, the store's own 5 seconds apply.
        busy_timeout_ = *n;
        store.set_busy_timeout(std::chrono::milliseconds(*n));
      }
    }
    return one_value("busy_timeout", Value::integer(busy_timeout_));
  }
  return CursorState::empty();
}

}  // namespace vazizuvaruv::conn

#include "conn/parse_cache.h"

#include "vazizuvaruv/parser.h"

namespace vazizuvaruv::conn {

Result<ast::Stmt> ParseCache::parse_cached(std::string_view text) {
  const std::string key(text);
  if (auto hit = stmts_.find(key); hit != stmts_.end()) return hit->second;
  auto stmt = parser::parse(text);
  if (!stmt) return stmt;
  if (stmts_.size() >= kLimit) stmts_.clear();
  stmts_.emplace(key, *stmt);
  return stmt;
}

}  // namespace vazizuvaruv::conn

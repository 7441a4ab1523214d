/*
 * Looks a statement up by its text and parses only on a miss.
 */
#include "conn/parse_cache.h"

#include "parser.h"

namespace vazizuvaruv::conn {

Result<std::shared_ptr<const ast::Stmt>> ParseCache::parse_cached(std::string_view text) {
  if (auto hit = stmts_.find(text); hit != stmts_.end()) return hit->second;
  auto stmt = parser::parse(text);
  if (!stmt) return std::unexpected(stmt.error());
  // Checked only after a successful parse, so a failing text empties nothing.
  if (stmts_.size() >= kLimit) stmts_.clear();
  auto shared = std::make_shared<const ast::Stmt>(std::move(*stmt));
  stmts_.emplace(std::string(text), shared);
  return shared;
}

}  // namespace vazizuvaruv::conn

// Parsed statements of one connection by their exact text, so repeated
// statements skip the tokenizer and the parser. Emptied whole when full.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

#include "vazizuvaruv/ast.h"
#include "vazizuvaruv/error.h"

namespace vazizuvaruv::conn {

class ParseCache {
 public:
  static constexpr std::size_t kLimit = 256;

  // A copy of the cached statement, or the text parsed and cached; a text
  // that fails to parse is not cached.
  Result<ast::Stmt> parse_cached(std::string_view text);

  std::size_t size() const { return stmts_.size(); }
  bool contains(std::string_view text) const { return stmts_.contains(std::string(text)); }

 private:
  std::unordered_map<std::string, ast::Stmt> stmts_;
};

}  // namespace vazizuvaruv::conn

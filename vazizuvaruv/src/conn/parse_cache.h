// Parsed statements of one connection by their exact text, so repeated
// statements skip the tokenizer and the parser. Emptied whole when full.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "ast.h"
#include "vazizuvaruv/error.h"

namespace vazizuvaruv::conn {

class ParseCache {
 public:
  static constexpr std::size_t kLimit = 256;

  // The cached statement, or the text parsed and cached; a text that fails
  // to parse is not cached. Shared, not copied: a statement is never changed
  // once parsed, and the one handed out outlives an emptying of the cache.
  Result<std::shared_ptr<const ast::Stmt>> parse_cached(std::string_view text);

  std::size_t size() const { return stmts_.size(); }
  bool contains(std::string_view text) const { return stmts_.contains(text); }

 private:
  // Transparent, so a lookup by the statement's text copies nothing.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::shared_ptr<const ast::Stmt>, TextHash, std::equal_to<>> stmts_;
};

}  // namespace vazizuvaruv::conn

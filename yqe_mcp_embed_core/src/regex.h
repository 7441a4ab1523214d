// A compiled Oniguruma pattern (Ruby syntax, UTF-8), the regular-expression
// dialect tokenizer.json patterns are written in. Searching is const and may
// run on many threads at once; compiling is serialised inside.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace yqe_mcp_embed_core {

class Regex {
 public:
  static std::expected<Regex, std::string> compile(std::string_view pattern);

  // Non-overlapping matches left to right as byte ranges [start, end). An
  // empty match right where the previous match ended is skipped, so the
  // scan always advances.
  std::vector<std::pair<std::size_t, std::size_t>> find_all(std::string_view text) const;

 private:
  struct Handle;
  explicit Regex(std::shared_ptr<Handle> handle) : handle_(std::move(handle)) {}
  std::shared_ptr<Handle> handle_;
};

}  // namespace yqe_mcp_embed_core

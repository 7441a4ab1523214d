// Reading tokenizer.json: the field accessors every stage's reader uses, so a
// malformed file is refused with a message that names the component and the
// key ("normalizer Strip: \"strip_left\" is not a boolean") rather than with a
// JSON library exception. Each stage reads its own section (normalizers.h,
// pre_tokenizers.h, token_model.h, added_tokens.h, post_processing.h);
// tokenizer_config.cc reads the document in the order the sections depend on
// each other.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace yqe_mcp_embed_core::tokenizer {

using nlohmann::json;

std::expected<const json*, std::string> field(const json& obj, const char* key, const std::string& where);
// A missing or null key gives `fallback`.
std::expected<bool, std::string> get_bool(const json& obj, const char* key, bool fallback, const std::string& where);
std::expected<std::string, std::string> get_string(const json& obj, const char* key, const std::string& where);
// The "type" of a component object ({"type": "Strip", ...}).
std::expected<std::string, std::string> get_type(const json& j, const std::string& where);
std::expected<uint64_t, std::string> get_uint(const json& v, const std::string& what);
std::expected<uint32_t, std::string> get_id(const json& v, const std::string& what);

// The components of a Sequence, each parsed by `parse`.
template <typename Ptr>
std::expected<std::vector<Ptr>, std::string> parse_list(const json& obj, const char* key, const std::string& where,
                                                        std::expected<Ptr, std::string> (*parse)(const json&)) {
  auto list = field(obj, key, where);
  if (!list) return std::unexpected(list.error());
  if (!(*list)->is_array()) return std::unexpected(where + ": \"" + key + "\" is not a list");
  std::vector<Ptr> out;
  for (auto& sub : **list) {
    auto s = parse(sub);
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

}  // namespace yqe_mcp_embed_core::tokenizer

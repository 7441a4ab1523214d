// Reading tokenizer.json into the pipeline (tokenizer_pipeline.h). The model
// is read first because the added tokens and the post-processor refer to its
// vocabulary, and the normalizer before the added tokens, whose normalized
// contents it rewrites at load. Every component type the file may name is
// either built or refused here: skipping a normalizer or pre-tokenizer would
// silently change ids.
#include "tokenizer_config.h"

#include <fcntl.h>

#include "base/io.h"
#include "tokenizer_pipeline.h"

namespace yqe_mcp_embed_core {
namespace tokenizer {

std::expected<const json*, std::string> field(const json& obj, const char* key, const std::string& where) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::unexpected(where + ": missing \"" + key + "\"");
  return &*it;
}

std::expected<bool, std::string> get_bool(const json& obj, const char* key, bool fallback,
                                          const std::string& where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return fallback;
  if (!it->is_boolean()) return std::unexpected(where + ": \"" + key + "\" is not a boolean");
  return it->get<bool>();
}

std::expected<std::string, std::string> get_string(const json& obj, const char* key, const std::string& where) {
  auto f = field(obj, key, where);
  if (!f) return std::unexpected(f.error());
  if (!(*f)->is_string()) return std::unexpected(where + ": \"" + key + "\" is not a string");
  return (*f)->get<std::string>();
}

std::expected<std::string, std::string> get_type(const json& j, const std::string& where) {
  if (!j.is_object()) return std::unexpected(where + " is not an object");
  return get_string(j, "type", where);
}

std::expected<uint64_t, std::string> get_uint(const json& v, const std::string& what) {
  if (!v.is_number_unsigned()) return std::unexpected(what + " is not a non-negative integer");
  return v.get<uint64_t>();
}

std::expected<uint32_t, std::string> get_id(const json& v, const std::string& what) {
  auto n = get_uint(v, what);
  if (!n) return std::unexpected(n.error());
  if (*n > UINT32_MAX) return std::unexpected(what + " is out of range");
  return static_cast<uint32_t>(*n);
}

}  // namespace tokenizer

using tokenizer::fail;
using tokenizer::json;

std::expected<Tokenizer, EmbedError> Tokenizer::from_file(const std::filesystem::path& path) {
  auto file = base::open_regular_file(path.native(), O_RDONLY);
  // An OS error keeps the short form; a refusal of ours (a FIFO or a device there) says what it found.
  if (!file) return fail("cannot open " + path.string() + (file.error().code ? "" : ": " + file.error().text()));
  auto text = base::read_contents(file->get());
  if (!text) return fail("cannot read " + path.string());
  return from_json(*text);
}

std::expected<Tokenizer, EmbedError> Tokenizer::from_json(std::string_view text) {
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return fail("tokenizer.json is not valid JSON");
  if (!doc.is_object()) return fail("tokenizer.json is not a JSON object");
  auto impl = std::make_unique<Impl>();
  auto section = [&](const char* key) -> const json& {
    static const json null_value;
    auto it = doc.find(key);
    return it == doc.end() ? null_value : *it;
  };

  auto model = tokenizer::parse_model(section("model"));
  if (!model) return fail(model.error());
  impl->model = std::move(*model);

  if (const json& n = section("normalizer"); !n.is_null()) {
    auto parsed = tokenizer::parse_normalizer(n);
    if (!parsed) return fail(parsed.error());
    impl->normalizer = std::move(*parsed);
  }
  if (const json& p = section("pre_tokenizer"); !p.is_null()) {
    auto parsed = tokenizer::parse_pre_tokenizer(p);
    if (!parsed) return fail(parsed.error());
    impl->pre_tokenizer = std::move(*parsed);
  }
  if (const json& p = section("post_processor"); !p.is_null()) {
    auto parsed = tokenizer::parse_post_processor(p);
    if (!parsed) return fail(parsed.error());
    impl->single_template = std::move(*parsed);
  }

  if (const json& added = section("added_tokens"); !added.is_null()) {
    auto parsed = tokenizer::parse_added_tokens(added, impl->normalizer.get());
    if (!parsed) return fail(parsed.error());
    impl->added = std::move(*parsed);
  }

  auto truncation = tokenizer::parse_truncation(section("truncation"));
  if (!truncation) return fail(truncation.error());
  if (auto ok = impl->check_truncation(*truncation); !ok) return std::unexpected(ok.error());
  impl->truncation = *truncation;
  auto padding = tokenizer::parse_padding(section("padding"));
  if (!padding) return fail(padding.error());
  impl->padding = *padding;
  return Tokenizer(std::move(impl));
}

}  // namespace yqe_mcp_embed_core

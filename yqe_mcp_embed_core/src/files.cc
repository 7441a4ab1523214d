#include "yqe_mcp_embed_core/files.h"

namespace yqe_mcp_embed_core {

ModelSpec model_spec() { return {std::string(kDefaultModelId), std::string(kDefaultRevision)}; }

ModelSpec choose_model(const std::optional<std::string>& model_id,
                       const std::optional<std::string>& revision) {
  if (model_id) return {*model_id, revision.value_or(std::string(kMainRevision))};
  return model_spec();
}

std::optional<std::filesystem::path> hub_cache_root() { return std::nullopt; }

std::string repo_folder_name(std::string_view model_id) {
  std::string out = "models--";
  for (char c : model_id) {
    if (c == '/') out += "--";
    else out += c;
  }
  return out;
}

std::optional<std::filesystem::path> cached_file_direct(std::string_view, std::string_view,
                                                        std::string_view) {
  return std::nullopt;
}

std::expected<ModelFiles, EmbedError> resolve_model_files_for(std::string_view, std::string_view) {
  return std::unexpected(EmbedError::hf_hub("not implemented yet"));
}

bool offline_mode() { return false; }

}  // namespace yqe_mcp_embed_core

// Model choice and model-file resolution in the local Hugging Face cache.
//
// The cache root is $HF_HOME/hub, else ~/.cache/huggingface/hub, read afresh
// at each call. A model's files live in
//   <root>/models--<org>--<name>/snapshots/<revision or commit>/<file>
// with refs/<revision> naming the commit a branch or tag points to.
// Thread-safe: nothing here keeps state; the environment is only read.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "yqe_mcp_embed_core/error.h"

namespace yqe_mcp_embed_core {

inline constexpr std::string_view kDefaultModelId = "BAAI/bge-small-en-v1.5";
inline constexpr std::string_view kDefaultRevision = "5c38ec7c405ec4b44b94cc5a9bb96e735b38267a";
inline constexpr std::string_view kMainRevision = "main";

// The three model files, always handled in this order.
inline constexpr std::string_view kWeightsFile = "model.safetensors";
inline constexpr std::string_view kTokenizerFile = "tokenizer.json";
inline constexpr std::string_view kConfigFile = "config.json";

struct ModelSpec {
  std::string model_id;
  std::string revision;
  bool operator==(const ModelSpec&) const = default;
};

struct ModelFiles {
  std::filesystem::path weights;    // model.safetensors
  std::filesystem::path tokenizer;  // tokenizer.json
  std::filesystem::path config;     // config.json
};

// (model id, revision) from YQE_MCP_EMBED_MODEL_ID / YQE_MCP_EMBED_REVISION,
// else the pinned default.
ModelSpec model_spec();

// The model choice of a load: a given model id (even empty) is used as is with
// `revision` or "main" and no variable is read; without one, model_spec()
// decides and `revision` is ignored.
ModelSpec choose_model(const std::optional<std::string>& model_id,
                       const std::optional<std::string>& revision);

// The cache root, or nullopt when neither HF_HOME nor a home directory is known.
std::optional<std::filesystem::path> hub_cache_root();

// "models--" + model id with every "/" replaced by "--".
std::string repo_folder_name(std::string_view model_id);

// <root>/<repo folder>/snapshots/<revision>/<file> when it exists (links
// followed). A revision that is empty or holds "/", "\" or ".." is never
// looked up (nullopt, no disk access).
std::optional<std::filesystem::path> cached_file_direct(std::string_view model_id,
                                                        std::string_view revision,
                                                        std::string_view file);

// The three paths in file order: direct lookups first; if any is missing,
// offline (YQE_MCP_EMBED_OFFLINE) the refs/ lookup, else the model-hub client.
// Every failure is EmbedError::HfHub.
std::expected<ModelFiles, EmbedError> resolve_model_files_for(std::string_view model_id,
                                                              std::string_view revision);

// YQE_MCP_EMBED_OFFLINE: on for any non-empty value but "0" and "false" (any ASCII case).
bool offline_mode();

}  // namespace yqe_mcp_embed_core

// The one embedding width the embedder loads. Its vectors go on to the
// hypervector projection (zarvi_hd::kInputDim), a fixed 384 × 10,000
// matrix: a model of any other hidden size would give vectors nothing
// downstream can take, so config.json is refused at load instead.
#pragma once

#include <cstdint>

namespace yqe_mcp_embed_core {

inline constexpr std::uint64_t kEmbeddingWidth = 384;

}  // namespace yqe_mcp_embed_core

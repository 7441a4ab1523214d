// BertEmbedder: a loaded BERT sentence embedder turning one text into one
// 384-value, L2-normalised vector.
//
// Loading chooses the model (argument, YQE_MCP_EMBED_* variables or the pinned
// default), finds its three files in the Hugging Face cache (or downloads
// them), checks config.json, reads the tokenizer and the weights and starts
// the embedder's private pool of four worker threads ("embed-pool-0" to
// "embed-pool-3"). A loaded embedder never changes.
//
// Thread-safe: any number of threads may call encode() at once; every call is
// one job on the embedder's own four workers, which also run the parallel
// parts of its kernels. Destroying the embedder ends its workers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "yqe_mcp_embed_core/error.h"
#include "yqe_mcp_embed_core/files.h"

namespace yqe_mcp_embed_core {

enum class Pooling {
  Cls,   // hidden state of the first token
  Mean,  // attention-mask-weighted mean of all hidden states
};

// "cls" or "mean" after trimming white space and lower-casing ASCII; anything
// else is EmbedError::HfHub "invalid pooling mode \"...\"; valid: cls, mean".
std::expected<Pooling, EmbedError> parse_pooling(std::string_view text);

// Number of workers in every embedder's pool.
inline constexpr unsigned kPoolWorkers = 4;

class BertEmbedder {
 public:
  // Model choice, file resolution and the whole load, in that order; the
  // first failure is returned and nothing is left behind.
  static std::expected<BertEmbedder, EmbedError> load_with(const std::optional<std::string>& model_id,
                                                           const std::optional<std::string>& revision,
                                                           Pooling pooling);

  // Steps after the file resolution (config checks, tokenizer, weights,
  // pool, prefix), for files already found; `model_id` is used in messages
  // and selects the pinned-geometry check.
  static std::expected<BertEmbedder, EmbedError> load_from_files(std::string_view model_id,
                                                                 const ModelFiles& files,
                                                                 Pooling pooling);

  BertEmbedder(BertEmbedder&&) noexcept;
  BertEmbedder& operator=(BertEmbedder&&) noexcept;
  ~BertEmbedder();

  // Runs encode_inner as one job on the pool and waits for it (directly when
  // called from one of the pool's workers).
  std::expected<std::vector<float>, EmbedError> encode(std::string_view text) const;
  // Prefix, tokenise, forward pass, pooling and normalisation on the calling
  // thread; parallel parts still run on the pool.
  std::expected<std::vector<float>, EmbedError> encode_inner(std::string_view text) const;

 private:
  struct Impl;
  explicit BertEmbedder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace yqe_mcp_embed_core

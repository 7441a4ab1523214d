// The BERT encoder of the embedder: configuration checks, weights and the
// forward pass with pooling. Internal to the component.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernels.h"
#include "pool.h"
#include "safetensors.h"
#include "yqe_mcp_embed_core/embedder.h"
#include "yqe_mcp_embed_core/error.h"

namespace yqe_mcp_embed_core {

// The model's shape as config.json gives it. Used while loading, not kept.
struct Geometry {
  std::uint64_t vocab_size = 0;
  std::uint64_t hidden_size = 0;
  std::uint64_t num_hidden_layers = 0;
  std::uint64_t num_attention_heads = 0;
  std::uint64_t intermediate_size = 0;
  std::uint64_t max_position = 0;
  std::uint64_t type_vocab_size = 0;
  double layer_norm_eps = 1e-12;

  // Reads and checks config.json; every failure is EmbedError::HfHub, the
  // checks run in a fixed order and the first failing one is reported.
  static std::expected<Geometry, EmbedError> from_config_file(const std::filesystem::path& path,
                                                              std::string_view model_id);
  static std::expected<Geometry, EmbedError> from_config_text(std::string_view text,
                                                              std::string_view model_id);
  // "Geometry { vocab_size: 30522, ..., layer_norm_eps: 1e-12 }".
  std::string debug_string() const;
  bool operator==(const Geometry&) const = default;
};

// The pinned shape of the default model.
inline constexpr Geometry kPinnedGeometry{30522, 384, 12, 12, 1536, 512, 2, 1e-12};

// Scratch tensors and packed weights start on a 64-byte boundary, a cache
// line, so no vector load of a panel or a row's start straddles two lines.
template <class T>
struct AlignedAllocator {
  using value_type = T;
  static constexpr std::align_val_t kAlign{64};
  AlignedAllocator() = default;
  template <class U>
  AlignedAllocator(const AlignedAllocator<U>&) {}
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), kAlign)); }
  // Elements start uninitialised: every scratch value is written before it is read.
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <class U>
  void construct(U* p) {
    ::new (static_cast<void*>(p)) U;
  }
  void deallocate(T* p, std::size_t) { ::operator delete(p, kAlign); }
  bool operator==(const AlignedAllocator&) const = default;
};
using Scratch = std::vector<float, AlignedAllocator<float>>;

struct Linear {
  Scratch panels;           // the out × in weight in the kernels' panels (kernels.h)
  std::vector<float> bias;  // out
  std::size_t out = 0, in = 0;
};
struct LayerNorm {
  std::vector<float> weight, bias;
  float eps = 1e-12f;
};
struct Embedding {
  std::vector<float> table;  // rows × width
  std::size_t rows = 0, width = 0;
};

struct BertEmbeddings {
  Embedding word_embeddings, position_embeddings, token_type_embeddings;
  LayerNorm layer_norm;
};
struct BertSelfAttention {
  Linear qkv;  // query, key and value stacked: one product instead of three
  std::size_t num_heads = 0, head_dim = 0, all_head_size = 0;
};
struct BertLayer {
  BertSelfAttention self_attention;
  Linear attention_output;
  LayerNorm attention_norm;
  Linear intermediate;
  Linear output;
  LayerNorm output_norm;
  static std::expected<BertLayer, EmbedError> load(const SafetensorsFile& weights, std::size_t index,
                                                   const Geometry& geometry);
};
struct BertEncoder {
  std::vector<BertLayer> layers;
  static std::expected<BertEncoder, EmbedError> load(const SafetensorsFile& weights,
                                                     const Geometry& geometry);
};

class BertModel {
 public:
  // Reads every weight from model.safetensors (copied out, then unmapped).
  static std::expected<BertModel, EmbedError> load(const std::filesystem::path& weights,
                                                   const Geometry& geometry);

  // Which positions a forward pass computes. Reachable: only those that can
  // change the result (see forward); All: every position, the plain
  // computation the reachable one must equal, kept for the tests.
  enum class Positions { Reachable, All };

  // Embedding layer, every encoder layer, pooling and L2 normalisation over
  // one sequence; with Positions::Reachable only the positions that can
  // change the result, with the same bits as over all of them (bert.cc).
  // Token ids, positions and the token type are bounds-checked;
  // a pooled vector of zero or non-finite norm is an error. Parallel parts run
  // on `workers`. Errors are EmbedError::Tensor.
  std::expected<std::vector<float>, EmbedError> forward(std::span<const std::uint32_t> ids,
                                                        std::span<const std::uint32_t> mask,
                                                        Pooling pooling, WorkerPool& workers,
                                                        const kernels::Table& kernels,
                                                        Positions positions = Positions::Reachable) const;

  std::size_t hidden_size() const { return hidden_; }

 private:
  BertEmbeddings embeddings_;
  BertEncoder encoder_;
  std::size_t hidden_ = 0;
};

}  // namespace yqe_mcp_embed_core

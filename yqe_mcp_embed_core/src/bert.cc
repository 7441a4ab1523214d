// BERT encoder: config.json checks, weight loading and the forward pass.
//
// The forward pass follows the published BERT encoder for one sequence:
// embeddings (word + position + token type 0, then layer norm), then per layer
// self-attention with the mask bias, the attention output with its residual
// and layer norm, the erf-GELU feed-forward block with its residual and layer
// norm; then CLS or mask-weighted mean pooling and L2 normalisation. All
// tensors are 32-bit floats; only the order of accumulation inside the
// kernels differs from the reference implementation. Positions that cannot
// change the result (padding, as tokenizer.json configures it) are left out
// of the computation; see plan_rows.
//
// Safety: every table lookup is checked against its table before it is made
// (a token id past the vocabulary is an encode error, the embedder stays
// usable), and a pooled vector whose norm is zero or not finite is an error
// rather than a vector of NaNs.
#include "bert.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/io.h"
#include "base/quote.h"

namespace yqe_mcp_embed_core {
namespace {

// ------------------------------------------------------------ config.json

}  // namespace

bool valid_utf8(std::string_view s) {
  std::size_t i = 0, n = s.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len;
    char32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      len = 2, cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      len = 3, cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      len = 4, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += len;
  }
  return true;
}

namespace {

// A JSON number written as a non-negative integer that fits in 64 bits.
std::optional<std::uint64_t> config_count(const nlohmann::json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::uint64_t>();  // "-0"
  return std::nullopt;
}

constexpr std::string_view kDash = "\xE2\x80\x94";  // em dash

EmbedError config_error(std::string message) { return EmbedError::hf_hub(std::move(message)); }

// ------------------------------------------------------------ weights

EmbedError tensor_error(std::string message) { return EmbedError::tensor(std::move(message)); }

struct RawLinear {
  std::vector<float> weight;  // out × in, as stored
  std::vector<float> bias;
};

std::expected<RawLinear, EmbedError> load_raw_linear(const SafetensorsFile& file, const std::string& prefix,
                                                     std::size_t out, std::size_t in) {
  const std::size_t wshape[] = {out, in};
  auto w = file.load_f32(prefix + ".weight", wshape);
  if (!w) return std::unexpected(w.error());
  const std::size_t bshape[] = {out};
  auto b = file.load_f32(prefix + ".bias", bshape);
  if (!b) return std::unexpected(b.error());
  return RawLinear{std::move(*w), std::move(*b)};
}

// The weight goes into panels once here instead of into the product's
// packing on every call.
Linear packed_linear(const RawLinear& raw, std::size_t out, std::size_t in) {
  Linear l;
  l.out = out, l.in = in;
  l.panels.resize(kernels::panels_size(out, in));
  kernels::pack_panels(out, in, raw.weight.data(), in, 1, l.panels.data());
  l.bias = raw.bias;
  return l;
}

std::expected<Linear, EmbedError> load_linear(const SafetensorsFile& file, const std::string& prefix,
                                              std::size_t out, std::size_t in) {
  auto raw = load_raw_linear(file, prefix, out, in);
  if (!raw) return std::unexpected(raw.error());
  return packed_linear(*raw, out, in);
}

std::expected<LayerNorm, EmbedError> load_layer_norm(const SafetensorsFile& file, const std::string& prefix,
                                                     std::size_t width, double eps) {
  LayerNorm n;
  n.eps = static_cast<float>(eps);
  const std::size_t shape[] = {width};
  auto w = file.load_f32(prefix + ".weight", shape);
  if (!w) return std::unexpected(w.error());
  auto b = file.load_f32(prefix + ".bias", shape);
  if (!b) return std::unexpected(b.error());
  n.weight = std::move(*w);
  n.bias = std::move(*b);
  return n;
}

std::expected<Embedding, EmbedError> load_embedding(const SafetensorsFile& file, const std::string& prefix,
                                                    std::size_t rows, std::size_t width) {
  const std::size_t shape[] = {rows, width};
  auto t = file.load_f32(prefix + ".weight", shape);
  if (!t) return std::unexpected(t.error());
  return Embedding{std::move(*t), rows, width};
}

// ------------------------------------------------------------ forward pass

// Work is cut into tiles of output columns (and of rows for long inputs), a
// few per worker, so the products keep all four workers busy even for short
// texts. A column tile is a whole number of panels, so every column's
// element-wise epilogue is the same whichever rows a pass computes.
constexpr std::size_t kColumnTile = 3 * kernels::kPanelWidth;
constexpr std::size_t kRowTile = 64;
// Below this many multiply-adds a loop runs on the calling worker alone:
// handing it out would cost more than it saves.
constexpr std::size_t kParallelWork = 1 << 17;

void run_tiles(WorkerPool& pool, std::size_t tiles, std::size_t work, const std::function<void(std::size_t)>& fn) {
  if (work < kParallelWork) {
    for (std::size_t t = 0; t < tiles; ++t) fn(t);
  } else {
    pool.parallel_for(tiles, fn);
  }
}

struct Epilogue {
  const float* residual = nullptr;  // added after the bias, same layout as the output
  bool gelu = false;
};

// Columns [c0, c1) of out (n × l.out, row stride l.out) = x (n × l.in) · Wᵀ + b
// [+ residual] [then GELU]. c0 is a multiple of the panel width.
void linear(const Linear& l, const float* x, std::size_t n, float* out, Epilogue epilogue, WorkerPool& pool,
            const kernels::Table& k, std::size_t c0 = 0, std::size_t c1 = SIZE_MAX) {
  c1 = std::min(c1, l.out);
  const std::size_t row_tiles = n > 2 * kRowTile ? (n + kRowTile - 1) / kRowTile : 1;
  const std::size_t rows_per = (n + row_tiles - 1) / row_tiles;
  const std::size_t col_tiles = (c1 - c0 + kColumnTile - 1) / kColumnTile;
  run_tiles(pool, row_tiles * col_tiles, n * (c1 - c0) * l.in, [&](std::size_t t) {
    const std::size_t r0 = (t / col_tiles) * rows_per, r1 = std::min(n, r0 + rows_per);
    const std::size_t j0 = c0 + (t % col_tiles) * kColumnTile, j1 = std::min(c1, j0 + kColumnTile);
    if (r0 >= r1) return;
    k.matmul_panels(r1 - r0, l.in, x + r0 * l.in, l.in, l.panels.data(), j0, j1, l.bias.data(),
                    epilogue.residual ? epilogue.residual + r0 * l.out : nullptr, out + r0 * l.out, l.out);
    if (epilogue.gelu)
      for (std::size_t r = r0; r < r1; ++r) k.gelu_erf(out + r * l.out + j0, j1 - j0);
  });
}

// Four running sums side by side, so the additions do not wait on each other.
template <class F>
double sum_of(std::size_t h, F term) {
  double part[4] = {};
  std::size_t i = 0;
  for (; i + 4 <= h; i += 4)
    for (std::size_t j = 0; j < 4; ++j) part[j] += term(i + j);
  for (; i < h; ++i) part[0] += term(i);
  return (part[0] + part[1]) + (part[2] + part[3]);
}

void layer_norm_row(const LayerNorm& norm, float* row, std::size_t h) {
  double mean = sum_of(h, [&](std::size_t i) { return double{row[i]}; }) / static_cast<double>(h);
  double sq = sum_of(h, [&](std::size_t i) {
    double d = row[i] - mean;
    return d * d;
  });
  float var = static_cast<float>(sq / static_cast<double>(h));
  float inv = 1.0f / std::sqrt(var + norm.eps);
  float m = static_cast<float>(mean);
  for (std::size_t i = 0; i < h; ++i) row[i] = (row[i] - m) * inv * norm.weight[i] + norm.bias[i];
}

void layer_norm(const LayerNorm& norm, float* x, std::size_t n, std::size_t h, WorkerPool& pool) {
  constexpr std::size_t kRows = 16;
  run_tiles(pool, (n + kRows - 1) / kRows, n * h * 16, [&](std::size_t t) {
    for (std::size_t r = t * kRows; r < std::min(n, (t + 1) * kRows); ++r) layer_norm_row(norm, x + r * h, h);
  });
}

}  // namespace

// ------------------------------------------------------------ Geometry

std::string debug_float(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string sci(buf, res.ptr);  // d[.ddd]e±XX, shortest digits that read back
  std::size_t e = sci.find('e');
  std::string mantissa = sci.substr(0, e);
  int exponent = std::stoi(sci.substr(e + 1));
  std::string out = v < 0 ? "-" : "";
  double a = std::fabs(v);
  if (a < 1e-4 || a >= 1e16) return out + mantissa + "e" + std::to_string(exponent);
  std::string digits = mantissa;
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  long point = exponent + 1;  // digits before the decimal point
  if (point <= 0) return out + "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  auto p = static_cast<std::size_t>(point);
  if (p >= digits.size()) return out + digits + std::string(p - digits.size(), '0') + ".0";
  return out + digits.substr(0, p) + "." + digits.substr(p);
}

std::string debug_quote(std::string_view text) { return base::quote(text, {.c1_controls = true}); }

std::string Geometry::debug_string() const {
  return "Geometry { vocab_size: " + std::to_string(vocab_size) +
         ", hidden_size: " + std::to_string(hidden_size) +
         ", num_hidden_layers: " + std::to_string(num_hidden_layers) +
         ", num_attention_heads: " + std::to_string(num_attention_heads) +
         ", intermediate_size: " + std::to_string(intermediate_size) +
         ", max_position: " + std::to_string(max_position) +
         ", type_vocab_size: " + std::to_string(type_vocab_size) +
         ", layer_norm_eps: " + debug_float(layer_norm_eps) + " }";
}

std::expected<Geometry, EmbedError> Geometry::from_config_file(const std::filesystem::path& path,
                                                               std::string_view model_id) {
  auto text = base::read_whole_file(path.native());
  if (!text) return std::unexpected(config_error("config.json read failed: " + text.error().description()));
  if (!valid_utf8(*text))
    return std::unexpected(config_error("config.json read failed: stream did not contain valid UTF-8"));
  return from_config_text(*text, model_id);
}

std::expected<Geometry, EmbedError> Geometry::from_config_text(std::string_view text,
                                                               std::string_view model_id) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(config_error(std::string("config.json parse failed: ") + e.what()));
  }
  const std::string id(model_id);

  std::string model_type;
  bool is_bert = false;
  if (doc.is_object()) {
    auto it = doc.find("model_type");
    if (it != doc.end() && it->is_string()) {
      model_type = it->get<std::string>();
      is_bert = model_type == "bert";
    }
  }
  if (!is_bert)
    return std::unexpected(config_error(id + ": model_type " + debug_quote(model_type) + " is not \"bert\" " +
                                        std::string(kDash) +
                                        " this embedder implements the plain BERT forward pass only"));
  // The feed-forward block computes the exact, erf-based GELU, the one
  // config.json calls "gelu" (and means when it names none); its tanh
  // approximations and other activations would give other vectors.
  if (auto act = doc.find("hidden_act"); act != doc.end() && !(act->is_string() && *act == "gelu"))
    return std::unexpected(config_error(id + ": hidden_act " +
                                        (act->is_string() ? debug_quote(act->get<std::string>()) : act->dump()) +
                                        " is not \"gelu\" " + std::string(kDash) +
                                        " this embedder implements the erf GELU activation only"));

  Geometry g;
  struct Field {
    const char* key;
    std::uint64_t Geometry::*member;
  };
  static constexpr Field kFields[] = {
      {"vocab_size", &Geometry::vocab_size},
      {"hidden_size", &Geometry::hidden_size},
      {"num_hidden_layers", &Geometry::num_hidden_layers},
      {"num_attention_heads", &Geometry::num_attention_heads},
      {"intermediate_size", &Geometry::intermediate_size},
      {"max_position_embeddings", &Geometry::max_position},
      {"type_vocab_size", &Geometry::type_vocab_size},
  };
  for (const Field& f : kFields) {
    auto v = config_count(doc, f.key);
    if (!v) return std::unexpected(config_error(id + ": config.json missing " + f.key));
    g.*f.member = *v;
  }
  auto eps = doc.find("layer_norm_eps");
  g.layer_norm_eps = eps != doc.end() && eps->is_number() ? eps->get<double>() : 1e-12;

  if (g.hidden_size != kEmbeddingWidth)
    return std::unexpected(config_error(id + ": hidden_size " + std::to_string(g.hidden_size) + " != 384 " +
                                        std::string(kDash) +
                                        " the locked SimHash projection maps exactly 384-d embeddings"));
  if (g.num_attention_heads == 0 || kEmbeddingWidth % g.num_attention_heads != 0)
    return std::unexpected(config_error(id + ": hidden_size " + std::to_string(g.hidden_size) +
                                        " not divisible by attention heads " +
                                        std::to_string(g.num_attention_heads)));
  if (model_id == "BAAI/bge-small-en-v1.5" && !(g == kPinnedGeometry))
    return std::unexpected(config_error("BAAI/bge-small-en-v1.5: config.json geometry drifted from the pinned" +
                                        std::string(18, ' ') + "architecture: " + g.debug_string()));
  return g;
}

// ------------------------------------------------------------ loading

std::expected<BertLayer, EmbedError> BertLayer::load(const SafetensorsFile& file, std::size_t index,
                                                     const Geometry& g) {
  const std::string p = "encoder.layer." + std::to_string(index) + ".";
  const std::size_t h = g.hidden_size, inter = g.intermediate_size;
  BertLayer layer;
  RawLinear q, k, v;
  if (auto r = load_raw_linear(file, p + "attention.self.query", h, h)) q = std::move(*r); else return std::unexpected(r.error());
  if (auto r = load_raw_linear(file, p + "attention.self.key", h, h)) k = std::move(*r); else return std::unexpected(r.error());
  if (auto r = load_raw_linear(file, p + "attention.self.value", h, h)) v = std::move(*r); else return std::unexpected(r.error());
  auto& att = layer.self_attention;
  att.num_heads = g.num_attention_heads;
  att.head_dim = h / g.num_attention_heads;
  att.all_head_size = h;
  RawLinear qkv;
  for (RawLinear* part : {&q, &k, &v}) {
    qkv.weight.insert(qkv.weight.end(), part->weight.begin(), part->weight.end());
    qkv.bias.insert(qkv.bias.end(), part->bias.begin(), part->bias.end());
  }
  att.qkv = packed_linear(qkv, 3 * h, h);
  if (auto r = load_linear(file, p + "attention.output.dense", h, h)) layer.attention_output = std::move(*r); else return std::unexpected(r.error());
  if (auto r = load_layer_norm(file, p + "attention.output.LayerNorm", h, g.layer_norm_eps)) layer.attention_norm = std::move(*r); else return std::unexpected(r.error());
  if (auto r = load_linear(file, p + "intermediate.dense", inter, h)) layer.intermediate = std::move(*r); else return std::unexpected(r.error());
  if (auto r = load_linear(file, p + "output.dense", h, inter)) layer.output = std::move(*r); else return std::unexpected(r.error());
  if (auto r = load_layer_norm(file, p + "output.LayerNorm", h, g.layer_norm_eps)) layer.output_norm = std::move(*r); else return std::unexpected(r.error());
  return layer;
}

std::expected<BertEncoder, EmbedError> BertEncoder::load(const SafetensorsFile& file, const Geometry& g) {
  BertEncoder encoder;
  // No reserve: the layer count comes from the file and is only trusted as
  // far as the weights back it.
  for (std::uint64_t i = 0; i < g.num_hidden_layers; ++i) {
    auto layer = BertLayer::load(file, static_cast<std::size_t>(i), g);
    if (!layer) return std::unexpected(layer.error());
    encoder.layers.push_back(std::move(*layer));
  }
  return encoder;
}

std::expected<BertModel, EmbedError> BertModel::load(const std::filesystem::path& path, const Geometry& g) {
  auto file = SafetensorsFile::open(path);
  if (!file) return std::unexpected(file.error());
  BertModel model;
  model.hidden_ = g.hidden_size;
  const std::size_t h = g.hidden_size;
  auto& e = model.embeddings_;
  if (auto r = load_embedding(*file, "embeddings.word_embeddings", g.vocab_size, h)) e.word_embeddings = std::move(*r); else return std::unexpected(r.error());
  if (auto r = load_embedding(*file, "embeddings.position_embeddings", g.max_position, h)) e.position_embeddings = std::move(*r); else return std::unexpected(r.error());
  if (auto r = load_embedding(*file, "embeddings.token_type_embeddings", g.type_vocab_size, h)) e.token_type_embeddings = std::move(*r); else return std::unexpected(r.error());
  if (auto r = load_layer_norm(*file, "embeddings.LayerNorm", h, g.layer_norm_eps)) e.layer_norm = std::move(*r); else return std::unexpected(r.error());
  auto encoder = BertEncoder::load(*file, g);
  if (!encoder) return std::unexpected(encoder.error());
  model.encoder_ = std::move(*encoder);
  return model;  // the map goes with `file`
}

// ------------------------------------------------------------ forward

namespace {

// The rows a pass computes, by original position. A key whose mask value is
// not 1 gets the most negative finite bias, so after the softmax it weighs
// exactly 0 wherever any key is attended: such positions feed no other
// position, and only the rows that pooling reads need their own hidden
// states. So the pass keeps the attended positions, which are the keys,
// and adds position 0 under CLS pooling and every position of a mask value
// other than 0 and 1 under mean pooling when those are not attended. Where
// no position is attended the softmax is uniform over all of them, and every
// position is computed.
struct RowPlan {
  std::vector<std::size_t> positions;  // the keys in position order, then the rows pooling adds
  std::size_t keys = 0;                // positions[0, keys) are the attention's keys
  bool masked_keys = false;            // some keys are not attended: the bias applies
};

RowPlan plan_rows(std::span<const std::uint32_t> mask, Pooling pooling, BertModel::Positions which) {
  const std::size_t n = mask.size();
  RowPlan plan;
  plan.positions.reserve(n);
  for (std::size_t t = 0; t < n; ++t)
    if (mask[t] == 1) plan.positions.push_back(t);
  plan.keys = plan.positions.size();
  if (which == BertModel::Positions::All || plan.keys == 0 || plan.keys == n) {
    plan.positions.resize(n);
    for (std::size_t t = 0; t < n; ++t) plan.positions[t] = t;
    plan.masked_keys = plan.keys != n;
    plan.keys = n;
    return plan;
  }
  for (std::size_t t = 0; t < n; ++t) {
    if (mask[t] == 1) continue;
    if (pooling == Pooling::Cls ? t == 0 : mask[t] != 0) plan.positions.push_back(t);
  }
  return plan;
}

}  // namespace

std::expected<std::vector<float>, EmbedError> BertModel::forward(std::span<const std::uint32_t> ids,
                                                                 std::span<const std::uint32_t> mask,
                                                                 Pooling pooling, WorkerPool& pool,
                                                                 const kernels::Table& k,
                                                                 Positions which) const {
  const std::size_t n = ids.size(), h = hidden_;
  const auto& emb = embeddings_;
  if (n == 0) return std::unexpected(tensor_error("cannot encode an empty token sequence"));
  if (mask.size() != n)
    return std::unexpected(tensor_error("attention mask has " + std::to_string(mask.size()) +
                                        " values for " + std::to_string(n) + " tokens"));
  for (std::uint32_t id : ids)
    if (id >= emb.word_embeddings.rows)
      return std::unexpected(tensor_error("index out of range: token id " + std::to_string(id) +
                                          " for a vocabulary of " + std::to_string(emb.word_embeddings.rows)));
  if (n > emb.position_embeddings.rows)
    return std::unexpected(tensor_error("index out of range: position " + std::to_string(n - 1) +
                                        " for a position table of " +
                                        std::to_string(emb.position_embeddings.rows)));
  if (emb.token_type_embeddings.rows == 0)
    return std::unexpected(tensor_error("index out of range: token type 0 for an empty token type table"));

  const RowPlan plan = plan_rows(mask, pooling, which);
  const std::size_t m = plan.positions.size(), keys = plan.keys;

  // Mask bias: the most negative finite float for keys that are not attended.
  std::vector<float> bias(keys, 0.0f);
  if (plan.masked_keys)
    for (std::size_t t = 0; t < keys; ++t) bias[t] = mask[t] == 1 ? 0.0f : std::numeric_limits<float>::lowest();

  // The row of each position, or m where the position is not computed.
  std::vector<std::size_t> row_of(n, m);
  for (std::size_t r = 0; r < m; ++r) row_of[plan.positions[r]] = r;
  const std::size_t row_of_cls = row_of[0];

  // Row r holds position plan.positions[r], with that position's embedding.
  Scratch x(m * h);
  const float* type0 = emb.token_type_embeddings.table.data();
  for (std::size_t r = 0; r < m; ++r) {
    const std::size_t t = plan.positions[r];
    const float* w = emb.word_embeddings.table.data() + std::size_t{ids[t]} * h;
    const float* p = emb.position_embeddings.table.data() + t * h;
    float* row = x.data() + r * h;
    for (std::size_t i = 0; i < h; ++i) row[i] = (w[i] + p[i]) + type0[i];
  }
  layer_norm(emb.layer_norm, x.data(), m, h, pool);

  // Under CLS pooling the last layer's output is read at one row only: there
  // the other rows are computed as keys and values alone.
  const bool cls_row_only = pooling == Pooling::Cls && which == Positions::Reachable && m > 1;
  Scratch qkv(m * 3 * h), context(m * h), attended(m * h), scores, inter, query_x, query_qkv;
  std::size_t rows = m;  // rows a layer computes queries and outputs for
  for (std::size_t l = 0; l < encoder_.layers.size(); ++l) {
    const BertLayer& layer = encoder_.layers[l];
    const auto& att = layer.self_attention;
    const std::size_t heads = att.num_heads, d = att.head_dim, ld = 3 * h;
    const float scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(d)));
    // Queries come from `q` (row stride ld), their residual from `res` (stride h).
    const float* q = qkv.data();
    const float* res = x.data();
    if (cls_row_only && l + 1 == encoder_.layers.size()) {
      // Keys and values of every row, from the panel holding the first key column on.
      const std::size_t first_key_panel = h / kernels::kPanelWidth * kernels::kPanelWidth;
      linear(att.qkv, x.data(), m, qkv.data(), {}, pool, k, first_key_panel, ld);
      rows = 1;
      query_x.assign(x.begin() + static_cast<std::ptrdiff_t>(row_of_cls * h),
                     x.begin() + static_cast<std::ptrdiff_t>((row_of_cls + 1) * h));
      query_qkv.resize(ld);
      linear(att.qkv, query_x.data(), 1, query_qkv.data(), {}, pool, k, 0, h);
      q = query_qkv.data();
      res = query_x.data();
    } else {
      linear(att.qkv, x.data(), m, qkv.data(), {}, pool, k);
    }
    // A tile is one head's attention for up to kRowTile query rows.
    const std::size_t chunks = (rows + kRowTile - 1) / kRowTile;
    scores.resize(heads * rows * keys);
    run_tiles(pool, heads * chunks, heads * rows * keys * d * 2, [&](std::size_t t) {
      const std::size_t head = t / chunks, r0 = t % chunks * kRowTile, nr = std::min(kRowTile, rows - r0);
      float* p = scores.data() + (head * rows + r0) * keys;
      const float* kv = qkv.data() + head * d;
      k.matmul_nt(nr, keys, d, q + r0 * ld + head * d, ld, kv + h, ld, p, keys);
      k.scaled_softmax_rows(p, nr, keys, keys, scale, bias.data());
      k.matmul_nn(nr, d, keys, p, keys, kv + 2 * h, ld, context.data() + r0 * h + head * d, h);
    });
    linear(layer.attention_output, context.data(), rows, attended.data(), {.residual = res}, pool, k);
    layer_norm(layer.attention_norm, attended.data(), rows, h, pool);
    inter.resize(rows * layer.intermediate.out);
    linear(layer.intermediate, attended.data(), rows, inter.data(), {.gelu = true}, pool, k);
    linear(layer.output, inter.data(), rows, x.data(), {.residual = attended.data()}, pool, k);
    layer_norm(layer.output_norm, x.data(), rows, h, pool);
  }

  std::vector<float> pooled(h);
  if (pooling == Pooling::Cls) {
    const float* row = x.data() + (rows == m ? row_of_cls : 0) * h;
    std::copy(row, row + h, pooled.begin());
  } else {
    float count = 0;
    for (std::size_t t = 0; t < n; ++t) count += static_cast<float>(mask[t]);
    // In token order; a position left out has mask value 0 and would add only zeros.
    for (std::size_t t = 0; t < n; ++t) {
      if (row_of[t] == m) continue;
      const float mt = static_cast<float>(mask[t]);
      const float* row = x.data() + row_of[t] * h;
      for (std::size_t i = 0; i < h; ++i) pooled[i] += row[i] * mt;
    }
    const float inv = static_cast<float>(1.0 / static_cast<double>(std::max(count, 1.0f)));
    for (float& v : pooled) v = v * inv + 0.0f;
  }

  double sq = 0;
  for (float v : pooled) sq += static_cast<double>(v) * v;
  const float norm = std::sqrt(static_cast<float>(sq));
  if (!(norm > 0) || !std::isfinite(norm))
    return std::unexpected(tensor_error("pooled embedding has norm " + debug_float(norm) +
                                        "; cannot normalise"));
  for (float& v : pooled) v /= norm;
  return pooled;
}

}  // namespace yqe_mcp_embed_core

// Test helpers: writes small safetensors files and BERT weights with seeded
// values, and a plain double-precision reference of the forward pass.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace yqe_tiny {

// Builds tiny BERT checkpoints and computes the embedding they should give. make_weights fills a
// name-to-tensor map from a seed, write_safetensors stores that map in one of three float formats,
// and reference_forward runs the same map through embeddings, encoder layers, pooling and
// normalisation in double precision. Since the generated values survive each format exactly, one
// reference result serves for all of them. The same Shape has to go to make_weights and
// reference_forward, as the tensors are flat arrays indexed by its sizes.
struct Tensor {
  std::vector<std::size_t> shape;
  std::vector<float> values;
};
using Weights = std::map<std::string, Tensor>;

// BF16 is the upper half of an F32. The lower bits are dropped without rounding: 0.375 is
// 0x3EC00000 and becomes 0x3EC0.
inline std::uint16_t to_bf16(float f) { return static_cast<std::uint16_t>(std::bit_cast<std::uint32_t>(f) >> 16); }

// Exact for values with at most 8 significant bits and a moderate exponent,
// which is what make_weights produces.
inline std::uint16_t to_f16(float f) {
  std::uint32_t b = std::bit_cast<std::uint32_t>(f);
  std::uint32_t sign = (b >> 16) & 0x8000u;
  // Moves the exponent from bias 127 to bias 15; the mantissa keeps its top 10 bits. For 0.375 the
  // stored 125 becomes 13 and the mantissa 0x200, giving 0x3600. Zero has no such exponent and
  // returns early with its sign alone.
  int exp = static_cast<int>((b >> 23) & 0xff) - 127 + 15;
  std::uint32_t mant = (b >> 13) & 0x3ffu;
  if ((b & 0x7fffffffu) == 0) return static_cast<std::uint16_t>(sign);
  return static_cast<std::uint16_t>(sign | (static_cast<std::uint32_t>(exp) << 10) | mant);
}

// dtype: "F32", "F16" or "BF16". `extra_header` adds raw entries (to break files).
inline void write_safetensors(const std::filesystem::path& path, const Weights& weights,
                              const std::string& dtype = "F32") {
  nlohmann::json header = nlohmann::json::object();
  header["__metadata__"] = {{"format", "pt"}};
  std::string data;
  for (const auto& [name, t] : weights) {
    std::size_t begin = data.size();
    for (float v : t.values) {
      if (dtype == "F32") {
        data.append(reinterpret_cast<const char*>(&v), 4);
      } else {
        std::uint16_t h = dtype == "F16" ? to_f16(v) : to_bf16(v);
        data.append(reinterpret_cast<const char*>(&h), 2);
      }
    }
    // Offsets count from the start of the data block, not of the file, so they can be fixed before
    // the header's length is known.
    header[name] = {{"dtype", dtype}, {"shape", t.shape}, {"data_offsets", {begin, data.size()}}};
  }
  std::string h = header.dump();
  std::uint64_t n = h.size();
  std::ofstream out(path, std::ios::binary);
  // The file is an 8-byte header length, the JSON header, then the data. The length is written in
  // host byte order, which fits the format on little-endian machines.
  out.write(reinterpret_cast<const char*>(&n), 8);
  out << h << data;
}

// hidden must be a multiple of heads (8 / 2 gives 4 values per head), and a reference input may
// have at most `positions` ids, each below vocab.
struct Shape {
  std::size_t vocab = 16, hidden = 8, layers = 2, heads = 2, inter = 12, positions = 10, types = 2;
};

// Values k/64 for small integers k: exact in F16 and BF16 as well.
inline Weights make_weights(const Shape& s, std::uint32_t seed = 7) {
  // One generator feeds the tensors in turn, so adding, resizing or reordering one changes the
  // values of those after it.
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> small(-24, 24);
  auto tensor = [&](std::vector<std::size_t> shape, float offset = 0.0f) {
    std::size_t n = 1;
    for (auto d : shape) n *= d;
    Tensor t{shape, std::vector<float>(n)};
    for (float& v : t.values) v = offset + static_cast<float>(small(rng)) / 64.0f;
    return t;
  };
  Weights w;
  w["embeddings.word_embeddings.weight"] = tensor({s.vocab, s.hidden});
  w["embeddings.position_embeddings.weight"] = tensor({s.positions, s.hidden});
  w["embeddings.token_type_embeddings.weight"] = tensor({s.types, s.hidden});
  // The offset of 1 keeps norm weights between 0.625 and 1.375 (1 ± 24/64), so no component is
  // scaled to zero.
  w["embeddings.LayerNorm.weight"] = tensor({s.hidden}, 1.0f);
  w["embeddings.LayerNorm.bias"] = tensor({s.hidden});
  for (std::size_t i = 0; i < s.layers; ++i) {
    std::string p = "encoder.layer." + std::to_string(i) + ".";
    for (const char* part : {"attention.self.query", "attention.self.key", "attention.self.value",
                             "attention.output.dense"}) {
      w[p + part + ".weight"] = tensor({s.hidden, s.hidden});
      w[p + part + ".bias"] = tensor({s.hidden});
    }
    w[p + "intermediate.dense.weight"] = tensor({s.inter, s.hidden});
    w[p + "intermediate.dense.bias"] = tensor({s.inter});
    w[p + "output.dense.weight"] = tensor({s.hidden, s.inter});
    w[p + "output.dense.bias"] = tensor({s.hidden});
    for (const char* norm : {"attention.output.LayerNorm", "output.LayerNorm"}) {
      w[p + norm + ".weight"] = tensor({s.hidden}, 1.0f);
      w[p + norm + ".bias"] = tensor({s.hidden});
    }
  }
  w["pooler.dense.weight"] = tensor({s.hidden, s.hidden});  // ignored by the loader
  return w;
}

// The forward pass written out plainly in double precision.
inline std::vector<double> reference_forward(const Weights& w, const Shape& s, const std::vector<std::uint32_t>& ids,
                                             const std::vector<std::uint32_t>& mask, bool mean, double eps = 1e-12) {
  const std::size_t n = ids.size(), h = s.hidden, d = h / s.heads;
  using M = std::vector<std::vector<double>>;
  // at() throws on a missing tensor name, but the element indexing that follows is unchecked.
  auto at = [&](const std::string& name) -> const std::vector<float>& { return w.at(name).values; };
  auto norm = [&](M& x, const std::string& p) {
    for (auto& row : x) {
      double mu = 0, var = 0;
      for (double v : row) mu += v;
      mu /= h;
      for (double v : row) var += (v - mu) * (v - mu);
      // Population variance, divided by h and not h - 1, with eps added inside the square root.
      var /= h;
      for (std::size_t i = 0; i < h; ++i)
        row[i] = (row[i] - mu) / std::sqrt(var + eps) * at(p + ".weight")[i] + at(p + ".bias")[i];
    }
  };
  auto lin = [&](const M& x, const std::string& p, std::size_t out) {
    M y(x.size(), std::vector<double>(out));
    const auto& W = at(p + ".weight");
    const auto& b = at(p + ".bias");
    std::size_t in = x[0].size();
    for (std::size_t r = 0; r < x.size(); ++r)
      for (std::size_t o = 0; o < out; ++o) {
        // Weights are stored row by row as out x in, so output o reads the `in` values starting at
        // o * in.
        double acc = b[o];
        for (std::size_t k = 0; k < in; ++k) acc += x[r][k] * W[o * in + k];
        y[r][o] = acc;
      }
    return y;
  };
  M x(n, std::vector<double>(h));
  // Position ids are simply 0 to n - 1, and each token takes type row 0, the first h values of
  // that table.
  for (std::size_t t = 0; t < n; ++t)
    for (std::size_t i = 0; i < h; ++i)
      x[t][i] = at("embeddings.word_embeddings.weight")[ids[t] * h + i] +
                at("embeddings.position_embeddings.weight")[t * h + i] +
                at("embeddings.token_type_embeddings.weight")[i];
  norm(x, "embeddings.LayerNorm");
  for (std::size_t l = 0; l < s.layers; ++l) {
    std::string p = "encoder.layer." + std::to_string(l) + ".";
    M q = lin(x, p + "attention.self.query", h), k = lin(x, p + "attention.self.key", h),
      v = lin(x, p + "attention.self.value", h);
    M ctx(n, std::vector<double>(h));
    for (std::size_t hd = 0; hd < s.heads; ++hd)
      for (std::size_t i = 0; i < n; ++i) {
        std::vector<double> sc(n);
        double mx = -1e300;
        for (std::size_t j = 0; j < n; ++j) {
          double acc = 0;
          for (std::size_t c = 0; c < d; ++c) acc += q[i][hd * d + c] * k[j][hd * d + c];
          // The float minimum swamps a masked key's score, so after subtracting mx its exp is
          // exactly 0 as long as some key is unmasked. Only keys are masked; rows of masked tokens
          // are still computed.
          sc[j] = acc / std::sqrt(double(d)) + (mask[j] == 1 ? 0.0 : -3.4028234663852886e38);
          mx = std::max(mx, sc[j]);
        }
        double sum = 0;
        // Subtracting the maximum makes the largest term exp(0) = 1, so nothing overflows and sum
        // is at least 1.
        for (double& e : sc) sum += (e = std::exp(e - mx));
        for (std::size_t c = 0; c < d; ++c) {
          double acc = 0;
          for (std::size_t j = 0; j < n; ++j) acc += sc[j] / sum * v[j][hd * d + c];
          ctx[i][hd * d + c] = acc;
        }
      }
    M a = lin(ctx, p + "attention.output.dense", h);
    // The residual is added before the norm, here and after the feed-forward part; swapping the
    // two would be a different model.
    for (std::size_t t = 0; t < n; ++t)
      for (std::size_t i = 0; i < h; ++i) a[t][i] += x[t][i];
    norm(a, p + "attention.output.LayerNorm");
    M mid = lin(a, p + "intermediate.dense", s.inter);
    for (auto& row : mid)
      for (double& z : row) z = 0.5 * z * (1 + std::erf(z / std::sqrt(2.0)));
    M y = lin(mid, p + "output.dense", h);
    for (std::size_t t = 0; t < n; ++t)
      for (std::size_t i = 0; i < h; ++i) y[t][i] += a[t][i];
    norm(y, p + "output.LayerNorm");
    x = y;
  }
  std::vector<double> pooled(h);
  if (!mean) {
    pooled = x[0];
  } else {
    double count = 0;
    for (std::size_t t = 0; t < n; ++t) {
      // Masked tokens add nothing to sum or count: with mask {1, 1, 0} rows 0 and 1 are added and
      // divided by 2.
      count += mask[t];
      for (std::size_t i = 0; i < h; ++i) pooled[i] += x[t][i] * mask[t];
    }
    for (double& v : pooled) v /= std::max(count, 1.0);
  }
  double nn = 0;
  for (double v : pooled) nn += v * v;
  // Scales to unit length: {3, 4} has nn = 25 and becomes {0.6, 0.8}.
  for (double& v : pooled) v /= std::sqrt(nn);
  return pooled;
}

}  // namespace yqe_tiny

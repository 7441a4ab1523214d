// Every kernel variant this processor runs (the portable baseline always
// among them) against plain double-precision loops, on shapes that take
// Eigen's different product paths (single rows, tiny sizes, strides, tails).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "../src/kernels.h"

namespace yqe_mcp_embed_core::kernels {
namespace {

std::vector<float> random_values(std::size_t n, std::mt19937& rng) {
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

struct Shape {
  std::size_t m, n, k;
};
constexpr Shape kShapes[] = {{1, 1, 1}, {1, 384, 384}, {2, 3, 5}, {3, 17, 33}, {8, 130, 64},
                             {17, 64, 384}, {40, 5, 7}, {130, 33, 129}};

TEST(Kernels, ProductsMatchPlainLoops) {
  std::mt19937 rng(3);
  for (const Table* t : supported()) {
    for (auto [m, n, k] : kShapes) {
      SCOPED_TRACE(std::string(t->isa) + " " + std::to_string(m) + "x" + std::to_string(n) + "x" +
                   std::to_string(k));
      // Row strides larger than the rows, as in the attention's views of q, k and v.
      const std::size_t lda = k + 3, ldb_nt = k + 1, ldb_nn = n + 2, ldc = n + 5;
      auto a = random_values(m * lda, rng), b_nt = random_values(n * ldb_nt, rng),
           b_nn = random_values(k * ldb_nn, rng);
      std::vector<float> c(m * ldc, 42.0f);
      // Checks c against sum over p of a[i, p] * b(j, p).
      auto check = [&](auto b_at) {
        for (std::size_t i = 0; i < m; ++i)
          for (std::size_t j = 0; j < n; ++j) {
            double want = 0;
            for (std::size_t p = 0; p < k; ++p) want += double(a[i * lda + p]) * b_at(j, p);
            ASSERT_NEAR(c[i * ldc + j], want, 1e-5 * (1 + std::sqrt(double(k)))) << i << "," << j;
          }
      };
      t->matmul_nt(m, n, k, a.data(), lda, b_nt.data(), ldb_nt, c.data(), ldc);
      check([&](std::size_t j, std::size_t p) { return b_nt[j * ldb_nt + p]; });
      t->matmul_nn(m, n, k, a.data(), lda, b_nn.data(), ldb_nn, c.data(), ldc);
      check([&](std::size_t j, std::size_t p) { return b_nn[p * ldb_nn + j]; });
      for (std::size_t i = 0; i < m; ++i)  // the padding past each row is untouched
        for (std::size_t j = n; j < ldc; ++j) ASSERT_EQ(c[i * ldc + j], 42.0f);
    }
  }
}

TEST(Kernels, SoftmaxAndGeluMatchPlainLoops) {
  std::mt19937 rng(4);
  for (const Table* t : supported()) {
    SCOPED_TRACE(t->isa);
    for (std::size_t cols : {1u, 3u, 16u, 37u, 300u}) {
      const std::size_t rows = 3, ld = cols + 2;
      auto x = random_values(rows * ld, rng);
      for (float& v : x) v *= 20.0f;
      auto bias = random_values(cols, rng);
      bias[0] = std::numeric_limits<float>::lowest();  // a masked key
      auto y = x;
      t->scaled_softmax_rows(y.data(), rows, cols, ld, 0.125f, bias.data());
      for (std::size_t r = 0; r < rows; ++r) {
        double mx = -1e300, sum = 0;
        std::vector<double> e(cols);
        for (std::size_t j = 0; j < cols; ++j) mx = std::max(mx, double(x[r * ld + j]) * 0.125 + bias[j]);
        for (std::size_t j = 0; j < cols; ++j) sum += e[j] = std::exp(double(x[r * ld + j]) * 0.125 + bias[j] - mx);
        for (std::size_t j = 0; j < cols; ++j) ASSERT_NEAR(y[r * ld + j], e[j] / sum, 2e-6) << r << "," << j;
        ASSERT_EQ(y[r * ld + cols], x[r * ld + cols]);  // padding untouched
      }
    }
    std::vector<float> z = {-10.0f, -3.0f, -1.0f, -1e-3f, 0.0f, 1e-6f, 0.5f, 1.0f, 2.5f, 4.0f, 6.0f, 30.0f};
    for (int i = 0; i < 40; ++i) z.push_back(-5.0f + 0.25f * float(i));
    auto g = z;
    t->gelu_erf(g.data(), g.size());
    for (std::size_t i = 0; i < z.size(); ++i) {
      double want = 0.5 * z[i] * (1 + std::erf(z[i] / std::sqrt(2.0)));
      ASSERT_NEAR(g[i], want, 1e-6 * (1 + std::fabs(want))) << z[i];
    }
  }
}

// The forward pass leaves rows and masked keys out and relies on the rest
// coming out the same to the bit: no value may depend on the shapes around it.
TEST(Kernels, ValuesDoNotDependOnTheShapesAround) {
  std::mt19937 rng(5);
  const std::size_t m = 13, n = 70, k = 200;  // k spans several passes over the panels
  auto a = random_values(m * k, rng), b = random_values(n * k, rng), bias = random_values(n, rng),
       residual = random_values(m * n, rng);
  std::vector<float> panels(panels_size(n, k));
  pack_panels(n, k, b.data(), k, 1, panels.data());
  for (const Table* t : supported()) {
    SCOPED_TRACE(t->isa);
    std::vector<float> all(m * n), part(m * n, 7.0f);
    t->matmul_panels(m, k, a.data(), k, panels.data(), 0, n, bias.data(), residual.data(), all.data(), n);
    for (std::size_t i = 0; i < m; ++i)  // one row at a time, in column windows
      for (std::size_t j0 = 0; j0 < n; j0 += kPanelWidth)
        t->matmul_panels(1, k, a.data() + i * k, k, panels.data(), j0, std::min(n, j0 + 2 * kPanelWidth),
                         bias.data(), residual.data() + i * n, part.data() + i * n, n);
    EXPECT_EQ(part, all);
    std::vector<float> nt(m * n);
    t->matmul_nt(m, n, k, a.data(), k, b.data(), k, nt.data(), n);
    std::vector<float> row(n);
    t->matmul_nt(1, n, k, a.data() + 5 * k, k, b.data(), k, row.data(), n);
    EXPECT_TRUE(std::equal(row.begin(), row.end(), nt.begin() + 5 * n));

    // Keys with the lowest bias weigh exactly 0 and leave the others' bits alone.
    const std::size_t keys = 37;
    auto scores = random_values(keys, rng);
    std::vector<float> padded, padded_bias;
    for (std::size_t j = 0; j < keys; ++j) {
      if (j % 3 == 0)
        padded.push_back(0.5f), padded_bias.push_back(std::numeric_limits<float>::lowest());
      padded.push_back(scores[j]), padded_bias.push_back(0.0f);
    }
    std::vector<float> zeros(keys, 0.0f);
    t->scaled_softmax_rows(scores.data(), 1, keys, keys, 0.125f, zeros.data());
    t->scaled_softmax_rows(padded.data(), 1, padded.size(), padded.size(), 0.125f, padded_bias.data());
    std::vector<float> kept;
    for (std::size_t j = 0; j < padded.size(); ++j) {
      if (padded_bias[j] == 0.0f)
        kept.push_back(padded[j]);
      else
        EXPECT_EQ(padded[j], 0.0f);
    }
    EXPECT_EQ(kept, scores);

    auto z = random_values(21, rng);
    auto whole = z;
    t->gelu_erf(whole.data(), whole.size());
    for (std::size_t i = 0; i < z.size(); ++i) {
      float one = z[i];
      t->gelu_erf(&one, 1);
      EXPECT_EQ(one, whole[i]) << i;
    }
  }
}

TEST(Kernels, BaselineIsAlwaysOffered) {
  auto all = supported();
  ASSERT_FALSE(all.empty());
  EXPECT_STREQ(all.back()->isa, "baseline");
  EXPECT_EQ(&best(), all.front());
}

}  // namespace
}  // namespace yqe_mcp_embed_core::kernels

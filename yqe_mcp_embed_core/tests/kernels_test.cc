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

TEST(Kernels, BaselineIsAlwaysOffered) {
  auto all = supported();
  ASSERT_FALSE(all.empty());
  EXPECT_STREQ(all.back()->isa, "baseline");
  EXPECT_EQ(&best(), all.front());
}

}  // namespace
}  // namespace yqe_mcp_embed_core::kernels

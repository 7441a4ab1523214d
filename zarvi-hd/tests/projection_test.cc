#include "zarvi_hd/projection.h"

#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "base/pool.h"
#include "codebook.h"

namespace zarvi_hd::projection {
namespace {

TEST(StoredTable, HasTheLockedLengthAndDigest) {
  const auto table = stored_table();
  ASSERT_EQ(table.size(), kMatrixBytes);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(table.data()) % 64, 0u);
  EXPECT_EQ(codebook::hex(codebook::sha256(table)), locked_sha256());
}

TEST(DecodeMatrix, RefusesWrongLengthAndChangedBytes) {
  const auto table = stored_table();
  auto shorter = decode_matrix(table.first(kMatrixBytes - 1));
  ASSERT_FALSE(shorter.has_value());
  EXPECT_EQ(shorter.error().kind(), HvError::Kind::MatrixFailure);
  EXPECT_EQ(shorter.error().message(),
            "projection matrix length is not 15360000 bytes (got 15359999, expected 15360000)");

  std::vector<std::uint8_t> changed(table.begin(), table.end());
  changed[kMatrixBytes / 2] ^= 0x80;
  auto drifted = decode_matrix(changed);
  ASSERT_FALSE(drifted.has_value());
  EXPECT_EQ(drifted.error().message(), "projection matrix hash drifted from the locked value (computed " +
                                         codebook::hex(codebook::sha256(changed)) + ", locked " +
                                         std::string(locked_sha256()) + ")");

  auto decoded = decode_matrix(table);
  ASSERT_TRUE(decoded.has_value());
  ASSERT_EQ(decoded->size(), kInputDim * kOutputBits);
  float first;
  std::memcpy(&first, table.data(), 4);
  EXPECT_EQ((*decoded)[0], first);
}

class OverrideBytes : public ::testing::Test {
 protected:
  void SetUp() override {
    // One directory per process: ctest runs each case in a process of its own, side by side.
    dir_ = std::filesystem::path(::testing::TempDir()) / ("zarvi_hd_override-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    ::unsetenv("YQE_MCP_HDC_FIXTURES");
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
};

TEST_F(OverrideBytes, ReadsTheFileOrNothing) {
  ::unsetenv("YQE_MCP_HDC_FIXTURES");
  EXPECT_FALSE(override_bytes().has_value());

  ::setenv("YQE_MCP_HDC_FIXTURES", dir_.c_str(), 1);
  EXPECT_FALSE(override_bytes().has_value());  // no file

  std::filesystem::create_directory(dir_ / "projection.bin");
  EXPECT_FALSE(override_bytes().has_value());  // a directory
  std::filesystem::remove(dir_ / "projection.bin");

  // A FIFO is not waited on, a device not read: neither is a file to read.
  ASSERT_EQ(::mkfifo((dir_ / "projection.bin").c_str(), 0600), 0);
  ::alarm(5);  // a regression that blocks ends the test instead of hanging it
  EXPECT_FALSE(override_bytes().has_value());
  ::alarm(0);
  std::filesystem::remove(dir_ / "projection.bin");
  std::filesystem::create_symlink("/dev/null", dir_ / "projection.bin");
  EXPECT_FALSE(override_bytes().has_value());
  std::filesystem::remove(dir_ / "projection.bin");

  std::vector<std::uint8_t> content(200000);
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 7);
  std::ofstream(dir_ / "projection.bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
  EXPECT_EQ(override_bytes(), content);
}

// Input errors are reported before the matrix is touched, so these run
// without initialising it even with a broken override in place.
TEST_F(OverrideBytes, InputChecksComeBeforeTheMatrix) {
  std::ofstream(dir_ / "projection.bin") << "broken";
  ::setenv("YQE_MCP_HDC_FIXTURES", dir_.c_str(), 1);
  std::vector<float> emb(383, 0.0f);
  auto r = project_impl(emb);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "length mismatch: expected 384, got 383");
  emb.assign(384, 0.0f);
  emb[100] = std::numeric_limits<float>::quiet_NaN();
  r = project_impl(emb);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "input contains a non-finite value");
}

TEST(ProjectImpl, SignsOfRowOrderedSinglePrecisionSums) {
  ::unsetenv("YQE_MCP_HDC_FIXTURES");
  const auto table = stored_table();
  std::vector<float> p(kInputDim * kOutputBits);
  std::memcpy(p.data(), table.data(), kMatrixBytes);
  std::mt19937_64 rng(9);
  std::normal_distribution<float> normal;
  std::vector<float> emb(kInputDim);
  for (float& v : emb) v = normal(rng);
  emb[3] = 3e37f;  // terms this large make any other order of additions visible
  emb[4] = -3e37f;
  std::vector<float> acc(kOutputBits, 0.0f);
  for (std::size_t j = 0; j < kInputDim; ++j) {
    for (std::size_t k = 0; k < kOutputBits; ++k) {
      volatile float product = p[j * kOutputBits + k] * emb[j];
      acc[k] = acc[k] + product;
    }
  }
  auto got = project_impl(emb);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), kOutputBytes);
  for (std::size_t k = 0; k < kOutputBits; ++k) {
    ASSERT_EQ(((*got)[k / 8] >> (7 - k % 8)) & 1, acc[k] >= 0.0f ? 1 : 0) << k;
  }
}

// The projection as first written: all 10,000 accumulators in one pass per
// row, on one thread, then the signs packed most significant bit first.
std::vector<std::uint8_t> reference_code(const std::vector<float>& p, const std::vector<float>& emb) {
  std::vector<float> acc(kOutputBits, 0.0f);
  for (std::size_t j = 0; j < kInputDim; ++j) {
    for (std::size_t k = 0; k < kOutputBits; ++k) acc[k] = acc[k] + p[j * kOutputBits + k] * emb[j];
  }
  std::vector<std::uint8_t> out(kOutputBytes, 0);
  for (std::size_t k = 0; k < kOutputBits; ++k) {
    if (acc[k] >= 0.0f) out[k / 8] |= static_cast<std::uint8_t>(0x80u >> (k % 8));
  }
  return out;
}

TEST(ProjectImpl, SameCodesAsOneThreadRowByRow) {
  ::unsetenv("YQE_MCP_HDC_FIXTURES");
  const auto table = stored_table();
  std::vector<float> p(kInputDim * kOutputBits);
  std::memcpy(p.data(), table.data(), kMatrixBytes);
  std::mt19937_64 rng(17);
  std::normal_distribution<float> normal;
  auto random = [&](float scale) {
    std::vector<float> e(kInputDim);
    for (float& v : e) v = normal(rng) * scale;
    return e;
  };
  const float big = std::numeric_limits<float>::max();
  std::vector<std::pair<const char*, std::vector<float>>> cases;
  cases.emplace_back("zeros", std::vector<float>(kInputDim, 0.0f));
  cases.emplace_back("negative zeros", std::vector<float>(kInputDim, -0.0f));
  cases.emplace_back("ones", std::vector<float>(kInputDim, 1.0f));
  cases.emplace_back("minus ones", std::vector<float>(kInputDim, -1.0f));
  for (int i = 0; i < 4; ++i) cases.emplace_back("normal", random(1.0f));
  std::vector<float> e = random(1.0f);
  for (float& v : e) v = -v;
  cases.emplace_back("negated", e);
  cases.emplace_back("subnormal", random(1e-40f));
  e = random(1.0f);
  for (float& v : e) v = std::clamp(v, -4.0f, 4.0f) * (big / 4.0f);
  cases.emplace_back("huge: products overflow to infinities, sums to NaNs", e);
  e = random(1.0f);
  e[0] = 3e37f;  // cancels against e[383]: the small middle terms decide
  e[kInputDim - 1] = -3e37f;
  cases.emplace_back("large terms at both ends", e);
  e = random(1.0f);
  // Finite terms whose partial sums overflow or not depending on the order in
  // which they are added.
  for (float& v : e) v = std::clamp(v, -4.0f, 4.0f) * (big / 16.0f);
  cases.emplace_back("near overflow", e);
  e.assign(kInputDim, 0.0f);
  e[kInputDim - 1] = -1.0f;  // the last row alone decides
  cases.emplace_back("last row only", e);
  e = random(1.0f);
  for (std::size_t j = 0; j < kInputDim; j += 2) e[j] = 0.0f;
  cases.emplace_back("every other value zero", e);
  e = random(1.0f);
  for (std::size_t j = 1; j < kInputDim; j += 2) e[j] = -e[j - 1];  // many sums near zero
  cases.emplace_back("pairs that nearly cancel", e);

  for (const auto& [name, emb] : cases) {
    const std::vector<std::uint8_t> expected = reference_code(p, emb);
    auto got = project_impl(emb);
    ASSERT_TRUE(got.has_value()) << name;
    EXPECT_EQ(*got, expected) << name;
    // Called from inside an item of the pool, every part runs on that one thread.
    std::vector<std::uint8_t> nested;
    base::parallel_for(2, [&](std::size_t item, std::size_t) {
      if (item == 0) nested = *project_impl(emb);
    });
    EXPECT_EQ(nested, expected) << name << ", nested";
  }
  EXPECT_EQ(*project_impl(cases[0].second), std::vector<std::uint8_t>(kOutputBytes, 0xff));
}

// Calls from several threads at once share the pool and the matrix; each
// gets its own code.
TEST(ProjectImpl, ConcurrentCallsEachGetTheirOwnCode) {
  ::unsetenv("YQE_MCP_HDC_FIXTURES");
  constexpr int kThreads = 4;
  std::vector<std::vector<float>> embs(kThreads, std::vector<float>(kInputDim));
  std::mt19937_64 rng(23);
  std::normal_distribution<float> normal;
  for (auto& emb : embs) {
    for (float& v : emb) v = normal(rng);
  }
  std::vector<std::vector<std::uint8_t>> expected;
  for (const auto& emb : embs) expected.push_back(*project_impl(emb));
  std::vector<std::vector<std::uint8_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) got[t] = *project_impl(embs[t]);
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(got[t], expected[t]) << t;
}

}  // namespace
}  // namespace zarvi_hd::projection

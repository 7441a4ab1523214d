#include "zarvi_hd/projection.h"

#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>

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

}  // namespace
}  // namespace zarvi_hd::projection

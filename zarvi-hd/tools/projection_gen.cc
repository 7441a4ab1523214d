// Generates the projection table built into zarvi_hd: 384 x 10,000
// single-precision standard-normal draws, row-major, little-endian.
//
//   zarvi_hd_projection_gen <output> <locked-sha256-hex>
//
// The draws come from the Marsaglia polar method over a SplitMix64 stream
// with a fixed seed. Only IEEE basic operations and sqrt (all correctly
// rounded) are used, the logarithm included, so every conforming toolchain
// produces the same bytes; the build still refuses a table whose SHA-256
// differs from the locked digest, which is written to a temporary name and
// renamed into place only once it matches.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/replace_file.h"
#include "codebook.h"
#include "zarvi_hd/projection.h"

namespace {

static_assert(std::endian::native == std::endian::little, "the table is written in host order");

constexpr std::uint64_t kSeed = 0x7A617276692D6864ULL;  // "zarvi-hd"
constexpr double kLn2 = 0.6931471805599453;

// ln(m * 2^e) = e ln 2 + 2 atanh((m - 1) / (m + 1)), with m in [sqrt(1/2), sqrt(2)).
double portable_log(double s) {
  int e = 0;
  double m = std::frexp(s, &e);
  if (m < 0.7071067811865476) {
    m *= 2.0;
    e -= 1;
  }
  const double t = (m - 1.0) / (m + 1.0);
  const double t2 = t * t;
  // |t| < 0.172: 16 odd terms reach far below double precision.
  double sum = 0.0;
  for (int k = 15; k >= 0; --k) sum = sum * t2 + 1.0 / (2 * k + 1);
  return static_cast<double>(e) * kLn2 + 2.0 * t * sum;
}

// Uniform in [-1, 1) with 53 random bits.
double uniform_pm1(std::uint64_t& state) {
  return static_cast<double>(zarvi_hd::codebook::splitmix64(state) >> 11) * 0x1.0p-52 - 1.0;
}

std::vector<float> generate() {
  const std::size_t count = zarvi_hd::projection::kMatrixBytes / sizeof(float);
  std::vector<float> values;
  values.reserve(count);
  std::uint64_t state = kSeed;
  while (values.size() < count) {
    const double u = uniform_pm1(state);
    const double v = uniform_pm1(state);
    const double s = u * u + v * v;
    if (s >= 1.0 || s == 0.0) continue;
    const double f = std::sqrt(-2.0 * portable_log(s) / s);
    values.push_back(static_cast<float>(u * f));
    if (values.size() < count) values.push_back(static_cast<float>(v * f));
  }
  return values;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <output> <locked-sha256-hex>\n", argv[0]);
    return 2;
  }
  const std::vector<float> values = generate();
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(values.data()),
                                            values.size() * sizeof(float));
  const std::string digest = zarvi_hd::codebook::hex(zarvi_hd::codebook::sha256(bytes));
  if (digest != argv[2]) {
    std::fprintf(stderr, "projection table digest %s differs from the locked %s\n", digest.c_str(), argv[2]);
    return 1;
  }
  const std::string output = argv[1];
  // A build output: replaced whole, not synced.
  auto file = base::FileReplacement::begin(
      output + ".tmp", output, {.mode = 0666, .file_sync = base::ReplaceOptions::Sync::kNone, .sync_directory = false});
  std::expected<void, base::ReplaceError> done;
  if (!file)
    done = std::unexpected(std::move(file.error()));
  else if (done = file->write(bytes.data(), bytes.size()); done)
    done = file->commit();
  if (!done) {
    const bool renaming = done.error().step == base::ReplaceError::Step::Rename;
    std::fprintf(stderr, "cannot %s %s.tmp: %s\n", renaming ? "rename" : "write", output.c_str(),
                 done.error().error.description().c_str());
    return 1;
  }
  return 0;
}

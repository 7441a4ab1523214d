/*
 * Maps a weight file read-only, parses its JSON header once, and copies single tensors out as
 * 32-bit floats on request. open() checks the length prefix and the header, then hands the mapping
 * to the object, whose destructor releases it. load_f32() finds the header entry, checks type,
 * shape and offsets against each other and the mapped size, and only then reads and converts the
 * data.
 */
#include "safetensors.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/io.h"

namespace yqe_mcp_embed_core {
namespace {

// The reference implementation refuses headers above this size; so do we,
// before allocating anything for one.
constexpr std::uint64_t kMaxHeaderBytes = 100'000'000;

EmbedError tensor_error(std::string message) { return EmbedError::tensor(std::move(message)); }

std::string shape_text(std::span<const std::size_t> shape) {
  std::string out = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(shape[i]);
  }
  return out + "]";
}

struct Dtype {
  std::string_view name;
  std::size_t size;
};
// Element sizes in bytes. A new entry also needs its own branch in the switch of load_f32(), which
// copies any 4-byte type as float and reads any unmatched name as double.
constexpr Dtype kFloatDtypes[] = {{"F32", 4}, {"F16", 2}, {"BF16", 2}, {"F64", 8}};

template <class T>
T load_le(const unsigned char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);  // unaligned; x86-64 is little-endian like the format
  return v;
}

}  // namespace

float half_to_float(std::uint16_t h) {
  std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
  std::uint32_t exp = (h >> 10) & 0x1fu;
  std::uint32_t mant = h & 0x3ffu;
  std::uint32_t bits;
  if (exp == 0x1f) {
    bits = sign | 0x7f800000u | (mant << 13);  // infinity or NaN (payload kept)
  } else if (exp != 0) {
    // The exponent bias goes from 15 to 127, hence 112: 0x3c00 has exponent 15, which becomes 127,
    // giving 1.0.
    bits = sign | ((exp + 112) << 23) | (mant << 13);
  } else if (mant == 0) {
    bits = sign;
  } else {
    // Subnormal half: normalise into a float.
    int shift = std::countl_zero(static_cast<std::uint16_t>(mant << 6));
    // The shift moves the highest set bit into the implicit leading one, which the mask drops. For
    // mant = 1, shift is 9, the mantissa becomes 0 and the exponent 103, which is 2^-24.
    mant = (mant << (shift + 1)) & 0x3ffu;
    bits = sign | (static_cast<std::uint32_t>(113 - shift - 1) << 23) | (mant << 13);
  }
  return std::bit_cast<float>(bits);
}

// A bfloat16 is the upper half of a float, so 0x3f80 becomes 0x3f800000, which is 1.0.
float bfloat16_to_float(std::uint16_t b) { return std::bit_cast<float>(static_cast<std::uint32_t>(b) << 16); }

std::expected<SafetensorsFile, EmbedError> SafetensorsFile::open(const std::filesystem::path& path) {
  auto file = base::open_regular_file(path.native(), O_RDONLY);
  if (!file) return std::unexpected(tensor_error(path.string() + ": " + file.error().description()));
  struct stat st {};
  if (::fstat(file->get(), &st) != 0)
    return std::unexpected(tensor_error(path.string() + ": " + std::strerror(errno)));
  std::size_t size = static_cast<std::size_t>(st.st_size);
  // Guarantees that the 8-byte prefix can be read and that size - 8 below does not wrap.
  if (size < 8) return std::unexpected(tensor_error(path.string() + ": not a safetensors file (too short)"));
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file->get(), 0);
  // Saved before the descriptor is closed, since closing may overwrite errno. The mapping stays
  // valid without the descriptor.
  int map_errno = errno;
  file->reset();
  if (map == MAP_FAILED)
    return std::unexpected(tensor_error(path.string() + ": mmap failed: " + std::strerror(map_errno)));
  auto* bytes = static_cast<const unsigned char*>(map);
  // Every error return between a successful mmap and the construction of the object must go
  // through here, or the mapping leaks.
  auto fail = [&](std::string message) {
    ::munmap(map, size);
    return std::unexpected(tensor_error(path.string() + ": " + std::move(message)));
  };

  std::uint64_t header_len = load_le<std::uint64_t>(bytes);
  if (header_len > kMaxHeaderBytes || header_len > size - 8)
    return fail("header length " + std::to_string(header_len) + " exceeds the file");
  // The final false turns exceptions off, so bad JSON comes back as a discarded value and the
  // mapping can be released through fail().
  nlohmann::json header = nlohmann::json::parse(bytes + 8, bytes + 8 + header_len, nullptr, false);
  if (header.is_discarded()) return fail("header is not valid JSON");
  if (!header.is_object()) return fail("header is not a JSON object");
  return SafetensorsFile(bytes, size, 8 + static_cast<std::size_t>(header_len), std::move(header));
}

SafetensorsFile::SafetensorsFile(const unsigned char* map, std::size_t map_size, std::size_t data_offset,
                                 nlohmann::json header)
    : map_(map), map_size_(map_size), data_offset_(data_offset), header_(std::move(header)) {}

// Nulling the source pointer leaves one owner, so the region is unmapped once. The moved-from
// object can only be destroyed.
SafetensorsFile::SafetensorsFile(SafetensorsFile&& other) noexcept
    : map_(std::exchange(other.map_, nullptr)),
      map_size_(other.map_size_),
      data_offset_(other.data_offset_),
      header_(std::move(other.header_)) {}

SafetensorsFile::~SafetensorsFile() {
  if (map_) ::munmap(const_cast<unsigned char*>(map_), map_size_);
}

std::expected<std::vector<float>, EmbedError> SafetensorsFile::load_f32(
    std::string_view name, std::span<const std::size_t> shape) const {
  std::string key(name);
  auto it = header_.find(key);
  // The metadata entry is an object too, so it is refused by name rather than by its form.
  if (key == "__metadata__" || it == header_.end() || !it->is_object())
    return std::unexpected(tensor_error("cannot find tensor " + key));
  const nlohmann::json& entry = *it;

  auto dtype_it = entry.find("dtype");
  auto shape_it = entry.find("shape");
  auto offsets_it = entry.find("data_offsets");
  if (dtype_it == entry.end() || !dtype_it->is_string() || shape_it == entry.end() ||
      !shape_it->is_array() || offsets_it == entry.end() || !offsets_it->is_array() ||
      offsets_it->size() != 2)
    return std::unexpected(tensor_error("malformed header entry for tensor " + key));

  std::vector<std::size_t> stored;
  for (const auto& dim : *shape_it) {
    if (!dim.is_number_unsigned())
      return std::unexpected(tensor_error("malformed shape of tensor " + key));
    stored.push_back(dim.get<std::size_t>());
  }
  // The rank counts as well as the sizes: a stored [1, 384] does not match an expected [384].
  if (!std::equal(stored.begin(), stored.end(), shape.begin(), shape.end()))
    return std::unexpected(tensor_error("shape mismatch for " + key + ", expected " + shape_text(shape) +
                                        ", got " + shape_text(stored)));

  const std::string& dtype_name = dtype_it->get_ref<const std::string&>();
  const Dtype* dtype = nullptr;
  for (const Dtype& d : kFloatDtypes)
    if (d.name == dtype_name) dtype = &d;
  if (!dtype)
    return std::unexpected(tensor_error("unsupported dtype " + dtype_name + " of tensor " + key));

  // An empty shape is a scalar with one element, and a zero dimension gives an empty tensor.
  // Overflow is refused because a wrapped product could agree with a short byte range and pass the
  // check below.
  std::size_t count = 1;
  for (std::size_t dim : stored)
    if (__builtin_mul_overflow(count, dim, &count))
      return std::unexpected(tensor_error("tensor " + key + " is too large"));
  std::size_t bytes;
  if (__builtin_mul_overflow(count, dtype->size, &bytes))
    return std::unexpected(tensor_error("tensor " + key + " is too large"));

  const auto& begin_j = (*offsets_it)[0];
  const auto& end_j = (*offsets_it)[1];
  if (!begin_j.is_number_unsigned() || !end_j.is_number_unsigned())
    return std::unexpected(tensor_error("malformed data offsets of tensor " + key));
  std::uint64_t begin = begin_j.get<std::uint64_t>(), end = end_j.get<std::uint64_t>();
  std::size_t buffer = map_size_ - data_offset_;
  // Testing begin > end first keeps the subtraction from wrapping. An F16 tensor of shape [2, 3]
  // needs 12 bytes, so offsets [100, 112] pass if the buffer holds at least 112 bytes.
  if (begin > end || end > buffer || end - begin != bytes)
    return std::unexpected(tensor_error("data offsets of tensor " + key + " do not match the file"));

  const unsigned char* src = map_ + data_offset_ + begin;
  std::vector<float> out(count);
  switch (dtype->size == 4 ? 0 : dtype->name == "F16" ? 1 : dtype->name == "BF16" ? 2 : 3) {
    case 0:
      // An empty vector may return a null data(), which memcpy must not be given even for zero
      // bytes.
      if (bytes) std::memcpy(out.data(), src, bytes);
      break;
    case 1:
      for (std::size_t i = 0; i < count; ++i) out[i] = half_to_float(load_le<std::uint16_t>(src + 2 * i));
      break;
    case 2:
      for (std::size_t i = 0; i < count; ++i)
        out[i] = bfloat16_to_float(load_le<std::uint16_t>(src + 2 * i));
      break;
    default:
      // Narrowing from double rounds, so this is the one conversion here that can lose precision.
      for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<float>(load_le<double>(src + 8 * i));
      break;
  }
  return out;
}

}  // namespace yqe_mcp_embed_core

// Reader of weight files in the safetensors format, through a memory map.
//
// Format: an 8-byte little-endian header length N, N bytes of JSON (an object
// mapping each tensor name to {"dtype", "shape", "data_offsets": [begin, end]},
// plus an optional "__metadata__" entry), then the data buffer; offsets are
// relative to the start of the buffer and tensors are stored row-major,
// little-endian, without alignment guarantees.
//
// Every offset, length and shape is checked against the file before a byte of
// data is read. Tensors are copied out of the map (converted to 32-bit floats)
// and the map lives only as long as this object: the model never keeps a view
// into a file that another program might rewrite or truncate afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "yqe_mcp_embed_core/error.h"

namespace yqe_mcp_embed_core {

class SafetensorsFile {
 public:
  // Maps the file and parses its header. Errors are EmbedError::Tensor.
  static std::expected<SafetensorsFile, EmbedError> open(const std::filesystem::path& path);

  SafetensorsFile(SafetensorsFile&& other) noexcept;
  SafetensorsFile& operator=(SafetensorsFile&&) = delete;
  SafetensorsFile(const SafetensorsFile&) = delete;
  ~SafetensorsFile();  // unmaps

  // The tensor `name` as 32-bit floats, converted from F16, BF16 or F64 when
  // stored so. It must have exactly `shape`; a missing tensor, another shape
  // or a non-float element type is EmbedError::Tensor.
  std::expected<std::vector<float>, EmbedError> load_f32(std::string_view name,
                                                         std::span<const std::size_t> shape) const;

 private:
  SafetensorsFile(const unsigned char* map, std::size_t map_size, std::size_t data_offset,
                  nlohmann::json header);
  const unsigned char* map_;
  std::size_t map_size_;
  std::size_t data_offset_;  // 8 + header length
  nlohmann::json header_;
};

// IEEE half and bfloat16 to float, exact (subnormals, infinities, NaN kept).
float half_to_float(std::uint16_t bits);
float bfloat16_to_float(std::uint16_t bits);

}  // namespace yqe_mcp_embed_core

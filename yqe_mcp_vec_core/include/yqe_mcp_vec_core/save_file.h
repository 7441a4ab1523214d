// The save file of an ExactIndex ("ZVECIDX1"): every slot as stored, behind a
// CRC-32, written under a temporary name and renamed into place. The byte
// layout and the crash-safety argument open save_file.cc.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "yqe_mcp_vec_core/exact_index.h"

namespace yqe_mcp_vec_core {

class SaveFile {
 public:
  // Writes `index` to `path`: a temporary file beside it, synced, renamed over
  // it, then the directory synced. The error is the OS error's text.
  static Status write(const ExactIndex& index, const std::string& path);
  // Reads a save file into a new index whose capacity is the larger of the
  // file's slot count and `max_elements`; the error is one of the load messages.
  static Result<ExactIndex> read(const std::string& path, std::uint64_t max_elements);

 private:
  // The load of a file whose length is what its header says: read in pieces
  // straight into the store, checked on the way. Nothing when the file is not
  // such a file or shrinks meanwhile; read_contents then judges it whole.
  static std::optional<Result<ExactIndex>> read_streaming(int fd, const std::string& path,
                                                          std::uint64_t max_elements);
  // The checks in their order, then the index, from the whole file's bytes.
  static Result<ExactIndex> read_contents(const std::string& data, std::uint64_t max_elements);
};

// The start of the temporary name a save goes through: the file name's
// extension replaced by (or, without one, extended with) "tmp-vecidx". Each
// save adds a dot and random hex digits of its own.
std::string temporary_path(std::string_view path);

}  // namespace yqe_mcp_vec_core

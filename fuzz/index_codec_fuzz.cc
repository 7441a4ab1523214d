// The CBOR readers of the read indexes on arbitrary bytes. Sidecar files are
// shared between processes and read as untrusted input: every byte string
// must give an index or nothing, and an index that was read must read back
// the same after being written.
//
// Input: byte 0 picks the reader (id index, column index, ordered index, sort
// key, whole sidecar file, or the "tables" value of a sidecar file that the
// target wraps with and without its checksum); the rest is the record.
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "index/index_codec.h"
#include "index/sidecar.h"

namespace vz = vazizuvaruv;

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "index_codec_fuzz: %s\n", what);
  std::abort();
}

std::string_view view(const std::vector<std::uint8_t>& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

template <class Index, class Read>
void round_trip(std::string_view input, Read read) {
  vz::cbor::Reader r(input);
  std::optional<Index> first = read(r);
  if (!first) return;
  vz::cbor::Writer w;
  vz::write_index(w, *first);
  vz::cbor::Reader again(view(w.bytes()));
  std::optional<Index> second = read(again);
  if (!second) fail("a written index does not read back");
  if (!again.at_end()) fail("reading a written index leaves bytes");
  if (second->built() != first->built()) fail("built flag changed in the round trip");
  if constexpr (std::is_same_v<Index, vz::OrderedColIndex>) {
    // Ordered map: the writer's output is canonical, NaN keys included.
    vz::cbor::Writer w2;
    vz::write_index(w2, *second);
    if (w2.bytes() != w.bytes() || second->column() != first->column())
      fail("ordered index changed in the round trip");
  } else {
    if (second->map() != first->map()) fail("index map changed in the round trip");
    if constexpr (std::is_same_v<Index, vz::ColIndex>)
      if (second->columns() != first->columns()) fail("column list changed in the round trip");
  }
}

// A whole sidecar file: what decodes must encode to bytes that decode to
// the same encoding again.
void sidecar_round_trip(std::string_view input) {
  auto first = vz::index::sidecar::decode(input);
  if (!first) return;
  const std::vector<std::uint8_t> bytes = vz::index::sidecar::encode(*first);
  auto second = vz::index::sidecar::decode(view(bytes));
  if (!second) fail("a written sidecar does not read back");
  if (vz::index::sidecar::encode(*second) != bytes) fail("sidecar changed in the round trip");
}

// A sidecar file ending in the encoded "tables" value `tables`, with the
// checksum entry before it when given (where the writer puts it).
std::string wrapped(std::string_view tables, std::optional<std::uint32_t> crc) {
  vz::cbor::Writer head;
  head.map(crc ? 3 : 2);
  head.text("format_version");
  head.uint(vz::index::sidecar::kFormatVersion);
  if (crc) {
    head.text("tables_crc32");
    head.uint(*crc);
  }
  head.text("tables");
  return std::string(view(head.bytes())) + std::string(tables);
}

// The checksum: tables with their right checksum read exactly as the same
// tables without one; with a wrong one they never read.
void checksum_agrees(std::string_view tables) {
  const auto crc = static_cast<std::uint32_t>(
      crc32_z(crc32_z(0, nullptr, 0), reinterpret_cast<const Bytef*>(tables.data()), tables.size()));
  auto with = vz::index::sidecar::decode(wrapped(tables, crc));
  auto without = vz::index::sidecar::decode(wrapped(tables, std::nullopt));
  if (with.has_value() != without.has_value()) fail("the right checksum changed whether a sidecar reads");
  if (with && vz::index::sidecar::encode(*with) != vz::index::sidecar::encode(*without))
    fail("the right checksum changed what a sidecar reads");
  if (vz::index::sidecar::decode(wrapped(tables, crc ^ 1))) fail("a sidecar with a wrong checksum was read");
  if (with) sidecar_round_trip(wrapped(tables, crc));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 6) {
    case 0: round_trip<vz::IdIndex>(input, vz::read_id_index); break;
    case 1: round_trip<vz::ColIndex>(input, vz::read_col_index); break;
    case 2: round_trip<vz::OrderedColIndex>(input, vz::read_ordered_index); break;
    case 4: sidecar_round_trip(input); break;
    case 5: checksum_agrees(input); break;
    default: {
      vz::cbor::Reader r(input);
      std::optional<vz::SortKey> key = vz::read_sort_key(r);
      if (!key) break;
      vz::cbor::Writer w;
      vz::write_sort_key(w, *key);
      vz::cbor::Reader again(view(w.bytes()));
      std::optional<vz::SortKey> back = vz::read_sort_key(again);
      vz::cbor::Writer w2;
      if (!back) fail("a written sort key does not read back");
      vz::write_sort_key(w2, *back);
      if (w2.bytes() != w.bytes()) fail("sort key changed in the round trip");
    }
  }
  return 0;
}

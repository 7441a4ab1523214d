// B-tree page and cell layout.
//
// Both page kinds start with a 12-byte header:
//   0     type: 0x0D leaf, 0x05 interior
//   1..2  zero
//   3..4  cell count n
//   5..6  content start (offset of the lowest cell; 8188 when n is 0)
//   7     zero
//   8..11 leaf: right sibling leaf (0 for the last); interior: rightmost child
// then n big-endian u16 cell offsets in key order, free space, and the cells
// packed downward from 8188 (the first cell in key order ends at 8188).
// Bytes 8188..8191 are the pager's CRC-32 trailer.
//
// Leaf cell:     varint key bits, varint payload length L, then L bytes when
//                L <= 8157, else the u32 first overflow page (the whole
//                payload lives in the chain).
// Interior cell: u32 child, varint key bits. Child i holds keys in
//                [key[i-1], key[i]); the rightmost child keys >= key[n-1].
//
// Everything here works on in-memory images and never touches the file. Page
// images are untrusted: every offset is checked against the image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "pager.h"
#include "ravezeveze/bytes.h"
#include "ravezeveze/codec.h"
#include "ravezeveze/error.h"

namespace ravezeveze::btree {

inline constexpr std::size_t kInlineLimit = 8157;  // largest payload kept in its leaf cell
inline constexpr std::size_t kUsableEnd = 8188;    // end of the B-tree content area
inline constexpr std::size_t kHalfPage = 4094;     // a non-root node underflows below this
inline constexpr std::size_t kPageHeaderSize = 12;
inline constexpr std::uint8_t kLeafType = 0x0D;
inline constexpr std::uint8_t kInteriorType = 0x05;

enum class PageKind { Leaf, Interior };

struct InteriorNode {
  std::vector<std::int64_t> keys;
  std::vector<std::uint32_t> children;  // keys.size() + 1; the last is the rightmost child
};

struct RawLeafCell {
  std::int64_t key = 0;
  std::uint64_t payload_len = 0;    // declared length
  std::size_t payload_offset = 0;   // payload, or the overflow page number when spilled
  bool spilled = false;
};

// "unknown page-type byte 0x.." for anything but a leaf or interior page.
Result<PageKind> page_kind(ByteView page);
struct LeafHeader {
  std::uint16_t cell_count;
  std::uint16_t content_start;
};
// REQUIRES: page holds at least the 12-byte header (every pager image does).
LeafHeader read_leaf_header(ByteView page);
std::uint32_t get_sibling(ByteView page);
Result<std::size_t> leaf_cell_ptr(ByteView page, std::size_t i);

Bytes encode_inline_cell(std::int64_t key, ByteView payload);
// The same cell written to `out`, which has room for its on_page_cell_size; its length.
std::size_t encode_inline_cell(std::int64_t key, ByteView payload, std::uint8_t* out);
Bytes encode_spilled_cell(std::int64_t key, std::uint64_t payload_len, std::uint32_t first_overflow);
Result<RawLeafCell> read_leaf_cell_raw(ByteView page, std::size_t i, std::size_t limit);

namespace detail {

// Decodes the varint at p, which has at least nine readable bytes; its length in `len`.
inline std::uint64_t varint_at(const std::uint8_t* p, std::size_t& len) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    value = (value << 7) | (p[i] & 0x7F);
    if (!(p[i] & 0x80)) {
      len = i + 1;
      return value;
    }
  }
  len = 9;
  return (value << 8) | p[8];
}

// Offset of leaf cell i when reading it cannot fail: its pointer is valid and
// both of its varints lie within the page. Otherwise 0, and the checked
// reader must be used (it fails as the format demands). Every lookup and
// scan reads cells, so the common case skips the checks.
inline std::size_t safe_leaf_cell(ByteView page, std::size_t i) {
  if (i >= page.size() || kPageHeaderSize + 2 * i + 2 > page.size()) return 0;
  std::size_t off = get_be16(page.data() + kPageHeaderSize + 2 * i);
  return off >= kPageHeaderSize && off < kUsableEnd && off + 18 <= page.size() ? off : 0;
}

}  // namespace detail

// Cell i as read_leaf_cell_raw reads it when reading it cannot fail (see
// detail::safe_leaf_cell); none sends the caller to the checked reader.
// Inline: a scan reads one per row.
inline std::optional<RawLeafCell> quick_leaf_cell(ByteView page, std::size_t i, std::size_t limit) {
  const std::size_t off = detail::safe_leaf_cell(page, i);
  if (!off) return std::nullopt;
  std::size_t klen, llen;
  const std::uint64_t key = detail::varint_at(page.data() + off, klen);
  const std::uint64_t len = detail::varint_at(page.data() + off + klen, llen);
  return RawLeafCell{static_cast<std::int64_t>(key), len, off + klen + llen, len > limit};
}

// The cell's stored bytes, as a view into `page`.
Result<ByteView> raw_leaf_cell_bytes(ByteView page, std::size_t i, std::size_t limit);
// The same for cell i already decoded as `cell`.
Result<ByteView> raw_leaf_cell_bytes(ByteView page, std::size_t i, const RawLeafCell& cell);
// A new leaf image from encoded cells in key order; fails when they do not fit.
Result<PageImage> write_leaf_from_raw(const std::vector<ByteView>& cells, std::uint32_t sibling);
Result<std::vector<std::int64_t>> read_leaf_keys(ByteView page, std::size_t limit);
std::size_t on_page_cell_size(std::int64_t key, std::uint64_t payload_len, std::size_t limit);
// 12 + 2n + sum of the cells' on-page sizes, from declared lengths alone.
Result<std::size_t> leaf_used_bytes(ByteView page);

Result<InteriorNode> read_interior_node(ByteView page);
Result<PageImage> write_interior_node(const std::vector<std::int64_t>& keys,
                                      const std::vector<std::uint32_t>& children);
std::size_t interior_used_bytes(const std::vector<std::int64_t>& keys);
bool interior_fits(const std::vector<std::int64_t>& keys);
Result<std::uint32_t> read_spilled_pointer(ByteView page, std::size_t offset);

// One pass over a leaf's cells in slot order, decoding each cell's header as
// read_leaf_cell_raw does (and failing on the first cell it refuses).
struct LeafScan {
  std::size_t n = 0;
  std::size_t used = 0;      // 12 + 2n + the cells' on-page sizes (declared lengths)
  // The cells lie back to back from 8188 down in slot order, clear of the
  // pointer array, each exactly its on-page size: the image
  // write_leaf_from_raw builds from them, up to the free space and header
  // padding it zeroes. Only such a leaf is edited by splice_leaf.
  bool canonical = false;
  bool any_spilled = false;
};
Result<LeafScan> scan_leaf(ByteView page);
// A page's note (Pager::write_page) says what a scan of it would find, so
// that the writer's next change to a page it built skips the pass over its
// cells: a leaf note that the leaf is canonical, holds no spilled cell and
// uses `used` bytes; an interior note that the page is canonical and uses
// `used` bytes. 0 (no note) for any other page.
inline constexpr std::uint32_t kInteriorNoteBit = 0x8000'0000;
inline std::uint32_t leaf_note(const LeafScan& scan) {
  return scan.canonical && !scan.any_spilled ? static_cast<std::uint32_t>(scan.used) : 0;
}
// scan_leaf, taken from the page's leaf note when it has one.
Result<LeafScan> scan_noted_leaf(const PageRef& page);
// The image the page writer would build from a canonical page's cells with
// slots [at, at + drop) replaced by `cells`, moving the rest of the cell area
// in two block copies instead of packing cell by cell. `type` and `last`
// (sibling or rightmost child) fill the header.
// REQUIRES: the page's n cells are canonical; at + drop <= n; the result fits.
PageImage splice_cells(ByteView page, std::size_t n, std::size_t at, std::size_t drop,
                       std::span<const ByteView> cells, std::uint8_t type, std::uint32_t last);
// splice_cells done to the image itself: the same bytes up to the trailer,
// for a page whose free space is zero (every image a splice built).
// REQUIRES: as splice_cells.
void splice_cells_in_place(std::uint8_t* page, std::size_t n, std::size_t at, std::size_t drop,
                           std::span<const ByteView> cells, std::uint8_t type, std::uint32_t last);
// splice_cells for a leaf, with at most one new cell (none when empty).
PageImage splice_leaf(ByteView page, const LeafScan& scan, std::size_t at, std::size_t drop, ByteView cell,
                      std::uint32_t sibling);

// scan_leaf's counterpart for interior pages, failing as read_interior_node does.
struct InteriorScan {
  std::size_t n = 0;
  std::size_t used = 0;  // interior_used_bytes of its keys
  bool canonical = false;
};
Result<InteriorScan> scan_interior(ByteView page);
inline std::uint32_t interior_note(std::size_t used) { return kInteriorNoteBit | static_cast<std::uint32_t>(used); }
// scan_interior, taken from the page's interior note when it has one.
Result<InteriorScan> scan_noted_interior(const PageRef& page);
// Child i of an interior page whose cells scan_interior accepted (i == n: the rightmost).
std::uint32_t interior_child(ByteView page, std::size_t n, std::size_t i);
// The interior cell (child, key): at most 13 bytes, written to `out`; its length.
std::size_t encode_interior_cell(std::uint32_t child, std::int64_t key, std::uint8_t* out);

// Asks for the cell area [content_start, 8188) of a page, all at once.
void prefetch_cell_area(const std::uint8_t* page, std::size_t content_start);
// From the page's header alone, asks for a small page's pointer array and
// cells all at once: one wait instead of a binary search's misses one after
// another. A large page's search reads few of its lines, so it is left be.
void prefetch_search(std::span<const std::uint8_t> head, const std::uint8_t* page);

// Binary searches that decode only the cells they touch.
// (number of keys <= key, the child holding key) of an interior page.
Result<std::pair<std::size_t, std::uint32_t>> interior_route(ByteView page, std::int64_t key);
// Key i of an interior page, as interior_route reads it.
Result<std::int64_t> interior_key_at(ByteView page, std::size_t i);
// Index of the first cell whose key is not below `key` in a leaf.
Result<std::size_t> leaf_lower_bound(ByteView page, std::int64_t key);
// Asks the memory ahead of time for what leaf_lower_bound(page, key) reads,
// one stage of its dependent reads at a time: the header and cell slots,
// then the first and last cells (which need the slots), then the cells
// around the guess between them (which need their keys). Lookups of several
// keys run each stage for all of them before the next, so their cache misses
// overlap. Reads nothing outside the page and never fails.
enum class LeafSearchStage { Slots, Ends, Guess };
void prefetch_leaf_search(ByteView page, std::int64_t key, LeafSearchStage stage);

}  // namespace ravezeveze::btree

// B-tree page and cell codecs; the layout is described in btree/page.h.
#include "btree/page.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstring>
#include <string>

#include "btree/try.h"
#include "ravezeveze/bytes.h"

namespace ravezeveze::btree {

using detail::safe_leaf_cell;
using detail::varint_at;

namespace {

std::unexpected<StoreError> corrupt(std::string detail) { return fail(StoreError::integrity(std::move(detail))); }

std::string out_of_bounds(std::size_t bytes, std::size_t at) {
  return "page read of " + std::to_string(bytes) + " bytes at " + std::to_string(at) + " is out of bounds";
}

// Reads the u16 cell offset of slot i.
Result<std::size_t> slot_offset(ByteView page, std::size_t i) {
  std::size_t at;
  // Both steps are checked because a wrapped offset could come out small and pass the bounds test
  // below, reading the pointer of some other slot.
  if (__builtin_mul_overflow(i, std::size_t{2}, &at) || __builtin_add_overflow(at, kPageHeaderSize, &at))
    return corrupt("leaf cell index " + std::to_string(i) + " pointer offset overflow");
  if (at + 2 > page.size()) return corrupt(out_of_bounds(2, at));
  return get_be16(page.data() + at);
}

// Places cells downward from 8188 behind a pointer array; `kind_name` names
// the page kind in the overflow message.
template <class CellAt>
Result<PageImage> pack(std::size_t n, CellAt cell_at, std::uint8_t type, std::uint32_t last,
                       const char* overflow_message) {
  // Cell 0 ends at kUsableEnd and each later cell ends where the one before it starts, so slot
  // order is also descending address order. The splices depend on this, taking a cell's end from
  // the slot before it.
  PageImage img(kPageSize, 0);
  std::size_t p = kUsableEnd;
  std::size_t floor = kPageHeaderSize + 2 * n;
  for (std::size_t i = 0; i < n; ++i) {
    auto [data, len] = cell_at(i);
    // `p < len` is tested first because the subtraction is unsigned and would wrap. A cell may
    // start right at the end of the pointer array but not below it.
    if (p < len || p - len < floor) return corrupt(overflow_message);
    p -= len;
    // The bytes are copied before the next cell_at call, so a callback may hand out the same
    // buffer every time, as write_interior_node does.
    std::copy(data, data + len, img.data() + p);
    put_be16(img.data() + kPageHeaderSize + 2 * i, static_cast<std::uint16_t>(p));
  }
  img[0] = type;
  put_be16(img.data() + 3, static_cast<std::uint16_t>(n));
  put_be16(img.data() + 5, static_cast<std::uint16_t>(p));
  // The word at offset 8 depends on the page type: a leaf keeps its sibling there, an interior
  // node its rightmost child, which has no cell of its own.
  put_be32(img.data() + 8, last);
  return img;
}

}  // namespace

Result<PageKind> page_kind(ByteView page) {
  // An empty view counts as type byte 0, so page[0] is not read when there is no such byte.
  std::uint8_t b = page.empty() ? 0 : page[0];
  if (b == kInteriorType) return PageKind::Interior;
  if (b == kLeafType) return PageKind::Leaf;
  char hex[8];
  std::snprintf(hex, sizeof hex, "0x%02x", b);
  return corrupt(std::string("unknown page-type byte ") + hex);
}

// Interior pages keep their cell count at the same offset, so their readers call this too. The
// length is only asserted; the caller must pass a page that holds the whole header.
LeafHeader read_leaf_header(ByteView page) {
  assert(page.size() >= kPageHeaderSize);
  return {get_be16(page.data() + 3), get_be16(page.data() + 5)};
}

std::uint32_t get_sibling(ByteView page) { return get_be32(page.data() + 8); }

Result<std::size_t> leaf_cell_ptr(ByteView page, std::size_t i) {
  std::size_t off = RZ_TRY(slot_offset(page, i));
  if (off < kPageHeaderSize || off >= kUsableEnd)
    return corrupt("leaf cell " + std::to_string(i) + " pointer " + std::to_string(off) + " outside usable area");
  return off;
}

// `out` needs room for two varints and the payload; nothing here checks it. A negative key is
// encoded as its unsigned 64-bit image, so it takes a long varint.
std::size_t encode_inline_cell(std::int64_t key, ByteView payload, std::uint8_t* out) {
  std::size_t len = encode_varint(static_cast<std::uint64_t>(key), out);
  len += encode_varint(payload.size(), out + len);
  // An empty view may carry a null pointer, which memcpy must not be given even for zero bytes.
  if (!payload.empty()) std::memcpy(out + len, payload.data(), payload.size());
  return len + payload.size();
}

Bytes encode_inline_cell(std::int64_t key, ByteView payload) {
  // 18 bytes cover two varints of up to nine bytes each; the resize then trims to the length
  // really written.
  Bytes out(18 + payload.size());
  out.resize(encode_inline_cell(key, payload, out.data()));
  return out;
}

// Stores the full value length, not the 4 bytes kept on the page. No flag marks the cell as
// spilled: readers infer it from that length exceeding the limit, so writer and reader must use
// the same limit.
Bytes encode_spilled_cell(std::int64_t key, std::uint64_t payload_len, std::uint32_t first_overflow) {
  Bytes out;
  encode_varint(static_cast<std::uint64_t>(key), out);
  encode_varint(payload_len, out);
  out.resize(out.size() + 4);
  put_be32(out.data() + out.size() - 4, first_overflow);
  return out;
}

Result<RawLeafCell> read_leaf_cell_raw(ByteView page, std::size_t i, std::size_t limit) {
  // The quick reader answers for cells it can decode directly. When it declines, the checked path
  // decodes the cell again step by step and supplies the precise error if there is one.
  if (const std::optional<RawLeafCell> quick = quick_leaf_cell(page, i, limit)) return *quick;
  std::size_t off = RZ_TRY(leaf_cell_ptr(page, i));
  auto [key, klen] = RZ_TRY(decode_varint(page, off));
  auto [len, llen] = RZ_TRY(decode_varint(page, off + klen));
  // payload_offset points just past both varints, at the inline bytes or at the 4-byte overflow
  // page number. Whether the payload ends inside the page is not tested on this path;
  // raw_leaf_cell_bytes does that.
  return RawLeafCell{static_cast<std::int64_t>(key), len, off + klen + llen, len > limit};
}

Result<ByteView> raw_leaf_cell_bytes(ByteView page, std::size_t i, std::size_t limit) {
  return raw_leaf_cell_bytes(page, i, RZ_TRY(read_leaf_cell_raw(page, i, limit)));
}

// `c` must have been read from slot i of this same page, since the start comes from the slot and
// the end from `c`. The result is a view into `page`, valid only while the page's bytes are.
Result<ByteView> raw_leaf_cell_bytes(ByteView page, std::size_t i, const RawLeafCell& c) {
  std::size_t start = RZ_TRY(leaf_cell_ptr(page, i));
  std::uint64_t body = c.spilled ? 4 : c.payload_len;
  std::uint64_t end = c.payload_offset + body;
  // Testing `body` alone catches a huge declared length even where adding it to the offset wrapped
  // `end` round to a small number.
  if (body > page.size() || end > page.size() || end < start)
    return corrupt("leaf cell " + std::to_string(i) + " spans [" + std::to_string(start) + ", " +
                   std::to_string(end) + ") past the page");
  return page.subspan(start, static_cast<std::size_t>(end) - start);
}

// Slot order is the order of `cells`, so they must already ascend by key for leaf_lower_bound to
// search the page. The cells are copied as they stand, without being decoded.
Result<PageImage> write_leaf_from_raw(const std::vector<ByteView>& cells, std::uint32_t sibling) {
  return pack(
      cells.size(), [&](std::size_t i) { return std::pair{cells[i].data(), cells[i].size()}; }, kLeafType, sibling,
      "leaf page overflow while packing cells");
}

Result<std::vector<std::int64_t>> read_leaf_keys(ByteView page, std::size_t limit) {
  std::size_t n = read_leaf_header(page).cell_count;
  std::vector<std::int64_t> keys;
  keys.reserve(n);
  for (std::size_t i = 0; i < n; ++i) keys.push_back(RZ_TRY(read_leaf_cell_raw(page, i, limit)).key);
  return keys;
}

std::size_t on_page_cell_size(std::int64_t key, std::uint64_t payload_len, std::size_t limit) {
  // With a limit of 100, a payload of 100 bytes counts 100 and one of 101 counts 4, the size of
  // its overflow page number.
  std::size_t body = payload_len > limit ? 4 : static_cast<std::size_t>(payload_len);
  return varint_len(static_cast<std::uint64_t>(key)) + varint_len(payload_len) + body;
}

// Sums header, slots and minimal cell sizes, so gaps between cells and overlong varints are not
// counted. The result is what the leaf would use once repacked, not how far its content reaches
// now.
Result<std::size_t> leaf_used_bytes(ByteView page) {
  std::size_t n = read_leaf_header(page).cell_count;
  std::size_t used = kPageHeaderSize + 2 * n;
  for (std::size_t i = 0; i < n; ++i) {
    RawLeafCell c = RZ_TRY(read_leaf_cell_raw(page, i, kInlineLimit));
    used += on_page_cell_size(c.key, c.payload_len, kInlineLimit);
  }
  return used;
}

// Besides the byte count, decides whether the page is canonical: cells packed downward from
// kUsableEnd in slot order, without gaps, with minimal varints. For example, a first cell of 10
// bytes must start at 8178, and the second must end at 8178.
Result<LeafScan> scan_leaf(ByteView page) {
  LeafScan scan;
  scan.n = read_leaf_header(page).cell_count;
  scan.used = kPageHeaderSize + 2 * scan.n;
  scan.canonical = true;
  std::size_t end = kUsableEnd;  // where the next cell must end to be packed
  for (std::size_t i = 0; i < scan.n; ++i) {
    RawLeafCell c = RZ_TRY(read_leaf_cell_raw(page, i, kInlineLimit));
    std::size_t size = on_page_cell_size(c.key, c.payload_len, kInlineLimit);
    scan.used += size;
    scan.any_spilled |= c.spilled;
    std::size_t start = get_be16(page.data() + kPageHeaderSize + 2 * i);
    // Minimal varints make the stored cell exactly its on-page size.
    scan.canonical = scan.canonical && c.payload_offset + (c.spilled ? 4 : c.payload_len) == end && size == end - start;
    end = start;
  }
  // `end` is now the start of the lowest cell, which must not reach into the pointer array.
  scan.canonical = scan.canonical && end >= kPageHeaderSize + 2 * scan.n;
  return scan;
}

Result<LeafScan> scan_noted_leaf(const PageRef& page) {
  // A nonzero note without the interior bit is the used-byte count of a canonical leaf, so the
  // scan is answered from the header and note without decoding a cell. Zero means nothing is
  // noted.
  std::uint32_t note = page.note();
  if (note != 0 && !(note & kInteriorNoteBit)) return LeafScan{read_leaf_header(page).cell_count, note, true, false};
  return scan_leaf(page);
}

PageImage splice_cells(ByteView page, std::size_t n, std::size_t at, std::size_t drop,
                       std::span<const ByteView> cells, std::uint8_t type, std::uint32_t last) {
  assert(at + drop <= n);
  // The pointers and the cells are all a splice keeps of `page`: in a fresh
  // image with everything else zero, the splice in place gives the result.
  PageImage img(kPageSize, 0);
  // In a canonical page the last slot points to the lowest cell, so copying from there to
  // kUsableEnd takes every cell at once.
  const std::size_t tail_lo = n == 0 ? kUsableEnd : get_be16(page.data() + kPageHeaderSize + 2 * (n - 1));
  std::memcpy(img.data() + kPageHeaderSize, page.data() + kPageHeaderSize, 2 * n);
  std::memcpy(img.data() + tail_lo, page.data() + tail_lo, kUsableEnd - tail_lo);
  splice_cells_in_place(img.data(), n, at, drop, cells, type, last);
  return img;
}

// Replaces `drop` cells from slot `at` with `cells`. The page must be canonical and the result
// must fit, as neither is checked. `cells` must not point into `page`, because the tail moves
// before they are copied.
void splice_cells_in_place(std::uint8_t* page, std::size_t n, std::size_t at, std::size_t drop,
                           std::span<const ByteView> cells, std::uint8_t type, std::uint32_t last) {
  assert(at + drop <= n);
  std::uint8_t* slots = page + kPageHeaderSize;
  auto ptr = [&](std::size_t i) -> std::size_t { return get_be16(slots + 2 * i); };
  // Example: three 10-byte cells start at 8178, 8168 and 8158. Replacing the middle one (at 1,
  // drop 1) with 15 bytes gives head_lo 8178, tail_hi 8168 and tail_lo 8158, then tail_end 8163
  // and content 8153. The last cell moves down 5 bytes and the new one fills 8163 to 8178.
  std::size_t head_lo = at == 0 ? kUsableEnd : ptr(at - 1);
  std::size_t tail_hi = at + drop == 0 ? kUsableEnd : ptr(at + drop - 1);
  std::size_t tail_lo = n == 0 ? kUsableEnd : ptr(n - 1);
  std::size_t count = n - drop + cells.size();
  std::size_t added = 0;
  for (ByteView c : cells) added += c.size();
  std::size_t tail_end = head_lo - added;
  std::size_t content = tail_end - (tail_hi - tail_lo);

  // The pointer array and the cells never overlap (the result fits), so
  // either may move first. What either gives up becomes free space: zeroed.
  std::memmove(page + content, page + tail_lo, tail_hi - tail_lo);
  if (content > tail_lo) std::memset(page + tail_lo, 0, content - tail_lo);
  std::size_t p = head_lo;
  for (ByteView c : cells) {
    p -= c.size();
    std::memcpy(page + p, c.data(), c.size());
  }
  std::size_t moved = n - at - drop;
  // The pointers behind the splice must move before the new ones are written, which may land on
  // the slots they occupied.
  std::memmove(slots + 2 * (at + cells.size()), slots + 2 * (at + drop), 2 * moved);
  if (count < n) std::memset(slots + 2 * count, 0, 2 * (n - count));
  p = head_lo;
  for (std::size_t k = 0; k < cells.size(); ++k) {
    p -= cells[k].size();
    put_be16(slots + 2 * (at + k), static_cast<std::uint16_t>(p));
  }
  // Every cell behind the splice moved by the same distance, so its pointer shifts by tail_end -
  // tail_hi. Adding first keeps the unsigned sum from going below zero. Equal sizes in and out
  // need no change.
  if (tail_end != tail_hi)
    for (std::size_t i = at + cells.size(); i < count; ++i)
      put_be16(slots + 2 * i, static_cast<std::uint16_t>(ptr(i) + tail_end - tail_hi));
  page[0] = type;
  // pack leaves these header bytes zero as well, so spliced and freshly packed pages agree on
  // them.
  page[1] = page[2] = page[7] = 0;
  put_be16(page + 3, static_cast<std::uint16_t>(count));
  put_be16(page + 5, static_cast<std::uint16_t>(count == 0 ? kUsableEnd : content));
  put_be32(page + 8, last);
}

// One call covers three edits: an empty `cell` with drop 1 removes, a cell with drop 0 inserts,
// and a cell with drop 1 replaces. The scan should be of this page and canonical, since
// splice_cells relies on the packing.
PageImage splice_leaf(ByteView page, const LeafScan& scan, std::size_t at, std::size_t drop, ByteView cell,
                      std::uint32_t sibling) {
  return splice_cells(page, scan.n, at, drop, std::span<const ByteView>(&cell, cell.empty() ? 0 : 1), kLeafType,
                      sibling);
}

namespace {

// Offset of interior cell i (its child number; the key varint follows).
Result<std::size_t> interior_cell(ByteView page, std::size_t i) {
  std::size_t g = RZ_TRY(slot_offset(page, i));
  // The upper bound leaves room for the 4-byte child number before kUsableEnd; the test after it
  // covers a view shorter than a full page.
  if (g < kPageHeaderSize || g > kUsableEnd - 4)
    return corrupt("interior cell " + std::to_string(i) + " pointer " + std::to_string(g) + " outside usable area");
  if (g + 4 > page.size()) return corrupt(out_of_bounds(4, g));
  return g;
}

Result<std::int64_t> interior_key(ByteView page, std::size_t g) {
  return static_cast<std::int64_t>(RZ_TRY(decode_varint(page, g + 4)).first);
}

// Where `key` would lie among cells 1 .. n - 2 if the n keys from `first`
// to `last` ran evenly.
std::size_t guess_between(std::size_t n, std::int64_t key, std::int64_t first, std::int64_t last) {
  // Subtracting as doubles avoids signed overflow between distant keys. Equal ends divide by zero,
  // and the clamps below also catch the NaN or infinity this gives. Example: n 102, keys 0 to 1000
  // and key 500 give 0.5, hence slot 51.
  double at = (static_cast<double>(key) - static_cast<double>(first)) /
              (static_cast<double>(last) - static_cast<double>(first));
  if (!(at > 0)) at = 0;  // a damaged page's keys need not ascend
  if (at > 1) at = 1;
  return std::min(1 + static_cast<std::size_t>(at * static_cast<double>(n - 2)), n - 2);
}

constexpr std::size_t kGuessFrom = 16;  // fewer keys are searched by halves alone

// The first of the n ascending keys that is not past `key` (past: below
// it, or with `or_equal` not above it), as binary search finds it. Rowids
// mostly run evenly within a page, so the first probe goes where the key
// would lie if they did, and with its neighbour it usually settles the
// search: a lookup reads three or four cells of a page, not log2(n), each
// one a cache miss on a leaf.
template <class KeyAt>
Result<std::size_t> first_not_past(std::size_t n, std::int64_t key, bool or_equal, KeyAt key_at) {
  auto past = [&](std::size_t i) -> Result<bool> {
    const std::int64_t k = RZ_TRY(key_at(i));
    return or_equal ? k <= key : k < key;
  };
  std::size_t lo = 0, hi = n;  // every key before lo is past, none from hi on
  if (n >= kGuessFrom) {
    const std::int64_t first = RZ_TRY(key_at(0)), last = RZ_TRY(key_at(n - 1));
    // Settling both ends first means slot 0 is past and slot n - 1 is not from here on. The guess
    // lies in 1 .. n - 2, so both its neighbours exist.
    if (!(or_equal ? first <= key : first < key)) return 0;
    if (or_equal ? last <= key : last < key) return n;
    lo = 1;
    hi = n - 1;
    const std::size_t g = guess_between(n, key, first, last);
    if (RZ_TRY(past(g))) {
      // If g + 1 is hi, it is the last slot, already known not to be past, so the answer needs no
      // further read.
      if (g + 1 == hi || !RZ_TRY(past(g + 1))) return g + 1;
      lo = g + 2;
    } else {
      // At g == lo the slot before is slot 0, known to be past, so g is the first that is not.
      if (g == lo || RZ_TRY(past(g - 1))) return g;
      // g - 1 was just found not past, so it stays a possible answer as the new hi, which the loop
      // returns if nothing lower qualifies.
      hi = g - 1;
    }
  }
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (RZ_TRY(past(mid)))
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

// Key of interior cell i. Descents probe it on every lookup, so a cell whose
// pointer is valid with room for its varint is read directly; any other goes
// through the checked readers, so a damaged page fails exactly as they do.
Result<std::int64_t> probe_interior_key(ByteView page, std::size_t i) {
  // The test of i against the page size keeps 2 * i from wrapping in the next condition.
  if (i < page.size() && kPageHeaderSize + 2 * i + 2 <= page.size()) {
    std::size_t g = get_be16(page.data() + kPageHeaderSize + 2 * i);
    std::size_t len;
    // 13 bytes are the child number plus the longest varint of nine bytes, so varint_at, which is
    // given no page length, stays inside the page.
    if (g >= kPageHeaderSize && g <= kUsableEnd - 4 && g + 13 <= page.size())
      return static_cast<std::int64_t>(varint_at(page.data() + g + 4, len));
  }
  return interior_key(page, RZ_TRY(interior_cell(page, i)));
}

}  // namespace

Result<InteriorScan> scan_interior(ByteView page) {
  InteriorScan scan;
  scan.n = read_leaf_header(page).cell_count;
  scan.used = kPageHeaderSize + 2 * scan.n;
  scan.canonical = true;
  std::size_t end = kUsableEnd;
  for (std::size_t i = 0; i < scan.n; ++i) {
    std::size_t g = RZ_TRY(interior_cell(page, i));
    auto [key, klen] = RZ_TRY(decode_varint(page, g + 4));
    std::size_t size = 4 + varint_len(key);
    scan.used += size;
    scan.canonical = scan.canonical && g + 4 + klen == end && size == end - g;
    end = g;
  }
  scan.canonical = scan.canonical && end >= kPageHeaderSize + 2 * scan.n;
  return scan;
}

Result<InteriorScan> scan_noted_interior(const PageRef& page) {
  // The interior bit tells this note from a leaf's; with it masked off, the rest is the used-byte
  // count of a canonical node.
  if (std::uint32_t note = page.note(); note & kInteriorNoteBit)
    return InteriorScan{read_leaf_header(page).cell_count, note & ~kInteriorNoteBit, true};
  return scan_interior(page);
}

// Child n is the rightmost one, kept in the header. The slot pointer is followed unchecked, so the
// page must have been validated and i must not exceed n.
std::uint32_t interior_child(ByteView page, std::size_t n, std::size_t i) {
  if (i == n) return get_sibling(page);
  return get_be32(page.data() + get_be16(page.data() + kPageHeaderSize + 2 * i));
}

std::size_t encode_interior_cell(std::uint32_t child, std::int64_t key, std::uint8_t* out) {
  put_be32(out, child);
  return 4 + encode_varint(static_cast<std::uint64_t>(key), out + 4);
}

Result<InteriorNode> read_interior_node(ByteView page) {
  std::size_t n = read_leaf_header(page).cell_count;
  InteriorNode node;
  node.keys.reserve(n);
  node.children.reserve(n + 1);
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t g = RZ_TRY(interior_cell(page, i));
    node.children.push_back(get_be32(page.data() + g));
    node.keys.push_back(RZ_TRY(probe_interior_key(page, i)));
  }
  node.children.push_back(get_sibling(page));
  return node;
}

void prefetch_cell_area(const std::uint8_t* page, std::size_t content_start) {
  // Starts at the 64-byte line holding content_start: for 8100 it fetches offsets 8064 and 8128.
  for (std::size_t at = content_start & ~std::size_t{63}; at < kUsableEnd; at += 64) __builtin_prefetch(page + at);
}

// The count and content start come from `head`, so `page` itself is only prefetched and never read
// here, which would stall on the very miss being avoided. `head` must cover at least the first 7
// bytes.
void prefetch_search(std::span<const std::uint8_t> head, const std::uint8_t* page) {
  constexpr std::size_t kLine = 64, kMaxCellArea = 2048;
  std::size_t n = get_be16(head.data() + 3), content = get_be16(head.data() + 5);
  std::size_t slots_end = kPageHeaderSize + 2 * n;
  // A large page's search touches a small part of it: no use fetching it all.
  if (content < slots_end || content >= kUsableEnd || kUsableEnd - content > kMaxCellArea) return;
  for (std::size_t at = 0; at < slots_end; at += kLine) __builtin_prefetch(page + at);
  prefetch_cell_area(page, content);
}

// A key equal to a separator goes to its right: with keys 10 and 20, key 9 takes child 0, key 10
// child 1 and key 20 the rightmost child. The returned index equals the cell count in that last
// case.
Result<std::pair<std::size_t, std::uint32_t>> interior_route(ByteView page, std::int64_t key) {
  const std::size_t n = read_leaf_header(page).cell_count;
  const std::size_t lo = RZ_TRY(first_not_past(n, key, true, [&](std::size_t i) { return probe_interior_key(page, i); }));
  const std::uint32_t child = lo < n ? get_be32(page.data() + RZ_TRY(interior_cell(page, lo))) : get_sibling(page);
  return std::pair{lo, child};
}

Result<std::int64_t> interior_key_at(ByteView page, std::size_t i) { return probe_interior_key(page, i); }

// Meant to run in stage order, with time between for the fetches to land: slots, then the first
// and last cells found through them, then the cells around the guess computed from those two keys.
// It only issues hints, so skipping it changes no result.
void prefetch_leaf_search(ByteView page, std::int64_t key, LeafSearchStage stage) {
  constexpr std::size_t kLine = 64;
  if (stage == LeafSearchStage::Slots) {
    const std::size_t end = std::min(page.size(), kPageHeaderSize + 2 * std::size_t{read_leaf_header(page).cell_count});
    for (std::size_t at = 0; at < end; at += kLine) __builtin_prefetch(page.data() + at);
    return;
  }
  const std::size_t n = read_leaf_header(page).cell_count;
  if (n < kGuessFrom) return;  // searched by halves: no cell is sure to be read
  // An offset of 0 stands for a cell that cannot be read directly; such a cell is left to the
  // search itself.
  const std::size_t first = safe_leaf_cell(page, 0), last = safe_leaf_cell(page, n - 1);
  if (stage == LeafSearchStage::Ends) {
    if (first) __builtin_prefetch(page.data() + first);
    if (last) __builtin_prefetch(page.data() + last);
    return;
  }
  if (!first || !last) return;
  std::size_t len;
  const std::size_t g = guess_between(n, key, static_cast<std::int64_t>(varint_at(page.data() + first, len)),
                                      static_cast<std::int64_t>(varint_at(page.data() + last, len)));
  // These are the guess and the neighbours first_not_past may probe. With at least kGuessFrom
  // keys, g is between 1 and n - 2, so neither end of the range leaves the page's slots.
  for (std::size_t i = g - 1; i <= g + 1; ++i)
    if (std::size_t at = safe_leaf_cell(page, i)) __builtin_prefetch(page.data() + at);
}

// Returns the slot of the first key not below `key`, or the cell count if there is none, so the
// caller must still compare keys to learn of a match. With 10, 20, 30: key 20 gives 1, 25 gives 2
// and 31 gives 3.
Result<std::size_t> leaf_lower_bound(ByteView page, std::int64_t key) {
  return first_not_past(read_leaf_header(page).cell_count, key, false, [&](std::size_t i) -> Result<std::int64_t> {
    return RZ_TRY(read_leaf_cell_raw(page, i, kInlineLimit)).key;
  });
}

Result<PageImage> write_interior_node(const std::vector<std::int64_t>& keys,
                                      const std::vector<std::uint32_t>& children) {
  // This also rejects an empty child list, for which children.back() below would be undefined.
  if (children.size() != keys.size() + 1)
    return corrupt("interior node: " + std::to_string(children.size()) + " children for " +
                   std::to_string(keys.size()) + " keys");
  std::uint8_t cell[13];
  return pack(
      keys.size(),
      [&](std::size_t i) {
        return std::pair{static_cast<const std::uint8_t*>(cell), encode_interior_cell(children[i], keys[i], cell)};
      },
      kInteriorType, children.back(), "interior page overflow while packing cells");
}

std::size_t interior_used_bytes(const std::vector<std::int64_t>& keys) {
  std::size_t used = kPageHeaderSize + 2 * keys.size();
  for (std::int64_t k : keys) used += 4 + varint_len(static_cast<std::uint64_t>(k));
  return used;
}

// Uses the same bound as pack, so a key list accepted here does not fail there for lack of space.
// The rightmost child costs nothing extra, as it sits in the header.
bool interior_fits(const std::vector<std::int64_t>& keys) { return interior_used_bytes(keys) <= kUsableEnd; }

// `offset` is the payload_offset of a spilled cell, where encode_spilled_cell put the first
// overflow page number. The number itself is not checked here.
Result<std::uint32_t> read_spilled_pointer(ByteView page, std::size_t offset) {
  std::size_t end;
  if (__builtin_add_overflow(offset, std::size_t{4}, &end) || end > page.size())
    return corrupt(out_of_bounds(4, offset));
  return get_be32(page.data() + offset);
}

}  // namespace ravezeveze::btree

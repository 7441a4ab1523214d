/*
 * Checks the fixed page layout byte by byte: a 12-byte header, two-byte cell pointers growing up
 * from it, cells packed down from offset 8188, and a four-byte trailer. The tests encode cells,
 * pack them into a leaf or interior image, then read them back through the page readers or damage
 * chosen bytes and compare the error text. Two seeded random tests hold the page search against
 * the standard binary search and the in-place splice against the copying one. The images live in
 * memory, so no store file is opened.
 */
#include "btree/page.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <numeric>
#include <random>

#include "ravezeveze/bytes.h"

namespace ravezeveze::btree {
namespace {

std::string msg(const StoreError& e) { return e.message(); }

// Packs the cells in the order given, without sorting them, so callers list them in key order
// where the order matters. The views only borrow the caller's bytes, which outlive the call.
PageImage leaf_of(const std::vector<Bytes>& cells, std::uint32_t sibling = 0) {
  std::vector<ByteView> views(cells.begin(), cells.end());
  auto img = write_leaf_from_raw(views, sibling);
  EXPECT_TRUE(img);
  return *img;
}

TEST(BtreePage, EmptyLeafLayout) {
  PageImage img = leaf_of({});
  ASSERT_EQ(img.size(), kPageSize);
  EXPECT_EQ(img[0], 0x0D);
  EXPECT_EQ(read_leaf_header(img).cell_count, 0);
  EXPECT_EQ(read_leaf_header(img).content_start, 8188);
  // Byte 0 was checked above, and bytes 5 and 6 hold the content start, 8188. Zeros everywhere
  // else mean that free space is cleared and that the trailer holds sibling 0.
  for (std::size_t i = 1; i < kPageSize; ++i)
    if (i != 5 && i != 6) {
      ASSERT_EQ(img[i], 0) << i;
    }
  EXPECT_EQ(*page_kind(img), PageKind::Leaf);
}

TEST(BtreePage, LeafCellsPackDownFromTheTrailer) {
  Bytes a = encode_inline_cell(1, Bytes{'x'});
  Bytes b = encode_inline_cell(300, Bytes{'y', 'z'});
  PageImage img = leaf_of({a, b}, 77);
  EXPECT_EQ(get_sibling(img), 77u);
  // The first cell takes 1 key byte, 1 length byte and 1 payload byte, so it starts at 8185. Key
  // 300 needs two varint bytes, which makes the second cell 5 bytes long and puts it at 8180.
  EXPECT_EQ(*leaf_cell_ptr(img, 0), 8188 - a.size());
  EXPECT_EQ(*leaf_cell_ptr(img, 1), 8188 - a.size() - b.size());
  EXPECT_EQ(read_leaf_header(img).content_start, 8188 - a.size() - b.size());
  EXPECT_EQ(*read_leaf_keys(img, kInlineLimit), (std::vector<std::int64_t>{1, 300}));
  auto raw = raw_leaf_cell_bytes(img, 1, kInlineLimit);
  ASSERT_TRUE(raw);
  EXPECT_EQ(Bytes(raw->begin(), raw->end()), b);
}

TEST(BtreePage, InlineLimitAndKeyEncoding) {
  // 8157 bytes stay inline: key 1 byte, length 2 bytes.
  Bytes inline_cell = encode_inline_cell(0, Bytes(8157, 7));
  EXPECT_EQ(inline_cell.size(), 1 + 2 + 8157u);
  EXPECT_EQ(on_page_cell_size(0, 8157, kInlineLimit), 8160u);
  // A negative key takes the full nine varint bytes: 9 + 2 + 8157 = 8168. With the header and one
  // pointer that is 8182, still within 8188.
  EXPECT_EQ(on_page_cell_size(-1, 8157, kInlineLimit), 8168u);  // the largest cell
  // 8158 bytes spill whole: only the two varints and the page number stay.
  EXPECT_EQ(on_page_cell_size(0, 8158, kInlineLimit), 1 + 2 + 4u);
  Bytes spilled = encode_spilled_cell(-1, 8158, 0x01020304);
  EXPECT_EQ(spilled.size(), 9 + 2 + 4u);
  PageImage img = leaf_of({spilled});
  auto cell = read_leaf_cell_raw(img, 0, kInlineLimit);
  ASSERT_TRUE(cell);
  EXPECT_EQ(cell->key, -1);
  EXPECT_TRUE(cell->spilled);
  EXPECT_EQ(cell->payload_len, 8158u);
  // For a spilled cell the payload offset leads to the four-byte page number of the chain, not to
  // payload bytes.
  EXPECT_EQ(*read_spilled_pointer(img, cell->payload_offset), 0x01020304u);
  // A single largest cell always fits an empty leaf.
  EXPECT_TRUE(write_leaf_from_raw({encode_inline_cell(-1, Bytes(8157, 1))}, 0));
}

TEST(BtreePage, LeafFitRuleIsExact) {
  // Two cells with 12 + 2*2 + sizes == 8188 fit; one byte more does not.
  Bytes a = encode_inline_cell(1, Bytes(4000, 1));  // 1 + 2 + 4000
  // What is left for the second cell: 8188 - 12 - 4 - 4003 = 4169 bytes. Its key and length
  // varints take 3 of them, hence the payload of rest - 3.
  std::size_t rest = 8188 - 12 - 4 - a.size();
  Bytes b = encode_inline_cell(2, Bytes(rest - 3, 2));
  ASSERT_EQ(b.size(), rest);
  EXPECT_TRUE(write_leaf_from_raw({a, b}, 0));
  Bytes c = encode_inline_cell(2, Bytes(rest - 2, 2));
  auto r = write_leaf_from_raw({a, c}, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(msg(r.error()), "integrity violation: leaf page overflow while packing cells");
}

TEST(BtreePage, PageKindAndPointerChecks) {
  PageImage zero(kPageSize, 0);
  EXPECT_EQ(msg(page_kind(zero).error()), "integrity violation: unknown page-type byte 0x00");
  zero[0] = 0xAB;
  EXPECT_EQ(msg(page_kind(zero).error()), "integrity violation: unknown page-type byte 0xab");

  PageImage img = leaf_of({encode_inline_cell(5, Bytes{1})});
  // 8188 is the first offset past the usable area and 11 is the last byte of the header, so the
  // two values probe both ends of the range. The pointer of cell 0 sits right behind the header,
  // at offset 12.
  for (std::uint16_t bad : {std::uint16_t{8188}, std::uint16_t{11}}) {
    put_be16(img.data() + 12, bad);
    EXPECT_EQ(msg(leaf_cell_ptr(img, 0).error()),
              "integrity violation: leaf cell 0 pointer " + std::to_string(bad) + " outside usable area");
  }
  // Thirteen bytes hold only the first half of the pointer at offset 12, so the bounds check on
  // the read has to answer before the pointer's value is looked at.
  EXPECT_EQ(msg(leaf_cell_ptr(ByteView(img).first(13), 0).error()),
            "integrity violation: page read of 2 bytes at 12 is out of bounds");

  // An inline cell whose declared length runs past the page.
  PageImage lying = leaf_of({encode_inline_cell(5, Bytes{1})});
  // The 3-byte cell fills 8185 to 8187, with its length at 8186. Eighty bytes from 8187 would end
  // at 8267, beyond the page itself.
  lying[8188 - 2] = 0x50;  // length varint 1 -> 0x50 = 80 bytes from offset 8187
  EXPECT_FALSE(raw_leaf_cell_bytes(lying, 0, kInlineLimit));

  auto interior = write_interior_node({10}, {4, 5});
  ASSERT_TRUE(interior);
  // 8185 is below 8188, but only three bytes remain there, and the smallest interior cell needs
  // five: a four-byte child and a one-byte key.
  put_be16(interior->data() + 12, 8185);
  EXPECT_EQ(msg(read_interior_node(*interior).error()),
            "integrity violation: interior cell 0 pointer 8185 outside usable area");
}

TEST(BtreePage, InteriorNodes) {
  auto lone = write_interior_node({}, {9});
  ASSERT_TRUE(lone);
  EXPECT_EQ((*lone)[0], 0x05);
  EXPECT_EQ(read_leaf_header(*lone).cell_count, 0);
  EXPECT_EQ(read_leaf_header(*lone).content_start, 8188);
  // An interior page keeps its last child in the trailer, where a leaf keeps its sibling. A node
  // without keys therefore has no cells and still leads to one child.
  EXPECT_EQ(get_sibling(*lone), 9u);
  auto node = read_interior_node(*lone);
  ASSERT_TRUE(node);
  EXPECT_TRUE(node->keys.empty());
  EXPECT_EQ(node->children, std::vector<std::uint32_t>{9});

  std::vector<std::int64_t> keys = {-5, 0, 1LL << 40};
  auto img = write_interior_node(keys, {4, 5, 6, 7});
  ASSERT_TRUE(img);
  auto back = read_interior_node(*img);
  EXPECT_EQ(back->keys, keys);
  EXPECT_EQ(back->children, (std::vector<std::uint32_t>{4, 5, 6, 7}));
  // Header 12, three pointers 6, then a four-byte child plus the key varint per cell: 9 bytes for
  // -5, 1 for 0, 6 for 2^40. Together 46.
  EXPECT_EQ(interior_used_bytes(keys), 12 + 6 + (4 + 9) + (4 + 1) + (4 + 6u));

  EXPECT_EQ(msg(write_interior_node({1, 2}, {4}).error()), "integrity violation: interior node: 1 children for 2 keys");

  // 1168 one-byte keys use exactly 12 + 1168 * 7 = 8188; one more does not fit.
  std::vector<std::int64_t> many(1168);
  // Values up to 127 stay one-byte varints, so each key costs 2 + 4 + 1 = 7 bytes. The keys repeat
  // and are not in order, which packing accepts because only sizes count here.
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = static_cast<std::int64_t>(i % 128);
  EXPECT_TRUE(interior_fits(many));
  EXPECT_TRUE(write_interior_node(many, std::vector<std::uint32_t>(many.size() + 1, 4)));
  many.push_back(1);
  EXPECT_FALSE(interior_fits(many));
  EXPECT_EQ(msg(write_interior_node(many, std::vector<std::uint32_t>(many.size() + 1, 4)).error()),
            "integrity violation: interior page overflow while packing cells");
}

// A page's search must land where binary search over its keys does, however
// the keys are spread: evenly, with gaps, bunched at one end, or over the
// whole key range, where a guess from the ends is far off.
TEST(BtreePage, SearchesLandWhereBinarySearchDoes) {
  // The key makers and the random probes draw from this one generator, and the makers run inside
  // the loop below. Adding or moving a spread that draws numbers changes the keys and probes after
  // it.
  std::mt19937_64 rng(7);
  const std::vector<std::pair<const char*, std::function<std::vector<std::int64_t>()>>> spreads = {
      {"dense", [] {
         std::vector<std::int64_t> k(200);
         std::iota(k.begin(), k.end(), 1000);
         return k;
       }},
      {"gaps", [&] {
         std::vector<std::int64_t> k;
         for (std::int64_t v = 1; k.size() < 150; v += 1 + static_cast<std::int64_t>(rng() % 9)) k.push_back(v);
         return k;
       }},
      {"bunched", [] {
         std::vector<std::int64_t> k;
         for (std::int64_t v = 0; v < 100; ++v) k.push_back(v);
         for (std::int64_t v = 1; v <= 20; ++v) k.push_back(v * 1'000'000'000);
         return k;
       }},
      {"whole range", [&] {
         std::vector<std::int64_t> k = {INT64_MIN, INT64_MAX};
         while (k.size() < 120) k.push_back(static_cast<std::int64_t>(rng()));
         std::sort(k.begin(), k.end());
         // The child count is taken from the keys after this step, and the expected positions
         // assume strictly ascending keys.
         k.erase(std::unique(k.begin(), k.end()), k.end());
         return k;
       }},
      {"few", [] { return std::vector<std::int64_t>{3, 9, 27}; }},
  };
  for (const auto& [name, make] : spreads) {
    SCOPED_TRACE(name);
    const std::vector<std::int64_t> keys = make();
    std::vector<Bytes> cells;
    for (std::int64_t k : keys) cells.push_back(encode_inline_cell(k, Bytes(3, 7)));
    const PageImage leaf = leaf_of(cells);
    std::vector<std::uint32_t> children(keys.size() + 1);
    // Children are numbered from 100 by position, so a wrong route shows up as a wrong page number
    // as well as a wrong index.
    std::iota(children.begin(), children.end(), 100u);
    const auto interior = write_interior_node(keys, children);
    ASSERT_TRUE(interior);

    std::vector<std::int64_t> probes = {INT64_MIN, INT64_MAX};
    // Each key is probed with its two neighbours, where an off-by-one would show. A neighbour that
    // overflows, such as INT64_MAX + 1, is dropped.
    for (std::int64_t k : keys)
      for (std::int64_t d : {-1, 0, 1})
        if (std::int64_t p; !__builtin_add_overflow(k, d, &p)) probes.push_back(p);
    for (int i = 0; i < 200; ++i) probes.push_back(static_cast<std::int64_t>(rng()));
    for (std::int64_t probe : probes) {
      const auto lower = static_cast<std::size_t>(std::lower_bound(keys.begin(), keys.end(), probe) - keys.begin());
      // A leaf wants the first key not below the probe, an interior page the first key above it,
      // because a key equal to a separator belongs to the child on its right. With keys 3, 9, 27
      // and probe 9 the leaf position is 1, but the route is index 2, child 102.
      const auto upper = static_cast<std::size_t>(std::upper_bound(keys.begin(), keys.end(), probe) - keys.begin());
      auto at = leaf_lower_bound(leaf, probe);
      ASSERT_TRUE(at);
      EXPECT_EQ(*at, lower) << probe;
      auto route = interior_route(*interior, probe);
      ASSERT_TRUE(route);
      EXPECT_EQ(route->first, upper) << probe;
      EXPECT_EQ(route->second, children[upper]) << probe;
    }
  }
}

// A splice done to the image itself must leave the bytes a splice into a
// fresh image builds, free space included, so an image edited in place goes
// on to the file unchanged. Seeded walks of inserts, replaces (growing and
// shrinking), deletes and multi-cell runs, each step from the last result.
TEST(BtreePage, SpliceInPlaceBuildsTheSplicedImage) {
  std::mt19937_64 rng(21);
  for (int walk = 0; walk < 200; ++walk) {
    std::size_t n = 0;
    std::size_t used = kPageHeaderSize;
    PageImage img = leaf_of({});
    // Every fourth walk uses large values, so the page fills with a few big cells instead of many
    // small ones.
    const std::size_t max_value = walk % 4 == 0 ? 3000 : 120;
    for (int step = 0; step < 60; ++step) {
      std::size_t at = n == 0 ? 0 : rng() % (n + 1);
      // At most two cells go, and never more than remain: with one cell left from `at` on, the
      // modulus is 2 and the drop is 0 or 1.
      std::size_t drop = at < n ? rng() % std::min<std::size_t>(3, n - at + 1) : 0;
      std::size_t dropped = 0;
      for (std::size_t i = at; i < at + drop; ++i) {
        // Cells lie without gaps, so a cell ends where the one before it starts, and the first
        // ends at kUsableEnd. Pointers 8185 and 8180 give cell 1 five bytes, plus 2 for its
        // pointer. This sum holds only while each splice keeps the page packed.
        std::size_t hi = i == 0 ? kUsableEnd : get_be16(img.data() + kPageHeaderSize + 2 * (i - 1));
        dropped += hi - get_be16(img.data() + kPageHeaderSize + 2 * i) + 2;
      }
      std::vector<Bytes> fresh(rng() % 3);
      std::size_t added = 0;
      for (Bytes& c : fresh) {
        c = encode_inline_cell(static_cast<std::int64_t>(rng()), Bytes(rng() % max_value, std::uint8_t(rng())));
        added += c.size() + 2;
      }
      // A step that would overfill the page is skipped before anything is touched, so `n`, `used`
      // and the image still agree for the next step.
      if (used - dropped + added > kUsableEnd) continue;
      std::vector<ByteView> cells(fresh.begin(), fresh.end());
      // A splice works by cell index and treats cells as plain bytes, so the page type may change
      // between steps and the random keys need no order.
      std::uint8_t type = step % 5 == 0 ? kInteriorType : kLeafType;
      auto last = static_cast<std::uint32_t>(rng());
      // The copying splice has to come first, since it reads the old image that the next call
      // overwrites.
      PageImage want = splice_cells(img, n, at, drop, cells, type, last);
      splice_cells_in_place(img.data(), n, at, drop, cells, type, last);
      // The compared range covers header, pointers, free space and cells; it stops at kUsableEnd,
      // before the trailer.
      ASSERT_TRUE(std::equal(want.begin(), want.begin() + kUsableEnd, img.begin()))
          << "walk " << walk << " step " << step << " at " << at << " drop " << drop << " cells " << cells.size();
      n = n - drop + cells.size();
      used = used - dropped + added;
    }
  }
}

TEST(BtreePage, SpilledPointerBounds) {
  PageImage img(kPageSize, 0);
  EXPECT_EQ(msg(read_spilled_pointer(img, 8189).error()),
            "integrity violation: page read of 4 bytes at 8189 is out of bounds");
  EXPECT_TRUE(read_spilled_pointer(img, 8188));
  // Adding 4 to this offset wraps round to 2, so a bounds check that simply adds the length would
  // let it through.
  EXPECT_FALSE(read_spilled_pointer(img, std::numeric_limits<std::size_t>::max() - 1));
}

}  // namespace
}  // namespace ravezeveze::btree

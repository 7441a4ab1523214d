// Robustness against corrupt input: mutated records and page images, and
// store files whose B-tree pages were damaged (with valid checksums, so the
// damage reaches the B-tree code). Every call must end in a value or an
// error: no crash, no hang, no unbounded allocation. Seeded and bounded.
#include <gtest/gtest.h>

#include <random>

#include "btree/cursor.h"
#include "btree/page.h"
#include "ravezeveze/bytes.h"
#include "ravezeveze/codec.h"
#include "store_fixture.h"

namespace ravezeveze {
namespace {

using namespace btree;
using test::bytes_of;
using test::ok;

// Applies one to four random edits in place, inside [from, to) clamped to the buffer's size.
// Length stays the same, and an edit may leave its byte unchanged, so callers can't assume the
// result differs from the input.
void mutate(Bytes& b, std::mt19937_64& rng, std::size_t from = 0, std::size_t to = SIZE_MAX) {
  to = std::min(to, b.size());
  // An empty range must return here, since the offset below is drawn modulo to - from, which would
  // otherwise be zero.
  if (to <= from) return;
  int edits = 1 + static_cast<int>(rng() % 4);
  for (int e = 0; e < edits; ++e) {
    std::size_t at = from + rng() % (to - from);
    switch (rng() % 3) {
      case 0: b[at] = static_cast<std::uint8_t>(rng()); break;
      case 1: b[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8)); break;
      default: b[at] = (rng() % 2) ? 0xFF : 0x00; break;
    }
  }
}

TEST(CorruptInput, MutatedRecordsDecodeOrFail) {
  std::mt19937_64 rng(42);
  std::vector<Value> values = {Value::integer(-5), Value::text("h\xC3\xA9llo"), Value::real(2.5),
                               Value::blob(bytes_of(300)), Value::null(), Value::integer(1LL << 40)};
  Bytes base = encode_record(values);
  for (int i = 0; i < 20000; ++i) {
    Bytes r = base;
    mutate(r, rng);
    // Cuts about one record in four to a length from 0 up to its full size, so empty and truncated
    // input are covered too.
    if (rng() % 4 == 0) r.resize(rng() % (r.size() + 1));
    auto whole = decode_record(r, 0);
    // A mutated record may still decode, so success is accepted and only the error kind is
    // checked.
    if (!whole) {
      EXPECT_EQ(whole.error().kind(), StoreError::Kind::Integrity);
    }
    // The mask holds 0 to 7 flags against six encoded values, so it can be shorter than the record
    // or one longer.
    std::vector<bool> wanted(rng() % 8);
    for (std::size_t j = 0; j < wanted.size(); ++j) wanted[j] = rng() % 2;
    auto some = decode_record_columns(r, 0, wanted);
    if (!some) {
      EXPECT_EQ(some.error().kind(), StoreError::Kind::Integrity);
    }
  }
}

TEST(CorruptInput, MutatedPageImagesDecodeOrFail) {
  std::mt19937_64 rng(43);
  std::vector<Bytes> cells;
  // Keys -3 to 59 give 63 cells; the nine multiples of 7 (0, 7, ... 56) are spilled and the rest
  // inline.
  for (std::int64_t k = -3; k < 60; ++k)
    cells.push_back(k % 7 == 0 ? encode_spilled_cell(k, 9000, 5) : encode_inline_cell(k, bytes_of(40)));
  std::vector<ByteView> views(cells.begin(), cells.end());
  PageImage leaf = ok(write_leaf_from_raw(views, 9));
  std::vector<std::int64_t> keys;
  for (std::int64_t k = 0; k < 500; ++k) keys.push_back(k * 1000 - 77);
  // An interior node needs one more child than keys, hence 501 children for 500 keys.
  PageImage interior = ok(write_interior_node(keys, std::vector<std::uint32_t>(keys.size() + 1, 4)));
  for (int i = 0; i < 4000; ++i) {
    for (const PageImage& base : {leaf, interior}) {
      PageImage img = base;
      // Damage the header and pointer array as often as the cells.
      if (rng() % 2) {
        mutate(img, rng, 0, 200);
      } else {
        mutate(img, rng, 200, kUsableEnd);
      }
      (void)page_kind(img);
      (void)read_leaf_keys(img, kInlineLimit);
      (void)leaf_used_bytes(img);
      (void)leaf_lower_bound(img, 30);
      (void)interior_route(img, 30);
      (void)read_interior_node(img);
      // This count comes from the damaged header and may far exceed the 63 cells written. The cap
      // of 70 bounds the loop yet still probes slots past the real ones.
      std::size_t n = read_leaf_header(img).cell_count;
      for (std::size_t c = 0; c < std::min<std::size_t>(n, 70); ++c) {
        if (auto cell = read_leaf_cell_raw(img, c, kInlineLimit)) {
          (void)raw_leaf_cell_bytes(img, c, *cell);
          if (cell->spilled) (void)read_spilled_pointer(img, cell->payload_offset);
        }
      }
    }
  }
}

// Damages B-tree pages of a real file (re-stamping their checksums) and runs
// every tree operation and the checker on it.
class CorruptStoreTest : public test::StoreTest {};

TEST_F(CorruptStoreTest, DamagedTreesGiveErrorsNotCrashes) {
  std::mt19937_64 rng(44);
  std::uint32_t root = ok(store().create_tree());
  {
    ok(store().begin_write());
    Tree t(store(), root);
    for (std::int64_t k = 0; k < 400; ++k)
      ok(t.insert(k * 3, bytes_of(k % 9 == 0 ? 9000 : 150, static_cast<std::uint8_t>(k))));
    ok(store().commit());
  }
  std::uint32_t pages = ok(store().db_size());
  Bytes pristine = test::read_file(db_path());
  for (int round = 0; round < 40; ++round) {
    // The store is closed before its file is overwritten, and open() below then starts from the
    // damaged bytes.
    store_.reset();
    Bytes file = pristine;
    for (int d = 0; d < 1 + round % 3; ++d) {
      // Picks a page from 4 to pages, leaving the first three intact. Numbers start at 1, so page
      // 4 begins at offset 3 * kPageSize.
      std::uint32_t p = 4 + static_cast<std::uint32_t>(rng() % (pages - 3));
      std::size_t base = static_cast<std::size_t>(p - 1) * kPageSize;
      // Copied from file, not pristine, so damage adds up when a round picks the same page twice.
      Bytes page(file.begin() + static_cast<std::ptrdiff_t>(base),
                 file.begin() + static_cast<std::ptrdiff_t>(base + kPageSize));
      mutate(page, rng, 0, rng() % 2 ? 64 : kUsableEnd);
      // Must follow the mutation, or the stale checksum would get the page rejected before the
      // tree code parses it.
      stamp_page(page.data());
      std::copy(page.begin(), page.end(), file.begin() + static_cast<std::ptrdiff_t>(base));
    }
    test::write_file(db_path(), file);
    open();
    Tree t(store(), root);
    (void)t.full_scan();
    (void)t.range_scan(100, 600);
    (void)t.get(300);
    std::vector<std::int64_t> want = {3, 30, 300, 900};
    (void)t.get_many(want);
    (void)t.max_key();
    (void)t.count_cells();
    (void)store().check_integrity(root);
    ok(store().begin_write());
    for (int j = 0; j < 20; ++j) {
      // Stored keys are multiples of 3 up to 1197, so draws from 0 to 1299 hit present keys, gaps
      // and keys past the end.
      std::int64_t k = static_cast<std::int64_t>(rng() % 1300);
      if (rng() % 2)
        (void)t.insert(k, bytes_of(rng() % 2 ? 9000 : 100));
      else
        (void)t.remove(k);
    }
    (void)store().rollback();
  }
}

}  // namespace
}  // namespace ravezeveze

// libFuzzer target for the index records of the column-index sidecar. The
// sidecar is shared by every process that opens the database, so its reader
// takes untrusted bytes: no input may crash it, exhaust memory or recurse
// without bound, and whatever it accepts must write back to a record that
// reads as the same index.
//
// The first byte picks the record kind; the rest is the record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "exec/index_codec.h"

namespace {

using vazizuvaruv::cbor::Reader;
using vazizuvaruv::cbor::Writer;

std::string_view view(const std::vector<std::uint8_t>& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

bool same(const vazizuvaruv::IdIndex& a, const vazizuvaruv::IdIndex& b) {
  return a.built() == b.built() && a.map() == b.map();
}

bool same(const vazizuvaruv::ColIndex& a, const vazizuvaruv::ColIndex& b) {
  return a.built() == b.built() && a.columns() == b.columns() && a.map() == b.map();
}

bool same(const vazizuvaruv::OrderedColIndex& a, const vazizuvaruv::OrderedColIndex& b) {
  if (a.built() != b.built() || a.column() != b.column() || a.map().size() != b.map().size()) return false;
  for (auto x = a.map().begin(), y = b.map().begin(); x != a.map().end(); ++x, ++y) {
    if (vazizuvaruv::total_order_less(x->first, y->first) || vazizuvaruv::total_order_less(y->first, x->first))
      return false;
    if (x->second != y->second) return false;
  }
  return true;
}

// Equal variant and contents; floats by their bits (NaN and -0.0 included).
bool same_key(const vazizuvaruv::SortKey& a, const vazizuvaruv::SortKey& b) {
  const auto* x = std::get_if<double>(&a.v);
  const auto* y = std::get_if<double>(&b.v);
  if (x && y) return std::memcmp(x, y, sizeof(double)) == 0;
  return a.v.index() == b.v.index() && a == b;
}

template <class ReadFn>
void round_trip(std::string_view input, ReadFn read) {
  Reader r(input);
  auto first = read(r);
  if (!first) return;
  Writer w;
  vazizuvaruv::write_index(w, *first);
  Reader again(view(w.bytes()));
  auto second = read(again);
  if (!second || !same(*first, *second)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: round_trip(input, [](Reader& r) { return vazizuvaruv::read_id_index(r); }); break;
    case 1: round_trip(input, [](Reader& r) { return vazizuvaruv::read_col_index(r); }); break;
    case 2: round_trip(input, [](Reader& r) { return vazizuvaruv::read_ordered_index(r); }); break;
    default: {
      Reader r(input);
      if (auto key = vazizuvaruv::read_sort_key(r)) {
        Writer w;
        vazizuvaruv::write_sort_key(w, *key);
        Reader again(view(w.bytes()));
        auto back = vazizuvaruv::read_sort_key(again);
        if (!back || !same_key(*back, *key)) std::abort();
      }
    }
  }
  return 0;
}

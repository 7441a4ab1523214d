// Column-selective leaf scans and row decoding.
//
// A whole-table read walks the leaf chain left to right (interior pages are
// touched only by the first descent) and reads each leaf without filling the
// page cache, so one scan neither evicts nor pins anything. Rows therefore
// arrive in ascending rowid order, each once. Only the columns a statement
// needs are decoded; the rest come out NULL. A corrupt sibling link could
// loop forever, so the walk stops after as many leaves as the file has pages.
#include <unordered_set>

#include "ravezeveze/btree/page.h"
#include "vazizuvaruv/exec.h"
#include "vazizuvaruv/rowcodec.h"

namespace vazizuvaruv::exec {

namespace {

Row row_from_values(std::vector<Value> values, const std::vector<std::string>& table_columns,
                    std::optional<std::int64_t> rowid) {
  std::vector<std::pair<std::string, Value>> pairs;
  pairs.reserve(table_columns.size() + 1);
  for (std::size_t i = 0; i < table_columns.size(); ++i)
    pairs.emplace_back(table_columns[i], i < values.size() ? std::move(values[i]) : Value::null());
  if (rowid) pairs.emplace_back("_rowkey", Value::integer(*rowid));
  return Row::from_pairs(std::move(pairs));
}

}  // namespace

Result<Row> decode_to_row(ravezeveze::ByteView payload, const std::vector<std::string>& table_columns) {
  auto values = rowcodec::decode_row(payload);
  if (!values) return std::unexpected(values.error());
  return row_from_values(std::move(*values), table_columns, std::nullopt);
}

Row row_with_rowkey(std::vector<Value> values, const std::vector<std::string>& table_columns, std::int64_t rowid) {
  return row_from_values(std::move(values), table_columns, rowid);
}

Status scan_cells_with(Store& store, std::uint32_t root, const CellAction& action) {
  namespace bt = ravezeveze::btree;
  ravezeveze::Pager& pager = store.pager();
  auto first = bt::Cursor(pager, root).leftmost_leaf();
  if (!first) return std::unexpected(EngineError::from(first.error()));
  auto pages = store.db_size();
  if (!pages) return std::unexpected(EngineError::from(pages.error()));
  std::uint64_t budget = *pages;
  for (std::uint32_t leaf = *first; leaf != 0;) {
    if (budget-- == 0)
      return std::unexpected(EngineError::from(ravezeveze::StoreError::integrity(
          "leaf chain: more leaves than pages at page " + std::to_string(leaf))));
    auto img = pager.read_page_scan(leaf);
    if (!img) return std::unexpected(EngineError::from(img.error()));
    const std::size_t n = bt::read_leaf_header(*img).cell_count;
    for (std::size_t i = 0; i < n; ++i) {
      auto cell = bt::read_leaf_cell_raw(*img, i, bt::kInlineLimit);
      if (!cell) return std::unexpected(EngineError::from(cell.error()));
      auto payload = bt::Cursor(pager, root).payload_of(*img, *cell);
      if (!payload) return std::unexpected(EngineError::from(payload.error()));
      pager.note_cells_visited(1);
      if (Status s = action(cell->key, *payload); !s) return s;
    }
    leaf = bt::get_sibling(*img);
  }
  return {};
}

ColumnScan column_scan(Store& store, std::uint32_t root, const std::vector<std::string>& table_columns) {
  return [&store, root, &table_columns](const std::vector<bool>& wanted, const RowVisitor& visit) -> Status {
    std::vector<bool> mask = wanted;
    mask.resize(table_columns.size(), false);
    for (std::size_t i = 0; i < table_columns.size(); ++i)
      if (catalog::is_label_column(table_columns[i])) mask[i] = true;
    return scan_cells_with(store, root, [&](std::int64_t key, ravezeveze::ByteView payload) -> Status {
      auto values = rowcodec::decode_row_columns(payload, mask);
      if (!values) return std::unexpected(values.error());
      visit(key, *values);
      return {};
    });
  };
}

Result<std::vector<Row>> scan_rows(Store& store, std::uint32_t root, const std::vector<std::string>& table_columns) {
  auto pairs = ravezeveze::Tree(store, root).full_scan();
  if (!pairs) return std::unexpected(EngineError::from(pairs.error()));
  std::vector<Row> rows;
  rows.reserve(pairs->size());
  for (auto& [rowid, payload] : *pairs) {
    auto values = rowcodec::decode_row(payload);
    if (!values) return std::unexpected(values.error());
    rows.push_back(row_from_values(std::move(*values), table_columns, rowid));
  }
  return rows;
}

Result<std::uint64_t> count_rows_no_decode(Store& store, std::uint32_t root) {
  auto n = ravezeveze::Tree(store, root).count_cells();
  if (!n) return std::unexpected(EngineError::from(n.error()));
  return *n;
}

}  // namespace vazizuvaruv::exec

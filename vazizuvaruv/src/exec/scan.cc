// Column-selective leaf scans and row decoding.
//
// A whole-table read takes the tree's leaves left to right from the storage
// engine (Tree::visit_leaves: interior pages are touched only by the first
// descent, and no leaf fills the page cache, so one scan neither evicts nor
// pins anything). Rows therefore arrive in ascending rowid order, each once.
// Only the columns a statement needs are decoded, straight from the page
// bytes into one row that is refilled cell after cell; the rest come out
// NULL.
#include <unordered_set>

#include "vazizuvaruv/exec.h"
#include "vazizuvaruv/rowcodec.h"

namespace vazizuvaruv::exec {

Result<Row> decode_to_row(ravezeveze::ByteView payload, const std::vector<std::string>& table_columns) {
  auto values = rowcodec::decode_row(payload);
  if (!values) return std::unexpected(values.error());
  std::vector<std::pair<std::string, Value>> pairs;
  pairs.reserve(table_columns.size());
  for (std::size_t i = 0; i < table_columns.size(); ++i)
    pairs.emplace_back(table_columns[i], i < values->size() ? std::move((*values)[i]) : Value::null());
  return Row::from_pairs(std::move(pairs));
}

ScanRow::ScanRow(const std::vector<std::string>& table_columns, std::optional<std::vector<bool>> mask,
                 std::vector<bool> later)
    : mask_(std::move(mask)), later_(std::move(later)) {
  if (mask_) mask_->resize(table_columns.size(), false);
  later_.resize(table_columns.size(), false);
  std::vector<std::pair<std::string, Value>> pairs;
  pairs.reserve(table_columns.size() + 1);
  for (const std::string& c : table_columns) pairs.emplace_back(c, Value::null());
  pairs.emplace_back("_rowkey", Value::null());
  row_ = Row::from_pairs(std::move(pairs));
  fill_ = fill_for(table_columns, mask_ ? &*mask_ : nullptr);
  later_fill_ = fill_for(table_columns, &later_);
  rowkey_slot_ = row_.size() - 1;
  for (std::size_t i = 0; i < row_.size(); ++i)
    if (row_.columns()[i].first == "_rowkey") rowkey_slot_ = i;
}

// A repeated name shares one position; filled in schema order, the last
// wins, as Row::from_pairs has it.
ScanRow::Fill ScanRow::fill_for(const std::vector<std::string>& table_columns, const std::vector<bool>* mask) const {
  Fill fill;
  for (std::size_t i = 0; i < table_columns.size(); ++i) {
    if (mask && !(*mask)[i]) continue;
    for (std::size_t at = 0; at < row_.size(); ++at)
      if (row_.columns()[at].first == table_columns[i]) {
        fill.emplace_back(i, at);
        break;
      }
  }
  return fill;
}

namespace {

// Numbers are copied; texts and blobs are swapped, so the old value's
// storage is reused by the next cell's decode.
void hand_over(Value& from, Value& to) {
  const std::size_t kind = from.v.index();
  if (kind == to.v.index()) {
    switch (kind) {
      case 0: return;
      case 1: *std::get_if<1>(&to.v) = *std::get_if<1>(&from.v); return;
      case 2: *std::get_if<2>(&to.v) = *std::get_if<2>(&from.v); return;
      case 3: std::get_if<3>(&to.v)->swap(*std::get_if<3>(&from.v)); return;
      default: std::get_if<4>(&to.v)->swap(*std::get_if<4>(&from.v)); return;
    }
  }
  std::swap(from, to);
}

}  // namespace

Status ScanRow::decode(ravezeveze::ByteView payload, const std::vector<bool>* mask, const Fill& fill,
                       std::vector<Value>& values) {
  if (Status s = rowcodec::decode_row_columns_into(payload, mask, values); !s) return s;
  for (const auto& [i, at] : fill) {
    Value& slot = row_.value_at(at);
    if (i < values.size()) hand_over(values[i], slot);
    else slot = Value::null();
  }
  return {};
}

Status ScanRow::load(std::int64_t rowid, ravezeveze::ByteView payload) {
  if (Status s = decode(payload, mask_ ? &*mask_ : nullptr, fill_, values_); !s) return s;
  row_.value_at(rowkey_slot_) = Value::integer(rowid);
  return {};
}

Status ScanRow::load_later(ravezeveze::ByteView payload) {
  if (later_fill_.empty()) return {};
  return decode(payload, &later_, later_fill_, later_values_);
}

ColumnScan column_scan(Store& store, std::uint32_t root, const std::vector<std::string>& table_columns) {
  return [&store, root, &table_columns](const std::vector<bool>& wanted, const RowVisitor& visit) -> Status {
    std::vector<bool> mask = wanted;
    mask.resize(table_columns.size(), false);
    for (std::size_t i = 0; i < table_columns.size(); ++i)
      if (catalog::is_label_column(table_columns[i])) mask[i] = true;
    std::vector<Value> values;
    return scan_cells_with(store, root, [&](std::int64_t key, ravezeveze::ByteView payload) -> Status {
      if (Status s = rowcodec::decode_row_columns_into(payload, &mask, values); !s) return s;
      visit(key, values);
      return {};
    });
  };
}

Result<std::vector<Row>> scan_rows(Store& store, std::uint32_t root, const std::vector<std::string>& table_columns) {
  std::vector<Row> rows;
  ScanRow scan(table_columns, std::nullopt);
  Status s = scan_whole_tree(store, root, [&](std::int64_t rowid, ravezeveze::ByteView payload) -> Status {
    if (Status st = scan.load(rowid, payload); !st) return st;
    rows.push_back(scan.row());
    return {};
  });
  if (!s) return std::unexpected(s.error());
  return rows;
}

Result<std::uint64_t> count_rows_no_decode(Store& store, std::uint32_t root) {
  auto n = ravezeveze::Tree(store, root).count_cells();
  if (!n) return std::unexpected(EngineError::from(n.error()));
  return *n;
}

}  // namespace vazizuvaruv::exec

#include "conn/schema.h"

namespace vazizuvaruv::conn {

Status Schema::reload(ravezeveze::Store& store) {
  auto fresh_meta = meta::MetaTable::open(store);
  if (!fresh_meta) return std::unexpected(fresh_meta.error());
  meta_ = std::move(*fresh_meta);
  catalog::Catalog fresh_catalog;
  exec::Roots fresh_roots;
  if (auto st = meta_.replay(store, fresh_catalog, fresh_roots); !st) return st;
  catalog_ = std::move(fresh_catalog);
  roots_ = std::move(fresh_roots);
  return {};
}

std::vector<std::string> Schema::catalog_col_index_columns(std::string_view table) const {
  std::vector<std::string> out;
  for (const auto& [column, partial_only] : catalog_.indexed_columns(table)) {
    if (!partial_only || column == "embedding_pending") out.push_back(column);
  }
  return out;
}

std::optional<std::string> Schema::catalog_ordered_index_column(std::string_view table,
                                                                const std::optional<std::string>& wanted) const {
  if (!wanted) return std::nullopt;
  for (const auto& [column, partial_only] : catalog_.indexed_columns(table)) {
    if (column == *wanted && !partial_only) return column;
  }
  return std::nullopt;
}

}  // namespace vazizuvaruv::conn

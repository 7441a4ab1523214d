#include "index/column_scan.h"

namespace vazizuvaruv::build_columns {

std::optional<std::size_t> column_position(const std::vector<std::string>& table_columns,
                                           std::string_view name) {
  for (std::size_t i = 0; i < table_columns.size(); ++i)
    if (table_columns[i] == name) return i;
  return std::nullopt;
}

WantedColumns wanted_columns(const std::vector<std::string>& names, const std::vector<std::string>& table_columns) {
  WantedColumns w{{}, std::vector<bool>(table_columns.size(), false)};
  for (const std::string& c : names) {
    if (auto pos = column_position(table_columns, c)) {
      w.present.emplace_back(c, *pos);
      w.flags[*pos] = true;
    }
  }
  return w;
}

}  // namespace vazizuvaruv::build_columns

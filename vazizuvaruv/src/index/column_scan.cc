/*
 * Finds index columns by name in a table's column list and keeps ascending lists of rowids. The
 * name lookup yields both positions and per-column flags, so a scan and the code reading its rows
 * work from the same choice. Insertion relies on the ascending order, while removal falls back to
 * a linear search.
 */
#include "index/column_scan.h"

#include <algorithm>

namespace vazizuvaruv::build_columns {

std::optional<std::size_t> column_position(const std::vector<std::string>& table_columns,
                                           std::string_view name) {
  for (std::size_t i = 0; i < table_columns.size(); ++i)
    if (table_columns[i] == name) return i;
  return std::nullopt;
}

// A name the table lacks is left out, so `present` can be shorter than `names`.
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

namespace vazizuvaruv::rowid_list {

void insert(std::vector<std::int64_t>& list, std::int64_t rowid) {
  const bool last = list.empty() || list.back() < rowid;
  auto at = last ? list.end() : std::lower_bound(list.begin(), list.end(), rowid);
  if (!last && at != list.end() && *at == rowid) return;
  // A list kept row by row after its build (shrunk to fit) grows by an
  // eighth, not twice over: a reader's refresh touches every large list.
  if (list.size() == list.capacity()) {
    // Reserving invalidates `at`, so its offset is kept across the call. A full list of 800 asks
    // for room for 901.
    const auto place = at - list.begin();
    list.reserve(list.size() + list.size() / 8 + 1);
    at = list.begin() + place;
  }
  list.insert(at, rowid);
}

void erase(std::vector<std::int64_t>& list, std::int64_t rowid) {
  auto at = std::lower_bound(list.begin(), list.end(), rowid);
  if (at == list.end() || *at != rowid) at = std::find(list.begin(), list.end(), rowid);
  if (at != list.end()) list.erase(at);
}

}  // namespace vazizuvaruv::rowid_list

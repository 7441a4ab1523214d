// Reads the case files of sql_case_format.h.
#pragma once

#include <filesystem>
#include <vector>

#include "sql_case_format.h"

namespace vazizuvaruv::sql_cases {

// The records of one file, in order.
std::vector<Record> read_records(const std::filesystem::path& path);

// Every *.test file in dir, sorted by name.
std::vector<std::filesystem::path> case_files(const std::filesystem::path& dir);

}  // namespace vazizuvaruv::sql_cases

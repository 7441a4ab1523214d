/*
 * Turns case files into records with a line-by-line state machine: directive, input up to "----",
 * expected output up to a blank line. A separate listing supplies the paths to read, so a caller
 * can take each file in turn.
 */
#include "sql_case_reader.h"

#include <algorithm>
#include <fstream>

namespace vazizuvaruv::sql_cases {

std::vector<Record> read_records(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<Record> out;
  std::string line;
  int n = 0;
  enum { Between, Input, Expected } state = Between;
  Record cur;
  while (std::getline(in, line)) {
    ++n;
    if (state == Between) {
      if (line.empty() || line[0] == '#') continue;
      cur = Record{path.filename().string(), n, line, {}, {}};
      state = Input;
    } else if (state == Input) {
      if (line == "----") {
        state = Expected;
      } else {
        cur.input.push_back(line);
      }
    } else {
      if (line.empty()) {
        out.push_back(cur);
        state = Between;
      } else {
        cur.expected.push_back(line);
      }
    }
  }
  // A last record needs no closing blank line, but one that never reached "----" is dropped.
  if (state == Expected) out.push_back(cur);
  return out;
}

std::vector<std::filesystem::path> case_files(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().extension() == ".test") files.push_back(e.path());
  }
  // Directory iteration has no specified order.
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace vazizuvaruv::sql_cases

// Each case file in tests/data is a test of its own, once per harness that
// has records in it (see sql_case_harness.h). Set VAZIZUVARUV_REWRITE=1 to
// print the executor harness's actual output of the failing records.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <iostream>

#include "sql_case_harness.h"
#include "sql_case_reader.h"

namespace vazizuvaruv::sql_cases {
namespace {

struct CaseFile {
  std::filesystem::path path;
  Harness harness;
};

// The files in which the harness compares at least one record.
std::vector<CaseFile> files_for(Harness h) {
  std::vector<CaseFile> out;
  const std::unique_ptr<CaseRunner> runner = make_harness(h);
  for (const auto& path : case_files(VAZIZUVARUV_TEST_DATA)) {
    for (const Record& r : read_records(path)) {
      if (runner->runs(r)) {
        out.push_back({path, h});
        break;
      }
    }
  }
  return out;
}

// The file's stem, as a test name takes it.
std::string test_name(const ::testing::TestParamInfo<CaseFile>& info) {
  std::string name = info.param.path.stem().string();
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

class SqlCaseFile : public ::testing::TestWithParam<CaseFile> {};

TEST_P(SqlCaseFile, Runs) {
  const CaseFile& file = GetParam();
  const bool rewrite = file.harness == Harness::Executor && std::getenv("VAZIZUVARUV_REWRITE") != nullptr;
  const std::unique_ptr<CaseRunner> runner = make_harness(file.harness);
  std::size_t count = 0;
  for (const Record& r : read_records(file.path)) {
    if (!runner->runs(r)) continue;
    ++count;
    const std::string actual = runner->run(r);
    const std::string expected = join(r.expected, "\n");
    EXPECT_EQ(runner->compared(actual), runner->compared(expected))
        << r.file << ":" << r.line << " [" << r.directive << "] " << join(r.input, "\\n");
    if (rewrite && actual != expected) {
      std::cout << "=== " << r.file << ":" << r.line << "\n" << r.directive << "\n"
                << join(r.input, "\n") << "\n----\n" << actual << "\n\n";
    }
  }
  EXPECT_GT(count, 0u);
}

INSTANTIATE_TEST_SUITE_P(Executor, SqlCaseFile, ::testing::ValuesIn(files_for(Harness::Executor)), test_name);
INSTANTIATE_TEST_SUITE_P(Connection, SqlCaseFile, ::testing::ValuesIn(files_for(Harness::Connection)),
                         test_name);

// An empty or misplaced data directory would otherwise leave no test to fail.
TEST(SqlCaseFiles, Found) {
  EXPECT_FALSE(files_for(Harness::Executor).empty());
  EXPECT_FALSE(files_for(Harness::Connection).empty());
}

}  // namespace
}  // namespace vazizuvaruv::sql_cases

#include "base/io.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace base {
namespace {

class IoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/base_io_XXXXXX";
    int fd = ::mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    file = Fd(fd);
    path = tmpl;
  }
  void TearDown() override {
    testing::set_fault_hook({});
    ::unlink(path.c_str());
  }
  std::string contents() {
    auto r = read_whole_file(path);
    return r ? *r : "<unreadable>";
  }

  Fd file;
  std::string path;
};

// Gathered writes land as one contiguous run, whatever the number of parts
// (more than one system call takes) and with empty parts anywhere.
TEST_F(IoTest, GatheredWriteLaysPartsEndToEnd) {
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;
  } cases[] = {
      {"none", {}},
      {"empty parts around", {0, 3, 0, 0, 5, 0}},
      {"more parts than one call takes", std::vector<std::size_t>(2500, 3)},
      {"large and small", {70000, 1, 0, 9000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::ftruncate(file.get(), 0), 0);
    std::vector<std::string> parts;
    std::vector<iovec> iov;
    std::string want(7, '\0');  // the write starts at offset 7
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      parts.emplace_back(c.sizes[i], static_cast<char>('a' + i % 26));
      want += parts.back();
    }
    for (auto& s : parts) iov.push_back({s.data(), s.size()});
    ASSERT_TRUE(pwritev_all(file.get(), iov, 7));
    EXPECT_EQ(contents(), c.sizes.empty() ? std::string() : want);
  }
}

TEST_F(IoTest, GatheredWriteIsOneOperationForTheFaultHook) {
  int calls = 0;
  testing::set_fault_hook([&](testing::Op op, int, std::string_view) {
    if (op != testing::Op::Write) return 0;
    return ++calls == 1 ? EIO : 0;
  });
  std::string a(5000, 'x');
  std::vector<iovec> iov(1500, iovec{a.data(), 2});
  auto failed = pwritev_all(file.get(), iov, 0);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, EIO);
  EXPECT_EQ(contents(), "");
  ASSERT_TRUE(pwritev_all(file.get(), iov, 0));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(contents(), std::string(3000, 'x'));
}

}  // namespace
}  // namespace base

#include "base/io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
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

// What stands at a path a user names decides whether it is opened: a regular
// file (or a link to one) is, anything else is refused without blocking and
// left as it was, whatever the flags ask.
TEST_F(IoTest, OnlyRegularFilesAreOpened) {
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/base_io_dir_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  const std::string fifo = dir / "fifo", sub = dir / "sub", regular = dir / "regular";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(sub);
  ASSERT_TRUE(write_all(open_file(regular, O_WRONLY | O_CREAT, 0600)->get(), "data", 4));
  fs::create_symlink(regular, dir / "to-regular");
  fs::create_symlink(fifo, dir / "to-fifo");
  struct Case {
    std::string path;
    int flags;
    const char* refusal;  // nullptr: opened
  } cases[] = {
      {fifo, O_RDONLY, "not a regular file"},
      {fifo, O_WRONLY, "not a regular file"},
      {fifo, O_RDWR | O_CREAT | O_TRUNC, "not a regular file"},
      {dir / "to-fifo", O_RDONLY, "not a regular file"},
      {"/dev/null", O_RDONLY, "not a regular file"},  // devices are only ever read here
      {"/dev/zero", O_RDONLY, "not a regular file"},
      {sub, O_RDONLY, "Is a directory (os error 21)"},
      {sub, O_RDWR | O_CREAT, "Is a directory (os error 21)"},
      {regular, O_RDONLY, nullptr},
      {dir / "to-regular", O_RDWR, nullptr},
      {dir / "to-regular", O_RDONLY | O_NOFOLLOW, "Too many levels of symbolic links (os error 40)"},
      {dir / "new", O_RDWR | O_CREAT, nullptr},
      {dir / "missing", O_RDONLY, "No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " flags " + std::to_string(c.flags));
    ::alarm(5);  // a regression that blocks on the FIFO ends the test instead of hanging it
    auto fd = open_regular_file(c.path, c.flags, 0600);
    ::alarm(0);
    if (!c.refusal) {
      ASSERT_TRUE(fd) << fd.error().text();
      EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0);
      continue;
    }
    ASSERT_FALSE(fd);
    EXPECT_EQ(fd.error().text(), c.refusal);
  }
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_TRUE(fs::is_empty(sub));
  EXPECT_EQ(*read_whole_file(regular), "data");
  EXPECT_TRUE(fs::is_regular_file(dir / "new"));
  // A caller asking for a non-blocking descriptor keeps it.
  auto nonblocking = open_regular_file(regular, O_RDONLY | O_NONBLOCK);
  ASSERT_TRUE(nonblocking);
  EXPECT_NE(::fcntl(nonblocking->get(), F_GETFL) & O_NONBLOCK, 0);

  // Whole-file reads go through the same door.
  ::alarm(5);
  for (const std::string& p : {fifo, std::string("/dev/zero")}) {
    auto r = read_whole_file(p);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().kind, IoKind::InvalidInput) << p;
    EXPECT_EQ(r.error().debug(), "Custom { kind: InvalidInput, error: \"not a regular file\" }") << p;
  }
  ::alarm(0);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace base

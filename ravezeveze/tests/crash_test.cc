// Kills a committing child process at random moments and checks that the
// reopened file holds exactly the last reported transaction or the one in
// flight, in both commit modes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "pager.h"
#include "ravezeveze/bytes.h"
#include "test_util.h"

namespace ravezeveze {
namespace {

using test::ok;

PageImage counter_page(std::uint64_t value) {
  PageImage img(kPageSize, static_cast<std::uint8_t>(value));
  put_be64(img.data(), value);
  return img;
}

// Child: commits transactions numbered from the stored counter + 1, each
// writing the counter to pages 4 and 5 (and now and then a new page), and
// reports every number once its commit returned.
[[noreturn]] void run_child(const std::string& db, bool wal, int report_fd) {
  auto opened = Pager::open(db);
  if (!opened) _exit(2);
  Pager& p = **opened;
  if (wal && !p.enable_wal_mode()) _exit(3);
  auto page = p.read_page(4);
  if (!page) _exit(4);
  for (std::uint64_t i = get_be64(page->data()) + 1;; ++i) {
    if (!p.begin_write()) _exit(5);
    if (!p.write_page(4, counter_page(i)) || !p.write_page(5, counter_page(i))) _exit(6);
    if (i % 3 == 0) {
      auto n = p.extend_file();
      if (!n || !p.write_page(*n, counter_page(i))) _exit(7);
    }
    if (!p.commit()) _exit(8);
    if (::write(report_fd, &i, sizeof i) != sizeof i) _exit(9);
  }
}

class CrashTest : public ::testing::TestWithParam<bool> {};

TEST_P(CrashTest, KilledCommitsLeaveLastOrInFlightState) {
  const bool wal = GetParam();
  test::TempDir dir;
  std::string db = dir.file("crash.db");
  {
    auto p = ok(Pager::open(db));
    ok(p->begin_write());
    ok(p->extend_file());
    ok(p->extend_file());
    ok(p->write_page(4, counter_page(0)));
    ok(p->write_page(5, counter_page(0)));
    ok(p->commit());
  }
  std::mt19937 rng(wal ? 7 : 11);
  std::uniform_int_distribution<int> delay_us(0, 200000);
  std::uint64_t last_reported = 0;
  for (int round = 0; round < 12; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      run_child(db, wal, fds[1]);
    }
    ::close(fds[1]);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);
    std::uint64_t v;
    while (::read(fds[0], &v, sizeof v) == sizeof v) last_reported = v;
    ::close(fds[0]);

    auto p = ok(Pager::open(db));
    // Once a child has committed, the mode it switched to is on disk.
    if (last_reported > 0) {
      EXPECT_EQ(p->wal_mode(), wal);
    }
    std::uint64_t c4 = get_be64(ok(p->read_page(4)).data());
    std::uint64_t c5 = get_be64(ok(p->read_page(5)).data());
    EXPECT_EQ(c4, c5) << "round " << round;
    EXPECT_TRUE(c4 == last_reported || c4 == last_reported + 1)
        << "round " << round << ": found " << c4 << ", last reported " << last_reported;
    std::uint32_t db_size = ok(p->read_header_u32(kHeaderDbSize));
    for (std::uint32_t n = 1; n <= db_size; ++n) ASSERT_TRUE(p->read_page(n)) << "page " << n;
    last_reported = c4;
  }
  EXPECT_GT(last_reported, 0u);
  RecordProperty("transactions", static_cast<int>(last_reported));
}

// Killing the process that lays out a new file never leaves one that
// cannot be opened.
TEST(CreationCrashTest, KilledCreationLeavesAnOpenableFile) {
  test::TempDir dir;
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> delay_us(0, 3000);
  for (int round = 0; round < 20; ++round) {
    std::string db = dir.file("new" + std::to_string(round) + ".db");
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(Pager::open(db) ? 0 : 1);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    auto p = ok(Pager::open(db));
    EXPECT_EQ(ok(p->read_header_u32(kHeaderDbSize)), 3u) << "round " << round;
    for (std::uint32_t n = 1; n <= 3; ++n) EXPECT_TRUE(p->read_page(n)) << "round " << round;
  }
}

INSTANTIATE_TEST_SUITE_P(BothModes, CrashTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Wal" : "Journal"; });

}  // namespace
}  // namespace ravezeveze

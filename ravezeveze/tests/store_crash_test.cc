// A writer killed with SIGKILL at random moments, in journal and write-ahead
// mode: every reopen finds the last state the writer reported committed or
// the one it had in flight, never anything else, and a clean tree.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "ravezeveze/bytes.h"
#include "ravezeveze/store.h"
#include "store_fixture.h"

namespace ravezeveze {
namespace {

using test::bytes_of;
using test::ok;

constexpr std::int64_t kWindow = 20;  // state s holds keys s-19..s and key 0 = s

Bytes value_for(std::int64_t i) {
  return bytes_of(i % 5 == 0 ? 9000 : 50 + static_cast<std::size_t>(i % 200), static_cast<std::uint8_t>(i));
}

std::int64_t state_of(Tree& t) {
  auto v = ok(t.get(0));
  return v ? static_cast<std::int64_t>(get_be64(v->data())) : 0;
}

// Runs in the forked child: commits states s+1, s+2, ... and reports each
// on `fd` once its commit returned. Never returns.
[[noreturn]] void writer(const std::string& path, std::uint32_t root, int fd) {
  auto opened = Store::open(path);
  if (!opened) ::_exit(2);
  Store& store = **opened;
  Tree t(store, root);
  auto state = t.get(0);
  if (!state) ::_exit(3);
  std::int64_t s = *state ? static_cast<std::int64_t>(get_be64((*state)->data())) : 0;
  for (std::int64_t i = s + 1;; ++i) {
    Bytes counter(8);
    put_be64(counter.data(), static_cast<std::uint64_t>(i));
    bool ok = store.begin_write() && t.insert(i, value_for(i)) && (i <= kWindow || t.remove(i - kWindow)) &&
              t.insert(0, counter) && store.commit();
    if (!ok) ::_exit(4);
    if (::write(fd, &i, sizeof i) != sizeof i) ::_exit(5);
  }
}

class StoreCrashTest : public ::testing::TestWithParam<bool> {};

TEST_P(StoreCrashTest, ReopenFindsTheReportedOrTheInFlightState) {
  const bool wal = GetParam();
  test::TempDir dir;
  const std::string path = dir.file("crash.db");
  std::uint32_t root;
  {
    auto store = ok(Store::open(path));
    root = ok(store->create_tree());
    if (wal) ok(store->enable_wal_mode());
  }
  std::mt19937 rng(wal ? 11 : 7);
  std::int64_t reported = 0;
  for (int round = 0; round < 12; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      writer(path, root, fds[1]);
    }
    ::close(fds[1]);
    ::usleep(2000 + rng() % 40000);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer exited with " << WEXITSTATUS(status);
    std::int64_t i;
    while (::read(fds[0], &i, sizeof i) == sizeof i) reported = i;
    ::close(fds[0]);

    auto opened = ok(Store::open(path));
    Store& store = *opened;
    EXPECT_EQ(store.wal_mode(), wal);
    Tree t(store, root);
    std::int64_t s = state_of(t);
    ASSERT_TRUE(s == reported || s == reported + 1) << "round " << round << ": found " << s << ", reported "
                                                    << reported;
    auto all = ok(t.full_scan());
    std::vector<std::int64_t> keys;
    for (const auto& [k, v] : all) {
      keys.push_back(k);
      if (k != 0) {
        ASSERT_EQ(v, value_for(k)) << k;
      }
    }
    std::vector<std::int64_t> want{0};
    for (std::int64_t k = std::max<std::int64_t>(1, s - kWindow + 1); k <= s; ++k) want.push_back(k);
    if (s == 0) want.clear();
    ASSERT_EQ(keys, want) << "round " << round;
    // A commit killed after it grew the file leaves the appended pages behind:
    // recovery restores the old header but never truncates, so the checker
    // may report them, and nothing else.
    std::vector<std::string> findings = ok(store.check_integrity(root));
    std::erase_if(findings, [](const std::string& f) { return f.ends_with("trailing pages past the recorded extent"); });
    ASSERT_EQ(findings, std::vector<std::string>{});
    reported = s;
  }
  EXPECT_GT(reported, 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, StoreCrashTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "wal" : "journal"; });

}  // namespace
}  // namespace ravezeveze

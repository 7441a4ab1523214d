// A reader stopped while it holds the main-file read lock (a process stopped
// by a signal or a debugger, or descheduled for long) never holds the writer
// for good. A rollback-journal commit waits the busy timeout, then fails with
// "database is locked" before a byte of the main file is written, and an
// explicit transaction stays open for a retry. In write-ahead mode commits go
// on: the automatic checkpoint is put off while the log grows, an explicit
// checkpoint waits the busy timeout, and once the reader is gone the next
// commit's checkpoint catches up; a log grown to its bound makes commits
// wait for the checkpoint as journal commits wait.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "pager_state.h"
#include "ravezeveze/bytes.h"
#include "store_fixture.h"

namespace ravezeveze {
namespace {

using Clock = std::chrono::steady_clock;
using io::testing::Op;
using test::bytes_of;
using test::err;
using test::ok;

constexpr std::chrono::milliseconds kPatience{200};
// A writer that gives up as it should returns long before this, however
// loaded the machine; one that waits for the reader returns only when the
// watchdog has killed it.
constexpr std::chrono::milliseconds kBound{3000};
constexpr std::chrono::milliseconds kWatchdog{6000};

// A reader in a child process that stops itself (SIGSTOP) at its first read
// of the main file, which its open makes under the main-file read lock. A
// watchdog kills it after `watchdog` (kWatchdog unless given), so a writer
// waiting for it cannot hang the test.
class StoppedReader {
 public:
  explicit StoppedReader(const std::string& db, std::chrono::milliseconds watchdog = kWatchdog) {
    const std::string canon = std::filesystem::canonical(db).string();
    pid_ = ::fork();
    if (pid_ == 0) {
      bool stopped = false;
      io::testing::set_fault_hook([&](Op op, int fd, std::string_view) {
        if (op == Op::Read && !stopped && test::fd_path(fd) == canon) {
          stopped = true;
          ::raise(SIGSTOP);
        }
        return 0;
      });
      auto r = Store::open_read_only(db);
      _exit(r ? 0 : 1);
    }
    int status = 0;
    stopped_ = pid_ > 0 && ::waitpid(pid_, &status, WUNTRACED) == pid_ && WIFSTOPPED(status);
    watchdog_ = std::thread([this, watchdog] {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, watchdog, [this] { return gone_; })) ::kill(pid_, SIGKILL);
    });
  }
  StoppedReader(const StoppedReader&) = delete;
  StoppedReader& operator=(const StoppedReader&) = delete;
  ~StoppedReader() { kill(); }

  bool stopped() const { return stopped_; }

  void kill() {
    if (pid_ <= 0) return;
    {
      std::lock_guard lock(mu_);
      gone_ = true;
    }
    cv_.notify_all();
    watchdog_.join();
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool stopped_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  bool gone_ = false;
  std::thread watchdog_;
};

class ReaderStallTest : public test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    store().set_busy_timeout(kPatience);
    root_ = ok(store().create_tree());
    Tree t = tree();
    ok(store().begin_write());
    for (std::int64_t k = 0; k < 50; ++k) ok(t.insert(k, bytes_of(500, static_cast<std::uint8_t>(k))));
    ok(store().commit());
  }
  Tree tree() { return Tree(store(), root_); }
  // Runs f and tells how long it took.
  template <class F>
  auto timed(F&& f) {
    Clock::time_point start = Clock::now();
    auto result = f();
    return std::pair{std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start), std::move(result)};
  }
  std::uint64_t log_size() { return test::file_size(db_path() + "-wal"); }

  test::ScopedEnv fast_{"ZARVI_FSYNC_MODE", "fast"};
  std::uint32_t root_ = 0;
};

TEST_F(ReaderStallTest, JournalCommitGivesUpBeforeWritingAndCanBeRetried) {
  const test::Bytes before = test::read_file(db_path());
  StoppedReader reader(db_path());
  ASSERT_TRUE(reader.stopped());
  Tree t = tree();

  // A write outside a transaction waits, gives up and is rolled back whole.
  auto [took, inserted] = timed([&] { return t.insert(1000, bytes_of(100)); });
  EXPECT_EQ(err(inserted), "database is locked");
  EXPECT_GE(took, kPatience);
  EXPECT_LT(took, kBound);
  EXPECT_FALSE(pager().tx_open());
  EXPECT_EQ(ok(t.get(1000)), std::nullopt);
  EXPECT_FALSE(test::exists(db_path() + ".journal"));

  // An explicit transaction's commit gives up and leaves it open, no
  // journal sealed: a crash now would undo nothing.
  ok(store().begin_write());
  ok(t.insert(1001, bytes_of(100)));
  EXPECT_TRUE(ok(t.remove(3)));
  auto [took2, committed] = timed([&] { return store().commit(); });
  EXPECT_EQ(err(committed), "database is locked");
  EXPECT_LT(took2, kBound);
  EXPECT_TRUE(pager().tx_open());
  if (test::exists(db_path() + ".journal")) {
    const test::Bytes journal = test::read_file(db_path() + ".journal");
    ASSERT_GE(journal.size(), 16u);
    EXPECT_EQ(get_be32(journal.data() + 12), 0u);
  }
  EXPECT_EQ(test::read_file(db_path()), before);  // not a byte of the main file rewritten

  reader.kill();
  ok(store().commit());
  reopen();
  Tree after = tree();
  EXPECT_EQ(ok(after.get(1000)), std::nullopt);
  EXPECT_EQ(ok(after.get(1001)), bytes_of(100));
  EXPECT_EQ(ok(after.get(3)), std::nullopt);
  EXPECT_EQ(ok(after.count_cells()), 50u);
  EXPECT_EQ(ok(store().check_integrity(root_)), std::vector<std::string>{});
}

TEST_F(ReaderStallTest, WalCommitsGoOnAndTheCheckpointCatchesUpOnceTheReaderIsGone) {
  ok(store().enable_wal_mode());
  const test::Bytes before = test::read_file(db_path());
  StoppedReader reader(db_path());
  ASSERT_TRUE(reader.stopped());
  Tree t = tree();

  // One commit of more pages than the checkpoint threshold: the checkpoint
  // it triggers is put off, the commit stands.
  ok(store().begin_write());
  for (std::int64_t k = 100; k < 1200; ++k) ok(t.insert(k, bytes_of(6000, static_cast<std::uint8_t>(k))));
  auto [took, committed] = timed([&] { return store().commit(); });
  ok(std::move(committed));
  EXPECT_LT(took, kBound);
  EXPECT_GE(log_size(), kWalHeader + kWalCheckpointFrames * kWalFrame);
  // Later commits try again and go on.
  for (std::int64_t k = 2000; k < 2005; ++k) {
    auto [took_one, inserted] = timed([&] { return t.insert(k, bytes_of(10)); });
    ok(std::move(inserted));
    EXPECT_LT(took_one, kBound);
  }
  EXPECT_EQ(test::read_file(db_path()), before);

  // An explicit checkpoint waits, then gives up having changed nothing.
  const std::uint64_t grown = log_size();
  auto [took_cp, checkpointed] = timed([&] { return store().checkpoint(); });
  EXPECT_EQ(err(checkpointed), "database is locked");
  EXPECT_GE(took_cp, kPatience);
  EXPECT_LT(took_cp, kBound);
  EXPECT_EQ(log_size(), grown);
  EXPECT_EQ(test::read_file(db_path()), before);

  // Once the reader is gone, a later commit's checkpoint catches up (the
  // checkpoint that readers kept out is put off for at most a second).
  reader.kill();
  std::int64_t next = 2005;
  for (Clock::time_point end = Clock::now() + kBound; log_size() != kWalHeader && Clock::now() < end; ++next) {
    ok(t.insert(next, bytes_of(10)));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(log_size(), kWalHeader);
  EXPECT_NE(test::read_file(db_path()), before);
  reopen();
  Tree after = tree();
  EXPECT_EQ(ok(after.count_cells()), static_cast<std::uint64_t>(50 + 1100 + (next - 2000)));
  EXPECT_EQ(ok(after.get(1199)), bytes_of(6000, static_cast<std::uint8_t>(1199)));
  EXPECT_EQ(ok(store().check_integrity(root_)), std::vector<std::string>{});
}

TEST_F(ReaderStallTest, WalCommitsPastTheLogBoundWaitForTheCheckpointThenGiveUp) {
  ok(store().enable_wal_mode());
  Tree t = tree();
  // One commit takes the log past the bound: it stands, its checkpoint put
  // off. (Its pages are changed before the reader stops, so that the
  // watchdog's time goes to what is measured.)
  ok(store().begin_write());
  for (std::int64_t k = 100; k < 100 + std::int64_t{kWalCommitWaitFrames}; ++k)
    ok(t.insert(k, bytes_of(6000, static_cast<std::uint8_t>(k))));
  // Committing thousands of frames takes seconds in a sanitizer build: the
  // watchdog waits longer than that, and the bounds below still hold the
  // writer to its busy timeout.
  StoppedReader reader(db_path(), std::chrono::seconds(60));
  ASSERT_TRUE(reader.stopped());
  ok(store().commit());
  ASSERT_GE(log_size(), kWalHeader + kWalCommitWaitFrames * kWalFrame);
  const test::Bytes main_before = test::read_file(db_path());
  const test::Bytes log_before = test::read_file(db_path() + "-wal");

  // The next write waits for the checkpoint, gives up and is rolled back whole.
  auto [took, inserted] = timed([&] { return t.insert(5000, bytes_of(100)); });
  EXPECT_EQ(err(inserted), "database is locked");
  EXPECT_GE(took, kPatience);
  EXPECT_LT(took, kBound);
  EXPECT_FALSE(pager().tx_open());
  EXPECT_EQ(ok(t.get(5000)), std::nullopt);

  // An explicit transaction's commit gives up and keeps it for a retry.
  ok(store().begin_write());
  ok(t.insert(5001, bytes_of(100)));
  EXPECT_TRUE(ok(t.remove(3)));
  auto [took2, committed] = timed([&] { return store().commit(); });
  EXPECT_EQ(err(committed), "database is locked");
  EXPECT_LT(took2, kBound);
  EXPECT_TRUE(pager().tx_open());
  // Not a frame appended, not a page of the main file written.
  EXPECT_EQ(test::read_file(db_path() + "-wal"), log_before);
  EXPECT_EQ(test::read_file(db_path()), main_before);

  // Once the reader is gone the retry checkpoints first, then commits.
  reader.kill();
  ok(store().commit());
  EXPECT_LT(log_size(), kWalHeader + kWalCheckpointFrames * kWalFrame);
  reopen();
  Tree after = tree();
  EXPECT_EQ(ok(after.get(5000)), std::nullopt);
  EXPECT_EQ(ok(after.get(5001)), bytes_of(100));
  EXPECT_EQ(ok(after.get(3)), std::nullopt);
  EXPECT_EQ(ok(after.get(4099)), bytes_of(6000, static_cast<std::uint8_t>(4099)));
  EXPECT_EQ(ok(after.count_cells()), 50u + kWalCommitWaitFrames);
  EXPECT_EQ(ok(store().check_integrity(root_)), std::vector<std::string>{});
}

}  // namespace
}  // namespace ravezeveze

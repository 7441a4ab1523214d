// A commit under I/O faults, through the engine connection and through Store,
// in both journal modes: each write, sync and unlink call of the commit (and, in
// write-ahead mode, of the automatic checkpoint it sets off) fails once,
// from then on, or as a half-written write; then the commit is retried,
// rolled back, rolled back and the process killed, or the process killed.
// The outcome the calls reported must be the file's after a reopen, a reader
// refreshed after every step never sees the transaction before a commit of
// it succeeded, the earlier commits stay, and the integrity check is clean.
// And a commit that changed nothing writes nothing.
#include <gtest/gtest.h>

#include "test_dir.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "meta.h"
#include "pager_state.h"
#include "ravezeveze/store.h"
#include "vazizuvaruv/conn.h"
// The storage engine's I/O fault hook (ravezeveze_testing).
#include "io.h"

namespace vazizuvaruv {
namespace {

using ravezeveze::Store;
using ravezeveze::Tree;
using ravezeveze::io::testing::Op;
using conn::CursorState;

// What a look at the file finds: the keys of table t, and -1 when the
// transaction's second table (the engine's) holds its row.
using Keys = std::set<std::int64_t>;

constexpr std::int64_t kFirstNew = 100;
// A few pages: the calls stay few.
std::int64_t new_rows(bool) { return 3; }
std::string value_for(std::int64_t id) { return std::string(6000, static_cast<char>('a' + id % 26)); }

std::string text_of(const ravezeveze::StoreError& e) { return e.message(); }
std::string text_of(const EngineError& e) { return e.text(); }
template <class T>
std::string err(const std::expected<T, ravezeveze::StoreError>& r) { return r ? "" : text_of(r.error()); }
template <class T>
std::string err(const std::expected<T, EngineError>& r) { return r ? "" : text_of(r.error()); }

// The writer and a reader of one file, through one of the two interfaces.
class Subject {
 public:
  virtual ~Subject() = default;
  virtual std::string open(const std::string& path, bool wal) = 0;  // creates t with rows 1 and 2
  virtual std::string write_transaction(bool wal) = 0;                // begins and writes, uncommitted
  virtual std::string commit() = 0;
  virtual std::string rollback() = 0;
  // The reader's view after a refresh; nullopt when the refresh or the read was refused.
  virtual std::optional<Keys> reader_view() = 0;
  // What the writer itself reads.
  virtual std::optional<Keys> writer_view() = 0;
  // Reopens the file as its writer (recovering it): what it holds, and the integrity findings.
  virtual std::string reopen_and_look(const std::string& path, Keys& keys, std::vector<std::string>& problems) = 0;
};

class StoreSubject : public Subject {
  // The first tree of a new file.
  static constexpr std::uint32_t kRoot = 4;

 public:
  std::string open(const std::string& path, bool wal) override {
    path_ = path;
    auto s = Store::open(path);
    if (!s) return err(s);
    store_ = std::move(*s);
    if (wal)
      if (auto st = store_->enable_wal_mode(); !st) return err(st);
    auto root = store_->create_tree();
    if (!root) return err(root);
    if (*root != kRoot) return "tree made on page " + std::to_string(*root);
    for (std::int64_t id : {1, 2})
      if (auto st = Tree(*store_, root_).insert(id, bytes(value_for(id))); !st) return err(st);
    auto r = Store::open_read_only(path);
    if (!r) return err(r);
    reader_ = std::move(*r);
    return "";
  }
  std::string write_transaction(bool wal) override {
    if (auto st = store_->begin_write(); !st) return err(st);
    Tree t(*store_, root_);
    for (std::int64_t id = kFirstNew; id < kFirstNew + new_rows(wal); ++id)
      if (auto st = t.insert(id, bytes(value_for(id))); !st) return err(st);
    return "";
  }
  std::string commit() override { return err(store_->commit()); }
  std::string rollback() override { return err(store_->rollback()); }
  std::optional<Keys> reader_view() override {
    if (!reader_->refresh_read_only()) return std::nullopt;
    return keys_of(*reader_, root_);
  }
  std::optional<Keys> writer_view() override { return keys_of(*store_, root_); }
  std::string reopen_and_look(const std::string& path, Keys& keys, std::vector<std::string>& problems) override {
    auto s = Store::open(path);
    if (!s) return err(s);
    auto found = keys_of(**s, root_);
    if (!found) return "unreadable tree";
    keys = *found;
    auto checked = (*s)->check_integrity(root_);
    if (!checked) return err(checked);
    problems = *checked;
    return "";
  }

 private:
  static ravezeveze::Bytes bytes(const std::string& s) { return ravezeveze::Bytes(s.begin(), s.end()); }
  static std::optional<Keys> keys_of(Store& store, std::uint32_t root) {
    auto all = Tree(store, root).full_scan();
    if (!all) return std::nullopt;
    Keys keys;
    for (const auto& [k, v] : *all) {
      if (v != bytes(value_for(k))) return Keys{-2};
      keys.insert(k);
    }
    return keys;
  }
  std::string path_;
  std::unique_ptr<Store> store_, reader_;
  static constexpr std::uint32_t root_ = kRoot;
};

class EngineSubject : public Subject {
 public:
  std::string open(const std::string& path, bool wal) override {
    auto c = conn::Connection::open(path);
    if (!c) return err(c);
    writer_ = std::move(*c);
    if (auto r = run(*writer_, "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)"); !r) return err(r);
    if (wal)
      if (auto r = run(*writer_, "PRAGMA journal_mode = WAL"); !r) return err(r);
    for (std::int64_t id : {1, 2})
      if (auto r = insert(id); !r) return err(r);
    auto r = conn::Connection::open_read_only(path);
    if (!r) return err(r);
    reader_ = std::move(*r);
    return "";
  }
  std::string write_transaction(bool wal) override {
    // A table made inside it: the engine's schema must follow the outcome.
    for (const char* sql : {"BEGIN", "CREATE TABLE u (id INTEGER PRIMARY KEY)", "INSERT INTO u (id) VALUES (1)"})
      if (auto r = run(*writer_, sql); !r) return err(r);
    for (std::int64_t id = kFirstNew; id < kFirstNew + new_rows(wal); ++id)
      if (auto r = insert(id); !r) return err(r);
    return "";
  }
  std::string commit() override { return err(run(*writer_, "COMMIT")); }
  std::string rollback() override { return err(run(*writer_, "ROLLBACK")); }
  std::optional<Keys> reader_view() override {
    if (!reader_->refresh_read_view()) return std::nullopt;
    return keys_of(*reader_);
  }
  std::optional<Keys> writer_view() override { return keys_of(*writer_); }
  std::string reopen_and_look(const std::string& path, Keys& keys, std::vector<std::string>& problems) override {
    {
      auto c = conn::Connection::open(path);
      if (!c) return err(c);
      auto found = keys_of(**c);
      if (!found) return "unreadable table";
      keys = *found;
      // The writer's own schema agrees with its rows.
      if (keys.contains(-1) != !!run(**c, "SELECT id FROM u")) problems.push_back("schema disagrees");
      (void)(*c)->close(true);
    }
    auto s = Store::open(path);
    if (!s) return err(s);
    // Each tree's findings; a page is orphaned when it is so for every tree.
    auto rows = meta::MetaTable::read_rows(**s);
    if (!rows) return err(rows);
    std::vector<std::uint32_t> roots{meta::kMetaRoot};
    for (const auto& row : *rows)
      if (row.size() == 3 && row[0].tag() == Value::Tag::Text && row[0].as_text() == "root")
        roots.push_back(static_cast<std::uint32_t>(row[2].as_integer()));
    std::optional<std::set<std::string>> orphans;
    for (std::uint32_t root : roots) {
      auto checked = (*s)->check_integrity(root);
      if (!checked) return err(checked);
      std::set<std::string> mine;
      for (const auto& p : *checked) {
        if (p.find("(orphaned page)") != std::string::npos)
          mine.insert(p);
        else
          problems.push_back(p);
      }
      if (!orphans) {
        orphans = mine;
      } else {
        std::erase_if(*orphans, [&](const std::string& p) { return !mine.contains(p); });
      }
    }
    problems.insert(problems.end(), orphans->begin(), orphans->end());
    return "";
  }

 private:
  static Result<CursorState> run(conn::Connection& c, const std::string& sql, std::vector<Value> params = {}) {
    return c.execute_inner(sql, std::move(params), std::nullopt);
  }
  Result<CursorState> insert(std::int64_t id) {
    return run(*writer_, "INSERT INTO t (id, v) VALUES (?, ?)", {Value::integer(id), Value::text(value_for(id))});
  }
  static std::optional<Keys> keys_of(conn::Connection& c) {
    auto rows = run(c, "SELECT id, v FROM t");
    if (!rows) return std::nullopt;
    Keys keys;
    for (const auto& row : rows->rows) {
      std::int64_t id = row.values[0].as_integer();
      if (row.values[1].as_text() != value_for(id)) return Keys{-2};
      keys.insert(id);
    }
    if (run(c, "SELECT id FROM u")) keys.insert(-1);
    return keys;
  }
  std::unique_ptr<conn::Connection> writer_, reader_;
};

enum class Fault { Once, Persistent, Torn };
enum class Then { Retry, Rollback, RollbackThenCrash, Crash };
const char* name(Fault f) { return f == Fault::Once ? "once" : f == Fault::Persistent ? "persistent" : "torn"; }
const char* name(Then t) {
  switch (t) {
    case Then::Retry: return "retry";
    case Then::Rollback: return "rollback";
    case Then::RollbackThenCrash: return "rollback, crash";
    case Then::Crash: return "crash";
  }
  return "";
}

// The journal's removal too: when it fails the commit falls back to zeroing
// the journal's count, and fails only when that fails as well.
bool counted(Op op) { return op == Op::Write || op == Op::Sync || op == Op::DataSync || op == Op::Unlink; }

// The child's report, one line each: "calls N", "committed 0|1", or a fault found.
void say(int fd, const std::string& line) {
  std::string l = line + "\n";
  (void)!::write(fd, l.data(), l.size());
}

// Runs in the forked child. `fail_at` < 0: a clean run that counts the
// commit's calls. Ends the process, by SIGKILL for the crashing cases.
[[noreturn]] void run_case(Subject& s, const std::string& path, bool wal, int fail_at, Fault fault, Then then,
                           int out) {
  auto fatal = [&](const std::string& what) {
    say(out, "error " + what);
    ::_exit(1);
  };
  if (auto e = s.open(path, wal); !e.empty()) fatal("open: " + e);
  const Keys before = s.reader_view().value_or(Keys{});
  if (auto e = s.write_transaction(wal); !e.empty()) fatal("write: " + e);
  Keys with = before;
  for (std::int64_t id = kFirstNew; id < kFirstNew + new_rows(wal); ++id) with.insert(id);
  if (dynamic_cast<EngineSubject*>(&s)) with.insert(-1);

  bool committed = false;
  // A reader refreshed after each step sees the earlier state until a
  // commit has succeeded, the whole transaction after.
  auto look = [&](const char* step) {
    std::optional<Keys> seen = s.reader_view();
    if (!seen) return;  // refused: saw nothing
    if (*seen != (committed ? with : before))
      say(out, std::string("fault reader after ") + step + " saw " + (*seen == with ? "the transaction" : "a mix") +
                   (committed ? " (committed)" : " (not committed)"));
  };

  int calls = 0;
  ravezeveze::io::testing::set_fault_hook([&](Op op, int, std::string_view) {
    if (!counted(op)) return 0;
    int i = calls++;
    if (fail_at < 0 || i < fail_at) return 0;
    if (fault == Fault::Torn && i == fail_at) return op == Op::Write ? ENOSPC | ravezeveze::io::testing::kTorn : EIO;
    return fault == Fault::Persistent || i == fail_at ? (op == Op::Write ? ENOSPC : EIO) : 0;
  });
  std::string first = s.commit();
  committed = first.empty();
  if (fail_at < 0) {
    ravezeveze::io::testing::set_fault_hook({});
    say(out, "calls " + std::to_string(calls));
    say(out, std::string("committed ") + (committed ? "1" : "0"));
    ::_exit(0);
  }
  look("commit");
  if (!committed) {
    switch (then) {
      case Then::Retry: {
        // After a fault that has passed, the retry commits (what the failed
        // attempt tore, it writes again).
        std::string again = s.commit();
        committed = again.empty();
        if (!committed && fault != Fault::Persistent) say(out, "fault retry failed: " + again);
        look("retry");
        break;
      }
      case Then::Rollback:
      case Then::RollbackThenCrash:
        (void)s.rollback();
        look("rollback");
        break;
      case Then::Crash:
        break;
    }
  }
  say(out, std::string("committed ") + (committed ? "1" : "0"));
  if (then == Then::Crash || then == Then::RollbackThenCrash) ::raise(SIGKILL);
  ravezeveze::io::testing::set_fault_hook({});
  if (!committed) (void)s.rollback();
  look("end");
  // The writer's own state (the engine's schema too) agrees with what it reported.
  if (s.writer_view() != (committed ? with : before)) say(out, "fault the writer's view disagrees with its report");
  ::_exit(0);
}

struct Report {
  std::vector<std::string> lines;
  int status = 0;
  std::string value(const std::string& key) const {
    for (const auto& l : lines)
      if (l.rfind(key + " ", 0) == 0) return l.substr(key.size() + 1);
    return "";
  }
};

template <class MakeSubject>
Report fork_case(MakeSubject make, const std::string& path, bool wal, int fail_at, Fault fault, Then then) {
  std::filesystem::remove(path);
  std::filesystem::remove(path + ".journal");
  std::filesystem::remove(path + "-wal");
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::unique_ptr<Subject> s = make();
    run_case(*s, path, wal, fail_at, fault, then, fds[1]);
  }
  ::close(fds[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  Report r;
  ::waitpid(pid, &r.status, 0);
  for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
    r.lines.push_back(text.substr(at, nl - at));
  return r;
}

// Memory-backed when the system has it: the cases sync thousands of times.
std::filesystem::path case_dir(const char* prefix) {
  std::string tmpl = (std::filesystem::is_directory("/dev/shm") && ::access("/dev/shm", W_OK) == 0
                          ? std::filesystem::path("/dev/shm")
                          : std::filesystem::temp_directory_path()) /
                     (std::string(prefix) + "XXXXXX");
  if (!::mkdtemp(tmpl.data())) return testing_support::fresh_test_dir(prefix);
  return tmpl;
}

template <class MakeSubject>
void check_every_call(MakeSubject make, const char* dir_prefix) {
  const auto dir = case_dir(dir_prefix);
  // Every write-ahead commit of two frames or more is followed by the
  // automatic checkpoint, whose calls fail in turn too.
  ravezeveze::g_wal_checkpoint_frames = 2;
  const std::string path = (dir / "f.db").string();
  for (bool wal : {false, true}) {
    SCOPED_TRACE(wal ? "write-ahead" : "rollback journal");
    Report clean = fork_case(make, path, wal, -1, Fault::Once, Then::Crash);
    ASSERT_EQ(clean.value("committed"), "1") << ::testing::PrintToString(clean.lines);
    const int calls = std::stoi(clean.value("calls"));
    ASSERT_GT(calls, 0);
    Keys earlier{1, 2};
    Keys with = earlier;
    for (std::int64_t id = kFirstNew; id < kFirstNew + new_rows(wal); ++id) with.insert(id);
    if (std::string(dir_prefix).find("engine") != std::string::npos) with.insert(-1);
    for (Fault fault : {Fault::Once, Fault::Persistent, Fault::Torn}) {
      for (Then then : {Then::Retry, Then::Rollback, Then::RollbackThenCrash, Then::Crash}) {
        for (int at = 0; at < calls; ++at) {
          SCOPED_TRACE(std::string(name(fault)) + ", then " + name(then) + ", call " + std::to_string(at) + " of " +
                       std::to_string(calls));
          Report r = fork_case(make, path, wal, at, fault, then);
          const bool crashed = then == Then::Crash || then == Then::RollbackThenCrash;
          const std::string reported = r.value("committed");
          ASSERT_TRUE(reported == "0" || reported == "1") << ::testing::PrintToString(r.lines);
          for (const auto& l : r.lines) EXPECT_TRUE(l.rfind("fault", 0) != 0 && l.rfind("error", 0) != 0) << l;
          EXPECT_TRUE(crashed ? WIFSIGNALED(r.status) : WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0);
          std::unique_ptr<Subject> s = make();
          Keys found;
          std::vector<std::string> problems;
          ASSERT_EQ(s->reopen_and_look(path, found, problems), "");
          EXPECT_EQ(found, reported == "1" ? with : earlier) << "reported committed: " << reported;
          EXPECT_EQ(problems, std::vector<std::string>{});
        }
      }
    }
  }
  ravezeveze::g_wal_checkpoint_frames = ravezeveze::kWalCheckpointFrames;
  std::filesystem::remove_all(dir);
}

// A transaction that changed nothing (no write at all, a read, a write that
// found no row, a row written with the values it had) makes no write or
// sync call, in either mode; one that changed a row does.
TEST(EmptyCommits, WriteAndSyncNothing) {
  const auto dir = case_dir("empty_commit_");
  for (bool wal : {false, true}) {
    SCOPED_TRACE(wal ? "write-ahead" : "rollback journal");
    const std::string path = (dir / (wal ? "wal.db" : "journal.db")).string();
    auto c = conn::Connection::open(path);
    ASSERT_TRUE(c) << c.error().text();
    for (const char* sql : {"CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)", "INSERT INTO t (id, v) VALUES (1, 'a')",
                            wal ? "PRAGMA journal_mode = WAL" : "SELECT 1 FROM t"})
      ASSERT_TRUE((*c)->execute_inner(sql, {}, std::nullopt)) << sql;
    const struct {
      std::vector<std::string> statements;
      bool changes;
    } cases[] = {
        {{"BEGIN", "COMMIT"}, false},
        {{"BEGIN", "SELECT v FROM t", "COMMIT"}, false},
        {{"BEGIN", "DELETE FROM t WHERE id = 9", "UPDATE t SET v = 'b' WHERE id = 9", "COMMIT"}, false},
        {{"BEGIN", "UPDATE t SET v = 'a' WHERE id = 1", "COMMIT"}, false},
        {{"UPDATE t SET v = 'a' WHERE id = 1"}, false},
        {{"UPDATE t SET v = 'c' WHERE id = 1"}, true},
        // A row changed and changed back: the journal's before-images tell
        // (write-ahead mode keeps none, and writes the page).
        {{"BEGIN", "UPDATE t SET v = 'b' WHERE id = 1", "UPDATE t SET v = 'c' WHERE id = 1", "COMMIT"}, false},
    };
    for (const auto& k : cases) {
      if (wal && &k == &cases[std::size(cases) - 1]) continue;
      SCOPED_TRACE(::testing::PrintToString(k.statements));
      int calls = 0;
      ravezeveze::io::testing::set_fault_hook([&](Op op, int, std::string_view) {
        calls += counted(op);
        return 0;
      });
      for (const auto& sql : k.statements) EXPECT_TRUE((*c)->execute_inner(sql, {}, std::nullopt)) << sql;
      ravezeveze::io::testing::set_fault_hook({});
      EXPECT_EQ(calls > 0, k.changes) << calls << " calls";
    }
  }
  std::filesystem::remove_all(dir);
}

TEST(CommitFaults, ThroughStore) {
  check_every_call([] { return std::unique_ptr<Subject>(new StoreSubject); }, "commit_fault_store_");
}

TEST(CommitFaults, ThroughTheEngine) {
  check_every_call([] { return std::unique_ptr<Subject>(new EngineSubject); }, "commit_fault_engine_");
}

}  // namespace
}  // namespace vazizuvaruv

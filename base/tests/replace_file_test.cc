// Crash-safe replacement: every step failed in turn leaves the target as it
// was and (unless the writer keeps it) no temporary file behind.
#include "base/replace_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

namespace base {
namespace {

namespace fs = std::filesystem;
using testing::Op;
using Step = ReplaceError::Step;

// Gives each test its own new directory, so names() can compare the complete listing and a stray
// temporary shows up as an extra name.
class ReplaceFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/base-replace-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The hook outlives the test body unless it is cleared, and a failed ASSERT can leave a test
    // while one is still installed.
    testing::set_fault_hook({});
    fs::remove_all(dir_);
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  // A file that cannot be opened reads as an empty string, so a missing target fails the content
  // comparison instead of throwing.
  static std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void write(const std::string& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
  }
  // Runs begin, write and commit in that order and returns the first error. After a failed write
  // commit is not called, and the replacement is destroyed on return.
  std::expected<void, ReplaceError> replace(const std::string& bytes, const ReplaceOptions& options) {
    auto r = FileReplacement::begin(path("t.tmp"), path("t"), options);
    if (!r) return std::unexpected(std::move(r.error()));
    if (auto st = r->write(bytes.data(), bytes.size()); !st) return st;
    return r->commit();
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted to compare with fixed
    // lists.
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
};

TEST_F(ReplaceFileTest, ReplacesTheTargetWholeWithTheSyncsAsked) {
  write(path("t"), "old");
  // Each case pairs the options with the expected counts of full and data syncs. With kData the
  // file counts as a data sync while the directory still gets a full one, hence {1, 1}.
  const std::pair<ReplaceOptions, std::pair<int, int>> cases[] = {
      {{}, {2, 0}},  // the file and the directory, full syncs
      {{.file_sync = ReplaceOptions::Sync::kData}, {1, 1}},
      {{.file_sync = ReplaceOptions::Sync::kNone, .sync_directory = false}, {0, 0}},
  };
  for (const auto& [options, syncs] : cases) {
    int full = 0, data = 0;
    // A hook that returns 0 lets the operation go ahead, so this one only counts.
    testing::set_fault_hook([&](Op op, int, std::string_view) {
      full += op == Op::Sync;
      data += op == Op::DataSync;
      return 0;
    });
    ASSERT_TRUE(replace("new content", options));
    testing::set_fault_hook({});
    EXPECT_EQ(read(path("t")), "new content");
    EXPECT_EQ(names(), std::vector<std::string>{"t"});
    EXPECT_EQ(std::make_pair(full, data), syncs);
  }
}

TEST_F(ReplaceFileTest, EachFailingStepLeavesTheTargetAndNoTemporary) {
  // Removing an old temporary and opening the new one both belong to the Create step, so two
  // operations map to it. The Sync case stops at the file's own sync, which comes before the
  // rename and the directory sync.
  const std::pair<Op, Step> cases[] = {
      {Op::Unlink, Step::Create}, {Op::Open, Step::Create}, {Op::Write, Step::Write},
      {Op::Sync, Step::Sync},     {Op::Rename, Step::Rename},
  };
  for (bool keep : {false, true}) {
    for (auto [op, step] : cases) {
      SCOPED_TRACE(static_cast<int>(op));
      // With keep set, a temporary left by one case would still be there for the next and upset
      // its existence check.
      fs::remove(path("t.tmp"));
      write(path("t"), "old");
      testing::set_fault_hook([op](Op o, int, std::string_view) { return o == op ? EIO : 0; });
      auto st = replace("new", {.keep_temp_on_failure = keep});
      testing::set_fault_hook({});
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().step, step);
      EXPECT_EQ(st.error().error.text(), "Input/output error (os error 5)");
      EXPECT_EQ(read(path("t")), "old");
      // A kept temporary is there only once the writer created it.
      const bool created = step != Step::Create;
      EXPECT_EQ(fs::exists(path("t.tmp")), keep && created);
    }
  }
}

TEST_F(ReplaceFileTest, AFailedDirectorySyncKeepsTheRename) {
  write(path("t"), "old");
  // The counter lives in the lambda and picks the second full sync: the first is the file's, the
  // second the directory's, made after the rename.
  testing::set_fault_hook(
      [n = 0](Op op, int, std::string_view) mutable { return op == Op::Sync && ++n == 2 ? EIO : 0; });
  auto st = replace("new", {});
  testing::set_fault_hook({});
  // An error from this step does not mean the target is unchanged: the new content is already in
  // place, and the step field is what tells the caller so.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().step, Step::DirectorySync);
  EXPECT_EQ(read(path("t")), "new");
  EXPECT_EQ(names(), std::vector<std::string>{"t"});
  // Where asked, a directory that cannot be opened is not synced and not a failure.
  testing::set_fault_hook([](Op op, int, std::string_view p) {
    // The temporary's name ends in .tmp and opens normally, so only the open of the directory is
    // refused.
    return op == Op::Open && !p.ends_with(".tmp") ? EACCES : 0;
  });
  EXPECT_TRUE(replace("newer", {.skip_unreadable_directory = true}));
  auto refused = replace("newest", {});
  testing::set_fault_hook({});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().step, Step::DirectorySync);
  EXPECT_EQ(read(path("t")), "newest");
}

TEST_F(ReplaceFileTest, AnAbandonedReplacementRemovesItsTemporary) {
  write(path("t"), "old");
  {
    auto r = FileReplacement::begin(path("t.tmp"), path("t"), {});
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->write("half", 4));
    // Leaving the block destroys the new owner without a commit, and that removes the temporary.
    // The moved-from object is destroyed after it and has nothing left to remove.
    FileReplacement moved(std::move(*r));  // the moved-from one abandons nothing
    EXPECT_TRUE(fs::exists(path("t.tmp")));
  }
  EXPECT_EQ(names(), std::vector<std::string>{"t"});
  EXPECT_EQ(read(path("t")), "old");
}

// Whatever stands at the temporary name is replaced by a file of our own:
// a link's target keeps its bytes and its mode.
TEST_F(ReplaceFileTest, LinksAtTheTemporaryNameAreNeverWrittenThrough) {
  // Each plant function puts something different at the temporary name before the replacement
  // begins: two kinds of link to the victim, and a plain file longer than the new content of that
  // round.
  const struct {
    const char* name;
    void (*plant)(const fs::path& victim, const fs::path& temp);
  } cases[] = {
      {"symbolic link", [](const fs::path& v, const fs::path& t) { fs::create_symlink(v, t); }},
      {"hard link", [](const fs::path& v, const fs::path& t) { fs::create_hard_link(v, t); }},
      {"stale file", [](const fs::path&, const fs::path& t) { std::ofstream(t) << "stale and longer"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(path("victim"), "keep me");
    // The mode is set outright so that the umask cannot affect it. It differs from the forced 0600
    // below, so a mode change made through either link would show on the victim.
    fs::permissions(path("victim"), static_cast<fs::perms>(0644));
    c.plant(path("victim"), path("t.tmp"));
    ASSERT_TRUE(replace(c.name, {.mode = 0600, .force_mode = true}));
    // The content is the case's own name, so a target left over from the previous round cannot
    // pass.
    EXPECT_EQ(read(path("t")), c.name);
    EXPECT_EQ(read(path("victim")), "keep me");
    EXPECT_EQ(fs::status(path("victim")).permissions() & fs::perms::all, static_cast<fs::perms>(0644));
    EXPECT_EQ(names(), (std::vector<std::string>{"t", "victim"}));
  }
}

// kUnique: replacements begun at once with one temporary name never share a
// file, a name someone already holds draws another, and a failure removes
// only the replacement's own temporary.
TEST_F(ReplaceFileTest, UniqueTemporariesAreEachReplacementsOwn) {
  const ReplaceOptions unique{.temp = ReplaceOptions::Temp::kUnique};
  write(path("t.tmp"), "someone else's");
  auto a = FileReplacement::begin(path("t.tmp"), path("a"), unique);
  auto b = FileReplacement::begin(path("t.tmp"), path("b"), unique);
  ASSERT_TRUE(a && b);
  for (const auto* r : {&*a, &*b}) {
    const std::string name = fs::path(r->temp_path()).filename().string();
    // The name given to begin serves as a prefix: "t.tmp." is 6 characters and 8 lowercase hex
    // digits follow, 14 in all. The search below starts at index 6 to check just those digits.
    ASSERT_EQ(name.size(), std::string("t.tmp.").size() + 8) << name;
    EXPECT_TRUE(name.starts_with("t.tmp.")) << name;
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 6), std::string::npos) << name;
  }
  EXPECT_NE(a->temp_path(), b->temp_path());
  ASSERT_TRUE(a->write("A", 1));
  ASSERT_TRUE(b->write("B", 1));
  // The commits run in the opposite order to the begins, so neither replacement may depend on the
  // other being finished first.
  ASSERT_TRUE(b->commit());
  ASSERT_TRUE(a->commit());
  EXPECT_EQ(read(path("a")), "A");
  EXPECT_EQ(read(path("b")), "B");
  EXPECT_EQ(read(path("t.tmp")), "someone else's");
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "b", "t.tmp"}));

  // A taken name (here: said taken by the hook) draws another; one taken
  // every time gives up with EEXIST.
  for (int taken : {3, 1000}) {
    SCOPED_TRACE(taken);
    std::vector<std::string> tried;
    testing::set_fault_hook([&](Op op, int, std::string_view p) {
      if (op != Op::Open) return 0;
      tried.emplace_back(p);
      return static_cast<int>(tried.size()) <= taken ? EEXIST : 0;
    });
    auto r = FileReplacement::begin(path("t.tmp"), path("c"), unique);
    testing::set_fault_hook({});
    if (taken == 3) {
      ASSERT_TRUE(r);
      ASSERT_EQ(tried.size(), 4u);
      EXPECT_EQ(r->temp_path(), tried.back());
      EXPECT_EQ(std::set<std::string>(tried.begin(), tried.end()).size(), 4u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().step, Step::Create);
      EXPECT_EQ(r.error().error.code, EEXIST);
    }
  }
  // The replacement that did succeed was never committed, so its temporary went when it left scope
  // and no "c" was created.
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "b", "t.tmp"}));

  // A failed write removes the replacement's own temporary and nothing else.
  auto c = FileReplacement::begin(path("t.tmp"), path("a"), unique);
  ASSERT_TRUE(c);
  testing::set_fault_hook([](Op op, int, std::string_view) { return op == Op::Write ? EIO : 0; });
  // The replacement is still alive when the directory is listed below, so the failed write itself
  // has to remove the temporary; leaving that to the destructor would be too late.
  EXPECT_FALSE(c->write("C", 1));
  testing::set_fault_hook({});
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "b", "t.tmp"}));
  EXPECT_EQ(read(path("a")), "A");
}

TEST_F(ReplaceFileTest, ModeFollowsTheUmaskUnlessForced) {
  // The umask belongs to the whole process, so the old value is kept and put back at the end. Here
  // 0666 with the bits of 027 cleared gives 0640.
  const mode_t old = ::umask(027);
  ASSERT_TRUE(replace("x", {.mode = 0666}));
  EXPECT_EQ(fs::status(path("t")).permissions() & fs::perms::all, static_cast<fs::perms>(0640));
  ::umask(0277);
  // Under umask 0277 a plain 0600 would come out as 0400, so seeing 0600 shows that the mode was
  // set regardless of the umask.
  ASSERT_TRUE(replace("x", {.mode = 0600, .force_mode = true}));
  EXPECT_EQ(fs::status(path("t")).permissions() & fs::perms::all, static_cast<fs::perms>(0600));
  // The same must hold for a temporary with a generated name.
  ASSERT_TRUE(replace("x", {.temp = ReplaceOptions::Temp::kUnique, .mode = 0600, .force_mode = true}));
  EXPECT_EQ(fs::status(path("t")).permissions() & fs::perms::all, static_cast<fs::perms>(0600));
  ::umask(old);
}

}  // namespace
}  // namespace base

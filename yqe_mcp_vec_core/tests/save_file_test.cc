#include "yqe_mcp_vec_core/save_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/io.h"
#include "test_vectors.h"

namespace yqe_mcp_vec_core {
namespace {

namespace fs = std::filesystem;

class SaveFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("vec_core_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const char* name) const { return (dir_ / name).string(); }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  static std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  static void write(const std::string& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
  }
  // magic + CRC of `payload` + payload
  static std::string file_of(const std::string& payload) {
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(payload.data()), static_cast<uInt>(payload.size())));
    std::string out = "ZVECIDX1";
    out.append(reinterpret_cast<const char*>(&crc), 4);
    return out + payload;
  }
  template <class T>
  static std::string le(T v) {
    return std::string(reinterpret_cast<const char*>(&v), sizeof v);
  }

  fs::path dir_;
};

TEST_F(SaveFileTest, BytesOfASmallIndex) {
  ExactIndex index(2, 0);
  ASSERT_TRUE(index.add_one(std::vector<float>{3.0f, 4.0f}, -2));
  ASSERT_TRUE(index.add_one(std::vector<float>{0.0f, 5.0f}, 9));
  ASSERT_TRUE(index.mark_deleted(9));
  ASSERT_TRUE(SaveFile::write(index, path("index.bin")));
  const std::string payload = le<std::uint64_t>(2) + le<std::uint64_t>(2) + le<std::int64_t>(-2) +
                              le<std::int64_t>(9) + std::string("\0\1", 2) + le(0.6f) + le(0.8f) + le(0.0f) +
                              le(1.0f);
  EXPECT_EQ(read(path("index.bin")), file_of(payload));
  EXPECT_EQ(names(), std::vector<std::string>{"index.bin"});  // no temporary left
}

TEST_F(SaveFileTest, RoundTrip) {
  // Width 0 too: its vectors have no storage at all.
  for (std::size_t dim : {7, 0}) {
    SCOPED_TRACE("dim " + std::to_string(dim));
    std::mt19937_64 rng(5);
    ExactIndex index(dim, 0);
    for (std::int64_t label = 0; label < 50; ++label)
      ASSERT_TRUE(index.add_one(random_vector(rng, dim), label * 11));
    ASSERT_TRUE(index.mark_deleted(33));
    ASSERT_TRUE(SaveFile::write(index, path("a")));
    ExactIndex back = SaveFile::read(path("a"), 0).value();
    EXPECT_EQ(back.dim(), dim);
    EXPECT_EQ(back.capacity(), 50u);
    EXPECT_EQ(back.labels(), index.labels());
    EXPECT_EQ(back.read_vectors(index.labels()).value(), index.read_vectors(index.labels()).value());
    EXPECT_TRUE(back.is_deleted(3));
    std::vector<float> q = random_vector(rng, dim);
    expect_same(back.top_k(q, 20), index.top_k(q, 20));
    EXPECT_EQ(SaveFile::read(path("a"), 1000).value().capacity(), 1000u);
  }
}

TEST_F(SaveFileTest, EmptyIndexIs28Bytes) {
  ASSERT_TRUE(SaveFile::write(ExactIndex(5, 3), path("e.idx")));
  EXPECT_EQ(read(path("e.idx")).size(), 28u);
  ExactIndex back = SaveFile::read(path("e.idx"), 0).value();
  EXPECT_EQ(back.dim(), 5u);
  EXPECT_EQ(back.element_count(), 0u);
}

TEST_F(SaveFileTest, LoadChecksInOrder) {
  const std::string good_payload = le<std::uint64_t>(1) + le<std::uint64_t>(1) + le<std::int64_t>(4) +
                                   std::string(1, '\0') + le(1.0f);
  std::string wrong_crc = file_of(std::string(8, 'x'));
  wrong_crc[8] ^= 1;
  const std::uint64_t big = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    std::string bytes;
    std::string message;
  };
  const Case cases[] = {
      {"eleven bytes", std::string("ZVECIDX1abc"), "not an exact-vec index file"},
      {"other magic", "ZVECIDX2" + file_of(good_payload).substr(8), "not an exact-vec index file"},
      {"wrong CRC", wrong_crc, "exact-vec index CRC mismatch"},
      {"short payload", file_of(std::string(8, 'x')), "exact-vec index truncated header"},
      {"one byte more", file_of(good_payload + "!"), "exact-vec index length 30 != expected 29"},
      {"one byte less", file_of(good_payload.substr(0, 28)), "exact-vec index length 28 != expected 29"},
      {"huge dim, tiny file", file_of(le<std::uint64_t>(1ull << 62) + le<std::uint64_t>(1)),
       "exact-vec index length 16 != expected 18446744073709551615"},
      {"overflowing header", file_of(le<std::uint64_t>(big) + le<std::uint64_t>(big)),
       "exact-vec index length 16 != expected 18446744073709551615"},
      {"overflowing n", file_of(le<std::uint64_t>(0) + le<std::uint64_t>(big / 4)),
       "exact-vec index length 16 != expected 18446744073709551615"},
  };
  for (const Case& c : cases) {
    write(path("f"), c.bytes);
    auto r = SaveFile::read(path("f"), 0);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
    EXPECT_EQ(r.error().kind(), VecError::Kind::Format) << c.name;
  }
  write(path("f"), file_of(good_payload));
  EXPECT_TRUE(SaveFile::read(path("f"), 0));
}

// An index large enough to be read in several pieces, with a partial last
// block, deleted slots and a label in two slots.
ExactIndex pieced_index() {
  constexpr std::size_t kDim = 384;
  std::mt19937_64 rng(12);
  ExactIndex index(kDim, 0);
  for (std::int64_t label = 0; label < 16 * 150 + 7; ++label)
    EXPECT_TRUE(index.add_one(random_vector(rng, kDim), label * 7 - 500));
  for (std::int64_t label = 0; label < 16 * 150 + 7; label += 13) EXPECT_TRUE(index.mark_deleted(label * 7 - 500));
  return index;
}

// Loaded and saved again, a file comes back byte for byte, whatever pieces
// the load cut it into.
TEST_F(SaveFileTest, LargeFileRoundTripsByteForByte) {
  const ExactIndex index = pieced_index();
  ASSERT_TRUE(SaveFile::write(index, path("a")));
  ExactIndex back = SaveFile::read(path("a"), 0).value();
  ASSERT_TRUE(SaveFile::write(back, path("b")));
  EXPECT_EQ(read(path("a")), read(path("b")));
  EXPECT_EQ(back.capacity(), index.element_count());
  EXPECT_EQ(back.read_vectors(std::vector<std::int64_t>{-500, 200}).value(),
            index.read_vectors(std::vector<std::int64_t>{-500, 200}).value());
  std::mt19937_64 rng(3);
  const std::vector<float> q = random_vector(rng, index.dim());
  expect_same(back.top_k(q, 50), index.top_k(q, 50));
}

// One changed byte anywhere, the length field included, fails the CRC check
// before anything else is judged.
TEST_F(SaveFileTest, ChangedByteAnywhereFailsTheCrc) {
  ASSERT_TRUE(SaveFile::write(pieced_index(), path("a")));
  const std::string good = read(path("a"));
  const std::size_t n = 16 * 150 + 7, floats_at = 28 + 9 * n;
  for (std::size_t at : {std::size_t{8}, std::size_t{12}, std::size_t{20}, std::size_t{28 + 8 * 5},
                         28 + 8 * n + 3, floats_at, floats_at + good.size() / 2, good.size() - 1}) {
    std::string bad = good;
    bad[at] ^= 0x10;
    write(path("bad"), bad);
    auto r = SaveFile::read(path("bad"), 0);
    ASSERT_FALSE(r) << at;
    EXPECT_EQ(r.error().message(), "exact-vec index CRC mismatch") << at;
  }
}

// Every single-bit flip in the header of a small file, an empty one included,
// is refused by the magic or the CRC, whatever capacity is asked for. With no
// slots the length check bounds nothing of dim: a flipped high bit of dim
// must not size the store before the CRC is judged.
TEST_F(SaveFileTest, FlippedHeaderBitIsRefusedBeforeAnythingIsSized) {
  ExactIndex small(4, 0);
  for (std::int64_t label : {7, -1, 30}) ASSERT_TRUE(small.add_one(std::vector<float>{1.0f, 2.0f, 0.0f, -3.0f}, label));
  ASSERT_TRUE(small.mark_deleted(-1));
  struct Case {
    const char* name;
    ExactIndex index;
  };
  Case cases[] = {{"empty, dim 4", ExactIndex(4, 3)}, {"empty, dim 384", ExactIndex(384, 0)}, {"three slots", std::move(small)}};
  for (Case& c : cases) {
    ASSERT_TRUE(SaveFile::write(c.index, path("a")));
    const std::string good = read(path("a"));
    for (std::size_t bit = 0; bit < 8 * 28; ++bit) {
      std::string bad = good;
      bad[bit / 8] ^= static_cast<char>(1 << (bit % 8));
      write(path("bad"), bad);
      for (std::uint64_t max_elements : {std::uint64_t{0}, std::uint64_t{1000}}) {
        auto r = SaveFile::read(path("bad"), max_elements);
        ASSERT_FALSE(r) << c.name << ", bit " << bit;
        EXPECT_EQ(r.error().message(), bit < 64 ? "not an exact-vec index file" : "exact-vec index CRC mismatch")
            << c.name << ", bit " << bit;
        EXPECT_EQ(r.error().kind(), VecError::Kind::Format) << c.name << ", bit " << bit;
      }
    }
  }
}

// A read that fails anywhere in the file fails the load with its OS error.
TEST_F(SaveFileTest, EachFailingReadFailsTheLoad) {
  ASSERT_TRUE(SaveFile::write(pieced_index(), path("a")));
  for (int fail_at = 0;; ++fail_at) {
    std::atomic<int> reads = 0;  // the pieces may be read on several threads
    base::testing::set_fault_hook([&](base::testing::Op op, int, std::string_view) {
      return op == base::testing::Op::Read && reads++ == fail_at ? EIO : 0;
    });
    auto r = SaveFile::read(path("a"), 0);
    base::testing::set_fault_hook({});
    if (reads <= fail_at) {
      ASSERT_TRUE(r);  // every read was tried and passed
      ASSERT_GT(fail_at, 3);
      break;
    }
    ASSERT_FALSE(r) << fail_at;
    EXPECT_EQ(r.error().message(), "read \"" + path("a") + "\": Input/output error (os error 5)") << fail_at;
  }
}

TEST_F(SaveFileTest, ReadErrorsQuoteThePath) {
  auto r = SaveFile::read(path("missing\t\"x\"\x01\xc2\x85"), 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "read \"" + (dir_ / "").string() +
                           "missing\\t\\\"x\\\"\\u{1}\\u{85}\": No such file or directory (os error 2)");
  EXPECT_EQ(SaveFile::read(dir_.string(), 0).error().message(),
            "read \"" + dir_.string() + "\": Is a directory (os error 21)");
  EXPECT_EQ(SaveFile::read(std::string("a\0b", 3), 0).error().message(), "read \"a\\0b\": Invalid argument (os error 22)");
}

// Only a regular file (or a link to one) is loaded: a FIFO is refused without
// waiting for a writer, a device without reading it, and neither is changed.
TEST_F(SaveFileTest, LoadRefusesWhatIsNotARegularFile) {
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  for (const std::string& p : {path("fifo"), std::string("/dev/null")}) {
    SCOPED_TRACE(p);
    ::alarm(5);  // a regression that blocks ends the test instead of hanging it
    auto r = SaveFile::read(p, 0);
    ::alarm(0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "read \"" + p + "\": not a regular file");
    EXPECT_EQ(r.error().kind(), VecError::Kind::Io);
  }
  EXPECT_TRUE(fs::is_fifo(path("fifo")));
  ExactIndex index(1, 0);
  ASSERT_TRUE(index.add_one(std::vector<float>{1.0f}, 7));
  ASSERT_TRUE(SaveFile::write(index, path("index.bin")));
  fs::create_symlink(path("index.bin"), path("link"));
  EXPECT_EQ(SaveFile::read(path("link"), 0).value().labels(), std::vector<std::int64_t>{7});
}

TEST_F(SaveFileTest, FlagsAndRepeatedLabelsAsStored) {
  // Label 4 in slots 0 and 2; slot 1 flagged with a 2.
  std::string payload = le<std::uint64_t>(1) + le<std::uint64_t>(3) + le<std::int64_t>(4) + le<std::int64_t>(5) +
                        le<std::int64_t>(4) + std::string("\0\2\0", 3) + le(1.0f) + le(0.5f) + le(-1.0f);
  write(path("dup"), file_of(payload));
  ExactIndex index = SaveFile::read(path("dup"), 1).value();
  EXPECT_EQ(index.capacity(), 3u);
  EXPECT_TRUE(index.is_deleted(1));
  EXPECT_EQ(index.read_vectors(std::vector<std::int64_t>{5}).value()[0][0], 0.5f);  // not renormalised
  EXPECT_EQ(index.read_vectors(std::vector<std::int64_t>{4}).value()[0][0], -1.0f);  // the last slot
  ASSERT_TRUE(index.mark_deleted(4));
  EXPECT_FALSE(index.is_deleted(0));
  EXPECT_TRUE(index.is_deleted(2));
  TopK found = index.top_k(std::vector<float>{1.0f}, 5);
  EXPECT_EQ(found.labels, (std::vector<std::int64_t>{4}));  // from slot 0
  EXPECT_EQ(index.labels(), (std::vector<std::int64_t>{4, 5, 4}));
  // Saved again, it keeps its three slots; flags are written as 0/1.
  ASSERT_TRUE(SaveFile::write(index, path("dup2")));
  const std::string again = read(path("dup2"));
  EXPECT_EQ(again.substr(12 + 16 + 24, 3), std::string("\0\1\1", 3));
}

TEST_F(SaveFileTest, TemporaryNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"index.bin", "index.tmp-vecidx"}, {"index", "index.tmp-vecidx"},
      {"a.b.c", "a.b.tmp-vecidx"},       {".idx", ".idx.tmp-vecidx"},
      {"d.x/index", "d.x/index.tmp-vecidx"}, {"/d/.h", "/d/.h.tmp-vecidx"},
      {"dir/f.", "dir/f.tmp-vecidx"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(temporary_path(in), want) << in;
}

TEST_F(SaveFileTest, NeverWritesThroughALinkAtTheTemporaryName) {
  write(path("victim"), "keep me");
  fs::create_symlink(path("victim"), path("index.tmp-vecidx"));
  fs::create_hard_link(path("victim"), path("other.tmp-vecidx"));
  ExactIndex index(1, 0);
  ASSERT_TRUE(index.add_one(std::vector<float>{1.0f}, 1));
  ASSERT_TRUE(SaveFile::write(index, path("index.bin")));
  ASSERT_TRUE(SaveFile::write(index, path("other.bin")));
  EXPECT_EQ(read(path("victim")), "keep me");
  EXPECT_TRUE(SaveFile::read(path("index.bin"), 0));
  EXPECT_TRUE(SaveFile::read(path("other.bin"), 0));
  // The links are not the save's to remove: they stay as planted.
  EXPECT_EQ(fs::read_symlink(path("index.tmp-vecidx")), path("victim"));
  EXPECT_EQ(names(), (std::vector<std::string>{"index.bin", "index.tmp-vecidx", "other.bin", "other.tmp-vecidx",
                                               "victim"}));
}

// Each save goes through a temporary of its own: the derived name, a dot and
// eight hex digits, a new one each time.
TEST_F(SaveFileTest, EachSaveHasATemporaryOfItsOwn) {
  std::vector<std::string> renamed;
  base::testing::set_fault_hook([&](base::testing::Op op, int, std::string_view p) {
    if (op == base::testing::Op::Rename) renamed.emplace_back(p);
    return 0;
  });
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(SaveFile::write(ExactIndex(1, 0), path("index.bin")));
  base::testing::set_fault_hook({});
  ASSERT_EQ(renamed.size(), 2u);
  EXPECT_NE(renamed[0], renamed[1]);
  for (const std::string& p : renamed) {
    ASSERT_TRUE(p.starts_with(path("index.tmp-vecidx."))) << p;
    EXPECT_EQ(p.size(), path("index.tmp-vecidx.").size() + 8) << p;
  }
}

// Two indexes saved at once, again and again, into one directory whose
// targets share the start of their temporary names: every save succeeds and
// reads back as its own index, byte for byte.
TEST_F(SaveFileTest, IndexesSavedAtOnceInOneDirectoryStayApart) {
  constexpr int kRounds = 150;
  struct Side {
    const char* target;
    ExactIndex index;
    std::string bytes;  // what a save of it writes
    std::string fault;  // the first thing that went wrong
  };
  Side sides[] = {{"idx.a", ExactIndex(2, 0), {}, {}}, {"idx.b", ExactIndex(3, 0), {}, {}}};
  ASSERT_TRUE(sides[0].index.add_one(std::vector<float>{1.0f, 0.0f}, 1));
  ASSERT_TRUE(sides[1].index.add_one(std::vector<float>{0.0f, 1.0f, 0.0f}, 2));
  ASSERT_TRUE(sides[1].index.add_one(std::vector<float>{0.0f, 0.0f, 1.0f}, 3));
  for (Side& side : sides) {
    ASSERT_TRUE(SaveFile::write(side.index, path(side.target)));
    side.bytes = read(path(side.target));
  }
  std::vector<std::thread> threads;
  for (Side& side : sides)
    threads.emplace_back([this, &side] {
      for (int round = 0; round < kRounds && side.fault.empty(); ++round) {
        if (auto saved = SaveFile::write(side.index, path(side.target)); !saved)
          side.fault = "round " + std::to_string(round) + ": save failed: " + saved.error().message();
        else if (read(path(side.target)) != side.bytes)
          side.fault = "round " + std::to_string(round) + ": the target holds another index";
      }
    });
  for (std::thread& t : threads) t.join();
  for (const Side& side : sides) {
    EXPECT_EQ(side.fault, "") << side.target;
    EXPECT_EQ(SaveFile::read(path(side.target), 0).value().labels(), side.index.labels()) << side.target;
  }
  EXPECT_EQ(names(), (std::vector<std::string>{"idx.a", "idx.b"}));
}

TEST_F(SaveFileTest, WriteFailuresReportTheOsError) {
  ExactIndex index(1, 0);
  EXPECT_EQ(SaveFile::write(index, path("no/such/dir/x.bin")).error().message(),
            "No such file or directory (os error 2)");
  // A failed rename leaves the target untouched and removes the temporary file.
  fs::create_directories(path("target.bin"));
  EXPECT_FALSE(SaveFile::write(index, path("target.bin")));
  EXPECT_EQ(names(), std::vector<std::string>{"target.bin"});
  EXPECT_TRUE(fs::is_directory(path("target.bin")));
}

// Each step of a save failed in turn through the fault hook: the error is the
// OS error's text, the old file stays whole, and the save's temporary file is
// gone. A failed directory sync comes after the rename, which stands.
TEST_F(SaveFileTest, EachFailingStepKeepsTheOldFile) {
  using base::testing::Op;
  ExactIndex old_index(1, 0);
  ASSERT_TRUE(old_index.add_one(std::vector<float>{1.0f}, 1));
  ExactIndex new_index(1, 0);
  ASSERT_TRUE(new_index.add_one(std::vector<float>{0.5f}, 2));
  const std::string dir = fs::canonical(dir_).string();
  struct Case {
    const char* name;
    std::function<bool(Op, int, std::string_view)> fails;
    bool renamed;
  };
  auto fd_is_dir = [&](int fd) { return fs::read_symlink("/proc/self/fd/" + std::to_string(fd)).string() == dir; };
  const Case cases[] = {
      {"open", [](Op op, int, std::string_view) { return op == Op::Open; }, false},
      {"write", [](Op op, int, std::string_view) { return op == Op::Write; }, false},
      {"sync", [&](Op op, int fd, std::string_view) { return op == Op::Sync && !fd_is_dir(fd); }, false},
      {"rename", [](Op op, int, std::string_view) { return op == Op::Rename; }, false},
      {"directory sync", [&](Op op, int fd, std::string_view) { return op == Op::Sync && fd_is_dir(fd); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(SaveFile::write(old_index, path("index.bin")));
    const std::string before = read(path("index.bin"));
    base::testing::set_fault_hook([&](Op op, int fd, std::string_view p) { return c.fails(op, fd, p) ? EIO : 0; });
    auto saved = SaveFile::write(new_index, path("index.bin"));
    base::testing::set_fault_hook({});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), "Input/output error (os error 5)");
    EXPECT_EQ(saved.error().kind(), VecError::Kind::Io);
    EXPECT_EQ(names(), std::vector<std::string>{"index.bin"});
    EXPECT_EQ(read(path("index.bin")) != before, c.renamed);
    EXPECT_TRUE(SaveFile::read(path("index.bin"), 0));
  }
}

TEST_F(SaveFileTest, FileModeFollowsTheUmask) {
  const mode_t old = ::umask(022);
  ASSERT_TRUE(SaveFile::write(ExactIndex(1, 0), path("m")));
  ::umask(old);
  EXPECT_EQ(fs::status(path("m")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

}  // namespace
}  // namespace yqe_mcp_vec_core

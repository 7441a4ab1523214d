// Index hand-over: the settings' parsing, path keys, the sidecar's codec and
// gate, the built-index cache between a writer and its readers, and the
// read-view refresh.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "ast.h"
#include "base/io.h"
#include "conn/parts.h"
#include "index/cbor_io.h"
#include "index/handover.h"
#include "index/index_codec.h"
#include "index/sidecar.h"
#include "meta.h"
#include "test_dir.h"

namespace vazizuvaruv::conn {
namespace {

namespace fs = std::filesystem;

TEST(HandoverSettings, Parse) {
  const struct {
    const char* text;
    std::optional<std::uint64_t> value;
  } cases[] = {
      {"100", 100},
      {"+100", 100},
      {"0", 0},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"100ms", std::nullopt},
      {" 100", std::nullopt},
      {"100 ", std::nullopt},
      {"-1", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"1e3", std::nullopt},
      {"\xff", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(handover::parse_setting(c.text), c.value) << c.text;
  EXPECT_EQ(handover::parse_setting(nullptr), std::nullopt);
}

TEST(HandoverSettings, HugeDurationsAreBoundedAndAddable) {
  const auto cap = std::chrono::seconds(std::int64_t{1} << 32);
  EXPECT_EQ(handover::bounded_seconds(UINT64_MAX), cap);
  EXPECT_EQ(handover::bounded_millis(UINT64_MAX), cap);
  EXPECT_EQ(handover::bounded_millis(250), std::chrono::milliseconds(250));
  const auto now = handover::Clock::now();
  EXPECT_GT(now + handover::bounded_seconds(UINT64_MAX), now);
}

TEST(HandoverKeys, PathKey) {
  const struct {
    const char* path;
    const char* key;
  } cases[] = {
      {"a/b", "a/b"},         {"a//b", "a/b"},   {"a/b/", "a/b"},    {"a/./b", "a/b"},
      {"./a", "./a"},         {".//a/.", "./a"}, {"/x//y/", "/x/y"}, {"/./a", "/a"},
      {"a/../b", "a/../b"},   {"/", "/"},        {"db", "db"},
  };
  for (const auto& c : cases) EXPECT_EQ(handover::path_key(c.path), c.key) << c.path;
}

TEST(HandoverKeys, SidecarPath) {
  EXPECT_EQ(sidecar::sidecar_path("records.db"), "records.colindex");
  EXPECT_EQ(sidecar::sidecar_path("dir/x.db"), "dir/records.colindex");
  EXPECT_EQ(sidecar::sidecar_path("/x.db"), "/records.colindex");
}

// ------------------------------------------------------------ codec

sidecar::Container sample_container(bool identity) {
  sidecar::TableEntry e;
  e.table = "t";
  e.columns = {"a", "b"};
  e.generation = -3;
  e.row_count = 7;
  auto map = std::make_shared<ColIndex::Map>();
  (*map)[ColIndex::Key{"a", "i1"}] = {1, 2};
  e.index = ColIndex::from_parts({"a", "b"}, map, true);
  auto ids = std::make_shared<IdIndex::Map>();
  (*ids)["r1"] = 1;
  e.id_index = IdIndex::from_parts(ids, true);
  if (identity) e.db_identity = "1:2:3:4";
  sidecar::Container c;
  c.tables.push_back(std::move(e));
  return c;
}

std::string as_text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(SidecarCodec, RoundTrip) {
  for (bool identity : {false, true}) {
    auto decoded = sidecar::decode(as_text(sidecar::encode(sample_container(identity))));
    ASSERT_TRUE(decoded);
    ASSERT_EQ(decoded->tables.size(), 1u);
    const sidecar::TableEntry& e = decoded->tables[0];
    EXPECT_EQ(decoded->format_version, 3u);
    EXPECT_EQ(e.table, "t");
    EXPECT_EQ(e.columns, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(e.generation, -3);
    EXPECT_EQ(e.row_count, 7u);
    EXPECT_TRUE(e.index.built());
    EXPECT_EQ(e.index.probe("a", Value::integer(1)), (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(e.id_index.lookup("r1"), 1);
    EXPECT_FALSE(e.ordered_index.built());
    EXPECT_EQ(e.db_identity, identity ? "1:2:3:4" : "");
  }
}

TEST(SidecarCodec, EveryTruncationAndTrailingByteIsRejected) {
  const std::string whole = as_text(sidecar::encode(sample_container(true)));
  for (std::size_t n = 0; n < whole.size(); ++n) EXPECT_FALSE(sidecar::decode(whole.substr(0, n))) << n;
  EXPECT_FALSE(sidecar::decode(whole + '\0'));
}

// A container written field by field, to shape entries the encoder never makes.
struct Hand {
  cbor::Writer w;
  void entry(bool with_row_count, bool twice) {
    w.map(3 + (with_row_count ? 1 : 0) + (twice ? 1 : 0) + 1);
    w.text("table");
    w.text("t");
    w.text("columns");
    w.array(1);
    w.text("a");
    w.text("generation");
    w.integer(1);
    if (with_row_count) {
      w.text("row_count");
      w.uint(0);
    }
    if (twice) {
      w.text("generation");
      w.integer(1);
    }
    w.text("index");
    write_index(w, ColIndex({"a"}));
  }
  std::string container(std::uint64_t version, bool with_row_count, bool twice, bool unknown_key) {
    w.map(unknown_key ? 3 : 2);
    if (unknown_key) {
      w.text("written_by");
      w.array(1);
      w.text("a later version");
    }
    w.text("format_version");
    w.uint(version);
    w.text("tables");
    w.array(1);
    entry(with_row_count, twice);
    return as_text(w.take());
  }
};

TEST(SidecarCodec, HandWrittenShapes) {
  const struct {
    const char* name;
    std::uint64_t version;
    bool row_count, twice, unknown;
    bool decodes;
  } cases[] = {
      {"minimal entry, no optional keys", 3, true, false, false, true},
      {"unknown key skipped", 3, true, false, true, true},
      {"other version still decodes", 2, true, false, false, true},
      {"row_count missing", 3, false, false, false, false},
      {"key given twice", 3, true, true, false, false},
      {"version beyond 32 bits", std::uint64_t{1} << 32, true, false, false, false},
  };
  for (const auto& c : cases) {
    Hand h;
    auto decoded = sidecar::decode(h.container(c.version, c.row_count, c.twice, c.unknown));
    ASSERT_EQ(decoded.has_value(), c.decodes) << c.name;
    if (!decoded) continue;
    EXPECT_EQ(decoded->format_version, c.version) << c.name;
    EXPECT_FALSE(decoded->tables.at(0).id_index.built()) << c.name;
    EXPECT_TRUE(decoded->tables.at(0).db_identity.empty()) << c.name;
  }
}

// The encoded "tables" value of a file the encoder wrote (its last value),
// and the file's bytes before it.
struct Split {
  std::string head, tables;
};
Split split_file(const std::string& whole) {
  const std::size_t key = whole.find("\x66tables");
  EXPECT_NE(key, std::string::npos);
  const std::size_t start = key + 7;
  return {whole.substr(0, start), whole.substr(start)};
}

std::uint32_t crc32_of(std::string_view bytes) {
  return static_cast<std::uint32_t>(
      ::crc32_z(::crc32_z(0, nullptr, 0), reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

TEST(SidecarCodec, WrittenWithTheChecksumBeforeTheTables) {
  const std::string whole = as_text(sidecar::encode(sample_container(true)));
  const Split s = split_file(whole);
  cbor::Writer head;
  head.map(3);
  head.text("format_version");
  head.uint(3);
  head.text("tables_crc32");
  head.uint(crc32_of(s.tables));
  head.text("tables");
  EXPECT_EQ(s.head, as_text(head.bytes()));
}

// Containers built around the encoded tables of one file, with the checksum
// entry shaped by each case. Files written without it are read as before.
TEST(SidecarCodec, ChecksumIsVerifiedWhenPresent) {
  const std::string tables = split_file(as_text(sidecar::encode(sample_container(false)))).tables;
  const std::uint32_t crc = crc32_of(tables);
  const std::string tagged = "\xd9\xd9\xf7" + tables;  // the self-describing tag in front
  auto written = [](auto put) {
    cbor::Writer w;
    put(w);
    return as_text(w.take());
  };
  auto entry = [&](auto put_value) {
    return written([&](cbor::Writer& w) {
      w.text("tables_crc32");
      put_value(w);
    });
  };
  auto uint_entry = [&](std::uint64_t v) { return entry([v](cbor::Writer& w) { w.uint(v); }); };
  // A container with the checksum entries given, before or after the tables.
  auto container = [&](const std::string& tables_value, const std::vector<std::string>& entries, bool first) {
    std::string checksums;
    for (const std::string& e : entries) checksums += e;
    const std::string head = written([&](cbor::Writer& w) { w.map(2 + entries.size()); });
    const std::string rest = written([](cbor::Writer& w) {
      w.text("format_version");
      w.uint(3);
      w.text("tables");
    });
    return first ? head + checksums + rest + tables_value : head + rest + tables_value + checksums;
  };
  const struct {
    const char* name;
    std::string bytes;
    bool decodes;
  } cases[] = {
      {"before the tables", container(tables, {uint_entry(crc)}, true), true},
      {"after the tables", container(tables, {uint_entry(crc)}, false), true},
      {"absent, as earlier writers wrote", container(tables, {}, false), true},
      {"covering a tag before the tables", container(tagged, {uint_entry(crc32_of(tagged))}, false), true},
      {"one bit off", container(tables, {uint_entry(crc ^ 0x100)}, false), false},
      {"missing the tag it should cover", container(tagged, {uint_entry(crc)}, false), false},
      {"beyond 32 bits", container(tables, {uint_entry(crc | std::uint64_t{1} << 32)}, false), false},
      {"negative", container(tables, {entry([](cbor::Writer& w) { w.integer(-1); })}, false), false},
      {"text", container(tables, {entry([](cbor::Writer& w) { w.text("0"); })}, false), false},
      {"given twice", container(tables, {uint_entry(crc), uint_entry(crc)}, false), false},
  };
  for (const auto& c : cases) {
    auto decoded = sidecar::decode(c.bytes);
    ASSERT_EQ(decoded.has_value(), c.decodes) << c.name;
    if (decoded) {
      EXPECT_EQ(decoded->tables.at(0).index.probe("a", Value::integer(1)).size(), 2u) << c.name;
    }
  }
}

// Every single-bit flip of a file is rejected, or decodes to a container the
// gate refuses (another format version), or to exactly the tables written
// (a flip in the checksum's key leaves a file read as one without it).
TEST(SidecarCodec, EverySingleBitFlipIsRejectedOrHarmless) {
  sidecar::Container c = sample_container(true);
  OrderedColIndex::Map buckets;
  buckets[OrderKey{1, SortKey{std::int64_t{4}}}] = {1, 2};
  buckets[OrderKey{2, SortKey{std::string("abc")}}] = {3};
  c.tables[0].ordered_index = OrderedColIndex::from_parts("a", std::move(buckets), true);
  c.tables.push_back(c.tables[0]);
  c.tables[1].table = "u";
  const std::string whole = as_text(sidecar::encode(c));
  const std::string tables = split_file(as_text(sidecar::encode(*sidecar::decode(whole)))).tables;
  for (std::size_t bit = 0; bit < whole.size() * 8; ++bit) {
    std::string flipped = whole;
    flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1 << (bit % 8)));
    auto decoded = sidecar::decode(flipped);
    if (!decoded || decoded->format_version != sidecar::kFormatVersion) continue;
    EXPECT_EQ(split_file(as_text(sidecar::encode(*decoded))).tables, tables) << "bit " << bit;
  }
}

// ------------------------------------------------------- connections

class Handover : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing_support::fresh_test_dir("vazizuvaruv_handover_");
    db_ = (dir_ / "db").string();
    writer_ = open(db_, false);
    // Readers then see exactly when a commit moved the file.
    run(*writer_, "PRAGMA journal_mode=WAL");
    run(*writer_, "CREATE TABLE t (id TEXT PRIMARY KEY, a INTEGER, b TEXT)");
    run(*writer_, "CREATE INDEX t_a ON t (a)");
    run(*writer_, "CREATE TABLE u (id TEXT, c INTEGER)");
    run(*writer_, "CREATE INDEX u_c ON u (c)");
    run(*writer_, "CREATE TABLE plain (x)");
    for (int i = 0; i < 5; ++i) {
      run(*writer_, "INSERT INTO t (id, a, b) VALUES ('r" + std::to_string(i) + "', " + std::to_string(i % 2) + ", 'x')");
      run(*writer_, "INSERT INTO u (id, c) VALUES ('u" + std::to_string(i) + "', " + std::to_string(i) + ")");
    }
  }
  void TearDown() override {
    writer_.reset();
    fs::remove_all(dir_);
  }

  static std::unique_ptr<Connection> open(const std::string& path, bool read_only) {
    auto c = read_only ? Connection::open_read_only(path) : Connection::open(path);
    EXPECT_TRUE(c) << path << ": " << c.error().text();
    return c ? std::move(*c) : nullptr;
  }
  static CursorState run(Connection& c, const std::string& sql) {
    auto r = c.execute_inner(sql, {}, std::nullopt);
    EXPECT_TRUE(r) << sql << ": " << r.error().text();
    return r ? std::move(*r) : CursorState::empty();
  }
  static bool col_built(const Connection& c, const std::string& table) { return c.col_index_ready(table); }
  static bool id_built(const Connection& c, const std::string& table) { return c.id_index_ready(table); }
  fs::path sidecar() const { return dir_ / "records.colindex"; }
  sidecar::Container read_sidecar() const {
    std::ifstream in(sidecar(), std::ios::binary);
    auto decoded = sidecar::decode(std::string(std::istreambuf_iterator<char>(in), {}));
    EXPECT_TRUE(decoded);
    return decoded.value_or(sidecar::Container{});
  }
  void write_sidecar(const std::string& bytes) const {
    std::ofstream(sidecar(), std::ios::binary | std::ios::trunc) << bytes;
  }
  // Reopens the writer (a sidecar is read at every open).
  void reopen_writer() {
    writer_.reset();
    writer_ = open(db_, false);
  }
  // Reopens the writer by another spelling of the path, as one in another
  // process would be: nothing it builds is handed to a reader, whose
  // refreshes then keep their indexes on their own.
  void reopen_writer_elsewhere() {
    writer_.reset();
    fs::create_directories(dir_ / "sub");
    writer_ = open((dir_ / "sub" / ".." / "db").string(), false);
  }

  fs::path dir_;
  std::string db_;
  std::unique_ptr<Connection> writer_;
};

TEST_F(Handover, PersistWritesEveryIndexedTableOwnerOnly) {
  ASSERT_TRUE(writer_->persist_col_indexes());
  struct stat st {};
  ASSERT_EQ(::stat(sidecar().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(dir_ / "records.colindex.tmp"));
  const sidecar::Container c = read_sidecar();
  ASSERT_EQ(c.tables.size(), 2u);
  EXPECT_EQ(c.tables[0].table, "t");
  EXPECT_EQ(c.tables[1].table, "u");
  EXPECT_EQ(c.tables[0].row_count, 5u);
  EXPECT_TRUE(c.tables[0].index.built());
  EXPECT_TRUE(c.tables[0].id_index.built());
  EXPECT_EQ(c.tables[0].db_identity, ConnectionParts::handover(*writer_).db_key().file);
  EXPECT_FALSE(ConnectionParts::handover(*writer_).db_key().file.empty());
  // The indexes built for the file stay with the writer.
  EXPECT_TRUE(col_built(*writer_, "u"));
}

TEST_F(Handover, PersistRefusals) {
  run(*writer_, "BEGIN");
  auto refused = writer_->persist_col_indexes();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "persist_col_indexes: cannot persist while a transaction is open");
  run(*writer_, "ROLLBACK");

  auto reader = open(db_, true);
  EXPECT_TRUE(reader->persist_col_indexes());
  EXPECT_FALSE(fs::exists(sidecar()));
}

// Whatever stands at the temporary name (a link planted there, or a file a
// crash left) is replaced, never written through: a link's target keeps its
// bytes and its mode.
TEST_F(Handover, PersistNeverWritesThroughTheTemporaryName) {
  const fs::path temp = dir_ / "records.colindex.tmp";
  const fs::path victim = dir_ / "victim";
  const fs::path elsewhere = dir_ / "elsewhere";
  const struct {
    const char* name;
    std::function<void()> plant;
  } cases[] = {
      {"hard link", [&] { fs::create_hard_link(victim, temp); }},
      {"symbolic link", [&] { fs::create_symlink(victim, temp); }},
      {"symbolic link to nothing", [&] { fs::create_symlink(elsewhere, temp); }},
      {"stale file", [&] { std::ofstream(temp) << "a longer file that a crash left behind"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(victim, std::ios::trunc) << "keep me";
    fs::permissions(victim, static_cast<fs::perms>(0644));
    fs::remove(sidecar());
    c.plant();
    ASSERT_TRUE(writer_->persist_col_indexes());
    std::ifstream in(victim, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me");
    EXPECT_EQ(fs::status(victim).permissions() & fs::perms::all, static_cast<fs::perms>(0644));
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(elsewhere)));
    EXPECT_EQ(fs::status(sidecar()).permissions() & fs::perms::all, static_cast<fs::perms>(0600));
    EXPECT_EQ(read_sidecar().tables.size(), 2u);
  }
}

// Each step of a persist failed in turn through the fault hook: the error
// names the step, the file already there stays as it was, and no temporary
// file is left.
TEST_F(Handover, FailedPersistLeavesTheOldSidecarAndNoTemporary) {
  using base::testing::Op;
  ASSERT_TRUE(writer_->persist_col_indexes());
  std::ifstream in(sidecar(), std::ios::binary);
  const std::string before(std::istreambuf_iterator<char>(in), {});
  run(*writer_, "INSERT INTO t (id, a, b) VALUES ('r9', 1, 'y')");
  const std::pair<Op, const char*> cases[] = {
      {Op::Open, "persist_col_indexes: write error: Input/output error"},
      {Op::Write, "persist_col_indexes: write error: Input/output error"},
      {Op::Sync, "persist_col_indexes: write error: Input/output error"},
      {Op::Rename, "persist_col_indexes: rename error: Input/output error"},
  };
  for (auto [op, message] : cases) {
    SCOPED_TRACE(message);
    base::testing::set_fault_hook([op](Op o, int, std::string_view p) {
      return o == op && (o == Op::Write || o == Op::Sync || p.ends_with("records.colindex.tmp")) ? EIO : 0;
    });
    auto st = writer_->persist_col_indexes();
    base::testing::set_fault_hook({});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), message);
    std::ifstream now(sidecar(), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(now), {}), before);
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "records.colindex.tmp")));
  }
  ASSERT_TRUE(writer_->persist_col_indexes());
  EXPECT_EQ(read_sidecar().tables[0].row_count, 6u);
}

TEST_F(Handover, OpeningAdoptsWhatPassesTheGate) {
  ASSERT_TRUE(writer_->persist_col_indexes());
  reopen_writer();
  EXPECT_TRUE(col_built(*writer_, "t"));
  EXPECT_TRUE(id_built(*writer_, "t"));
  // The writer owns what it adopted (its map is not shared with the decoded
  // file other connections adopt from): the map itself and this copy.
  EXPECT_EQ(ConnectionParts::tables(*writer_).col_indexes().at("t").shared_map().use_count(), 2);
  EXPECT_EQ(ConnectionParts::tables(*writer_).id_indexes().at("t").shared_map().use_count(), 2);

  run(*writer_, "INSERT INTO u (id, c) VALUES ('u9', 9)");  // u's generation moves on
  auto reader = open(db_, true);
  EXPECT_TRUE(col_built(*reader, "t"));
  EXPECT_FALSE(col_built(*reader, "u"));
  EXPECT_EQ(run(*reader, "SELECT id FROM u WHERE c = 9").rows.size(), 1u);
}

// Each case changes the written sidecar one way; "t" must then not be adopted.
TEST_F(Handover, GateRejections) {
  ASSERT_TRUE(writer_->persist_col_indexes());
  const sidecar::Container good = read_sidecar();
  const struct {
    const char* name;
    std::function<void(sidecar::Container&)> change;
    bool adopted;
  } cases[] = {
      {"unchanged", [](sidecar::Container&) {}, true},
      {"columns reordered", [](sidecar::Container& c) { std::reverse(c.tables[0].columns.begin(), c.tables[0].columns.end()); }, true},
      {"format version 2", [](sidecar::Container& c) { c.format_version = 2; }, false},
      {"generation", [](sidecar::Container& c) { c.tables[0].generation += 1; }, false},
      {"row count", [](sidecar::Container& c) { c.tables[0].row_count += 1; }, false},
      {"column set", [](sidecar::Container& c) { c.tables[0].columns.push_back("b"); }, false},
      // An older writer could persist an index made before the table's last
      // CREATE INDEX under the newer set.
      {"index over another set",
       [](sidecar::Container& c) {
         ColIndex& index = c.tables[0].index;
         index = ColIndex::from_parts({"b"}, index.shared_map(), true);
       },
       false},
      {"another file's identity", [](sidecar::Container& c) { c.tables[0].db_identity = "0:0:0:0"; }, false},
      {"no identity at all", [](sidecar::Container& c) { c.tables[0].db_identity.clear(); }, true},
      {"unknown table", [](sidecar::Container& c) { c.tables[0].table = "gone"; }, false},
  };
  for (const auto& c : cases) {
    sidecar::Container changed = good;
    c.change(changed);
    write_sidecar(as_text(sidecar::encode(changed)));
    auto reader = open(db_, true);
    ASSERT_TRUE(reader) << c.name;
    EXPECT_EQ(col_built(*reader, "t"), c.adopted) << c.name;
    EXPECT_EQ(id_built(*reader, "t"), c.adopted) << c.name;
  }
}

// Every single-bit flip of a written sidecar, each read by a new reader:
// whatever the reader adopts, its answers are those of a scan. The readers
// hand each other nothing through the process (its caches are emptied before
// each open), so what a reader holds at open came from the file.
TEST_F(Handover, NoSingleBitFlipOfTheSidecarChangesAnAnswer) {
  // The first statement to find an index unbuilt scans; the second builds it.
  for (int i = 0; i < 2; ++i) run(*writer_, "SELECT a FROM t ORDER BY a DESC LIMIT 2");
  ASSERT_TRUE(writer_->persist_col_indexes());
  ASSERT_TRUE(read_sidecar().tables.at(0).ordered_index.built());
  std::ifstream in(sidecar(), std::ios::binary);
  const std::string whole(std::istreambuf_iterator<char>(in), {});
  in.close();
  std::vector<std::string> queries = {"SELECT id FROM t WHERE a = 0", "SELECT id FROM t WHERE a = 1",
                                      "SELECT a FROM t WHERE id IN ('r0', 'r1', 'r2', 'r3', 'r4', 'r5')",
                                      "SELECT a FROM t ORDER BY a DESC LIMIT 3", "SELECT MAX(a) FROM t"};
  for (int c = 0; c < 6; ++c) queries.push_back("SELECT id FROM u WHERE c = " + std::to_string(c));
  auto answers = [&](Connection& c) {
    std::vector<std::vector<std::string>> out;
    for (const std::string& q : queries) {
      std::vector<std::string>& rows = out.emplace_back();
      for (const Row& row : run(c, q).rows) rows.push_back(ast::debug_value(row.values.at(0)));
      std::sort(rows.begin(), rows.end());
    }
    return out;
  };
  fs::remove(sidecar());
  run(*writer_, "PRAGMA wal_checkpoint");  // some thousand opens read no log
  const auto scanned = answers(*open(db_, true));

  const std::size_t bits = whole.size() * 8;
  for (std::size_t bit = 0; bit <= bits; ++bit) {  // the last round reads the file as written
    std::string bytes = whole;
    if (bit < bits) bytes[bit / 8] = static_cast<char>(bytes[bit / 8] ^ (1 << (bit % 8)));
    fs::remove(sidecar());  // a new file: rewriting one in place makes ext4 flush it at close
    write_sidecar(bytes);
    // Each file its own modification time: the decode cache keys on it.
    const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(1'000'000 + bit), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, sidecar().c_str(), times, 0), 0);
    handover::purge_path(ConnectionParts::handover(*writer_).db_key().path);
    auto reader = open(db_, true);
    ASSERT_TRUE(reader);
    if (bit == bits) {
      EXPECT_TRUE(col_built(*reader, "t") && id_built(*reader, "t") && col_built(*reader, "u"));
    }
    // An adopted entry always brings its column index; a reader that adopted
    // nothing answers by scans.
    if (!col_built(*reader, "t") && !col_built(*reader, "u")) continue;
    ASSERT_EQ(answers(*reader), scanned) << "bit " << bit;
  }
}

TEST_F(Handover, UnreadableSidecarsNeverFailAnOpen) {
  ASSERT_TRUE(writer_->persist_col_indexes());
  std::ifstream in(sidecar(), std::ios::binary);
  const std::string whole(std::istreambuf_iterator<char>(in), {});
  in.close();
  for (const std::string& bytes : {std::string(), std::string("not cbor at all"), whole.substr(0, whole.size() / 2)}) {
    write_sidecar(bytes);
    EXPECT_TRUE(open(db_, true));
    reopen_writer();  // a writer adopts from the sidecar only
    ASSERT_TRUE(writer_);
    EXPECT_FALSE(col_built(*writer_, "t"));
    EXPECT_EQ(run(*writer_, "SELECT id FROM t WHERE a = 1").rows.size(), 2u);
  }
  fs::remove(sidecar());
  ASSERT_EQ(::mkfifo(sidecar().c_str(), 0600), 0);
  EXPECT_TRUE(open(db_, true));
  fs::remove(sidecar());
  fs::create_directory(sidecar());
  EXPECT_TRUE(open(db_, true));
}

TEST_F(Handover, ExportAndAdopt) {
  for (int i = 0; i < 2; ++i) run(*writer_, "SELECT id FROM t WHERE a = 1");  // the second builds t's indexes
  run(*writer_, "BEGIN");
  EXPECT_TRUE(writer_->export_built_indexes().entries.empty());
  run(*writer_, "ROLLBACK");
  for (int i = 0; i < 2; ++i) {
    run(*writer_, "SELECT id FROM t WHERE a = 1");
    run(*writer_, "SELECT a FROM t WHERE id IN ('r1')");
  }
  const ExportedIndexes snapshot = writer_->export_built_indexes();
  ASSERT_EQ(snapshot.entries.size(), 1u);

  auto reader = open(db_, true);
  ASSERT_FALSE(col_built(*reader, "t"));
  // The same tables, generations and counts in another file are other rows.
  ExportedIndexes foreign = snapshot;
  foreign.file += "x";
  reader->adopt_built_indexes(foreign);
  EXPECT_FALSE(col_built(*reader, "t"));
  reader->adopt_built_indexes(snapshot);
  EXPECT_TRUE(col_built(*reader, "t"));
  EXPECT_TRUE(id_built(*reader, "t"));
  reader->store().reset_full_scan_count();
  EXPECT_EQ(run(*reader, "SELECT id FROM t WHERE a = 1").rows.size(), 2u);
  EXPECT_EQ(run(*reader, "SELECT a FROM t WHERE id IN ('r3')").rows.size(), 1u);
  EXPECT_EQ(reader->store().full_scan_count(), 0u);
  reader->adopt_built_indexes(snapshot);  // a second adoption changes nothing
  EXPECT_EQ(run(*reader, "SELECT id FROM t WHERE a = 1").rows.size(), 2u);

  // A later write makes the snapshot's generation stale for a new reader.
  run(*writer_, "INSERT INTO t (id, a, b) VALUES ('r9', 1, 'y')");
  auto later = open(db_, true);
  later->adopt_built_indexes(snapshot);
  EXPECT_FALSE(col_built(*later, "t"));
}

TEST_F(Handover, CommitsPublishForReadersThatAskedAndRefreshAdopts) {
  auto reader = open(db_, true);  // registers demand for t and u
  for (int i = 0; i < 2; ++i) run(*reader, "SELECT id FROM u WHERE c = 1");  // the second builds
  ASSERT_TRUE(col_built(*reader, "u"));
  EXPECT_FALSE(reader->refresh_read_view().value());

  run(*writer_, "INSERT INTO t (id, a, b) VALUES ('r9', 1, 'y')");
  ASSERT_TRUE(writer_->commit());  // publishes t and u for the reader
  run(*writer_, "DROP TABLE plain");
  ASSERT_TRUE(reader->refresh_read_view().value());
  EXPECT_TRUE(col_built(*reader, "t"));  // adopted from the writer's publication
  EXPECT_TRUE(col_built(*reader, "u"));  // unchanged table keeps its own
  EXPECT_EQ(ConnectionParts::tables(*reader).count_memo().count("t"), 1u);
  EXPECT_FALSE(ConnectionParts::schema(*reader).roots().contains("plain"));
  reader->store().reset_full_scan_count();
  EXPECT_EQ(run(*reader, "SELECT id FROM t WHERE a = 1").rows.size(), 3u);
  EXPECT_EQ(reader->store().full_scan_count(), 0u);

  auto refused = writer_->refresh_read_view();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "refresh_read_view: connection is not read-only");
}

// A reader's refresh that drops a table's indexes, or the table, frees their
// maps: the entry it published for the old state goes with them. A reader
// that took the maps from that entry keeps them and answers from them until
// its own refresh drops them.
TEST_F(Handover, RefreshThatDropsIndexesFreesWhatItPublished) {
  using Maps = std::pair<std::weak_ptr<ColIndex::Map>, std::weak_ptr<IdIndex::Map>>;
  const auto maps = [](Connection& c) {
    const TableCaches& tables = ConnectionParts::tables(c);
    return Maps(tables.col_indexes().at("t").shared_map(), tables.id_indexes().at("t").shared_map());
  };
  const auto freed = [](const Maps& m) { return m.first.expired() && m.second.expired(); };
  const auto build = [](Connection& c) {
    for (int i = 0; i < 2; ++i) {  // the second builds
      run(c, "SELECT id FROM t WHERE a = 1");
      run(c, "SELECT a FROM t WHERE id IN ('r1')");
    }
    ASSERT_TRUE(col_built(c, "t"));
    ASSERT_TRUE(id_built(c, "t"));
  };

  auto reader = open(db_, true);
  build(*reader);
  const Maps alone = maps(*reader);
  run(*writer_, "INSERT INTO t (id, a, b) VALUES ('n1', 1, 'y')");
  ASSERT_TRUE(reader->refresh_read_view().value());
  EXPECT_FALSE(col_built(*reader, "t") && maps(*reader).first.lock() == alone.first.lock());
  EXPECT_TRUE(freed(alone));
  EXPECT_EQ(run(*reader, "SELECT id FROM t WHERE a = 1").rows.size(), 3u);

  build(*reader);
  const Maps shared = maps(*reader);
  auto other = open(db_, true);  // takes the maps the reader published
  ASSERT_TRUE(col_built(*other, "t"));
  ASSERT_EQ(maps(*other).first.lock(), shared.first.lock());
  run(*writer_, "INSERT INTO t (id, a, b) VALUES ('n2', 1, 'y')");
  ASSERT_TRUE(reader->refresh_read_view().value());
  EXPECT_FALSE(shared.first.expired());
  EXPECT_TRUE(col_built(*other, "t"));
  other->store().reset_full_scan_count();
  EXPECT_EQ(run(*other, "SELECT id FROM t WHERE a = 1").rows.size(), 3u);
  EXPECT_EQ(other->store().full_scan_count(), 0u);
  EXPECT_EQ(run(*reader, "SELECT id FROM t WHERE a = 1").rows.size(), 4u);
  ASSERT_TRUE(other->refresh_read_view().value());
  EXPECT_TRUE(freed(shared));
  EXPECT_EQ(run(*other, "SELECT id FROM t WHERE a = 1").rows.size(), 4u);

  // A table dropped takes them along too.
  other.reset();
  build(*reader);
  const Maps dropped = maps(*reader);
  run(*writer_, "DROP TABLE t");
  ASSERT_TRUE(reader->refresh_read_view().value());
  EXPECT_TRUE(freed(dropped));
}

// An id equality that the id index answers leaves no ask of the key index
// behind: after a refresh drops the id index, the statements that want it
// build it again, not the key index beside it (a second map of every id).
// The writer goes by another spelling of the path, as one in another
// process would: nothing it builds is handed to the reader.
TEST_F(Handover, IdEqualitiesAfterRefreshesBuildTheIdIndexAlone) {
  reopen_writer_elsewhere();
  auto reader = open(db_, true);
  const auto key_kept = [&] {
    const auto& keys = ConnectionParts::tables(*reader).key_indexes();
    auto it = keys.find("t");
    return it != keys.end() && it->second.kept();
  };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(run(*reader, "SELECT * FROM t WHERE id = 'r3'").rows.size(), 1u);
    EXPECT_TRUE(id_built(*reader, "t"));
    EXPECT_FALSE(key_kept());
    run(*writer_, "INSERT INTO t (id, a, b) VALUES ('n" + std::to_string(round) + "', 1, 'y')");
    ASSERT_TRUE(reader->refresh_read_view().value());
  }
}

// Groups listed by a column index need the table's row count (for the
// NULL group). A refresh that follows the table's changes knows it and
// leaves it cached, so such a GROUP BY after a commit walks no leaves.
TEST_F(Handover, AFollowedRefreshKnowsTheRowCountGroupsNeed) {
  reopen_writer_elsewhere();
  run(*writer_, "BEGIN");
  for (int i = 0; i < 3000; ++i)
    run(*writer_, "INSERT INTO t (id, a, b) VALUES ('g" + std::to_string(i) + "', " +
                      (i % 7 == 0 ? std::string("NULL") : std::to_string(i % 3)) + ", 'y')");
  run(*writer_, "COMMIT");
  auto reader = open(db_, true);
  const std::string groups = "SELECT a, COUNT(*) FROM t GROUP BY a";
  // (a, count) per group; a is NULL or an integer.
  const auto listed = [&](Connection& c) {
    std::vector<std::pair<std::optional<std::int64_t>, std::int64_t>> out;
    for (const Row& row : run(c, groups).rows)
      out.emplace_back(row.values[0].is_null() ? std::nullopt : std::optional(row.values[0].as_integer()),
                       row.values[1].as_integer());
    return out;
  };
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    if (round > 1) {  // the refresh before followed the table
      const std::uint32_t root = std::as_const(ConnectionParts::schema(*reader)).roots().at("t");
      EXPECT_EQ(reader->store().cached_cell_count(root), 3005u + round % 2);
    }
    for (int i = 0; i < 2; ++i) run(*reader, "SELECT id FROM t WHERE a = 1");  // builds, or follows
    auto fresh = open(db_, true);
    EXPECT_EQ(listed(*reader), listed(*fresh));
    run(*writer_, round % 2 ? "DELETE FROM t WHERE id = 'g" + std::to_string(round) + "'"
                            : "INSERT INTO t (id, a, b) VALUES ('n" + std::to_string(round) + "', NULL, 'z')");
    ASSERT_TRUE(reader->refresh_read_view().value());
  }
  EXPECT_NE(ConnectionParts::tables(*reader).trail("t"), nullptr);
}

// A checkpoint between two refreshes hides which pages changed. Each leaf
// a table's trail holds is then read once and compared, and the indexes
// change where rows changed instead of being dropped: they stay built and
// answer as a fresh reader's. Only for tables read since the last such
// refresh: those of others are dropped.
TEST_F(Handover, ARefreshAcrossACheckpointKeepsTheTrailedIndexes) {
  reopen_writer_elsewhere();
  run(*writer_, "BEGIN");
  for (int i = 0; i < 2000; ++i)
    run(*writer_, "INSERT INTO t (id, a, b) VALUES ('c" + std::to_string(i) + "', " + std::to_string(i % 5) + ", 'y')");
  run(*writer_, "COMMIT");
  auto reader = open(db_, true);
  const std::vector<std::string> queries = {"SELECT b FROM t WHERE id = 'm1'", "SELECT id FROM t WHERE a = 3",
                                            "SELECT a, COUNT(*) FROM t GROUP BY a"};
  const auto ask = [&] {
    for (int twice = 0; twice < 2; ++twice)
      for (const std::string& q : queries) run(*reader, q);
  };
  const auto same_as_fresh = [&] {
    auto fresh = open(db_, true);
    for (const std::string& q : queries) {
      const auto mine = run(*reader, q).rows, theirs = run(*fresh, q).rows;
      ASSERT_EQ(mine.size(), theirs.size()) << q;
      for (std::size_t i = 0; i < mine.size(); ++i)
        for (std::size_t k = 0; k < mine[i].values.size(); ++k)
          EXPECT_TRUE(mine[i].values[k].v == theirs[i].values[k].v) << q << " row " << i;
    }
  };
  ask();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Refreshes that can tell what changed (all but a connection's first)
    // ask for trails.
    for (int i = 0; i < 2; ++i) {
      run(*writer_, "INSERT INTO t (id, a, b) VALUES ('d" + std::to_string(round * 2 + i) + "', 3, 'z')");
      ASSERT_TRUE(reader->refresh_read_view().value());
      ask();
    }
    // Rows come and go (the first leaves emptied, new ones split off), a
    // row takes a new id; then a checkpoint.
    run(*writer_, "DELETE FROM t WHERE id = 'c" + std::to_string(10 + round) + "'");
    run(*writer_, "UPDATE t SET a = 3 WHERE id = 'c" + std::to_string(20 + round) + "'");
    run(*writer_, "UPDATE t SET id = 'm" + std::to_string(round) + "' WHERE id = 'c" + std::to_string(30 + round) + "'");
    run(*writer_, "BEGIN");
    for (int i = 0; i < 300; ++i) {
      run(*writer_, "DELETE FROM t WHERE id = 'c" + std::to_string(round * 300 + i) + "'");
      run(*writer_, "INSERT INTO t (id, a, b) VALUES ('f" + std::to_string(round * 300 + i) + "', " +
                        std::to_string(i % 4) + ", '" + std::string(static_cast<std::size_t>(i % 50), 'w') + "')");
    }
    run(*writer_, "COMMIT");
    run(*writer_, "PRAGMA wal_checkpoint");
    run(*writer_, "INSERT INTO t (id, a, b) VALUES ('e" + std::to_string(round) + "', NULL, 'z')");
    ASSERT_TRUE(reader->refresh_read_view().value());
    EXPECT_FALSE(reader->store().pages_changed_by_refresh().has_value());
    EXPECT_NE(ConnectionParts::tables(*reader).trail("t"), nullptr);
    EXPECT_TRUE(id_built(*reader, "t"));
    EXPECT_TRUE(col_built(*reader, "t"));
    same_as_fresh();
  }
  // Indexes no SELECT read since the last such refresh are dropped, not
  // walked for: twice in a row with nothing read between.
  for (int i = 0; i < 2; ++i) {
    run(*writer_, "INSERT INTO t (id, a, b) VALUES ('g" + std::to_string(i) + "', 1, 'z')");
    run(*writer_, "PRAGMA wal_checkpoint");
    run(*writer_, "INSERT INTO t (id, a, b) VALUES ('h" + std::to_string(i) + "', 2, 'z')");
    ASSERT_TRUE(reader->refresh_read_view().value());
    EXPECT_EQ(col_built(*reader, "t"), i == 0) << i;
  }
  same_as_fresh();
}

// A reader's trail keeps each text of a column whose values hold many rows
// once; values that keep changing to new ones stay in their rows once it
// holds a bounded number, and the reader's answers follow them either way.
TEST_F(Handover, TrailTextsStayBoundedAsValuesChange) {
  run(*writer_, "CREATE TABLE g (id TEXT PRIMARY KEY, grp TEXT)");
  run(*writer_, "CREATE INDEX g_grp ON g (grp)");
  run(*writer_, "BEGIN");
  for (int i = 0; i < 200; ++i)
    run(*writer_, "INSERT INTO g (id, grp) VALUES ('k" + std::to_string(i) + "', 'grp" + std::to_string(i % 10) + "')");
  run(*writer_, "COMMIT");
  auto reader = open(db_, true);
  const auto count = [](Connection& c, const std::string& grp) {
    auto r = run(c, "SELECT id FROM g WHERE grp = '" + grp + "'");
    return r.rows.size();
  };
  const auto trail = [&] { return ConnectionParts::tables(*reader).trail("g"); };
  // Rows added under the old values first: the trail is made while each
  // value holds many rows. Then every commit brings 50 values never seen.
  for (int round = -3; round < 40; ++round) {
    auto fresh = open(db_, true);
    for (const std::string& grp : {std::string("grp7"), "new" + std::to_string(round * 50 - 1)})
      for (int i = 0; i < 2; ++i) EXPECT_EQ(count(*reader, grp), count(*fresh, grp)) << grp;  // builds, or follows
    run(*writer_, "BEGIN");
    if (round < 0) run(*writer_, "INSERT INTO g (id, grp) VALUES ('x" + std::to_string(round) + "', 'grp7')");
    for (int i = 0; i < 50 && round >= 0; ++i)
      run(*writer_, "UPDATE g SET grp = 'new" + std::to_string(round * 50 + i) + "' WHERE id = 'k" +
                        std::to_string((round * 50 + i) % 200) + "'");
    run(*writer_, "COMMIT");
    ASSERT_TRUE(reader->refresh_read_view().value());
  }
  ASSERT_NE(trail(), nullptr);
  EXPECT_LE(trail()->held_texts(), 2u * 10 + 1024);
  EXPECT_EQ(count(*reader, "new1999"), 1u);
  EXPECT_EQ(count(*reader, "new1900"), 1u);
  EXPECT_EQ(count(*reader, "new1"), 0u);
}

// A published entry no reader took gives the writer its maps back at the
// next write, which then changes them in place; one a reader took is copied.
// Either way a reader sees only committed rows.
TEST_F(Handover, WritesAfterPublishingCopyOnlyWhatAReaderTook) {
  const auto maps = [&] {
    const TableCaches& tables = ConnectionParts::tables(*writer_);
    return std::pair(tables.col_indexes().at("t").shared_map().get(), tables.id_indexes().at("t").shared_map().get());
  };
  for (const bool reader_first : {false, true}) {
    SCOPED_TRACE(reader_first ? "a reader took the maps" : "no reader took them");
    ASSERT_TRUE(writer_->publish_read_models());
    const auto published = maps();
    std::unique_ptr<Connection> early = reader_first ? open(db_, true) : nullptr;
    ASSERT_TRUE(!early || col_built(*early, "t"));

    run(*writer_, "BEGIN");
    run(*writer_, "UPDATE t SET a = 7 WHERE id = 'r1'");
    run(*writer_, "INSERT INTO t (id, a, b) VALUES ('new', 7, 'x')");
    EXPECT_EQ(maps() == published, !reader_first);
    auto late = open(db_, true);
    EXPECT_FALSE(col_built(*late, "t"));
    EXPECT_EQ(ConnectionParts::tables(*late).count_memo().count("t"), 1u);  // the entry's row count stays
    for (Connection* reader : {early.get(), late.get()}) {
      if (!reader) continue;
      for (int i = 0; i < 2; ++i) EXPECT_TRUE(run(*reader, "SELECT id FROM t WHERE a = 7").rows.empty());
      EXPECT_TRUE(run(*reader, "SELECT a FROM t WHERE id = 'new'").rows.empty());
    }
    run(*writer_, "ROLLBACK");
  }
}

TEST_F(Handover, WriterOpenForgetsAnEarlierFileAtThePath) {
  ASSERT_TRUE(writer_->publish_read_models());
  writer_.reset();
  fs::remove(db_);
  // The same schema, generations and row count, but other rows.
  writer_ = open(db_, false);
  run(*writer_, "CREATE TABLE t (id TEXT PRIMARY KEY, a INTEGER, b TEXT)");
  run(*writer_, "CREATE INDEX t_a ON t (a)");
  for (int i = 0; i < 5; ++i) run(*writer_, "INSERT INTO t (id, a, b) VALUES ('n" + std::to_string(i) + "', 7, 'x')");
  auto reader = open(db_, true);
  EXPECT_FALSE(col_built(*reader, "t"));
  EXPECT_EQ(run(*reader, "SELECT id FROM t WHERE a = 7").rows.size(), 5u);
}

TEST_F(Handover, PublishReadModelsRefusals) {
  auto reader = open(db_, true);
  EXPECT_EQ(reader->publish_read_models().error().message(), "publish_read_models: connection is not read-write");
  run(*writer_, "BEGIN");
  EXPECT_EQ(writer_->publish_read_models().error().message(),
            "publish_read_models: cannot run inside an open transaction");
  run(*writer_, "ROLLBACK");
}

TEST_F(Handover, RefreshFailingPartWayDropsIndexesAndRetries) {
  auto reader = open(db_, true);
  for (int i = 0; i < 2; ++i) run(*reader, "SELECT id FROM t WHERE a = 1");  // the second builds
  run(*reader, "SELECT COUNT(*) FROM t");
  ASSERT_TRUE(col_built(*reader, "t"));
  ASSERT_FALSE(ConnectionParts::tables(*reader).count_memo().empty());
  // A schema history the reader cannot replay.
  auto key = meta::MetaTable::next_key(writer_->store());
  ASSERT_TRUE(key);
  ASSERT_TRUE(meta::MetaTable::append_row(
      writer_->store(), {Value::text("ddl"), Value::integer(*key), Value::text("CREATE TABLE (")}, false));

  EXPECT_FALSE(reader->refresh_read_view());
  EXPECT_TRUE(ConnectionParts::tables(*reader).col_indexes().empty());
  EXPECT_TRUE(ConnectionParts::tables(*reader).id_indexes().empty());
  EXPECT_TRUE(ConnectionParts::tables(*reader).count_memo().empty());
  // Nothing new was committed, yet the schema is loaded again, not skipped.
  EXPECT_FALSE(reader->refresh_read_view());
}

}  // namespace
}  // namespace vazizuvaruv::conn

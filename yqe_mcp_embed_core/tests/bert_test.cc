// config.json checks, the safetensors reader and the forward pass.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <limits>
#include <string>
#include <vector>

#include "../src/bert.h"
#include "../src/kernels.h"
#include "../src/message_text.h"
#include "../src/pool.h"
#include "../src/safetensors.h"
#include "tiny_model.h"
#include "../src/tokenizer.h"

namespace yqe_mcp_embed_core {
namespace {

namespace fs = std::filesystem;
using yqe_tiny::Shape;
using yqe_tiny::Weights;

// The UTF-8 bytes of U+2014, the dash the expected messages contain.
const std::string kDash = "\xE2\x80\x94";

// A directory of its own for each instance, deleted with everything in it by the destructor. Files
// written there must not be needed once the object goes out of scope.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "yqe-embed-XXXXXX").string();
    // mkdtemp overwrites the X's in place with the name it picked, which is why pattern is a
    // mutable string and not a literal.
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Builds a config that passes every check, with at most one key changed. The value is raw JSON
// text spliced in as written, so literals such as 3e4 or 18446744073709551616 reach the parser in
// exactly that form. A string value therefore needs its own quotes, and a key that is not in the
// base config changes nothing.
std::string pinned_config(const std::string& replace_key = "", const std::string& value = "") {
  nlohmann::ordered_json j = {{"model_type", "bert"},       {"vocab_size", 30522},
                              {"hidden_size", 384},         {"num_hidden_layers", 12},
                              {"num_attention_heads", 12},  {"intermediate_size", 1536},
                              {"max_position_embeddings", 512}, {"type_vocab_size", 2},
                              {"layer_norm_eps", 1e-12},    {"hidden_act", "gelu"}};
  if (replace_key.empty()) return j.dump();
  // Replace the raw JSON text of one key's value, or drop the key when value is empty.
  std::string body = "{";
  bool first = true;
  for (auto& [k, v] : j.items()) {
    std::string raw = k == replace_key ? value : v.dump();
    // Skipping comes before the comma is written and leaves first untouched, so dropping
    // model_type, the first key, does not leave a leading comma.
    if (k == replace_key && value.empty()) continue;
    body += (first ? "" : ",") + nlohmann::json(k).dump() + ":" + raw;
    first = false;
  }
  return body + "}";
}

// ------------------------------------------------------------ config checks

struct ConfigCase {
  const char* name;
  std::string model_id;
  // The whole config document, which need not be an object or even valid JSON.
  std::string text;
  std::string error;  // empty: loads
};

// Each case breaks the config in one place, or leaves it loadable, and pins the exact refusal. The
// order of the checks shows where a document has several faults: [1, 2] and the one with a
// hidden_act list both lack every count, yet the errors name model_type and hidden_act.
TEST(Config, ChecksInOrderWithTheirTexts) {
  const std::string other = "org/other";
  const std::string pinned = "BAAI/bge-small-en-v1.5";
  // The run of 18 spaces is part of the expected message, so the comparison fails if the spacing
  // of the real text changes.
  const std::string drift = "BAAI/bge-small-en-v1.5: config.json geometry drifted from the pinned" +
                            std::string(18, ' ') + "architecture: ";
  const std::string not_bert = " is not \"bert\" " + kDash + " this embedder implements the plain BERT forward pass only";
  const std::string not_gelu = " is not \"gelu\" " + kDash + " this embedder implements the erf GELU activation only";
  // Counts must be JSON unsigned integers: 30522.0 and 3e4 are whole numbers but floats, so they
  // are reported as missing, while 2^64 - 1 still loads and 2^64 does not. For the heads, 384 % 5
  // leaves 4, 385 leaves 384, and 0 must give the same message without a division by zero. The
  // geometry is compared only for the pinned id, so org/other may have an intermediate size of
  // 3072. A missing or string eps loads under the pinned id, whereas a numeric 0 or 1e-5 counts as
  // drift.
  const ConfigCase cases[] = {
      {"pinned loads", pinned, pinned_config(), ""},
      {"not json", other, "{", "config.json parse failed: "},
      {"roberta", other, pinned_config("model_type", "\"roberta\""), other + ": model_type \"roberta\"" + not_bert},
      {"no model_type", other, pinned_config("model_type", ""), other + ": model_type \"\"" + not_bert},
      {"model_type not a string", other, pinned_config("model_type", "7"), other + ": model_type \"\"" + not_bert},
      {"document not an object", other, "[1, 2]", other + ": model_type \"\"" + not_bert},
      {"escaped model_type", other, pinned_config("model_type", R"("a\"b\\c\n\u0001")"),
       other + R"(: model_type "a\"b\\c\n\u{1}")" + not_bert},
      {"no hidden_act is gelu", pinned, pinned_config("hidden_act", ""), ""},
      {"relu", other, pinned_config("hidden_act", "\"relu\""), other + ": hidden_act \"relu\"" + not_gelu},
      {"tanh gelu", pinned, pinned_config("hidden_act", "\"gelu_new\""), pinned + ": hidden_act \"gelu_new\"" + not_gelu},
      {"upper-case gelu", other, pinned_config("hidden_act", "\"GELU\""), other + ": hidden_act \"GELU\"" + not_gelu},
      {"hidden_act not a string", other, pinned_config("hidden_act", "null"), other + ": hidden_act null" + not_gelu},
      {"hidden_act before the counts", other, R"({"model_type": "bert", "hidden_act": ["gelu"]})",
       other + ": hidden_act [\"gelu\"]" + not_gelu},
      {"float vocab", other, pinned_config("vocab_size", "30522.0"), other + ": config.json missing vocab_size"},
      {"negative vocab", other, pinned_config("vocab_size", "-5"), other + ": config.json missing vocab_size"},
      {"exponent vocab", other, pinned_config("vocab_size", "3e4"), other + ": config.json missing vocab_size"},
      {"beyond 64 bits", other, pinned_config("vocab_size", "18446744073709551616"),
       other + ": config.json missing vocab_size"},
      {"max 64 bits", other, pinned_config("vocab_size", "18446744073709551615"), ""},
      {"missing positions", other, pinned_config("max_position_embeddings", ""),
       other + ": config.json missing max_position_embeddings"},
      {"first missing wins", other, pinned_config("type_vocab_size", "\"2\""),
       other + ": config.json missing type_vocab_size"},
      {"width before heads", other, pinned_config("hidden_size", "768"),
       other + ": hidden_size 768 != 384 " + kDash + " the locked SimHash projection maps exactly 384-d embeddings"},
      {"five heads", other, pinned_config("num_attention_heads", "5"),
       other + ": hidden_size 384 not divisible by attention heads 5"},
      {"zero heads", other, pinned_config("num_attention_heads", "0"),
       other + ": hidden_size 384 not divisible by attention heads 0"},
      {"385 heads", other, pinned_config("num_attention_heads", "385"),
       other + ": hidden_size 384 not divisible by attention heads 385"},
      {"pinned intermediate drift", pinned, pinned_config("intermediate_size", "3072"),
       drift + "Geometry { vocab_size: 30522, hidden_size: 384, num_hidden_layers: 12, num_attention_heads: 12, "
               "intermediate_size: 3072, max_position: 512, type_vocab_size: 2, layer_norm_eps: 1e-12 }"},
      {"other id accepts drift", other, pinned_config("intermediate_size", "3072"), ""},
      {"pinned eps drift", pinned, pinned_config("layer_norm_eps", "1e-5"),
       drift + "Geometry { vocab_size: 30522, hidden_size: 384, num_hidden_layers: 12, num_attention_heads: 12, "
               "intermediate_size: 1536, max_position: 512, type_vocab_size: 2, layer_norm_eps: 1e-5 }"},
      {"pinned zero eps", pinned, pinned_config("layer_norm_eps", "0"),
       drift + "Geometry { vocab_size: 30522, hidden_size: 384, num_hidden_layers: 12, num_attention_heads: 12, "
               "intermediate_size: 1536, max_position: 512, type_vocab_size: 2, layer_norm_eps: 0.0 }"},
      {"pinned missing eps", pinned, pinned_config("layer_norm_eps", ""), ""},
      {"pinned string eps", pinned, pinned_config("layer_norm_eps", "\"1e-5\""), ""},
      {"pinned six layers", pinned, pinned_config("num_hidden_layers", "6"),
       drift + "Geometry { vocab_size: 30522, hidden_size: 384, num_hidden_layers: 6, num_attention_heads: 12, "
               "intermediate_size: 1536, max_position: 512, type_vocab_size: 2, layer_norm_eps: 1e-12 }"},
  };
  for (const ConfigCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = Geometry::from_config_text(c.text, c.model_id);
    if (c.error.empty()) {
      // error() may only be read when g holds no value, hence the conditional in the failure
      // message.
      EXPECT_TRUE(g.has_value()) << (g ? "" : g.error().text());
      continue;
    }
    // ASSERT leaves the test here if the config loaded, since reading error() below would then be
    // undefined.
    ASSERT_FALSE(g.has_value());
    EXPECT_EQ(g.error().kind(), EmbedError::Kind::HfHub);
    // An expected text that ends in ": " is compared as a prefix, because what follows is the JSON
    // parser's own wording. Only the "not json" case uses this; all other messages must match in
    // full.
    if (c.error.ends_with(": "))
      EXPECT_TRUE(g.error().message().starts_with(c.error)) << g.error().message();
    else
      EXPECT_EQ(g.error().message(), c.error);
  }
}

// 384 / 6 gives 64 per head, so a head count other than the pinned 12 is accepted for another id.
// The eps is written as the integer 1 and must come back as the double 1.0, not be replaced by a
// default.
TEST(Config, SixHeadsGiveSixtyFourWideHeadsAndEpsIsKept) {
  auto g = Geometry::from_config_text(pinned_config("num_attention_heads", "6"), "org/other");
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->num_attention_heads, 6u);
  auto eps = Geometry::from_config_text(pinned_config("layer_norm_eps", "1"), "org/other");
  ASSERT_TRUE(eps.has_value());
  EXPECT_EQ(eps->layer_norm_eps, 1.0);
}

TEST(Config, FileReadFailures) {
  TempDir dir;
  auto missing = Geometry::from_config_file(dir.path() / "config.json", "m");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message().starts_with("config.json read failed: ")) << missing.error().message();
  // The byte FF never occurs in valid UTF-8, while the rest of the document is well formed. The
  // expected error says "read failed", not "parse failed", so the encoding has to be checked
  // before the JSON is parsed. The temporary stream is destroyed at the end of the statement,
  // which flushes and closes the file before it is read.
  std::ofstream(dir.path() / "bad.json") << "{\"model_type\": \"b\xff\"}";
  auto bad = Geometry::from_config_file(dir.path() / "bad.json", "m");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "config.json read failed: stream did not contain valid UTF-8");
}

// A model file that is a FIFO or a directory is refused at once, saying so,
// with each file's own error: nothing waits for a writer of the FIFO.
TEST(ModelFiles, WhatIsNotARegularFileIsRefused) {
  TempDir dir;
  const fs::path fifo = dir.path() / "fifo";
  // Nothing ever opens the FIFO for writing, so a plain blocking open for reading would wait here
  // forever.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path sub = dir.path() / "sub";
  fs::create_directory(sub);
  // The two reasons differ in origin: a FIFO is refused by the project's own check, whereas the
  // text for a directory is the system's error message.
  const std::pair<fs::path, const char*> paths[] = {{fifo, "not a regular file"}, {sub, "Is a directory"}};
  ::alarm(5);  // a regression that blocks ends the test instead of hanging it
  for (const auto& [path, reason] : paths) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Geometry::from_config_file(path, "m").error().message(),
              std::string("config.json read failed: ") + reason);
    EXPECT_EQ(SafetensorsFile::open(path).error().message(), path.string() + ": " + reason);
  }
  // Tokenizer::from_file adds the reason only when the error carries no OS code. The FIFO refusal
  // has none and is spelled out; the directory comes with a code and keeps the short form.
  EXPECT_EQ(Tokenizer::from_file(fifo).error().message(), "cannot open " + fifo.string() + ": not a regular file");
  EXPECT_EQ(Tokenizer::from_file(sub).error().message(), "cannot open " + sub.string());
  ::alarm(0);
  // The path must still be a FIFO afterwards, so none of the refused opens replaced it with a
  // regular file.
  EXPECT_TRUE(fs::is_fifo(fifo));
}

// The cases sit on both sides of the switch to exponent form: 1e-4 is still written 0.0001 but
// 9.9e-5 is not, and 1e15 is written out while 1e16 is not. Whole numbers in plain form keep a
// trailing ".0". These are the forms the eps takes in the geometry drift message.
TEST(Config, DebugFloatForm) {
  const std::pair<double, const char*> cases[] = {
      {1e-12, "1e-12"}, {1.5e-7, "1.5e-7"}, {0.001, "0.001"}, {1.0, "1.0"},   {0.0, "0.0"},
      {1e-4, "0.0001"}, {9.9e-5, "9.9e-5"}, {1e16, "1e16"},   {1.25e17, "1.25e17"},
      {123.5, "123.5"}, {1e15, "1000000000000000.0"},         {-2.5e-5, "-2.5e-5"}, {0.1, "0.1"},
  };
  for (auto [v, text] : cases) EXPECT_EQ(debug_float(v), text) << v;
}

TEST(Config, DebugQuote) {
  EXPECT_EQ(debug_quote(""), "\"\"");
  EXPECT_EQ(debug_quote("Max"), "\"Max\"");
  EXPECT_EQ(debug_quote("a\"b\\c\td\x1b\x7f" "\xc2\x85" "é"), "\"a\\\"b\\\\c\\td\\u{1b}\\u{7f}\\u{85}é\"");
}

// ------------------------------------------------------------ safetensors

TEST(Safetensors, HalfAndBfloatConversion) {
  // Covers the edges of the half format: the smallest and largest subnormals (1 and 1023 times
  // 2^-24), the largest finite value and infinity. 0x3555 has exponent 13 and mantissa 341, so it
  // is 2^-2 * (1 + 341/1024) = 0.333251953125. Every half is exactly representable as a float, so
  // plain equality is the right comparison.
  const std::pair<std::uint16_t, float> halves[] = {
      {0x3c00, 1.0f},         {0xc000, -2.0f},          {0x0001, std::ldexp(1.0f, -24)},
      {0x03ff, 1023.0f * std::ldexp(1.0f, -24)},        {0x0200, std::ldexp(1.0f, -15)},
      {0x7bff, 65504.0f},     {0x7c00, std::numeric_limits<float>::infinity()}, {0x3555, 0.333251953125f},
  };
  for (auto [bits, value] : halves) EXPECT_EQ(half_to_float(bits), value) << std::hex << bits;
  // Negative zero compares equal to zero, so only the sign bit can show that it was kept.
  EXPECT_TRUE(std::signbit(half_to_float(0x8000)));
  EXPECT_TRUE(std::isnan(half_to_float(0x7e00)));
  EXPECT_EQ(bfloat16_to_float(0x3f80), 1.0f);
  // A bfloat16 is the upper half of a float: C0A0 becomes C0A00000, which is -1.25 * 4 = -5.
  EXPECT_EQ(bfloat16_to_float(0xc0a0), -5.0f);
}

TEST(Safetensors, RefusesBrokenFiles) {
  TempDir dir;
  // Writes the safetensors layout: an eight-byte header length, the JSON header, then data_bytes
  // zero bytes. The length goes out in host byte order, which matches the format on a
  // little-endian machine.
  auto write_raw = [&](const std::string& name, const std::string& header, std::size_t data_bytes,
                       std::uint64_t claimed = 0) {
    fs::path p = dir.path() / name;
    std::ofstream out(p, std::ios::binary);
    // A nonzero claimed length replaces the real one. The "long" file claims 1000 bytes where only
    // the two of "{}" follow.
    std::uint64_t n = claimed ? claimed : header.size();
    out.write(reinterpret_cast<const char*>(&n), 8);
    out << header << std::string(data_bytes, '\0');
    return p;
  };
  // Every load asks for tensor a as 2 x 2, which is 16 bytes in F32. The offset cases each break
  // that one sum: 8 bytes of data in the file, a range of 12 bytes, or an end before the start.
  const std::size_t shape[] = {2, 2};
  struct Case {
    const char* name;
    fs::path path;
    const char* error;  // substring of the open or load error
  };
  // The first four files are expected to fail on their framing or header, the others on what the
  // header says about the tensor. In "huge" the element count is 2^32 * 2^32 = 2^64, which wraps
  // to 0 in 64 bits, so the shape has to be compared by dimension and not by its product.
  const Case cases[] = {
      {"short", [&] { std::ofstream(dir.path() / "short") << "abc"; return dir.path() / "short"; }(), "too short"},
      {"empty header", write_raw("empty", "", 0), "not valid JSON"},
      {"header past end", write_raw("long", "{}", 0, 1000), "exceeds the file"},
      {"not json", write_raw("nojson", "{x", 0), "not valid JSON"},
      {"missing", write_raw("missing", R"({"b":{"dtype":"F32","shape":[2,2],"data_offsets":[0,16]}})", 16),
       "cannot find tensor a"},
      {"shape", write_raw("shape", R"({"a":{"dtype":"F32","shape":[4],"data_offsets":[0,16]}})", 16),
       "shape mismatch for a, expected [2, 2], got [4]"},
      {"offsets past data", write_raw("past", R"({"a":{"dtype":"F32","shape":[2,2],"data_offsets":[0,16]}})", 8),
       "do not match the file"},
      {"offsets vs size", write_raw("size", R"({"a":{"dtype":"F32","shape":[2,2],"data_offsets":[0,12]}})", 16),
       "do not match the file"},
      {"reversed offsets", write_raw("rev", R"({"a":{"dtype":"F32","shape":[2,2],"data_offsets":[16,0]}})", 16),
       "do not match the file"},
      {"integer dtype", write_raw("int", R"({"a":{"dtype":"I32","shape":[2,2],"data_offsets":[0,16]}})", 16),
       "unsupported dtype I32"},
      {"huge shape", write_raw("huge", R"({"a":{"dtype":"F32","shape":[4294967296,4294967296],"data_offsets":[0,16]}})", 16),
       "shape mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = SafetensorsFile::open(c.path);
    // A broken file may be refused at open or only at load. Whichever step fails supplies the
    // text, so a case does not fix the step, only the message.
    std::string error;
    if (!file) {
      error = file.error().message();
    } else {
      auto t = file->load_f32("a", shape);
      ASSERT_FALSE(t.has_value());
      error = t.error().message();
      EXPECT_EQ(t.error().kind(), EmbedError::Kind::Tensor);
    }
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

// ------------------------------------------------------------ forward pass

class TinyModel : public ::testing::Test {
 protected:
  // The initializers are positional and must follow the order in which Geometry declares its
  // fields. The eps is not part of Shape and is fixed here.
  static Geometry geometry(const Shape& s) {
    return Geometry{s.vocab, s.hidden, s.layers, s.heads, s.inter, s.positions, s.types, 1e-12};
  }
  // Writes the weights in the given dtype and loads them back. The dtype is part of the file name,
  // so the F32, F16 and BF16 forms of one model do not overwrite each other. The check is an
  // EXPECT because gtest's ASSERT macros work only in functions that return void.
  BertModel load(const Weights& w, const Shape& s, const std::string& dtype = "F32") {
    fs::path p = dir_.path() / ("model-" + dtype + ".safetensors");
    yqe_tiny::write_safetensors(p, w, dtype);
    auto model = BertModel::load(p, geometry(s));
    EXPECT_TRUE(model.has_value()) << (model ? "" : model.error().text());
    return std::move(*model);
  }
  // Hands the result back unopened, for tests that look at the error. Each call overwrites the
  // same model.safetensors, so cases run one after another.
  std::expected<BertModel, EmbedError> try_load(const Weights& w, const Shape& s) {
    fs::path p = dir_.path() / "model.safetensors";
    yqe_tiny::write_safetensors(p, w);
    return BertModel::load(p, geometry(s));
  }
  WorkerPool& pool() { return *pool_; }

  TempDir dir_;
  // gtest builds a new fixture for each test, so the pool and the directory are not shared between
  // tests. The pool is declared last and therefore destroyed first.
  std::unique_ptr<WorkerPool> pool_ = std::move(*WorkerPool::start("embed-test-", 4));
};

// Runs every kernel variant this machine supports against a separate plain implementation, with
// both poolings, with and without padding. A variant the processor lacks is not in supported() and
// is not covered by that run.
TEST_F(TinyModel, MatchesThePlainReferenceWithEveryKernelVariant) {
  Shape s;
  Weights w = yqe_tiny::make_weights(s);
  BertModel model = load(w, s);
  // The ids include 0 and 15, the first and last rows of the 16-entry vocabulary.
  const std::vector<std::uint32_t> ids = {1, 5, 9, 15, 0, 2};
  // The second mask excludes the last two positions, as right padding would. Element 5 tells the
  // two masks apart in the trace below.
  const std::vector<std::vector<std::uint32_t>> masks = {{1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 0, 0}};
  for (const kernels::Table* k : kernels::supported()) {
    for (const auto& mask : masks) {
      for (bool mean : {false, true}) {
        SCOPED_TRACE(std::string(k->isa) + (mean ? " mean" : " cls") + (mask[5] ? "" : " padded"));
        auto got = model.forward(ids, mask, mean ? Pooling::Mean : Pooling::Cls, pool(), *k);
        ASSERT_TRUE(got.has_value()) << got.error().text();
        auto want = yqe_tiny::reference_forward(w, s, ids, mask, mean);
        ASSERT_EQ(got->size(), s.hidden);
        double norm = 0;
        for (std::size_t i = 0; i < s.hidden; ++i) {
          // A tolerance rather than equality, since the kernels and the reference may round
          // differently.
          EXPECT_NEAR((*got)[i], want[i], 2e-6) << i;
          norm += double((*got)[i]) * (*got)[i];
        }
        // The embedding has to come back with unit length, whichever pooling made it.
        EXPECT_NEAR(norm, 1.0, 1e-6);
      }
    }
  }
}

TEST_F(TinyModel, LongSequencesUseRowTilesAndStillMatch) {
  Shape s;
  // The default table has 10 positions and would refuse this sequence, so it is widened to exactly
  // the 300 tokens used.
  s.positions = 300;
  s.vocab = 40;
  Weights w = yqe_tiny::make_weights(s, 11);
  BertModel model = load(w, s);
  std::vector<std::uint32_t> ids(300), mask(300, 1);
  // 7 and 40 share no factor, so the ids step through all 40 vocabulary rows (0, 7, 14, 21, 28,
  // 35, 2, ...) before they repeat.
  for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<std::uint32_t>((i * 7) % s.vocab);
  auto got = model.forward(ids, mask, Pooling::Mean, pool(), kernels::best());
  ASSERT_TRUE(got.has_value());
  auto want = yqe_tiny::reference_forward(w, s, ids, mask, true);
  // The bound is five times wider than in the short test, as rounding adds up over 300 positions.
  for (std::size_t i = 0; i < s.hidden; ++i) EXPECT_NEAR((*got)[i], want[i], 1e-5) << i;
}

TEST_F(TinyModel, HalfAndBfloatWeightsGiveTheSameModel) {
  Shape s;
  s.layers = 1;
  Weights w = yqe_tiny::make_weights(s);
  const std::vector<std::uint32_t> ids = {3, 4, 5}, mask = {1, 1, 1};
  auto f32 = load(w, s, "F32").forward(ids, mask, Pooling::Mean, pool(), kernels::best());
  for (const char* dtype : {"F16", "BF16"}) {
    auto other = load(w, s, dtype).forward(ids, mask, Pooling::Mean, pool(), kernels::best());
    ASSERT_TRUE(other.has_value());
    // Exact equality holds only while the values from make_weights survive F16 and BF16 without
    // rounding. Weights with more significant bits would break this test without any fault in the
    // loader.
    EXPECT_EQ(*other, *f32) << dtype;
  }
}

// Each bad input must come back as a Tensor error, never as a read outside a table, and must leave
// the same model object fit for the next call.
TEST_F(TinyModel, OutOfRangeLookupsAreErrorsAndTheModelStaysUsable) {
  Shape s;
  BertModel model = load(yqe_tiny::make_weights(s), s);
  const auto& k = kernels::best();
  struct Case {
    std::vector<std::uint32_t> ids;
    const char* error;
  };
  // The cases sit just past the limits: id 16 where 15 is the last row, and 11 tokens where the
  // position table ends at index 9. 4294967295 is the largest id the type can hold.
  const Case cases[] = {
      {{1, 16, 2}, "index out of range: token id 16 for a vocabulary of 16"},
      {{1, 4294967295u}, "index out of range: token id 4294967295"},
      {std::vector<std::uint32_t>(11, 1), "index out of range: position 10 for a position table of 10"},
      {{}, "empty token sequence"},
  };
  for (const Case& c : cases) {
    std::vector<std::uint32_t> mask(c.ids.size(), 1);
    auto r = model.forward(c.ids, mask, Pooling::Cls, pool(), k);
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error().kind(), EmbedError::Kind::Tensor);
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
  }
  // Ten tokens fill the position table exactly and are accepted. Running this after the failures
  // also shows that they did no damage to the model.
  std::vector<std::uint32_t> ok(10, 1), mask(10, 1);
  EXPECT_TRUE(model.forward(ok, mask, Pooling::Cls, pool(), k).has_value());

  // forward takes no token types and looks up type 0 for its input, so a model with an empty type
  // table loads but cannot embed even valid ids.
  Shape no_types = s;
  no_types.types = 0;
  BertModel typeless = load(yqe_tiny::make_weights(no_types), no_types);
  auto r = typeless.forward(std::vector<std::uint32_t>{1, 2}, std::vector<std::uint32_t>{1, 1}, Pooling::Cls, pool(), k);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("token type 0"), std::string::npos);
}

TEST_F(TinyModel, ZeroOrNonFiniteNormIsAnError) {
  Shape s;
  s.layers = 1;
  // With one layer, this LayerNorm is the last step before pooling. A zero scale and a zero bias
  // turn every position into the zero vector, so the pooled vector has norm 0 and cannot be
  // divided by it.
  Weights zero = yqe_tiny::make_weights(s);
  for (const char* part : {"weight", "bias"})
    for (float& v : zero["encoder.layer.0.output.LayerNorm." + std::string(part)].values) v = 0.0f;
  Weights inf = yqe_tiny::make_weights(s);
  // One infinite bias makes component 3 infinite at every position, so the norm is not finite.
  inf["encoder.layer.0.output.LayerNorm.bias"].values[3] = std::numeric_limits<float>::infinity();
  for (const Weights* w : {&zero, &inf}) {
    auto r = load(*w, s).forward(std::vector<std::uint32_t>{1, 2}, std::vector<std::uint32_t>{1, 1},
                                 Pooling::Mean, pool(), kernels::best());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), EmbedError::Kind::Tensor);
    EXPECT_NE(r.error().message().find("cannot normalise"), std::string::npos) << r.error().message();
  }
}

TEST_F(TinyModel, LoadFailuresNameTheTensor) {
  Shape s;
  s.layers = 3;
  Weights no_bias = yqe_tiny::make_weights(s);
  // The missing tensor belongs to the last of the three layers, so the loader has to reach it and
  // name that layer.
  no_bias.erase("encoder.layer.2.output.LayerNorm.bias");
  Weights prefixed;
  // Names with a "bert." prefix are not accepted as aliases: the load fails on the word
  // embeddings, under the bare name.
  for (auto& [name, t] : yqe_tiny::make_weights(s)) prefixed["bert." + name] = t;
  Weights wide = yqe_tiny::make_weights(s);
  // Only the declared shape changes, from [12, 8] to [12, 9]; the values stay as they were.
  wide["encoder.layer.1.intermediate.dense.weight"].shape = {s.inter, s.hidden + 1};
  const std::pair<const Weights*, const char*> cases[] = {
      {&no_bias, "cannot find tensor encoder.layer.2.output.LayerNorm.bias"},
      {&prefixed, "cannot find tensor embeddings.word_embeddings.weight"},
      {&wide, "shape mismatch for encoder.layer.1.intermediate.dense.weight, expected [12, 8], got [12, 9]"},
  };
  for (auto [w, error] : cases) {
    auto r = try_load(*w, s);
    ASSERT_FALSE(r.has_value()) << error;
    EXPECT_EQ(r.error().kind(), EmbedError::Kind::Tensor);
    EXPECT_EQ(r.error().message(), error);
    // text() is message() with the prefix for the error's kind, so the two are checked separately.
    EXPECT_EQ(r.error().text(), "bert tensor error: " + std::string(error));
  }
}

TEST_F(TinyModel, WeightFileMayChangeAfterLoading) {
  Shape s;
  Weights w = yqe_tiny::make_weights(s);
  // Loads directly instead of through load(), because the test needs the path to change the file
  // afterwards.
  fs::path p = dir_.path() / "model.safetensors";
  yqe_tiny::write_safetensors(p, w);
  auto model = BertModel::load(p, geometry(s));
  ASSERT_TRUE(model.has_value());
  // Truncating a file that is still mapped would fault on the next read of the map.
  ASSERT_EQ(truncate(p.c_str(), 8), 0);
  // Only eight bytes of the file are left, so the forward pass can succeed only if the model holds
  // its own copy of the weights.
  auto r = model->forward(std::vector<std::uint32_t>{1, 2, 3}, std::vector<std::uint32_t>{1, 1, 1}, Pooling::Cls,
                          pool(), kernels::best());
  EXPECT_TRUE(r.has_value());
}

// ------------------------------------------------------------ reachable positions

// The real checkpoint's files (YQE_EMBED_MINILM_DIR, set by the Python suite
// when the package is installed) with its tokenizer.json in every way of
// padding: each text is encoded through the positions that can reach the
// result and through all of them, under both poolings and every kernel
// variant, and the two must agree to the bit.
TEST(ReachablePositions, EqualEveryPositionOnTheRealCheckpoint) {
  const char* dir = std::getenv("YQE_EMBED_MINILM_DIR");
  // An unset and an empty variable both skip the test, so a run without the checkpoint passes
  // without having compared anything.
  if (dir == nullptr || *dir == '\0') GTEST_SKIP() << "YQE_EMBED_MINILM_DIR not set";
  const fs::path root(dir);
  auto geometry = Geometry::from_config_file(root / "config.json", "sentence-transformers/all-MiniLM-L6-v2");
  ASSERT_TRUE(geometry.has_value()) << geometry.error().text();
  auto model = BertModel::load(root / "model.safetensors", *geometry);
  ASSERT_TRUE(model.has_value()) << model.error().text();
  std::ifstream in(root / "tokenizer.json");
  std::stringstream shipped;
  shipped << in.rdbuf();
  const nlohmann::json base = nlohmann::json::parse(shipped.str());
  auto pool = std::move(*WorkerPool::start("embed-test-", 4));

  // Builds a complete padding section. Leaving out multiple writes pad_to_multiple_of as null,
  // which asks for no rounding.
  auto padding = [](nlohmann::json strategy, const char* direction, nlohmann::json multiple = nullptr) {
    return nlohmann::json{{"strategy", strategy}, {"direction", direction}, {"pad_to_multiple_of", multiple},
                          {"pad_id", 0},          {"pad_type_id", 0},       {"pad_token", "[PAD]"}};
  };
  // The nested braces make an object, {"Fixed": 128}, while the other strategy is a bare string.
  const nlohmann::json fixed = {{"Fixed", 128}};
  const std::string text = "The cat sits on the mat, and a kitten rests on a rug nearby.";
  std::string long_text;
  for (int i = 0; i < 25; ++i) long_text += "Quarterly tax filing deadlines move again. ";
  struct Case {
    const char* name;
    nlohmann::json padding;  // the file's padding section
    bool post_processor;     // false: the section is dropped, so no special tokens
    std::string text;
    // The expected counts make sure a case exercises what its name says. The short text gives 16
    // tokens plus 2 special ones, 18 in all, which rounds up to 24 as a multiple of 8. The long
    // text gives 202, already above 128, so it is neither padded nor cut.
    std::size_t length;      // tokens, padding included
    std::size_t attended;
  };
  const Case cases[] = {
      {"as shipped: fixed, right", base["padding"], true, text, 128, 18},
      {"fixed, left", padding(fixed, "Left"), true, text, 128, 18},
      {"batch longest", padding("BatchLongest", "Right"), true, text, 18, 18},
      {"multiple of 8, right", padding("BatchLongest", "Right", 8), true, text, 24, 18},
      {"multiple of 8, left", padding("BatchLongest", "Left", 8), true, text, 24, 18},
      {"no padding section", nullptr, true, text, 18, 18},
      {"longer than the fixed length", base["padding"], true, long_text, 202, 202},
      {"all padding", padding({{"Fixed", 16}}, "Right"), false, "", 16, 0},
  };
  for (const Case& c : cases) {
    nlohmann::json doc = base;
    doc["padding"] = c.padding;
    // from_json treats a null section as absent, which leaves the template empty. The empty text
    // then yields no tokens of its own, and all 16 positions are padding.
    if (!c.post_processor) doc["post_processor"] = nullptr;
    auto tokenizer = Tokenizer::from_json(doc.dump());
    ASSERT_TRUE(tokenizer.has_value()) << c.name << ": " << tokenizer.error().text();
    // Replaces the truncation read from the file, so that a lower limit there cannot shorten the
    // 202-token case.
    ASSERT_TRUE(tokenizer->set_truncation(Truncation{.max_length = 512}).has_value());
    auto enc = tokenizer->encode(c.text, true);
    ASSERT_TRUE(enc.has_value()) << c.name;
    ASSERT_EQ(enc->ids.size(), c.length) << c.name;
    ASSERT_EQ(std::count(enc->attention_mask.begin(), enc->attention_mask.end(), 1u), c.attended) << c.name;
    for (const kernels::Table* k : kernels::supported()) {
      for (Pooling pooling : {Pooling::Cls, Pooling::Mean}) {
        SCOPED_TRACE(std::string(c.name) + ", " + k->isa + (pooling == Pooling::Cls ? ", cls" : ", mean"));
        auto reachable = model->forward(enc->ids, enc->attention_mask, pooling, *pool, *k);
        // The same input with every position computed; the call above uses the default, which
        // leaves out those that cannot affect the result.
        auto all = model->forward(enc->ids, enc->attention_mask, pooling, *pool, *k, BertModel::Positions::All);
        // Mean pooling over no attended position is the zero vector: both fail alike.
        ASSERT_EQ(reachable.has_value(), all.has_value());
        // Vectors are compared with ==, not a tolerance: leaving positions out must not change
        // even the last bit. When both fail, the error texts must agree as well.
        if (all)
          EXPECT_EQ(*reachable, *all);
        else
          EXPECT_EQ(reachable.error().text(), all.error().text());
      }
    }
  }
}

}  // namespace
}  // namespace yqe_mcp_embed_core

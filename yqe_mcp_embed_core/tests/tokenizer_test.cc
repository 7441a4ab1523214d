// Token ids against the reference tokenizer package: expected ids were
// computed once by tools/gen_tokenizer_expected.py and are kept in
// tests/data. The real-vocabulary corpus runs when YQE_EMBED_TOKENIZER_JSON
// names the all-MiniLM-L6-v2 tokenizer.json (the pytest driver
// test_embed_tok_corpus.py sets it from the installed package).
#include "../src/tokenizer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

namespace yqe_mcp_embed_core {
namespace {

using nlohmann::json;
// Checks the tokenizer in two ways: against stored reference encodings, and against small
// hand-made configurations whose ids can be worked out by eye. The stored cases go through
// check_cases, which picks those for one configuration and compares ids, mask and type ids. The
// hand-made ones start from mini_bert and cover refused files, truncation and malformed input. A
// last test shares one tokenizer between threads. The data directory is found from this source
// file's compiled-in path, so the sources must still be there when the tests run.
const std::filesystem::path kData = std::filesystem::path(__FILE__).parent_path() / "data";

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

Tokenizer load_or_die(std::string_view text) {
  auto t = Tokenizer::from_json(text);
  // ADD_FAILURE rather than an ASSERT macro, because those return without a value and cannot be
  // used in a function that returns one.
  if (!t) ADD_FAILURE() << t.error().text();
  return std::move(t.value());
}

// Compares every case of an expected-ids file whose config is `config`.
void check_cases(const json& cases, const std::string& config, const Tokenizer& tok) {
  // Counted so that a misspelt or missing config name fails at the end instead of passing with
  // nothing compared.
  int checked = 0;
  for (auto& c : cases) {
    if (c["config"] != config) continue;
    ++checked;
    std::string text = c["text"];
    auto enc = tok.encode(text, c["special"].get<bool>());
    // Leaves only this function on failure; the calling test carries on.
    ASSERT_TRUE(enc.has_value()) << config << ": " << enc.error().text();
    auto ids = c["ids"].get<std::vector<uint32_t>>();
    auto mask = c["attention_mask"].get<std::vector<uint32_t>>();
    // A case without type_ids expects all zeros, one per id.
    auto types = c.contains("type_ids") ? c["type_ids"].get<std::vector<uint32_t>>()
                                        : std::vector<uint32_t>(ids.size(), 0);
    // dump() quotes and escapes the text, so control characters and odd spaces stay visible in a
    // failure message.
    EXPECT_EQ(enc->ids, ids) << config << " special=" << c["special"] << " text=" << json(text).dump();
    EXPECT_EQ(enc->attention_mask, mask) << config << " text=" << json(text).dump();
    EXPECT_EQ(enc->type_ids, types) << config << " text=" << json(text).dump();
    EXPECT_EQ(enc->tokens.size(), ids.size());
  }
  EXPECT_GT(checked, 0) << "no cases for " << config;
}

TEST(TokenizerFixtures, MatchReferenceIds) {
  json expected = json::parse(read_file(kData / "tokenizer_fixtures_expected.json"));
  for (auto& entry : std::filesystem::directory_iterator(kData)) {
    auto name = entry.path().filename().string();
    // The underscore matters: the expected-ids files here begin with "tokenizer_" and must not be
    // loaded as configurations. A new tok_ file also needs cases under its own file name, or
    // check_cases fails.
    if (!name.starts_with("tok_")) continue;
    SCOPED_TRACE(name);
    auto tok = Tokenizer::from_file(entry.path());
    ASSERT_TRUE(tok.has_value()) << tok.error().text();
    check_cases(expected["cases"], name, *tok);
  }
}

TEST(TokenizerCorpus, RealVocabularyMatchesReference) {
  const char* path = std::getenv("YQE_EMBED_TOKENIZER_JSON");
  // A variable that is set but empty counts as unset.
  if (path == nullptr || *path == '\0') GTEST_SKIP() << "YQE_EMBED_TOKENIZER_JSON not set";
  json expected = json::parse(read_file(kData / "tokenizer_corpus_expected.json"));

  auto shipped = Tokenizer::from_file(path);
  ASSERT_TRUE(shipped.has_value()) << shipped.error().text();
  check_cases(expected["cases"], "shipped", *shipped);

  // As the embedder sets it up: padding off in the file, truncation to the position limit.
  json doc = json::parse(read_file(path));
  // Edits the parsed copy only; the file on disk stays as it is.
  doc["padding"] = nullptr;
  auto embedder = load_or_die(doc.dump());
  ASSERT_TRUE(embedder.set_truncation(Truncation{.max_length = 512}).has_value());
  check_cases(expected["cases"], "embedder", embedder);
  EXPECT_EQ(embedder.num_special_tokens(), 2u);
  EXPECT_EQ(embedder.token_to_id("[CLS]"), 101u);
}

// A minimal BERT-shaped file; `patch` edits it before loading.
json mini_bert() {
  // Small ids make expected results readable: "a b" with special tokens is 2, 4, 6, 3. The file
  // sets neither truncation nor padding, so a test that needs a limit sets it itself.
  json vocab = {{"[PAD]", 0}, {"[UNK]", 1}, {"[CLS]", 2}, {"[SEP]", 3}, {"a", 4}, {"##a", 5}, {"b", 6}};
  return {
      {"added_tokens", json::array()},
      {"normalizer", {{"type", "BertNormalizer"}, {"lowercase", true}}},
      {"pre_tokenizer", {{"type", "BertPreTokenizer"}}},
      {"post_processor", {{"type", "BertProcessing"}, {"sep", {"[SEP]", 3}}, {"cls", {"[CLS]", 2}}}},
      {"model", {{"type", "WordPiece"}, {"unk_token", "[UNK]"}, {"vocab", vocab}}},
  };
}

TEST(TokenizerLoad, RefusesWhatItCannotHonour) {
  // Each patch spoils one thing in an otherwise loadable file, and message_part must occur in the
  // error, so a refusal for some other reason does not pass.
  struct Case {
    const char* name;
    std::function<void(json&)> patch;
    const char* message_part;
  };
  const Case cases[] = {
      {"unknown normalizer", [](json& j) { j["normalizer"] = {{"type", "Precompiled"}}; },
       "unsupported normalizer type \"Precompiled\""},
      {"unknown nested normalizer",
       [](json& j) { j["normalizer"] = {{"type", "Sequence"}, {"normalizers", {{{"type", "Nmt"}}}}}; },
       "unsupported normalizer type \"Nmt\""},
      {"unknown pre-tokenizer", [](json& j) { j["pre_tokenizer"] = {{"type", "ByteLevel"}}; },
       "unsupported pre_tokenizer type \"ByteLevel\""},
      {"unknown model", [](json& j) { j["model"]["type"] = "BPE"; }, "unsupported model type \"BPE\""},
      {"unknown post-processor", [](json& j) { j["post_processor"] = {{"type", "RobertaProcessing"}}; },
       "unsupported post_processor type \"RobertaProcessing\""},
      {"bad regex",
       [](json& j) {
         j["pre_tokenizer"] = {{"type", "Split"}, {"pattern", {{"Regex", "(unclosed"}}}, {"behavior", "Isolated"}};
       },
       "invalid regex (unclosed"},
      {"bad behavior",
       [](json& j) {
         // The pattern is a plain valid string here, leaving the behavior as the only thing to
         // object to.
         j["pre_tokenizer"] = {{"type", "Split"}, {"pattern", {{"String", "x"}}}, {"behavior", "Sideways"}};
       },
       "unknown split behavior"},
      {"no vocabulary", [](json& j) { j["model"].erase("vocab"); }, "missing \"vocab\""},
      {"negative id", [](json& j) { j["model"]["vocab"]["b"] = -1; }, "is not a non-negative integer"},
      {"truncation shorter than the special tokens",
       [](json& j) { j["truncation"] = {{"max_length", 1}}; }, "leaves no room for the 2 special tokens"},
      {"template with a second sequence",
       [](json& j) {
         // encode takes a single text, so a template that asks for sequence B could never be
         // filled.
         j["post_processor"] = {{"type", "TemplateProcessing"},
                                {"single", {{{"Sequence", {{"id", "B"}, {"type_id", 0}}}}}},
                                {"special_tokens", json::object()}};
       },
       "only use sequence A"},
  };
  for (const auto& c : cases) {
    // Built anew for each case so that no patch carries over into the next.
    json doc = mini_bert();
    c.patch(doc);
    auto tok = Tokenizer::from_json(doc.dump());
    ASSERT_FALSE(tok.has_value()) << c.name;
    EXPECT_EQ(tok.error().kind(), EmbedError::Kind::Tokenizer) << c.name;
    EXPECT_NE(tok.error().message().find(c.message_part), std::string::npos)
        << c.name << ": " << tok.error().text();
  }
  // Text that is not JSON and a file that does not exist must come back as error values too, not
  // as exceptions.
  EXPECT_FALSE(Tokenizer::from_json("{not json").has_value());
  EXPECT_FALSE(Tokenizer::from_file(kData / "no-such-file.json").has_value());
}

TEST(TokenizerTruncation, LimitCountsTheSpecialTokens) {
  auto tok = load_or_die(mini_bert().dump());
  // Below the two special tokens there is no valid length (a position table of
  // one row must not wrap around to a huge limit).
  for (std::size_t bad : {0u, 1u}) {
    auto r = tok.set_truncation(Truncation{.max_length = bad});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), EmbedError::Kind::Tokenizer);
  }
  // Exactly the two special tokens fit, so no text token is left: [CLS] [SEP], ids 2 and 3.
  ASSERT_TRUE(tok.set_truncation(Truncation{.max_length = 2}).has_value());
  EXPECT_EQ(tok.encode("a b a b", true)->ids, (std::vector<uint32_t>{2, 3}));
  ASSERT_TRUE(tok.set_truncation(Truncation{.max_length = 4}).has_value());
  // 4 - 2 special tokens leaves room for the first two text tokens, 4 and 6.
  EXPECT_EQ(tok.encode("a b a b", true)->ids, (std::vector<uint32_t>{2, 4, 6, 3}));
  // Without special tokens nothing is held back, and all four text tokens fit the same limit.
  EXPECT_EQ(tok.encode("a b a b", false)->ids, (std::vector<uint32_t>{4, 6, 4, 6}));
  ASSERT_TRUE(tok.set_truncation(std::nullopt).has_value());
  // With the limit removed, 4 text tokens and 2 special ones make 6.
  EXPECT_EQ(tok.encode("a b a b", true)->ids.size(), 6u);
  EXPECT_EQ(tok.encode("", true)->ids, (std::vector<uint32_t>{2, 3}));
}

TEST(TokenizerEncode, RefusesInvalidUtf8) {
  auto tok = load_or_die(mini_bert().dump());
  // In turn: a byte that never occurs in UTF-8, a lead byte with no continuation, an encoded
  // surrogate (U+D800) and an overlong form of "/".
  for (std::string bad : {std::string("a\xff"), std::string("\xc3"), std::string("\xed\xa0\x80"),
                          std::string("\xc0\xaf")}) {
    auto r = tok.encode(bad, true);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "tokenizer error: input is not valid UTF-8");
  }
}

TEST(TokenizerEncode, ConcurrentCallsAgree) {
  auto tok = Tokenizer::from_file(kData / "tok_sequence.json");
  ASSERT_TRUE(tok.has_value());
  const std::string text = "Hello  Wörld-foo [X] 123 Foo, the quick 4567 bar!";
  // Computed before the threads start, as the single-threaded answer that all 800 concurrent calls
  // must repeat.
  auto want = tok->encode(text, true)->ids;
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      // The threads share one tokenizer with no lock, so encode must not keep unguarded scratch
      // state in it. Differences are only counted here and checked after the join.
      for (int i = 0; i < 200; ++i)
        if (tok->encode(text, true)->ids != want) ++mismatches;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace yqe_mcp_embed_core

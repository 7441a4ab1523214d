// Model choice and the cache lookups that need no network.
#include "yqe_mcp_embed_core/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "test_support.h"

namespace yqe_mcp_embed_core {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

using Env = std::optional<std::string>;

// Either variable may be unset, blank or invalid. A blank or badly encoded model gives the pinned
// pair, and "v2" is then dropped with it. Once the model is usable, a blank revision becomes
// "main", so "org/m" with "  " gives org/m at main.
TEST(ModelChoice, FromVariables) {
  struct Case {
    Env model, revision;
    ModelSpec want;
  };
  // Written out as literals instead of using kDefaultModelId and kDefaultRevision, so a change to
  // the built-in default has to be made here too.
  const ModelSpec pinned{"BAAI/bge-small-en-v1.5", "5c38ec7c405ec4b44b94cc5a9bb96e735b38267a"};
  const Case cases[] = {
      {std::nullopt, std::nullopt, pinned},
      {std::nullopt, "v2", pinned},  // the revision variable alone is not read
      {"", "v2", pinned},
      {" \t\u3000", "v2", pinned},  // blank in the Unicode sense
      {"bad\xff", "v2", pinned},    // not valid UTF-8
      {"org/m", std::nullopt, {"org/m", "main"}},
      {"org/m", "  ", {"org/m", "main"}},
      {"org/m", "v2", {"org/m", "v2"}},
      {" org/m ", " v2", {" org/m ", " v2"}},  // used exactly as stored
  };
  for (const auto& c : cases) {
    ScopedEnv m("YQE_MCP_EMBED_MODEL_ID", c.model);
    ScopedEnv r("YQE_MCP_EMBED_REVISION", c.revision);
    EXPECT_EQ(model_spec(), c.want) << c.model.value_or("<unset>") << " / " << c.revision.value_or("<unset>");
  }
}

// The model argument decides the pair as a whole. With "arg/model" and no revision the result is
// "main", not "env-rev", and without a model argument the revision argument is dropped. An empty
// model string still counts as given, unlike an empty variable.
TEST(ModelChoice, ArgumentsWinOverVariables) {
  ScopedEnv m("YQE_MCP_EMBED_MODEL_ID", "env/model");
  ScopedEnv r("YQE_MCP_EMBED_REVISION", "env-rev");
  EXPECT_EQ(choose_model("arg/model", std::nullopt), (ModelSpec{"arg/model", "main"}));
  EXPECT_EQ(choose_model("arg/model", "r1"), (ModelSpec{"arg/model", "r1"}));
  EXPECT_EQ(choose_model("", std::nullopt), (ModelSpec{"", "main"}));
  EXPECT_EQ(choose_model(std::nullopt, "ignored"), (ModelSpec{"env/model", "env-rev"}));
}

// The switch is on for any value outside a short list: unset, empty, "0", the three spellings of
// false, and invalid UTF-8. Nothing is trimmed, so " 0" and "false " turn it on, as does "no".
TEST(OfflineSwitch, Values) {
  const std::pair<Env, bool> cases[] = {
      {std::nullopt, false}, {"", false},    {"0", false},     {"false", false}, {"FALSE", false},
      {"False", false},      {"1", true},    {"00", true},     {"no", true},     {" 0", true},
      {"false ", true},      {"true", true}, {"\xff", false},
  };
  for (auto& [value, want] : cases) {
    ScopedEnv e("YQE_MCP_EMBED_OFFLINE", value);
    EXPECT_EQ(offline_mode(), want) << value.value_or("<unset>");
  }
}

TEST(CacheRoot, HfHomeThenHome) {
  {
    // The inner block ends this override before the second half sets HF_HOME again, this time to
    // unset, so that HOME decides.
    ScopedEnv h("HF_HOME", "/data/hf");
    EXPECT_EQ(hub_cache_root(), fs::path("/data/hf/hub"));
  }
  ScopedEnv h("HF_HOME", std::nullopt);
  ScopedEnv home("HOME", "/home/someone");
  EXPECT_EQ(hub_cache_root(), fs::path("/home/someone/.cache/huggingface/hub"));
}

// Members are built in declaration order and destroyed in reverse. tmp has to come first because
// hf_home reads its path, and the variables are then released before the directory goes.
class CacheTest : public ::testing::Test {
 protected:
  TempDir tmp;
  ScopedEnv hf_home{"HF_HOME", tmp.path().string()};
  ScopedEnv dead_endpoint{"HF_ENDPOINT", "http://127.0.0.1:1"};  // any network use fails
  // Clears a switch inherited from the shell. Tests that need offline mode lay their own ScopedEnv
  // over this one.
  ScopedEnv offline{"YQE_MCP_EMBED_OFFLINE", std::nullopt};

  fs::path repo(std::string_view id) const { return tmp.path() / "hub" / repo_folder_name(id); }
  // Writes plain files whose content is their own name, straight into the snapshot folder, with no
  // blobs or refs. An empty list writes nothing.
  void put(std::string_view id, const std::string& folder, std::initializer_list<const char*> files) const {
    for (auto f : files) write_file(repo(id) / "snapshots" / folder / f, f);
  }
};

TEST_F(CacheTest, DirectLookup) {
  put("org/m", "rev", {"config.json"});
  EXPECT_EQ(repo_folder_name("BAAI/bge-small-en-v1.5"), "models--BAAI--bge-small-en-v1.5");
  EXPECT_EQ(cached_file_direct("org/m", "rev", "config.json"), repo("org/m") / "snapshots/rev/config.json");
  EXPECT_EQ(cached_file_direct("org/m", "rev", "tokenizer.json"), std::nullopt);
  fs::create_symlink("../../blobs/gone", repo("org/m") / "snapshots/rev/tokenizer.json");
  EXPECT_EQ(cached_file_direct("org/m", "rev", "tokenizer.json"), std::nullopt) << "dangling link";
  // Revisions that could name another folder are never looked up directly.
  put("org/m", "x", {"config.json"});
  // Folder x exists and holds config.json, so "x/" would work as a path. An empty result there
  // shows that the string itself is refused.
  for (const char* rev : {"", "a/../x", "..", "..\\x", "x/", "a..b"})
    EXPECT_EQ(cached_file_direct("org/m", rev, "config.json"), std::nullopt) << rev;
}

TEST_F(CacheTest, PinnedDefaultLoadsWithoutNetworkOrSwitch) {
  put(kDefaultModelId, std::string(kDefaultRevision), {"model.safetensors", "tokenizer.json", "config.json"});
  // Both elements are spelled as Env because a braced list in a range-for needs one common type.
  // With the switch unset, the dead endpoint would fail any request, so success means the cache
  // alone was enough.
  for (Env value : {Env(std::nullopt), Env("1")}) {
    ScopedEnv e("YQE_MCP_EMBED_OFFLINE", value);
    auto spec = choose_model(std::nullopt, std::nullopt);
    auto files = resolve_model_files_for(spec.model_id, spec.revision);
    ASSERT_TRUE(files.has_value()) << files.error().text();
    auto snap = repo(kDefaultModelId) / "snapshots" / std::string(kDefaultRevision);
    EXPECT_EQ(files->weights, snap / "model.safetensors");
    EXPECT_EQ(files->tokenizer, snap / "tokenizer.json");
    EXPECT_EQ(files->config, snap / "config.json");
  }
}

TEST_F(CacheTest, OfflineNamesTheFirstMissingFile) {
  ScopedEnv e("YQE_MCP_EMBED_OFFLINE", "1");
  struct Case {
    std::string model;
    std::initializer_list<const char*> present;
    const char* want;
  };
  // Each row has its own model id because the rows share one cache: files put there by an earlier
  // row would otherwise fill the gap being tested. The rows fix the search order as weights,
  // tokenizer, config.
  const Case cases[] = {
      {"", {}, "hf-hub error: model.safetensors not in HF cache (offline mode)"},
      {"org/a", {"tokenizer.json", "config.json"}, "hf-hub error: model.safetensors not in HF cache (offline mode)"},
      {"org/b", {"model.safetensors", "config.json"}, "hf-hub error: tokenizer.json not in HF cache (offline mode)"},
      {"org/c", {"model.safetensors", "tokenizer.json"}, "hf-hub error: config.json not in HF cache (offline mode)"},
  };
  for (const auto& c : cases) {
    put(c.model, "main", c.present);
    auto r = resolve_model_files_for(c.model, "main");
    ASSERT_FALSE(r.has_value()) << c.model;
    EXPECT_EQ(r.error().text(), c.want);
  }
}

TEST_F(CacheTest, OfflineFollowsRefsButNeverOutOfTheCache) {
  ScopedEnv e("YQE_MCP_EMBED_OFFLINE", "yes");
  const std::string commit = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
  put("org/m", commit, {"model.safetensors", "tokenizer.json", "config.json"});
  // No snapshot folder is called main, so the direct lookup misses and the commit stored in this
  // file supplies the folder name.
  write_file(repo("org/m") / "refs/main", commit);
  write_file(repo("org/m") / "refs/refs/pr/7", commit);  // a nested ref, reachable only through refs/
  write_file(repo("org/m") / "refs/a\\b", commit);        // refused by the direct lookup only
  for (const char* rev : {"main", "refs/pr/7", "a\\b"}) {
    auto r = resolve_model_files_for("org/m", rev);
    ASSERT_TRUE(r.has_value()) << rev << ": " << r.error().text();
    EXPECT_EQ(r->config, repo("org/m") / "snapshots" / commit / "config.json");
  }
  // A refs file pointing outside, or a revision climbing out of refs/, finds nothing.
  put("org/evil", "x", {"model.safetensors", "tokenizer.json", "config.json"});
  write_file(tmp.path() / "outside/snapshots/x/model.safetensors", "x");
  // Joined to org/m's snapshots folder, this text climbs two levels to hub and comes down in
  // org/evil's snapshot x, which holds all three files. Only a refusal of the ref's content makes
  // the lookup fail.
  write_file(repo("org/m") / "refs/evil", "../../models--org--evil/snapshots/x");
  for (const char* rev : {"evil", "../../models--org--evil/refs/x"}) {
    auto r = resolve_model_files_for("org/m", rev);
    EXPECT_FALSE(r.has_value()) << rev;
  }
  // A FIFO in the place of a refs file is not read (nor waited on): nothing is found.
  ASSERT_EQ(::mkfifo((repo("org/m") / "refs/fifo").c_str(), 0600), 0);
  ::alarm(5);  // a regression that blocks ends the test instead of hanging it
  // Opening a FIFO for reading normally blocks until a writer appears, and there is none here. The
  // lookup must therefore notice that this is no regular file before it waits on it.
  EXPECT_EQ(resolve_model_files_for("org/m", "fifo").error().text(),
            "hf-hub error: model.safetensors not in HF cache (offline mode)");
  ::alarm(0);
  // The length is passed because a string built from the pointer alone would end at the NUL: five
  // characters of org/m, the NUL and x make 7.
  auto nul = resolve_model_files_for(std::string("org/m\0x", 7), "main");
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().text(), "hf-hub error: model id contains a NUL character");
}

TEST_F(CacheTest, MissingFilesOnlineAskTheClient) {
  // All three present except one: the client is asked (and fails: no network).
  put("org/m", "main", {"model.safetensors", "tokenizer.json"});
  // The switch is unset and config.json is missing, so the lookup goes on to the client. Only the
  // start of the message is compared, up to the revision in the URL.
  auto r = resolve_model_files_for("org/m", "main");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text().starts_with("hf-hub error: request to http://127.0.0.1:1/org/m/resolve/main/"))
      << r.error().text();
}

TEST(EmbedErrorText, PrefixPerVariant) {
  const std::pair<EmbedError, const char*> cases[] = {
      {EmbedError::io("x"), "io error: x"},
      {EmbedError::tensor("x"), "bert tensor error: x"},
      {EmbedError::safetensors("x"), "safetensors error: x"},
      {EmbedError::tokenizer("x"), "tokenizer error: x"},
      {EmbedError::hf_hub("x"), "hf-hub error: x"},
      {EmbedError::config("x"), "config error: x"},
      {EmbedError::thread_pool("x"), "thread pool error: x"},
  };
  for (auto& [e, want] : cases) EXPECT_EQ(e.text(), want);
}

}  // namespace
}  // namespace yqe_mcp_embed_core

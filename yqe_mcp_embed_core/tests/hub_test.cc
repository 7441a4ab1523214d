// The hub client against a loopback server speaking the hub's protocol.
#include "../src/hub.h"

#include "../src/curl_library.h"

#include <gtest/gtest.h>

#include <set>

#include "base/io.h"
#include "test_support.h"
#include "yqe_mcp_embed_core/files.h"

namespace yqe_mcp_embed_core {
namespace {

using testing::HttpResponse;
using testing::LoopbackServer;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::tree;
namespace fs = std::filesystem;

// Serves both as a revision that can be requested and as the snapshot folder name expected for
// "main".
constexpr const char* kCommit = "0123456789abcdef0123456789abcdef01234567";

// Repository org/tiny; the weights are served like a large file: the resolve
// URL answers with a redirect to a content host, its headers carrying the
// linked ETag and size.
class FakeHub {
 public:
  // The single source of truth for content: the handler serves from this map and the tests compare
  // downloads with it. Only model.safetensors takes the redirect route.
  std::map<std::string, std::string> files = {
      {"model.safetensors", std::string(100000, 'w')},
      {"tokenizer.json", "{\"tokenizer\": true}"},
      {"config.json", "{\"model_type\": \"bert\"}"},
  };
  // Kept in percent-encoded form because the handler compares the raw piece of the request path. A
  // client that sent refs/pr/1 unescaped would have its revision cut at the first slash, to
  // "refs", and get a 404.
  std::set<std::string> revisions = {"main", kCommit, "refs%2Fpr%2F1", "v1.0%20beta"};
  std::string commit = kCommit;
  // Fault injection: edits the answer to a resolve request (HEAD or GET).
  std::function<void(const std::string& method, const std::string& file, HttpResponse&)> tweak;

  // The handler captures this, so the object must stay where it was built. server_ is declared
  // last, so the data the handler reads is ready before the server exists and outlives it on
  // destruction.
  FakeHub() : server_([this](const std::string& m, const std::string& p) { return handle(m, p); }) {}

  std::string url() const { return server_.url(); }
  std::vector<std::string> requests() const { return server_.requests(); }
  static std::string etag_of(const std::string& file) { return "etag-" + file; }

 private:
  // Routes by path prefix: /cdn/ is the content host, /old/tiny/ a renamed repository, and
  // /org/tiny/resolve/REVISION/FILE the normal request. An unknown repository, revision or file
  // gets a 404 with its own X-Error-Code.
  HttpResponse handle(const std::string& method, const std::string& path) {
    if (path.starts_with("/cdn/")) {
      std::string file = path.substr(5);
      // This answer carries neither commit nor ETag, so the client has to take both from the
      // redirect that led here.
      HttpResponse r{200, {}, files.at(file), {}};
      if (tweak) tweak(method, file, r);
      return r;
    }
    // The old prefix is 10 characters long, so "/old/tiny/resolve/main/config.json" becomes
    // "/org/tiny/resolve/main/config.json". The Location has no host, and the client must complete
    // it from the request URL.
    if (path.starts_with("/old/tiny/")) return {307, {{"Location", "/org/tiny/" + path.substr(10)}}, "", {}};
    const std::string prefix = "/org/tiny/resolve/";
    // Searching before the prefix check is harmless: if the path is shorter than the prefix, find
    // starts past the end and returns npos. The first slash after the prefix ends the revision.
    auto slash = path.find('/', prefix.size());
    if (!path.starts_with(prefix) || slash == std::string::npos)
      return {404, {{"X-Error-Code", "RepoNotFound"}}, "not found", {}};
    std::string rev = path.substr(prefix.size(), slash - prefix.size());
    std::string file = path.substr(slash + 1);
    if (!revisions.contains(rev)) return {404, {{"X-Error-Code", "RevisionNotFound"}}, "", {}};
    if (!files.contains(file)) return {404, {{"X-Error-Code", "EntryNotFound"}}, "", {}};
    HttpResponse r;
    if (file == "model.safetensors") {
      r.status = 302;
      // The answer carries two ETags. The blob must be named after the linked one, which describes
      // the content; "pointer-etag" belongs to the redirect and must not reach the cache.
      r.headers = {{"Location", url() + "/cdn/" + file},
                   {"X-Repo-Commit", commit},
                   {"X-Linked-Etag", "\"" + etag_of(file) + "\""},
                   {"X-Linked-Size", std::to_string(files.at(file).size())},
                   {"ETag", "\"pointer-etag\""}};
    } else {
      // Small files are answered directly with a weak ETag. The client has to strip W/ and the
      // quotes, so that W/"etag-config.json" gives the blob name etag-config.json.
      r.headers = {{"X-Repo-Commit", commit}, {"ETag", "W/\"" + etag_of(file) + "\""}};
      r.body = files.at(file);
    }
    // Runs last so that it can override anything set above. For model.safetensors the status is
    // 302 at this point, so a tweak that tests for 200 changes only the /cdn/ answer.
    if (tweak) tweak(method, file, r);
    return r;
  }

  LoopbackServer server_;
};

class HubTest : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path root() const { return tmp.path() / "hub"; }
  fs::path repo() const { return root() / "models--org--tiny"; }
  // Points at a running FakeHub, whose port is part of the URL, so the hub must live as long as
  // requests are made.
  HubClient client(const FakeHub& hub) const { return HubClient(HubConfig{root(), hub.url(), false}); }
};

TEST_F(HubTest, DownloadWritesTheSharedLayoutAndIsNotRepeated) {
  FakeHub hub;
  auto c = client(hub);
  for (auto& [file, content] : hub.files) {
    auto p = c.get("org/tiny", "main", file);
    ASSERT_TRUE(p.has_value()) << p.error();
    EXPECT_EQ(*p, repo() / "snapshots" / kCommit / file);
    ASSERT_TRUE(fs::is_symlink(*p));
    // The link is relative: from snapshots/COMMIT two steps up reach the repository folder, then
    // blobs. It stays valid if the whole cache is moved.
    EXPECT_EQ(fs::read_symlink(*p), fs::path("../../blobs") / FakeHub::etag_of(file));
    EXPECT_EQ(read_file(*p), content);
  }
  EXPECT_EQ(read_file(repo() / "refs" / "main"), kCommit);
  auto blobs = tree(repo() / "blobs");
  // The exact list also rules out leftovers such as .incomplete files beside the finished blobs.
  EXPECT_EQ(blobs, (std::vector<std::string>{"etag-config.json", "etag-model.safetensors", "etag-tokenizer.json"}));

  auto before = hub.requests().size();
  // Asks by both names on purpose: "main" has to go through the ref file, while the commit names
  // the snapshot folder directly.
  for (auto& [file, content] : hub.files) {
    ASSERT_TRUE(c.get("org/tiny", "main", file).has_value());
    ASSERT_TRUE(c.get("org/tiny", kCommit, file).has_value());
  }
  EXPECT_EQ(hub.requests().size(), before) << "a cached file must not cause a request";
}

TEST_F(HubTest, BlobAlreadyPresentIsLinkedWithoutDownload) {
  FakeHub hub;
  auto c = client(hub);
  ASSERT_TRUE(c.get("org/tiny", "main", "config.json").has_value());
  // The same blob under another revision's snapshot: a HEAD, then only a link.
  hub.revisions.insert("other");
  // A new commit gives a new snapshot folder, while the ETag, made from the file name alone, stays
  // the same and leads to the blob already stored.
  hub.commit = "fedcba9876543210fedcba9876543210fedcba98";
  auto p = c.get("org/tiny", "other", "config.json");
  ASSERT_TRUE(p.has_value()) << p.error();
  EXPECT_EQ(read_file(*p), hub.files["config.json"]);
  // A download would have added a GET after this HEAD.
  EXPECT_EQ(hub.requests().back(), "HEAD /org/tiny/resolve/other/config.json");
}

TEST_F(HubTest, UrlPartsAreEscapedAndRefsStayInside) {
  FakeHub hub;
  auto c = client(hub);
  for (std::string rev : {"refs/pr/1", "v1.0 beta"}) {
    auto p = c.get("org/tiny", rev, "config.json");
    ASSERT_TRUE(p.has_value()) << rev << ": " << p.error();
    // Only the URL is escaped. On disk the ref keeps its raw name, so refs/pr/1 is stored as
    // refs/refs/pr/1, with nested folders.
    EXPECT_EQ(read_file(repo() / "refs" / rev), kCommit);
  }
  // requests() returns a copy, so begin and end below must come from this one variable.
  auto reqs = hub.requests();
  EXPECT_NE(std::find(reqs.begin(), reqs.end(), "HEAD /org/tiny/resolve/refs%2Fpr%2F1/config.json"), reqs.end());
  EXPECT_NE(std::find(reqs.begin(), reqs.end(), "HEAD /org/tiny/resolve/v1.0%20beta/config.json"), reqs.end());
}

TEST_F(HubTest, RenamedRepositoryRedirectIsFollowed) {
  FakeHub hub;
  auto c = client(hub);
  auto p = c.get("old/tiny", "main", "config.json");
  ASSERT_TRUE(p.has_value()) << p.error();
  // The cache folder follows the id that was asked for, not the one the redirect leads to.
  EXPECT_EQ(*p, root() / "models--old--tiny" / "snapshots" / kCommit / "config.json");
  EXPECT_EQ(read_file(*p), hub.files["config.json"]);
}

// Every failure leaves nothing a later lookup would accept: no blob, no
// snapshot link, no ref, no half-written file; and nothing outside the root.
TEST_F(HubTest, FailuresLeaveNothingUsable) {
  // A null tweak leaves the hub's normal answers alone, so the error comes from the request's own
  // arguments. message_part needs to occur only somewhere in the error.
  struct Case {
    const char* name;
    std::string model, revision, file;
    std::function<void(const std::string&, const std::string&, HttpResponse&)> tweak;
    const char* message_part;
  };
  const std::string big = "model.safetensors";
  const Case cases[] = {
      {"truncated body", "org/tiny", "main", big,
       [](const std::string& m, const std::string&, HttpResponse& r) {
         // The header announces all 100000 bytes but the body stops at 50000, so the transfer
         // itself breaks.
         if (m == "GET" && r.status == 200) {
           r.headers.push_back({"Content-Length", std::to_string(r.body.size())});
           r.cut_body_at = r.body.size() / 2;
         }
       },
       "failed"},
      {"short body", "org/tiny", "main", big,
       [](const std::string& m, const std::string&, HttpResponse& r) {
         // One byte is dropped, leaving 99999 against the X-Linked-Size of 100000. It is this
         // size, sent with the redirect, that shows the loss.
         if (m == "GET" && r.status == 200) r.body.resize(r.body.size() - 1);
       },
       "truncated"},
      {"long body", "org/tiny", "main", big,
       [](const std::string& m, const std::string&, HttpResponse& r) {
         // Here 100005 bytes arrive where 100000 were announced.
         if (m == "GET" && r.status == 200) r.body += "extra";
       },
       "longer than the announced"},
      {"server error on download", "org/tiny", "main", "config.json",
       [](const std::string& m, const std::string&, HttpResponse& r) {
         // HEAD still succeeds, so the failure falls in the download step, after the metadata was
         // accepted.
         if (m == "GET") r.status = 500;
       },
       "HTTP status 500"},
      {"commit id climbing out", "org/tiny", "main", "config.json",
       [](const std::string&, const std::string&, HttpResponse& r) {
         // The commit id becomes a folder name below snapshots, so a value with ../ in it would
         // lead out of the repository folder.
         for (auto& [k, v] : r.headers)
           if (k == "X-Repo-Commit") v = "../../../escaped";
       },
       "unusable commit id"},
      {"ETag with a slash", "org/tiny", "main", big,
       [](const std::string&, const std::string&, HttpResponse& r) {
         // The ETag becomes a file name below blobs, hence the same concern for slashes.
         for (auto& [k, v] : r.headers)
           if (k == "X-Linked-Etag") v = "\"../../../../escaped\"";
       },
       "unusable ETag"},
      {"no commit header", "org/tiny", "main", "config.json",
       [](const std::string&, const std::string&, HttpResponse& r) {
         std::erase_if(r.headers, [](auto& h) { return h.first == "X-Repo-Commit"; });
       },
       "lacks the commit id"},
      {"unknown repository", "org/none", "main", "config.json", nullptr, "HTTP status 404 for"},
      {"unknown file", "org/tiny", "main", "vocab.txt", nullptr, "(EntryNotFound)"},
      {"revision climbing out", "org/tiny", "../../../escaped", "config.json", nullptr, "invalid revision"},
      {"NUL in model id", std::string("org/ti\0ny", 9), "main", "config.json", nullptr, "invalid model id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir scratch;
    FakeHub hub;
    hub.tweak = c.tweak;
    // The cache root is one level below the scratch directory, so that a file written beside it
    // would show up in the tree check.
    HubClient client(HubConfig{scratch.path() / "hub", hub.url(), false});
    auto r = client.get(c.model, c.revision, c.file);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find(c.message_part), std::string::npos) << r.error();
    for (auto& p : tree(scratch.path())) {
      EXPECT_TRUE(p.starts_with("hub")) << p;
      // The patterns end in a slash and so match only entries inside these folders; empty folders
      // left behind are allowed.
      EXPECT_EQ(p.find("snapshots/" + std::string(kCommit) + "/"), std::string::npos) << p;
      EXPECT_EQ(p.find("refs/"), std::string::npos) << p;
      EXPECT_EQ(p.find("incomplete"), std::string::npos) << p;
      EXPECT_EQ(p.find("blobs/"), std::string::npos) << p;
    }
  }
}

// The download's file steps, then the ref file's, failed in turn through the
// fault hook: the error names the step and nothing half-written is left.
TEST_F(HubTest, FileStepsFailCleanly) {
  using base::testing::Op;
  const std::string file = "model.safetensors";
  // Hides the fixture member of the same name within this test; repo() and root() still use the
  // member. The text has to match the path the client prints, since messages are compared in full.
  const std::string tmp = (repo() / "blobs" / (FakeHub::etag_of(file) + ".incomplete")).string();
  const std::string ref = (repo() / "refs" / "main").string();
  struct Case {
    Op op;
    // Null matches every call of the operation, whatever its path.
    const char* path_part;  // for the calls that name a path
    std::string message;
  };
  const Case cases[] = {
      {Op::Open, ".incomplete", "cannot create " + tmp + ": Input/output error"},
      {Op::Write, nullptr, "cannot write " + tmp + ": Input/output error"},
      {Op::Sync, nullptr, "cannot sync " + tmp},
      {Op::Rename, ".incomplete", "cannot move " + tmp + " into place: Input/output error"},
      {Op::Open, "refs/main.tmp", "cannot write " + ref},
      {Op::Rename, "refs/main.tmp", "cannot write " + ref},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // All rows share one cache, and the ref rows may leave a finished blob. Without a clean start
    // the next row could skip the step it wants to fail.
    fs::remove_all(root());
    FakeHub hub;
    // The returned number is the errno the call fails with, and 0 lets it run. EIO is what yields
    // "Input/output error" in the expected texts.
    base::testing::set_fault_hook([&c](Op op, int, std::string_view p) {
      return op == c.op && (!c.path_part || p.find(c.path_part) != p.npos) ? EIO : 0;
    });
    auto r = client(hub).get("org/tiny", "main", file);
    // Removed before any check can leave the test, because the hook refers to c, which ends with
    // this iteration.
    base::testing::set_fault_hook({});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.message);
    // By the time the ref is written the blob is complete and may stay, so only the earlier steps
    // demand an empty blobs folder. The null check is needed because a string_view can't be built
    // from null.
    const bool ref_step = std::string_view(c.path_part ? c.path_part : "").starts_with("refs");
    for (auto& p : tree(root())) {
      EXPECT_EQ(p.find(".incomplete"), std::string::npos) << p;
      EXPECT_EQ(p.find(".tmp"), std::string::npos) << p;
      if (!ref_step) {
        EXPECT_EQ(p.find("blobs/"), std::string::npos) << p;
      }
    }
    EXPECT_FALSE(fs::exists(ref));
  }
}

TEST_F(HubTest, LeftoversOfEarlierRunsAreNotTrusted) {
  FakeHub hub;
  auto c = client(hub);
  const std::string file = "model.safetensors";
  const fs::path blob = repo() / "blobs" / FakeHub::etag_of(file);
  // A crashed run's partial file, and a blob of the wrong length.
  testing::write_file(fs::path(blob.string() + ".incomplete"), "partial");
  // The name is right but the length is 5 instead of 100000, so a blob's name alone must not be
  // enough to accept it.
  testing::write_file(blob, "short");
  auto p = c.get("org/tiny", "main", file);
  ASSERT_TRUE(p.has_value()) << p.error();
  EXPECT_EQ(read_file(*p), hub.files[file]);
  EXPECT_FALSE(fs::exists(blob.string() + ".incomplete"));

  // A failed download, then a retry that succeeds.
  TempDir other;
  HubClient c2(HubConfig{other.path(), hub.url(), false});
  hub.tweak = [](const std::string& m, const std::string&, HttpResponse& r) {
    // Only the content answer has status 200, so the redirect and its announced size stay intact
    // and expose the 10-byte body.
    if (m == "GET" && r.status == 200) r.body.resize(10);
  };
  ASSERT_FALSE(c2.get("org/tiny", "main", file).has_value());
  // An empty function makes the handler skip the tweak, so the retry gets the full body from the
  // same hub and client.
  hub.tweak = nullptr;
  auto again = c2.get("org/tiny", "main", file);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(read_file(*again), hub.files[file]);
}

TEST_F(HubTest, ConcurrentRequestsDownloadOnce) {
  FakeHub hub;
  auto c = client(hub);
  std::vector<std::thread> threads;
  // Sized before the threads start, so each one writes its own element and no lock is needed.
  std::vector<std::expected<fs::path, std::string>> results(4);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] { results[t] = c.get("org/tiny", "main", "model.safetensors"); });
  for (auto& t : threads) t.join();
  for (auto& r : results) {
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(read_file(*r), hub.files["model.safetensors"]);
  }
  auto reqs = hub.requests();
  // Counts only the content download; how many HEAD requests the four threads send is left open.
  EXPECT_EQ(std::count(reqs.begin(), reqs.end(), "GET /cdn/model.safetensors"), 1);
}

TEST_F(HubTest, UnreachableEndpointIsAnError) {
  int port;
  {
    FakeHub hub;  // take a free port, then close it
    // The port is whatever follows the last colon of the URL. The hub is destroyed at the closing
    // brace, so nothing should be listening when the client connects.
    port = std::stoi(hub.url().substr(hub.url().rfind(':') + 1));
  }
  HubClient c(HubConfig{root(), "http://127.0.0.1:" + std::to_string(port), false});
  auto r = c.get("org/tiny", "main", "config.json");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("failed"), std::string::npos) << r.error();
}

TEST(CurlLibrary, LoadFailuresNameTheLibraryAndTheCause) {
  auto absent = load_curl_library("libyqe-absent-http.so.9");
  ASSERT_FALSE(absent.has_value());
  EXPECT_TRUE(absent.error().starts_with("cannot load the HTTP library libyqe-absent-http.so.9: ")) << absent.error();
  EXPECT_NE(absent.error().find("No such file"), std::string::npos) << absent.error();

  auto configured = curl_library();
  // Needs the configured HTTP library to be installed on the machine running the test.
  ASSERT_TRUE(configured.has_value()) << configured.error();
  EXPECT_EQ(curl_library().value(), *configured);  // loaded once
}

TEST_F(HubTest, ResolutionDownloadsOnlineThenServesOfflineThroughRefs) {
  FakeHub hub;
  ScopedEnv home("HF_HOME", tmp.path().string());
  // The extra slash must be dropped by the resolution: a path starting with //org/tiny would miss
  // the handler's prefix and get a 404.
  ScopedEnv endpoint("HF_ENDPOINT", hub.url() + "/");
  ScopedEnv offline("YQE_MCP_EMBED_OFFLINE", std::nullopt);
  auto files = resolve_model_files_for("org/tiny", "main");
  ASSERT_TRUE(files.has_value()) << files.error().text();
  EXPECT_EQ(read_file(files->weights), hub.files["model.safetensors"]);
  EXPECT_EQ(read_file(files->tokenizer), hub.files["tokenizer.json"]);
  EXPECT_EQ(read_file(files->config), hub.files["config.json"]);

  // "main" is no snapshot folder: offline, the refs lookup finds the files.
  ScopedEnv now_offline("YQE_MCP_EMBED_OFFLINE", "1");
  // The hub is still running, so the endpoint is moved as well: a lookup that ignored the switch
  // would then fail instead of quietly succeeding.
  ScopedEnv dead_endpoint("HF_ENDPOINT", "http://127.0.0.1:1");
  auto again = resolve_model_files_for("org/tiny", "main");
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_EQ(again->weights, files->weights);
}

TEST_F(HubTest, ClientErrorsReachTheResolutionUnchanged) {
  FakeHub hub;
  ScopedEnv home("HF_HOME", tmp.path().string());
  ScopedEnv endpoint("HF_ENDPOINT", hub.url());
  ScopedEnv offline("YQE_MCP_EMBED_OFFLINE", "false");
  auto r = resolve_model_files_for("org/none", "main");
  ASSERT_FALSE(r.has_value());
  // The kind is checked apart from the text because callers can branch on it.
  EXPECT_EQ(r.error().kind(), EmbedError::Kind::HfHub);
  EXPECT_TRUE(r.error().text().starts_with("hf-hub error: HTTP status 404 for " + hub.url() +
                                                "/org/none/resolve/main/model.safetensors"))
      << r.error().text();
}

}  // namespace
}  // namespace yqe_mcp_embed_core

namespace yqe_mcp_embed_core {
namespace {

// Driven by test_embed_tok_core.py, which runs a hub of its own and checks
// the cache against the huggingface_hub package: resolves the model named in
// the environment and writes "ok" and the three paths, or "error" and the
// text, to the file YQE_EMBED_HUB_RESOLVE_OUT names.
TEST(HubExternal, Resolve) {
  const char* out = std::getenv("YQE_EMBED_HUB_RESOLVE_OUT");
  // Skipping also returns from the test, so an ordinary run resolves nothing and writes no file.
  if (out == nullptr) GTEST_SKIP() << "run by test_embed_tok_core.py";
  const char* model = std::getenv("YQE_EMBED_HUB_RESOLVE_MODEL");
  const char* revision = std::getenv("YQE_EMBED_HUB_RESOLVE_REVISION");
  // Must come before the call below, since building a string from a null pointer is undefined.
  ASSERT_TRUE(model != nullptr && revision != nullptr);
  auto r = resolve_model_files_for(model, revision);
  std::ofstream f(out);
  // The paths carry no labels, so the reader tells weights, tokenizer and config apart by line
  // position alone.
  if (r) f << "ok\n" << r->weights.string() << "\n" << r->tokenizer.string() << "\n" << r->config.string() << "\n";
  else f << "error\n" << r.error().text() << "\n";
}

}  // namespace
}  // namespace yqe_mcp_embed_core

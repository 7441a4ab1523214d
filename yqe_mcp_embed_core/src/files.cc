// Model choice and the lookups of model files in the local cache. The direct
// lookup (snapshots/<revision>/<file>) comes first and, when it finds all
// three files, nothing else is consulted: a pinned model loads with three
// metadata queries and no network.
#include "yqe_mcp_embed_core/files.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "base/io.h"
#include "base/utf8.h"
#include "cache.h"
#include "unicode.h"
#include "hub.h"

namespace yqe_mcp_embed_core {
namespace cache {

bool is_plain_name(std::string_view s) {
  // The explicit length 3 keeps the NUL in the search set; a plain literal would end before it.
  // ".." is refused anywhere, so "v1..2" fails too.
  return !s.empty() && s.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos &&
         s.find("..") == std::string_view::npos;
}

bool is_relative_path(std::string_view s) { return s.find('\\') == std::string_view::npos && stays_below(s); }

// Walks the parts between slashes: "refs/pr/1" yields "refs", "pr" and "1" and passes, while "/a",
// "a//b" and "a/" each yield an empty part and fail.
bool stays_below(std::string_view s) {
  if (s.empty() || s.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t end = s.find('/', start);
    std::string_view part = s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

std::filesystem::path repo_dir(const std::filesystem::path& root, std::string_view model_id) {
  return root / repo_folder_name(model_id);
}

std::optional<std::string> read_ref(const std::filesystem::path& repo, std::string_view revision) {
  // Must precede the join below: joining an absolute path would discard the repo folder, and a
  // leading "/" is refused here as an empty part.
  if (!stays_below(revision)) return std::nullopt;
  auto commit = base::read_whole_file((repo / "refs" / std::string(revision)).native());
  if (!commit || !is_plain_name(*commit)) return std::nullopt;
  return *commit;
}

bool exists_followed(const std::filesystem::path& p) {
  std::error_code ec;
  // The error_code overload does not throw; a failed query, such as a folder that may not be
  // searched, counts as missing.
  bool found = std::filesystem::exists(p, ec);
  return found && !ec;
}

}  // namespace cache

namespace {

// The variable's value when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !base::utf8::valid(v)) return std::nullopt;
  return std::string(v);
}

// The decoder advances i past each character. An empty string counts as blank.
bool blank(std::string_view s) {
  for (std::size_t i = 0; i < s.size();)
    if (!unicode::is_whitespace(base::utf8::decode_or_replace(s, i))) return false;
  return true;
}

std::optional<std::string> env_non_blank(const char* name) {
  auto v = env_text(name);
  if (!v || blank(*v)) return std::nullopt;
  return v;
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// to_model_files depends on this order: index 0 is the weights, 1 the tokenizer, 2 the config.
// Change both together.
constexpr std::string_view kFileOrder[] = {kWeightsFile, kTokenizerFile, kConfigFile};

ModelFiles to_model_files(std::vector<std::filesystem::path> paths) {
  return {std::move(paths[0]), std::move(paths[1]), std::move(paths[2])};
}

}  // namespace

// The revision variable is read only when the model variable is set, so a revision on its own
// cannot be paired with the default model, which keeps its own default revision.
ModelSpec model_spec() {
  if (auto id = env_non_blank("YQE_MCP_EMBED_MODEL_ID"))
    return {*id, env_non_blank("YQE_MCP_EMBED_REVISION").value_or(std::string(kMainRevision))};
  return {std::string(kDefaultModelId), std::string(kDefaultRevision)};
}

ModelSpec choose_model(const std::optional<std::string>& model_id,
                       const std::optional<std::string>& revision) {
  // An explicit id bypasses the environment entirely, even when the revision has to fall back to
  // kMainRevision.
  if (model_id) return {*model_id, revision.value_or(std::string(kMainRevision))};
  return model_spec();
}

// Tries HF_HOME, then HOME, then the user's passwd entry; nullopt means that none of them gave a
// directory.
std::optional<std::filesystem::path> hub_cache_root() {
  if (const char* hf_home = std::getenv("HF_HOME")) return std::filesystem::path(hf_home) / "hub";
  std::string home;
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') {
    home = h;
  } else {
    // sysconf returns -1 when the system states no limit, hence the fallback buffer size.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    // A user without a passwd entry is reported as success with a null result, so both have to be
    // tested.
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr || *found->pw_dir == '\0')
      return std::nullopt;
    // pw_dir points into buf, which ends with this block, so the text is copied out.
    home = found->pw_dir;
  }
  return std::filesystem::path(home) / ".cache" / "huggingface" / "hub";
}

// Replaces every "/", so the result stays one path component: "org/name" becomes
// "models--org--name".
std::string repo_folder_name(std::string_view model_id) {
  std::string out = "models--";
  for (char c : model_id) {
    if (c == '/') out += "--";
    else out += c;
  }
  return out;
}

std::optional<std::filesystem::path> cached_file_direct(std::string_view model_id, std::string_view revision,
                                                        std::string_view file) {
  // A nested revision such as "refs/pr/1" is a miss here, not an error, which leaves it to the
  // refs/ lookup or the hub client. The file name is not checked, so callers must pass a fixed
  // name.
  if (revision.empty() || revision.find_first_of("/\\") != std::string_view::npos ||
      revision.find("..") != std::string_view::npos || has_nul(revision) || has_nul(model_id))
    return std::nullopt;
  auto root = hub_cache_root();
  if (!root) return std::nullopt;
  auto path = cache::repo_dir(*root, model_id) / "snapshots" / std::string(revision) / std::string(file);
  if (!cache::exists_followed(path)) return std::nullopt;
  return path;
}

// Unset, empty, "0" and "false" in any letter case mean online; any other valid text, even "no",
// turns offline mode on.
bool offline_mode() {
  auto v = env_text("YQE_MCP_EMBED_OFFLINE");
  if (!v || v->empty() || *v == "0") return false;
  std::string lower;
  for (char c : *v) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return lower != "false";
}

// Tries the direct lookup for all three files, then either the cache alone (offline) or the hub
// client. The result is complete or an error, never a partial set.
std::expected<ModelFiles, EmbedError> resolve_model_files_for(std::string_view model_id,
                                                              std::string_view revision) {
  // Reported here because cached_file_direct would turn a NUL into an ordinary miss.
  if (has_nul(model_id)) return std::unexpected(EmbedError::hf_hub("model id contains a NUL character"));
  if (has_nul(revision)) return std::unexpected(EmbedError::hf_hub("revision contains a NUL character"));

  std::vector<std::filesystem::path> paths;
  for (auto file : kFileOrder) {
    auto p = cached_file_direct(model_id, revision, file);
    // One missing file makes the direct route useless, so the remaining ones are not queried.
    if (!p) break;
    paths.push_back(std::move(*p));
  }
  if (paths.size() == std::size(kFileOrder)) return to_model_files(std::move(paths));
  // Drops a partial result, since the loops below append all three files again from index 0.
  paths.clear();

  if (offline_mode()) {
    for (auto file : kFileOrder) {
      auto p = cached_file_direct(model_id, revision, file);
      if (!p) {
        auto root = hub_cache_root();
        if (root) {
          auto repo = cache::repo_dir(*root, model_id);
          // A branch name is usually not a snapshot folder itself: for "main", refs/main holds the
          // commit id and the file is looked up under snapshots/<commit>.
          if (auto commit = cache::read_ref(repo, revision)) {
            auto candidate = repo / "snapshots" / *commit / std::string(file);
            if (cache::exists_followed(candidate)) p = std::move(candidate);
          }
        }
      }
      if (!p) return std::unexpected(EmbedError::hf_hub(std::string(file) + " not in HF cache (offline mode)"));
      paths.push_back(std::move(*p));
    }
    return to_model_files(std::move(paths));
  }

  auto client = HubClient::from_env();
  if (!client) return std::unexpected(EmbedError::hf_hub(client.error()));
  // Files already cached come back without a request. A failure ends the loop, but files fetched
  // before it stay in the cache for the next attempt.
  for (auto file : kFileOrder) {
    auto p = client->get(model_id, revision, file);
    if (!p) return std::unexpected(EmbedError::hf_hub(p.error()));
    paths.push_back(std::move(*p));
  }
  return to_model_files(std::move(paths));
}

}  // namespace yqe_mcp_embed_core

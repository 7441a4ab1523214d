// Model-hub client: finds a model file in the shared Hugging Face cache or
// downloads it over HTTP(S) into that cache, in the layout other tools of the
// ecosystem read and write (blobs/, snapshots/<commit>/, refs/<revision>).
// One client may be used from several threads; downloads of one blob are
// serialised across processes by a lock file under <root>/.locks.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace yqe_mcp_embed_core {

struct HubConfig {
  std::filesystem::path cache_root;  // .../hub
  std::string endpoint;              // e.g. "https://huggingface.co", no trailing "/"
  bool progress = true;              // progress display on stderr while downloading
};

class HubClient {
 public:
  // From the environment: cache root as hub_cache_root(), endpoint HF_ENDPOINT
  // or the public hub. Fails (text) when no cache root can be determined.
  static std::expected<HubClient, std::string> from_env();
  explicit HubClient(HubConfig config);

  // Local path of `file` of model repository `model_id` at `revision`: taken
  // from the cache when refs/ (or a commit-named snapshot) already has it,
  // else downloaded. Errors are readable texts.
  std::expected<std::filesystem::path, std::string> get(std::string_view model_id,
                                                         std::string_view revision,
                                                         std::string_view file) const;

  const HubConfig& config() const { return config_; }

 private:
  HubConfig config_;
};

}  // namespace yqe_mcp_embed_core

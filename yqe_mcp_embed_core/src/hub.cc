#include "yqe_mcp_embed_core/hub.h"

namespace yqe_mcp_embed_core {

std::expected<HubClient, std::string> HubClient::from_env() {
  return std::unexpected(std::string("not implemented yet"));
}

HubClient::HubClient(HubConfig config) : config_(std::move(config)) {}

std::expected<std::filesystem::path, std::string> HubClient::get(std::string_view, std::string_view,
                                                                  std::string_view) const {
  return std::unexpected(std::string("not implemented yet"));
}

}  // namespace yqe_mcp_embed_core

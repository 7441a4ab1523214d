/*
 * Binds libcurl at run time: one function fills a table of function pointers from a named shared
 * object, the other keeps a single initialised table for the process, through which the hub client
 * makes its HTTP calls.
 */
#include "curl_library.h"

#include "base/dynamic_library.h"

namespace yqe_mcp_embed_core {

std::expected<CurlLibrary, std::string> load_curl_library(const char* soname) {
  base::DynamicLibrary dl(soname, "the HTTP library");
  CurlLibrary lib{};
  dl.resolve(lib.global_init, "curl_global_init");
  dl.resolve(lib.easy_init, "curl_easy_init");
  dl.resolve(lib.easy_setopt, "curl_easy_setopt");
  dl.resolve(lib.easy_perform, "curl_easy_perform");
  dl.resolve(lib.easy_getinfo, "curl_easy_getinfo");
  dl.resolve(lib.easy_cleanup, "curl_easy_cleanup");
  dl.resolve(lib.easy_strerror, "curl_easy_strerror");
  dl.resolve(lib.easy_escape, "curl_easy_escape");
  dl.resolve(lib.free, "curl_free");
  dl.resolve(lib.slist_append, "curl_slist_append");
  dl.resolve(lib.slist_free_all, "curl_slist_free_all");
  if (auto ok = dl.done(); !ok) return std::unexpected(ok.error());
  return lib;
}

std::expected<const CurlLibrary*, std::string> curl_library() {
  // Initialisation of a local static runs once even when several threads arrive together, so
  // curl_global_init is not raced. A failure is stored as well and is not retried.
  static const std::expected<CurlLibrary, std::string> loaded =
      []() -> std::expected<CurlLibrary, std::string> {
    auto lib = load_curl_library(YQE_CURL_SONAME);
    if (lib && lib->global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
      return std::unexpected(std::string("the HTTP library failed to initialise"));
    return lib;
  }();
  if (!loaded) return std::unexpected(loaded.error());
  // Points into the static, so callers may keep it.
  return &*loaded;
}

}  // namespace yqe_mcp_embed_core

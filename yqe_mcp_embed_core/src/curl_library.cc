#include "curl_library.h"

#include <dlfcn.h>

#include <type_traits>

namespace yqe_mcp_embed_core {

std::expected<CurlLibrary, std::string> load_curl_library(const char* soname) {
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return std::unexpected("cannot load the HTTP library " + std::string(soname) + ": " +
                           (why != nullptr ? why : "unknown error"));
  }
  CurlLibrary lib{};
  std::string missing;
  auto resolve = [&](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(handle, name));
    if (fn == nullptr && missing.empty()) missing = name;
  };
  resolve(lib.global_init, "curl_global_init");
  resolve(lib.easy_init, "curl_easy_init");
  resolve(lib.easy_setopt, "curl_easy_setopt");
  resolve(lib.easy_perform, "curl_easy_perform");
  resolve(lib.easy_getinfo, "curl_easy_getinfo");
  resolve(lib.easy_cleanup, "curl_easy_cleanup");
  resolve(lib.easy_strerror, "curl_easy_strerror");
  resolve(lib.easy_escape, "curl_easy_escape");
  resolve(lib.free, "curl_free");
  resolve(lib.slist_append, "curl_slist_append");
  resolve(lib.slist_free_all, "curl_slist_free_all");
  if (!missing.empty()) {
    ::dlclose(handle);
    return std::unexpected("the HTTP library " + std::string(soname) + " lacks " + missing);
  }
  return lib;
}

std::expected<const CurlLibrary*, std::string> curl_library() {
  static const std::expected<CurlLibrary, std::string> loaded =
      []() -> std::expected<CurlLibrary, std::string> {
    auto lib = load_curl_library(YQE_CURL_SONAME);
    if (lib && lib->global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
      return std::unexpected(std::string("the HTTP library failed to initialise"));
    return lib;
  }();
  if (!loaded) return std::unexpected(loaded.error());
  return &*loaded;
}

}  // namespace yqe_mcp_embed_core

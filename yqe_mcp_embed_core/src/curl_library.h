// libcurl, loaded by the first download instead of linked: most processes
// never download, and the library's TLS, Kerberos and LDAP dependencies
// would cost each of them several megabytes of mapped memory. Only the
// calls the hub client makes are resolved.
#pragma once

#include <curl/curl.h>

#include <expected>
#include <string>

namespace yqe_mcp_embed_core {

struct CurlLibrary {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_easy_escape) easy_escape;
  decltype(&::curl_free) free;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
};

// The library the build was configured with, loaded and globally initialised
// once per process (never unloaded); later calls return the first outcome.
std::expected<const CurlLibrary*, std::string> curl_library();

// Loads `soname` and resolves the calls, without initialising it.
std::expected<CurlLibrary, std::string> load_curl_library(const char* soname);

}  // namespace yqe_mcp_embed_core

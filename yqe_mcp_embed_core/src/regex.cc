/*
 * Compiles a pattern into a native engine handle and scans a text for successive matches, returned
 * as byte ranges. One process-wide mutex covers the engine's setup, each compile and each free,
 * while find_all() searches without it. Copies of a Regex share one handle, and the last one
 * destroyed frees it.
 */
#include "regex.h"

#include <oniguruma.h>

#include "base/mutex.h"
#include "base/utf8.h"
#include "unicode.h"

namespace yqe_mcp_embed_core {
namespace {

// Oniguruma's compile and its one-time setup are not thread-safe; searches are.
base::Mutex& compile_mutex() {
  static base::Mutex m;
  return m;
}

}  // namespace

struct Regex::Handle {
  regex_t* re = nullptr;
  ~Handle() {
    if (re != nullptr) {
      base::MutexLock lock(compile_mutex());
      onig_free(re);
    }
  }
};

std::expected<Regex, std::string> Regex::compile(std::string_view pattern) {
  base::MutexLock lock(compile_mutex());
  static const bool initialised = [] {
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
    return onig_initialize(encodings, 1) == ONIG_NORMAL;
  }();
  if (!initialised) return std::unexpected(std::string("regex engine failed to initialise"));
  auto handle = std::make_shared<Handle>();
  OnigErrorInfo info{};
  auto begin = reinterpret_cast<const OnigUChar*>(pattern.data());
  int rc = onig_new(&handle->re, begin, begin + pattern.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8,
                    ONIG_SYNTAX_RUBY, &info);
  if (rc != ONIG_NORMAL) {
    // The handle is destroyed before the lock declared above it, so a non-null pointer here would
    // make ~Handle take compile_mutex() again on the thread that holds it.
    handle->re = nullptr;
    OnigUChar buf[ONIG_MAX_ERROR_MESSAGE_LEN];
    onig_error_code_to_str(buf, rc, &info);
    return std::unexpected("invalid regex " + std::string(pattern) + ": " +
                           reinterpret_cast<const char*>(buf));
  }
  return Regex(std::move(handle));
}

std::vector<std::pair<std::size_t, std::size_t>> Regex::find_all(std::string_view text) const {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  std::unique_ptr<OnigRegion, void (*)(OnigRegion*)> region(onig_region_new(),
                                                             [](OnigRegion* r) { onig_region_free(r, 1); });
  auto str = reinterpret_cast<const OnigUChar*>(text.data());
  auto end = str + text.size();
  std::size_t pos = 0;
  bool have_last = false;
  std::size_t last_end = 0;
  while (pos <= text.size()) {
    // The whole text is passed with a moving start, so lookbehind and anchors still see what
    // precedes pos.
    int r = onig_search(handle_->re, str, end, str + pos, end, region.get(), ONIG_OPTION_NONE);
    if (r < 0) break;  // ONIG_MISMATCH, or a match-time limit: no further matches
    auto s = static_cast<std::size_t>(region->beg[0]);
    auto e = static_cast<std::size_t>(region->end[0]);
    // With a* on "ba", [0, 0) is recorded, the repeat at 0 moves pos to 1, [1, 2) is recorded, and
    // the empty match at 2 ends the scan. The step is a whole character, so valid UTF-8 is never
    // searched from inside a sequence.
    if (s == e && have_last && last_end == e) {
      if (pos >= text.size()) break;
      std::size_t i = pos;
      base::utf8::decode_or_replace(text, i);
      pos = i;
      continue;
    }
    out.emplace_back(s, e);
    have_last = true;
    last_end = e;
    pos = e;
  }
  return out;
}

}  // namespace yqe_mcp_embed_core

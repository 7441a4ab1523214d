// Model-hub client over libcurl (loaded by the first download, see
// curl_library.h), speaking the hub's file protocol and writing the shared
// cache layout, so files fetched here are found by other tools and the
// reverse:
//
//   HEAD {endpoint}/{repo}/resolve/{revision}/{file}
//     X-Repo-Commit               the commit the revision points to
//     X-Linked-Etag | ETag        the blob name (quotes and W/ dropped)
//     X-Linked-Size | Content-Length
//     (a redirect to another host is not followed: its headers are the
//      answer; a relative one is the repository renamed and is followed)
//   GET  the same URL, redirects followed, body into blobs/<etag>
//
//   <root>/models--org--name/
//     blobs/<etag>                      content
//     snapshots/<commit>/<file>         relative symbolic link to the blob
//     refs/<revision>                   the commit id, when revision != commit
//   <root>/.locks/models--org--name/<etag>.lock   serialises one blob's download
//
// Crash and failure safety: a download goes to blobs/<etag>.incomplete and is
// renamed into place only after its length equals the announced size and it
// has been synced; the snapshot link is made after that (through a temporary
// link renamed over the final name), and refs/ last. A reader that finds the
// link therefore finds a complete blob, and an interrupted download leaves
// nothing a later lookup accepts. Names taken from the server or from refs/
// files must be plain names before they touch a path.
//
// A file already in the cache (through refs/<revision>, or a snapshot named
// by the revision itself) is returned without any network request.
#include "hub.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>

#include "base/ascii.h"
#include "base/io.h"
#include "base/replace_file.h"
#include "cache.h"
#include "curl_library.h"
#include "yqe_mcp_embed_core/files.h"

namespace yqe_mcp_embed_core {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kDefaultEndpoint = "https://huggingface.co";
constexpr long kConnectTimeoutSeconds = 10;
constexpr long kHeadTimeoutSeconds = 10;
constexpr long kStallSeconds = 60;  // a download making no progress this long fails
constexpr int kMaxRelativeRedirects = 5;

std::unexpected<std::string> fail(std::string m) { return std::unexpected(std::move(m)); }

using Easy = std::unique_ptr<CURL, decltype(CurlLibrary::easy_cleanup)>;
using Slist = std::unique_ptr<curl_slist, decltype(CurlLibrary::slist_free_all)>;

std::string escape(const CurlLibrary& lib, CURL* curl, std::string_view s) {
  char* e = lib.easy_escape(curl, s.data(), static_cast<int>(s.size()));
  std::string out = e != nullptr ? e : "";
  lib.free(e);
  return out;
}

// Escapes every "/"-separated part, keeping the separators.
std::string escape_path(const CurlLibrary& lib, CURL* curl, std::string_view s) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    std::size_t end = s.find('/', start);
    out += escape(lib, curl, s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return out;
    out += '/';
    start = end + 1;
  }
}

std::string lower_ascii(std::string s) {
  for (char& c : s) c = base::ascii_lower(c);
  return s;
}

// Headers of the last response of a transfer, names lowercased.
struct Headers {
  long status = 0;
  std::map<std::string, std::string> values;

  std::optional<std::string> get(const std::string& name) const {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
};

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* h = static_cast<Headers*>(user);
  std::string line(data, size * n);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  if (line.starts_with("HTTP/")) {
    h->values.clear();
    auto sp = line.find(' ');
    h->status = sp == std::string::npos ? 0 : std::strtol(line.c_str() + sp + 1, nullptr, 10);
  } else if (auto colon = line.find(':'); colon != std::string::npos) {
    std::string value = line.substr(colon + 1);
    auto first = value.find_first_not_of(" \t");
    value = first == std::string::npos ? "" : value.substr(first);
    h->values[lower_ascii(line.substr(0, colon))] = value;
  }
  return size * n;
}

Easy new_easy(const CurlLibrary& lib, const std::string& url) {
  Easy curl(lib.easy_init(), lib.easy_cleanup);
  if (!curl) return curl;
  lib.easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  lib.easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  lib.easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  lib.easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  lib.easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  lib.easy_setopt(curl.get(), CURLOPT_USERAGENT, "yqe_mcp_native");
  return curl;
}

std::string http_error(const Headers& h, const std::string& url) {
  std::string m = "HTTP status " + std::to_string(h.status) + " for " + url;
  if (auto code = h.get("x-error-code")) m += " (" + *code + ")";
  if (auto msg = h.get("x-error-message")) m += ": " + *msg;
  return m;
}

std::string origin_of(const std::string& url) {
  auto scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  auto slash = url.find('/', scheme + 3);
  return slash == std::string::npos ? url : url.substr(0, slash);
}

struct FileMeta {
  std::string commit;
  std::string etag;
  uint64_t size;
};

std::expected<FileMeta, std::string> head(const CurlLibrary& lib, const std::string& start_url) {
  std::string url = start_url;
  for (int hop = 0;; ++hop) {
    Easy curl = new_easy(lib, url);
    if (!curl) return fail("cannot create an HTTP handle");
    Headers h;
    Slist headers(lib.slist_append(nullptr, "Accept-Encoding: identity"), lib.slist_free_all);
    lib.easy_setopt(curl.get(), CURLOPT_NOBODY, 1L);
    lib.easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
    lib.easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 0L);
    lib.easy_setopt(curl.get(), CURLOPT_TIMEOUT, kHeadTimeoutSeconds);
    lib.easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, &on_header);
    lib.easy_setopt(curl.get(), CURLOPT_HEADERDATA, &h);
    CURLcode rc = lib.easy_perform(curl.get());
    if (rc != CURLE_OK) return fail("request to " + url + " failed: " + lib.easy_strerror(rc));
    if (h.status >= 300 && h.status < 400) {
      auto location = h.get("location");
      if (location && location->starts_with("/") && !location->starts_with("//")) {
        if (hop >= kMaxRelativeRedirects) return fail("too many redirects for " + start_url);
        url = origin_of(url) + *location;
        continue;
      }
    } else if (h.status < 200 || h.status >= 300) {
      return fail(http_error(h, url));
    }
    auto commit = h.get("x-repo-commit");
    auto etag = h.get("x-linked-etag");
    if (!etag) etag = h.get("etag");
    auto size = h.get("x-linked-size");
    if (!size) size = h.get("content-length");
    if (!commit || !etag || !size)
      return fail("the hub's answer for " + url + " lacks the commit id, ETag or size of the file");
    std::string e = *etag;
    if (e.starts_with("W/")) e.erase(0, 2);
    if (e.size() >= 2 && e.front() == '"' && e.back() == '"') e = e.substr(1, e.size() - 2);
    if (!cache::is_plain_name(*commit)) return fail("the hub sent an unusable commit id for " + url);
    if (!cache::is_plain_name(e)) return fail("the hub sent an unusable ETag for " + url);
    char* end = nullptr;
    errno = 0;
    unsigned long long n = std::strtoull(size->c_str(), &end, 10);
    if (size->empty() || *end != '\0' || errno != 0 || (*size)[0] == '-')
      return fail("the hub sent an unusable file size for " + url);
    return FileMeta{*commit, e, n};
  }
}

// Progress line on stderr, redrawn at most a few times a second.
struct Progress {
  std::string name;
  uint64_t total = 0;
  bool enabled = true;
  Clock::time_point last{};

  void show(uint64_t done, bool final) {
    if (!enabled) return;
    auto now = Clock::now();
    if (!final && now - last < std::chrono::milliseconds(200)) return;
    last = now;
    double pct = total == 0 ? 100.0 : 100.0 * static_cast<double>(done) / static_cast<double>(total);
    std::fprintf(stderr, "\rDownloading %s: %.1f / %.1f MB (%.0f%%)%s", name.c_str(),
                 static_cast<double>(done) / 1e6, static_cast<double>(total) / 1e6, pct, final ? "\n" : "");
    std::fflush(stderr);
  }
};

struct Sink {
  int fd;
  uint64_t written = 0;
  uint64_t limit;
  bool too_long = false;
  std::optional<std::string> write_error;
  Progress* progress;
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  size_t len = size * n;
  if (s->written + len > s->limit) {
    s->too_long = true;
    return 0;
  }
  if (auto st = base::write_all(s->fd, data, len); !st) {
    s->write_error = st.error().description();
    return 0;
  }
  s->written += len;
  s->progress->show(s->written, false);
  return len;
}

// Downloads `url` into `tmp` and, once it holds exactly `size` bytes and is
// synced, renames it to `blob`. A failed download removes `tmp`.
std::expected<void, std::string> download(const CurlLibrary& lib, const std::string& url, const fs::path& tmp, const fs::path& blob,
                                          uint64_t size, Progress& progress) {
  using Step = base::ReplaceError::Step;
  auto file = base::FileReplacement::begin(tmp.string(), blob.string(),
                                           {.mode = 0644, .file_sync = base::ReplaceOptions::Sync::kFull,
                                            .sync_directory = false});
  if (!file) return fail("cannot create " + tmp.string() + ": " + file.error().error.description());
  Sink sink{file->fd(), 0, size, false, std::nullopt, &progress};
  Easy curl = new_easy(lib, url);
  CURLcode rc = CURLE_FAILED_INIT;
  if (curl) {
    lib.easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
    lib.easy_setopt(curl.get(), CURLOPT_MAXREDIRS, 10L);
    lib.easy_setopt(curl.get(), CURLOPT_FAILONERROR, 1L);
    lib.easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
    lib.easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME, kStallSeconds);
    lib.easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &on_body);
    lib.easy_setopt(curl.get(), CURLOPT_WRITEDATA, &sink);
    rc = lib.easy_perform(curl.get());
  }
  const bool synced = sink.write_error ? false : file->sync().has_value();
  if (rc == CURLE_OK && sink.written == size && synced) {
    progress.show(sink.written, true);
    auto placed = file->commit();
    if (placed) return {};
    if (placed.error().step == Step::Rename)
      return fail("cannot move " + tmp.string() + " into place: " + placed.error().error.description());
    return fail("cannot write " + tmp.string() + ": " + placed.error().error.description());
  }
  if (progress.enabled && sink.written > 0) std::fputc('\n', stderr);
  if (sink.too_long) return fail("download of " + url + " is longer than the announced " + std::to_string(size) + " bytes");
  if (sink.write_error) return fail("cannot write " + tmp.string() + ": " + *sink.write_error);
  if (rc != CURLE_OK) {
    long status = 0;
    if (curl) lib.easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    if (rc == CURLE_HTTP_RETURNED_ERROR) return fail("HTTP status " + std::to_string(status) + " for " + url);
    return fail("download of " + url + " failed: " + lib.easy_strerror(rc));
  }
  if (!synced) return fail("cannot sync " + tmp.string());
  return fail("download of " + url + " is truncated: " + std::to_string(sink.written) + " of " +
              std::to_string(size) + " bytes");
}

std::string temp_suffix() {
  static std::atomic<uint64_t> counter{0};
  return ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
}

// Replaces `link` by a symbolic link to `target` in one rename.
std::expected<void, std::string> place_symlink(const fs::path& target, const fs::path& link) {
  fs::path tmp = link;
  tmp += temp_suffix();
  std::error_code ec;
  fs::create_symlink(target, tmp, ec);
  if (!ec) fs::rename(tmp, link, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return fail("cannot link " + link.string() + ": " + ec.message());
  }
  return {};
}

std::expected<void, std::string> write_ref(const fs::path& ref, const std::string& commit) {
  std::error_code ec;
  fs::create_directories(ref.parent_path(), ec);
  if (ec) return fail("cannot create " + ref.parent_path().string() + ": " + ec.message());
  fs::path tmp = ref;
  tmp += temp_suffix();
  auto file = base::FileReplacement::begin(tmp.string(), ref.string(),
                                           {.mode = 0666,
                                            .file_sync = base::ReplaceOptions::Sync::kNone,
                                            .sync_directory = false});
  if (!file || !file->write(commit.data(), commit.size()) || !file->commit())
    return fail("cannot write " + ref.string());
  return {};
}

// flock on a lock file; the same lock other tools of the ecosystem take.
class BlobLock {
 public:
  explicit BlobLock(const fs::path& p) {
    std::error_code ec;
    fs::create_directories(p.parent_path(), ec);
    fd_ = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ >= 0) {
      int rc;
      do rc = ::flock(fd_, LOCK_EX);
      while (rc != 0 && errno == EINTR);
      if (rc != 0) {
        ::close(fd_);
        fd_ = -1;
      }
    }
  }
  ~BlobLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  BlobLock(const BlobLock&) = delete;
  BlobLock& operator=(const BlobLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

bool regular_file_of_size(const fs::path& p, uint64_t size) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && fs::file_size(p, ec) == size && !ec;
}

}  // namespace

std::expected<HubClient, std::string> HubClient::from_env() {
  auto root = hub_cache_root();
  if (!root) return fail("no cache directory: neither HF_HOME nor a home directory is known");
  std::string endpoint(kDefaultEndpoint);
  if (const char* e = std::getenv("HF_ENDPOINT"); e != nullptr && *e != '\0') endpoint = e;
  while (endpoint.ends_with("/")) endpoint.pop_back();
  return HubClient(HubConfig{*root, endpoint, true});
}

HubClient::HubClient(HubConfig config) : config_(std::move(config)) {}

std::expected<fs::path, std::string> HubClient::get(std::string_view model_id, std::string_view revision,
                                                    std::string_view file) const {
  if (model_id.empty() || model_id.find('\0') != std::string_view::npos)
    return fail("invalid model id \"" + std::string(model_id.substr(0, model_id.find('\0'))) + "\"");
  // A revision may name a nested ref ("refs/pr/1") but never climb out of refs/.
  if (!cache::is_relative_path(revision)) return fail("invalid revision \"" + std::string(revision) + "\"");
  if (!cache::is_relative_path(file)) return fail("invalid file name " + std::string(file));
  const fs::path repo = cache::repo_dir(config_.cache_root, model_id);
  const std::string file_s(file);

  // Cached already: no request.
  std::optional<std::string> commit = cache::read_ref(repo, revision);
  if (!commit && cache::is_plain_name(revision)) commit = std::string(revision);
  if (commit) {
    fs::path p = repo / "snapshots" / *commit / file_s;
    if (cache::exists_followed(p)) return p;
  }

  auto loaded = curl_library();
  if (!loaded) return std::unexpected(loaded.error());
  const CurlLibrary& lib = **loaded;
  std::string url;
  {
    Easy curl = new_easy(lib, "");
    if (!curl) return fail("cannot create an HTTP handle");
    url = config_.endpoint + "/" + escape_path(lib, curl.get(), model_id) + "/resolve/" +
          escape(lib, curl.get(), revision) + "/" + escape_path(lib, curl.get(), file);
  }
  auto meta = head(lib, url);
  if (!meta) return std::unexpected(meta.error());

  const fs::path blob = repo / "blobs" / meta->etag;
  const fs::path pointer = repo / "snapshots" / meta->commit / file_s;
  std::error_code ec;
  fs::create_directories(blob.parent_path(), ec);
  if (!ec) fs::create_directories(pointer.parent_path(), ec);
  if (ec) return fail("cannot create cache folders under " + repo.string() + ": " + ec.message());

  BlobLock lock(config_.cache_root / ".locks" / repo.filename() / (meta->etag + ".lock"));
  if (!lock.held()) return fail("cannot lock the download of " + blob.string());

  if (!cache::exists_followed(pointer)) {
    if (!regular_file_of_size(blob, meta->size)) {
      fs::path incomplete = blob;
      incomplete += ".incomplete";
      Progress progress{file_s, meta->size, config_.progress};
      if (auto ok = download(lib, url, incomplete, blob, meta->size, progress); !ok) return std::unexpected(ok.error());
    }
    fs::path target = fs::relative(blob, pointer.parent_path(), ec);
    if (ec || target.empty()) return fail("cannot link " + pointer.string() + " to " + blob.string());
    if (auto ok = place_symlink(target, pointer); !ok) return std::unexpected(ok.error());
  }
  if (revision != meta->commit) {
    if (auto ok = write_ref(repo / "refs" / std::string(revision), meta->commit); !ok)
      return std::unexpected(ok.error());
  }
  return pointer;
}

}  // namespace yqe_mcp_embed_core

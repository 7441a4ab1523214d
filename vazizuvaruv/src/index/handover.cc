/*
 * Holds the process-wide maps that connections share, and builds the keys and time limits used
 * with them. A database is identified by its normalised path plus its file identity, to which a
 * table name and, for built indexes and counts, a write generation are added. Each map sits behind
 * its own guard, and the helpers here take one guard at a time. When a guard gives no answer, the
 * demand check reports no demand and the removals do nothing.
 */
#include "index/handover.h"

#include <cstdlib>
#include <vector>

#include "hash.h"

namespace vazizuvaruv::index::handover {

namespace {

std::size_t hash_table_key(const DbKey& db, const std::string& table) {
  std::hash<std::string> h;
  return hash_combine(hash_combine(h(db.path), h(db.file)), h(table));
}

// Far beyond any useful wait, and far below the clock's range (about 292
// years of nanoseconds), so `instant + duration` never overflows.
constexpr std::uint64_t kMaxSeconds = std::uint64_t{1} << 32;

// A malformed value counts as unset and takes the fallback. Either way the number passes through
// `unit`, which caps it.
Clock::duration setting(const char* name, std::uint64_t fallback, Clock::duration (*unit)(std::uint64_t)) {
  return unit(parse_setting(std::getenv(name)).value_or(fallback));
}

}  // namespace

std::size_t KeyHash::operator()(const TableKey& k) const { return hash_table_key(k.db, k.table); }

std::size_t KeyHash::operator()(const GenKey& k) const {
  return hash_combine(hash_table_key(k.db, k.table), std::hash<std::int64_t>{}(k.generation));
}

std::string path_key(std::string_view path) {
  const bool absolute = path.starts_with('/');
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // `start` ends at size + 1, which stops the loop after the last part. "/a//./b/" gives "/a/b"
  // and "./a/." gives "./a", while ".." is kept like a name, since removing it could change the
  // target when links are involved.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    // A leading "." of a relative path is kept: "./a" and "a" stay distinct.
    const bool leading_dot = part == "." && !absolute && parts.empty() && start == 0;
    if (!part.empty() && (part != "." || leading_dot)) parts.push_back(part);
    start = end + 1;
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

std::string file_identity(ravezeveze::Store& store) {
  const auto id = store.file_identity();
  if (!id) return {};
  return std::to_string(id->device) + ":" + std::to_string(id->inode) + ":" + std::to_string(id->birth_sec) + ":" +
         std::to_string(id->birth_nsec);
}

std::optional<std::uint64_t> parse_setting(const char* value) {
  if (!value) return std::nullopt;
  std::string_view text(value);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so `n` never wraps. With n at 1844674407370955161, a next digit of
    // 5 gives exactly UINT64_MAX and passes, while 6 lowers the limit to 1844674407370955160 and
    // is refused.
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

Clock::duration bounded_seconds(std::uint64_t seconds) {
  // The cap is applied while the value is still unsigned, so the cast cannot turn a huge setting
  // negative.
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(seconds, kMaxSeconds)));
}

Clock::duration bounded_millis(std::uint64_t millis) {
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(millis, kMaxSeconds * 1000)));
}

Clock::duration demand_ttl() {
  // The static is set on the first call, so later changes to the environment have no effect.
  static const Clock::duration ttl = setting("ZARVI_INDEX_DEMAND_TTL_SEC", 900, bounded_seconds);
  return ttl;
}

Clock::duration publish_interval() {
  static const Clock::duration interval = setting("ZARVI_INDEX_PUBLISH_MIN_INTERVAL_MS", 250, bounded_millis);
  return interval;
}

// Never destroyed: connections may still be closing while the process exits.
#define VZ_PROCESS_WIDE(type, name)           \
  base::Guarded<type>& name() {               \
    static auto* g = new base::Guarded<type>; \
    return *g;                                \
  }

VZ_PROCESS_WIDE(BuiltIndexCache, built_index_cache)
VZ_PROCESS_WIDE(Instants, ro_index_demand)
VZ_PROCESS_WIDE(TableSet, ro_index_publish_pending)
VZ_PROCESS_WIDE(Instants, ro_table_last_commit)
VZ_PROCESS_WIDE(Instants, ro_index_last_publish)
VZ_PROCESS_WIDE(CountMemo, gate_count_memo)

#undef VZ_PROCESS_WIDE

bool ro_index_demand_active(const TableKey& key) {
  // Two layers of optional come back: the outer is empty when the structure is unusable, the inner
  // when the table has no entry. The instant is copied out, so the clock is read after the guard
  // is released.
  auto since = ro_index_demand().with_or_none([&](Instants& m) -> std::optional<Clock::time_point> {
    auto it = m.find(key);
    if (it == m.end()) return std::nullopt;
    return it->second;
  });
  if (!since || !*since) return false;
  return Clock::now() - **since < demand_ttl();
}

void clear_publish_pending(const TableKey& key) {
  ro_index_publish_pending().with_or_none([&](TableSet& s) { return s.erase(key); });
}

// Matches on the path alone, so entries of every file identity and generation go. The comparison
// is exact, hence the need for the normal form.
void purge_path(const std::string& path) {
  built_index_cache().with_or_none([&](BuiltIndexCache& m) { return std::erase_if(m, [&](auto& e) { return e.first.db.path == path; }); });
  gate_count_memo().with_or_none([&](CountMemo& m) { return std::erase_if(m, [&](auto& e) { return e.first.db.path == path; }); });
}

}  // namespace vazizuvaruv::index::handover

// Placeholder bodies so the contract compiles; replaced by the real pager.
#include "ravezeveze/pager.h"
#include "ravezeveze/freelist.h"

namespace ravezeveze {
struct Pager::State {
  std::string path;
};
namespace {
StoreError todo() { return StoreError::integrity("not implemented"); }
}  // namespace
std::uint32_t page_crc(const std::uint8_t*) { return 0; }
void stamp_page(std::uint8_t*) {}
std::string journal_path_for(std::string_view p) { return std::string(p) + ".journal"; }
std::string wal_path_for(std::string_view p) { return std::string(p) + "-wal"; }
Pager::Pager(std::unique_ptr<State> s) : s_(std::move(s)) {}
Pager::~Pager() = default;
Result<std::unique_ptr<Pager>> Pager::open(std::string_view) { return fail(todo()); }
Result<std::unique_ptr<Pager>> Pager::open_read_only(std::string_view) { return fail(todo()); }
const std::string& Pager::path() const { return s_->path; }
bool Pager::read_only() const { return false; }
bool Pager::is_open() const { return false; }
Result<PageImage> Pager::read_page(std::uint32_t) { return fail(todo()); }
Result<PageImage> Pager::read_page_scan(std::uint32_t) { return fail(todo()); }
Status Pager::write_page(std::uint32_t, std::span<const std::uint8_t>) { return fail(todo()); }
Result<std::uint64_t> Pager::count_leaf_cells(std::uint32_t, std::size_t, std::size_t) { return fail(todo()); }
Result<std::uint32_t> Pager::read_header_u32(std::size_t) { return fail(todo()); }
Status Pager::update_header_u32(std::size_t, std::uint32_t) { return fail(todo()); }
Result<std::uint32_t> Pager::extend_file() { return fail(todo()); }
Result<std::uint32_t> Pager::physical_page_count() { return fail(todo()); }
Status Pager::begin_write() { return fail(todo()); }
Status Pager::commit() { return fail(todo()); }
Status Pager::rollback() { return fail(todo()); }
bool Pager::tx_open() const { return false; }
bool Pager::wal_mode() const { return false; }
Status Pager::enable_wal_mode() { return fail(todo()); }
Status Pager::checkpoint() { return fail(todo()); }
Status Pager::revalidate_ro_snapshot_fence() { return fail(todo()); }
Result<bool> Pager::refresh_ro_snapshot() { return fail(todo()); }
void Pager::set_cache_budget(std::optional<std::size_t>) {}
std::size_t Pager::cached_page_count() const { return 0; }
bool Pager::is_cached(std::uint32_t) const { return false; }
std::uint64_t Pager::read_count() const { return 0; }
void Pager::reset_read_count() {}
std::uint64_t Pager::full_scan_count() const { return 0; }
void Pager::note_full_scan() {}
void Pager::reset_full_scan_count() {}
std::uint64_t Pager::cells_visited() const { return 0; }
void Pager::note_cells_visited(std::uint64_t) {}
void Pager::reset_cells_visited() {}
Status Pager::with_file(const std::function<Status(int)>&) { return fail(todo()); }
Status Pager::unlock() { return fail(todo()); }
Result<TrunkPage> TrunkPage::decode(std::span<const std::uint8_t>) { return fail(todo()); }
PageImage TrunkPage::encode(std::size_t) const { return {}; }
Result<std::uint32_t> alloc_page(Pager&) { return fail(todo()); }
Status free_page(Pager&, std::uint32_t) { return fail(todo()); }
Result<std::unordered_set<std::uint32_t>> freelist_pages(Pager&) { return fail(todo()); }
}  // namespace ravezeveze

/*
 * Replaces a file by writing a temporary one and renaming it over the target, so a reader opening
 * the target gets the old content or the new, not a mix. begin() creates the temporary file,
 * write() appends, sync() flushes, and commit() syncs if needed, closes, renames and, if asked,
 * syncs the directory. A failure after creation and up to the rename goes through abandon(), which
 * ends the replacement.
 */
#include "base/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace base {

using Step = ReplaceError::Step;
using Temp = ReplaceOptions::Temp;

namespace {

// Creates `prefix` + "." + eight random hex digits exclusively and appends
// the suffix chosen to `prefix`. A name taken by anyone draws another.
IoResult<Fd> create_unique_file(std::string& prefix, unsigned mode) {
  constexpr int kDraws = 16;
  const std::size_t base = prefix.size();
  for (int draw = 1;; ++draw) {
    char suffix[10];
    // A dot, eight digits and the NUL fill the ten bytes; 42 gives ".0000002a".
    std::snprintf(suffix, sizeof suffix, ".%08x", static_cast<unsigned>(::arc4random()));
    prefix.resize(base);
    prefix += suffix;
    auto fd = open_file(prefix, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
    if (fd || fd.error().code != EEXIST || draw == kDraws) return fd;
  }
}

}  // namespace

std::expected<FileReplacement, ReplaceError> FileReplacement::begin(std::string temp, std::string target,
                                                                    const ReplaceOptions& options) {
  auto fd = options.temp == Temp::kFresh ? create_fresh_file(temp, O_WRONLY, options.mode, options.force_mode)
                                         : create_unique_file(temp, options.mode);
  // Nothing of ours stands at the temporary name yet, so there is nothing to remove.
  if (!fd) return std::unexpected(ReplaceError{Step::Create, std::move(fd.error())});
  FileReplacement r(std::move(temp), std::move(target), options, std::move(*fd));
  // For kFresh, create_fresh_file has already applied the mode and ignores a failure to do so;
  // here a failure ends the replacement.
  if (options.temp == Temp::kUnique && options.force_mode && ::fchmod(r.fd(), options.mode) != 0)
    return r.abandon(Step::Create, IoError::last_os());
  return r;
}

// The source is marked done so that its destructor does not delete the temporary file the new
// object now owns.
FileReplacement::FileReplacement(FileReplacement&& o) noexcept
    : temp_(std::move(o.temp_)),
      target_(std::move(o.target_)),
      options_(o.options_),
      fd_(std::move(o.fd_)),
      synced_(o.synced_),
      done_(std::exchange(o.done_, true)) {}

FileReplacement::~FileReplacement() {
  if (!done_) (void)abandon(Step::Write, IoError{});
}

std::unexpected<ReplaceError> FileReplacement::abandon(Step step, IoError error) {
  fd_.reset();
  if (!options_.keep_temp_on_failure) (void)remove_file(temp_);
  done_ = true;
  return std::unexpected(ReplaceError{step, std::move(error)});
}

std::expected<void, ReplaceError> FileReplacement::write(const void* data, std::size_t size) {
  if (auto st = write_all(fd_.get(), data, size); !st) return abandon(Step::Write, std::move(st.error()));
  return {};
}

std::expected<void, ReplaceError> FileReplacement::sync() {
  // Call this after the last write: once synced_ is set, later calls, the one in commit()
  // included, do nothing.
  if (synced_ || options_.file_sync == ReplaceOptions::Sync::kNone) return {};
  if (auto st = sync_file(fd_.get(), options_.file_sync == ReplaceOptions::Sync::kData); !st)
    return abandon(Step::Sync, std::move(st.error()));
  synced_ = true;
  return {};
}

std::expected<void, ReplaceError> FileReplacement::commit() {
  if (auto st = sync(); !st) return st;
  // Some file systems report write errors only at close, so this comes before the rename, while
  // the target is still untouched.
  if (int e = fd_.close()) return abandon(Step::Close, IoError::os(e));
  if (auto st = rename_file(temp_, target_); !st) return abandon(Step::Rename, std::move(st.error()));
  // From here the target holds the new content, so done_ is set before the directory sync: a
  // failure there is reported, but nothing is removed.
  done_ = true;
  if (!options_.sync_directory) return {};
  auto dir = open_file(parent_directory(target_), O_RDONLY | O_DIRECTORY);
  if (!dir) {
    if (options_.skip_unreadable_directory && dir.error().code == EACCES) return {};
    return std::unexpected(ReplaceError{Step::DirectorySync, std::move(dir.error())});
  }
  if (auto st = sync_file(dir->get()); !st)
    return std::unexpected(ReplaceError{Step::DirectorySync, std::move(st.error())});
  return {};
}

}  // namespace base

// Replacing a file in one step: the new content is written under a temporary
// name beside the target and renamed over it, so that a reader (or a crash)
// sees the old file or the complete new one, never a part of either. How
// durable the result is before the call returns is the writer's choice, and
// so is what happens to the temporary file when a step fails (by default it
// is removed: a failed replacement leaves the directory as it found it).
//
// The temporary file is created without following a link: kFresh unlinks
// whatever stands at its name (a stale file, a symbolic or hard link) and
// creates it exclusively, so nothing planted there is ever written through;
// kUnique creates it exclusively under the given name followed by a dot and
// random hex digits (drawing again while a name is taken), so that writers
// replacing files side by side with one derived name never share a
// temporary, and touches nothing else.
//
// Every step goes through the fault hook of base/io.h. Not thread-safe; one
// replacement belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include "base/io.h"

namespace base {

struct ReplaceOptions {
  enum class Temp : std::uint8_t { kFresh, kUnique };
  enum class Sync : std::uint8_t { kNone, kData, kFull };

  Temp temp = Temp::kFresh;
  unsigned mode = 0600;                // creation mode of the temporary file (the umask applies)
  bool force_mode = false;             // the mode past the umask
  Sync file_sync = Sync::kFull;        // the temporary file, before the rename
  bool sync_directory = true;          // after the rename (always a full sync)
  bool skip_unreadable_directory = false;  // a directory that cannot be opened (EACCES) is not synced
  bool keep_temp_on_failure = false;
};

// The step that failed and its error.
struct ReplaceError {
  enum class Step : std::uint8_t { Create, Write, Sync, Close, Rename, DirectorySync };
  Step step;
  IoError error;
};

class FileReplacement {
 public:
  // Creates the temporary file `temp` (with kUnique, the start of its name)
  // that will replace `target`.
  static std::expected<FileReplacement, ReplaceError> begin(std::string temp, std::string target,
                                                            const ReplaceOptions& options);

  FileReplacement(FileReplacement&& o) noexcept;
  FileReplacement& operator=(FileReplacement&&) = delete;
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;
  // An unfinished replacement is abandoned: the temporary file closed and
  // (unless kept) removed; the target stays as it was.
  ~FileReplacement();

  // The temporary file, open for writing, for a writer that streams into it.
  // Its writes should go through write_all or pwrite_all of base/io.h.
  int fd() const { return fd_.get(); }
  const std::string& temp_path() const { return temp_; }  // the name chosen

  // Appends to the temporary file.
  std::expected<void, ReplaceError> write(const void* data, std::size_t size);
  // Syncs the temporary file as the options say; commit does it when not done yet.
  std::expected<void, ReplaceError> sync();
  // Closes the temporary file, renames it over the target, then syncs the
  // directory as the options say. After a failed directory sync the rename
  // stands.
  std::expected<void, ReplaceError> commit();

 private:
  FileReplacement(std::string temp, std::string target, const ReplaceOptions& options, Fd fd)
      : temp_(std::move(temp)), target_(std::move(target)), options_(options), fd_(std::move(fd)) {}
  std::unexpected<ReplaceError> abandon(ReplaceError::Step step, IoError error);

  std::string temp_;
  std::string target_;
  ReplaceOptions options_;
  Fd fd_;
  bool synced_ = false;
  bool done_ = false;  // renamed, or abandoned
};

}  // namespace base

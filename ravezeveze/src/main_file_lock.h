// Locks that keep readers off the main file while the writer rewrites it.
//
// Readers take no advisory lock on the database and may live in any process,
// so without help a reader could read the main file half-way through a
// rollback-journal commit or a checkpoint and mix old and new pages. Two
// bytes far beyond any page, locked with open-file-description locks (they
// conflict between descriptors of one process too, unlike classic POSIX
// locks, and never interact with the writer's flock), order the two sides:
//
//   reader: shared on PENDING (waits while a writer is pending), shared on
//           SHARED, PENDING released; then the fence check and the reads;
//           SHARED released.
//   writer: exclusive on PENDING (no new readers), exclusive on SHARED
//           (readers in flight drain); then the main-file writes; both released.
//
// A reader holds SHARED only for one fence check and the reads it guards
// (a page, or one capture attempt), so a writer waits at most that long. A
// reader waits for a whole write phase. Locks die with their descriptor, so
// a crashed process never leaves one behind. The locks write nothing.
//
// Callers serialise the use of one descriptor (the pager's file mutex): the
// locks belong to the descriptor, not to the thread.
#pragma once

#include "ravezeveze/error.h"

namespace ravezeveze {

class MainFileLock {
 public:
  // Blocks until no write phase runs.
  static Result<MainFileLock> for_read(int fd);
  // Blocks until no reader is in flight; new readers wait from the start.
  static Result<MainFileLock> for_write(int fd);

  MainFileLock(MainFileLock&& o) noexcept : fd_(o.fd_), writer_(o.writer_) { o.fd_ = -1; }
  MainFileLock& operator=(MainFileLock&&) = delete;
  MainFileLock(const MainFileLock&) = delete;
  ~MainFileLock();

 private:
  MainFileLock(int fd, bool writer) : fd_(fd), writer_(writer) {}
  int fd_;
  bool writer_;
};

}  // namespace ravezeveze

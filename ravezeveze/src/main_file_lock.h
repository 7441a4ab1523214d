// Locks that keep readers off the main file while the writer rewrites it.
//
// Readers take no advisory lock on the database and may live in any process,
// so without help a reader could read the main file half-way through a
// rollback-journal commit or a checkpoint and mix old and new pages. Two
// bytes far beyond any page, locked with open-file-description locks (they
// conflict between descriptors of one process too, unlike classic POSIX
// locks, and never interact with the writer's flock), order the two sides:
//
//   reader: shared on PENDING (waits while a writer is pending) and on
//           SHARED, in one call; PENDING released; then the fence check and
//           the reads; SHARED released.
//   writer: exclusive on PENDING (no new readers), exclusive on SHARED
//           (readers in flight drain); then the main-file writes; both released.
//
// A reader holds SHARED only for one fence check and the reads it guards
// (a page, a statement's pages, or the main file's state in a capture), so
// a writer normally waits that long. (A write-ahead reader's check that
// finds nothing moved, and a write-ahead statement's first page read, take
// no lock at all: snapshot.cc.) A reader waits
// for a whole write phase. Locks die with their descriptor, so a crashed
// process never leaves one behind. The locks write nothing.
//
// A reader's open may also hold writers off (WriterHold): shared on PENDING
// for as long as it lives, so no write phase starts while other readers come
// and go. A writer then waits for the whole hold.
//
// A reader that stops where it holds a lock (a stopped or descheduled
// process, a debugger) would hold the writer for as long, so the writer never
// waits unbounded: it tries, and tries again with short sleeps until its
// patience runs out, then gives up with Busy ("database is locked") before it
// has written anything. Giving up releases PENDING, so the readers it kept
// out go on.
//
// Callers serialise the use of one descriptor (the pager's file mutex): the
// locks belong to the descriptor, not to the thread.
#pragma once

#include <chrono>

#include "io.h"
#include "ravezeveze/error.h"

namespace ravezeveze {

class MainFileLock {
 public:
  // Blocks until no write phase runs.
  static Result<MainFileLock> for_read(int fd);
  // Waits until no reader is in flight, new readers waiting from the start;
  // after `patience` (zero: one try) fails with Busy, holding nothing.
  static Result<MainFileLock> for_write(int fd, std::chrono::milliseconds patience);
  // Blocks until no write phase runs, then keeps new ones from starting.
  static Result<MainFileLock> holding_writers_off(int fd);

  MainFileLock(MainFileLock&& o) noexcept : fd_(o.fd_), holds_pending_(o.holds_pending_) { o.fd_ = -1; }
  MainFileLock& operator=(MainFileLock&&) = delete;
  MainFileLock(const MainFileLock&) = delete;
  ~MainFileLock();

 private:
  MainFileLock(int fd, bool holds_pending) : fd_(fd), holds_pending_(holds_pending) {}
  int fd_;
  bool holds_pending_;  // still locked on PENDING: a writer's lock or a hold
};

// Writers held off the main file of `main_fd` for as long as this lives. The
// lock sits on a descriptor of its own (a new open of the same file): the
// reader's own locks come and go on the pager's descriptor, and unlocking
// them there must not release the hold.
class WriterHold {
 public:
  static Result<WriterHold> take(int main_fd);

 private:
  WriterHold(io::Fd fd, MainFileLock lock) : fd_(std::move(fd)), lock_(std::move(lock)) {}
  io::Fd fd_;          // declared first: closed after the lock is released
  MainFileLock lock_;
};

}  // namespace ravezeveze

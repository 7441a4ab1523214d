/*
 * Keeps one flag, off at start, behind a setter and getter.
 */
#include "exec/plain_path.h"

#include <atomic>

namespace vazizuvaruv::exec {

namespace {
std::atomic<bool> plain_path{false};
}  // namespace

// Relaxed: the flag alone is atomic; no other writes are ordered by it.
void set_plain_path_for_testing(bool on) { plain_path.store(on, std::memory_order_relaxed); }
bool plain_path_for_testing() { return plain_path.load(std::memory_order_relaxed); }

}  // namespace vazizuvaruv::exec

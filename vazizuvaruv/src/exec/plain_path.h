// A test-only, process-wide switch: while it is on, every statement finds
// its rows by the full scan, so a test can hold the index-served answers
// against the scan's.
#pragma once

namespace vazizuvaruv::exec {

void set_plain_path_for_testing(bool on);
bool plain_path_for_testing();

}  // namespace vazizuvaruv::exec

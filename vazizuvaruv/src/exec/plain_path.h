// Test-only switch: while on, every statement reads its rows through the
// full scan, whatever indexes it could use, so a differential test can hold
// the index-served answers against the plain ones. Process-wide; off by
// default and never set outside tests.
#pragma once

namespace vazizuvaruv::exec {

void set_plain_path_for_testing(bool on);
bool plain_path_for_testing();

}  // namespace vazizuvaruv::exec

// Runs a step in a forked child whose memory is limited to what it uses now
// plus 1 GiB, and answers the child's exit code: a step that allocates the
// gigabytes a file merely declares fails there instead of succeeding on a
// large machine. Under AddressSanitizer, which reserves a huge address space
// of its own, the limit is its allocator's refusal of blocks above 1 GiB
// (set by this file's options hook for every test program that uses it).
#pragma once

#include <functional>

namespace rudozazirer::testing {

// The exit code of `step` run in the limited child; -1 when the child was
// killed (by a fatal allocator report among others).
int exit_code_with_limited_memory(const std::function<int()>& step);

}  // namespace rudozazirer::testing

/*
 * Forks, caps the child's address space or leaves the capping to the sanitizer's allocator, and
 * turns the child's wait status into one int.
 */
#include "testing/limited_memory.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#if defined(__SANITIZE_ADDRESS__)
extern "C" __attribute__((visibility("default"))) const char* __asan_default_options() {
  return "max_allocation_size_mb=1024";
}
#endif

namespace rudozazirer::testing {

int exit_code_with_limited_memory(const std::function<int()>& step) {
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
#if !defined(__SANITIZE_ADDRESS__)
    long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    // The first field of statm is the total mapped size in pages, read in the child itself.
    const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (rlim_t{1} << 30);
    const rlimit address_space{limit, limit};
    // Exit code 100 means the limit could not be set and the step did not run.
    if (setrlimit(RLIMIT_AS, &address_space) != 0) _exit(100);
#endif
    // _exit skips the exit handlers and buffered output inherited from the parent. Only the low 8
    // bits of the step's result reach the caller.
    _exit(step());
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace rudozazirer::testing

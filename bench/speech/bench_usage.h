// CPU time of the calling thread, and the whole process's CPU use and
// context switches per iteration of a benchmark, for the benchmarks whose
// work runs on several threads.
#pragma once

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <time.h>

#include <cstdint>

inline int64_t thread_cpu_ns() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Counts from its construction; report() sets the "user_ms", "system_ms"
// and "switches" counters per iteration and returns the process's CPU
// milliseconds per iteration.
class Usage {
 public:
  Usage() { getrusage(RUSAGE_SELF, &start_); }
  double report(benchmark::State& state) const {
    rusage end{};
    getrusage(RUSAGE_SELF, &end);
    const auto ms = [](const timeval& a, const timeval& b) {
      return static_cast<double>(b.tv_sec - a.tv_sec) * 1e3 + static_cast<double>(b.tv_usec - a.tv_usec) / 1e3;
    };
    const auto n = static_cast<double>(state.iterations());
    state.counters["user_ms"] = ms(start_.ru_utime, end.ru_utime) / n;
    state.counters["system_ms"] = ms(start_.ru_stime, end.ru_stime) / n;
    state.counters["switches"] =
        static_cast<double>(end.ru_nvcsw + end.ru_nivcsw - start_.ru_nvcsw - start_.ru_nivcsw) / n;
    return (ms(start_.ru_utime, end.ru_utime) + ms(start_.ru_stime, end.ru_stime)) / n;
  }

 private:
  rusage start_{};
};

// The start of zelvan_app to its first shown frame (offscreen), next to a
// bare Qt program that opens a 1280 x 720 main window, renders it once and
// shows it, and next to the same bare program registering the user
// interface's 15 typefaces first: the floor of the work the start requires.
// Each run ends when the program prints its reveal line; the program is then
// ended by SIGTERM outside the timed part.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace {

// Starts `program` offscreen and answers the seconds until it printed its
// reveal line on standard error, or a negative number when it did not.
double secondsToFirstFrame(const char* program, const char* argument, bool* ended_cleanly) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return -1;
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
  env_strings.emplace_back("QT_QPA_PLATFORM=offscreen");
  env_strings.emplace_back("QT_FORCE_STDERR_LOGGING=1");
  env_strings.emplace_back("QT_LOGGING_RULES=quadrel.host.debug=true");
  std::vector<char*> env;
  for (auto& s : env_strings) env.push_back(s.data());
  env.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  char* argv[] = {const_cast<char*>(program), const_cast<char*>(argument), nullptr};
  pid_t pid = 0;
  const auto start = std::chrono::steady_clock::now();
  const int spawned = ::posix_spawn(&pid, program, &actions, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    return -1;
  }
  std::string seen;
  char buffer[4096];
  double seconds = -1;
  for (;;) {
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    seen.append(buffer, static_cast<std::size_t>(n));
    if (seen.find("first frame shown\n") != std::string::npos) {
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      break;
    }
  }
  ::kill(pid, SIGTERM);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (ended_cleanly) *ended_cleanly = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return seconds;
}

void run(benchmark::State& state, const char* program, const char* argument, bool must_end_cleanly) {
  for (auto _ : state) {
    bool clean = false;
    const double seconds = secondsToFirstFrame(program, argument, &clean);
    if (seconds < 0) {
      state.SkipWithError("the program did not show its first frame");
      break;
    }
    if (must_end_cleanly && !clean) {
      state.SkipWithError("the program did not end with 0 after SIGTERM");
      break;
    }
    state.SetIterationTime(seconds);
  }
}

void BM_AppToFirstFrame(benchmark::State& state) { run(state, ZELVAN_APP_PROGRAM, nullptr, true); }
void BM_BareQtToFirstFrame(benchmark::State& state) { run(state, BARE_QT_PROGRAM, nullptr, false); }
void BM_BareQtWithTypefacesToFirstFrame(benchmark::State& state) {
  run(state, BARE_QT_PROGRAM, APP_FONTS_FOLDER, false);
}

BENCHMARK(BM_AppToFirstFrame)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);
BENCHMARK(BM_BareQtToFirstFrame)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);
BENCHMARK(BM_BareQtWithTypefacesToFirstFrame)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

}  // namespace

BENCHMARK_MAIN();

// The start of zelvan_app to its first shown frame, next to a bare Qt
// program that opens a 1280 x 720 main window, renders it once and shows it,
// and next to the same bare program showing wrapped text in the typefaces
// the first screen needs (the floor of a first screen with text: Qt's font
// database, the typefaces and the text's layout). The programs start in
// turn, one run of each per round, so that the machine's load falls on all
// alike; the figures are the medians of the rounds, and the ratios are the
// program's median over each bare median.
//
// Under the private desktop session the programs open their windows on its
// display, as a person's start does:
//     python3 apps/desktop/testing/session.py -- build/bench/bin/desktop_start_bench
// Without a display they start offscreen. ZELVAN_APP_BEFORE names another
// build of zelvan_app (a copy of its folder) to start in the same rounds, so
// that two builds compare under the same load.
//
// Each run ends when the program prints its reveal line; the program is then
// ended by SIGTERM outside the timed part. The programs keep their data in a
// folder of the benchmark's own.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr int kRounds = 21;

// The faces of the first screen's regular, medium and semibold text.
const std::vector<std::string> kFirstScreenFaces = {APP_FONTS_FOLDER "/IBMPlexSans-Regular.woff2",
                                                    APP_FONTS_FOLDER "/IBMPlexSans-Medium.woff2",
                                                    APP_FONTS_FOLDER "/IBMPlexSans-SemiBold.woff2"};

// Starts `program` and answers the seconds until it printed its reveal line
// on standard error, or a negative number when it did not.
double secondsToFirstFrame(const char* program, const std::vector<std::string>& arguments, const std::string& home,
                           bool* ended_cleanly) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return -1;
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) env_strings.emplace_back("QT_QPA_PLATFORM=offscreen");
  env_strings.emplace_back("QT_FORCE_STDERR_LOGGING=1");
  env_strings.emplace_back("QT_LOGGING_RULES=quadrel.host.debug=true");
  env_strings.emplace_back("XDG_DATA_HOME=" + home + "/data");
  env_strings.emplace_back("XDG_CONFIG_HOME=" + home + "/config");
  std::vector<char*> env;
  for (auto& s : env_strings) env.push_back(s.data());
  env.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  std::vector<char*> argv{const_cast<char*>(program)};
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const auto start = std::chrono::steady_clock::now();
  const int spawned = ::posix_spawn(&pid, program, &actions, nullptr, argv.data(), env.data());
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
  // What the program still writes is read to its end: with the pipe closed
  // its next line would end it by SIGPIPE.
  while (::read(pipe_fds[0], buffer, sizeof buffer) > 0) {
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (ended_cleanly) *ended_cleanly = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return seconds;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct Contender {
  const char* name;
  const char* program;
  std::vector<std::string> arguments;
  bool mustEndCleanly;
  std::vector<double> seconds;
};

void BM_StartBesideBareQt(benchmark::State& state) {
  char folder[] = "/tmp/desktop_start_bench.XXXXXX";
  if (!::mkdtemp(folder)) {
    state.SkipWithError("no folder for the programs' data");
    return;
  }
  const std::string home = folder;
  std::vector<Contender> contenders = {
      {"app", ZELVAN_APP_PROGRAM, {}, true, {}},
      {"bare", BARE_QT_PROGRAM, {}, false, {}},
      {"bare_text", BARE_QT_PROGRAM, kFirstScreenFaces, false, {}},
  };
  const char* before = std::getenv("ZELVAN_APP_BEFORE");
  if (before && *before) contenders.push_back({"app_before", before, {}, true, {}});
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      for (Contender& contender : contenders) {
        bool clean = false;
        const double seconds = secondsToFirstFrame(contender.program, contender.arguments, home, &clean);
        if (seconds < 0 || (contender.mustEndCleanly && !clean)) {
          state.SkipWithError(seconds < 0 ? "a program did not show its first frame"
                                          : "the program did not end with 0 after SIGTERM");
          std::filesystem::remove_all(home);
          return;
        }
        contender.seconds.push_back(seconds);
      }
    }
    state.SetIterationTime(median(contenders[0].seconds));
  }
  std::filesystem::remove_all(home);
  const double app = median(contenders[0].seconds);
  for (const Contender& contender : contenders)
    state.counters[std::string(contender.name) + "_ms"] = 1000 * median(contender.seconds);
  state.counters["app_over_bare"] = app / median(contenders[1].seconds);
  state.counters["app_over_bare_text"] = app / median(contenders[2].seconds);
  if (contenders.size() > 3) state.counters["app_before_over_bare"] = median(contenders[3].seconds) / median(contenders[1].seconds);
}

BENCHMARK(BM_StartBesideBareQt)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();

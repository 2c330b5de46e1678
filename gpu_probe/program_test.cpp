// Runs the real gpu_probe program and checks its output and exit codes.
#include "probe.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace {

struct Outcome {
  int exit_code = -1;
  std::string out;
};

// Starts the probe with `args`, reads its standard output, waits for it.
Outcome run_probe(const std::vector<std::string>& args) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) {
    ADD_FAILURE() << "pipe failed";
    return {};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);

  std::vector<std::string> argv_text{GPU_PROBE_PROGRAM};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, GPU_PROBE_PROGRAM, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  Outcome outcome;
  if (spawned != 0) {
    close(pipe_fds[0]);
    ADD_FAILURE() << "cannot start " << GPU_PROBE_PROGRAM;
    return outcome;
  }
  char buffer[4096];
  ssize_t n = 0;
  while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0) outcome.out.append(buffer, static_cast<size_t>(n));
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

TEST(GpuProbeProgram, WrongArgumentsExit64WithoutOutput) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {""},
      {GPU_PROBE_BACKEND_DIR, GPU_PROBE_BACKEND_DIR},
      {"", ""},
  };
  for (const auto& args : cases) {
    const Outcome outcome = run_probe(args);
    EXPECT_EQ(outcome.exit_code, 64) << args.size() << " arguments";
    EXPECT_EQ(outcome.out, "") << args.size() << " arguments";
  }
}

// The machines that build this have CPU backends only: the CPU device is
// registered from the plugins beside the program and is not listed.
TEST(GpuProbeProgram, ListsNoDeviceWithCpuBackendsOnly) {
  const Outcome outcome = run_probe({GPU_PROBE_BACKEND_DIR});
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.out, "{\"schema\":1,\"devices\":[]}\n");
}

// The empty list above is not for want of backends: the same folder gives
// ggml its CPU device, which the probe skips.
TEST(GpuProbeProgram, CpuDeviceRegistersFromTheProgramFolderAndIsSkipped) {
  ggml_backend_load_all_from_path(GPU_PROBE_BACKEND_DIR);
  ASSERT_NE(ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU), nullptr);
  gpu_probe::GgmlDevices devices;
  EXPECT_EQ(gpu_probe::probe_line(devices), "{\"schema\":1,\"devices\":[]}\n");
}

TEST(GpuProbeProgram, FolderWithoutBackendsIsNoError) {
  const Outcome outcome = run_probe({"/nonexistent/zelvan/backends"});
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.out, "{\"schema\":1,\"devices\":[]}\n");
}

}  // namespace

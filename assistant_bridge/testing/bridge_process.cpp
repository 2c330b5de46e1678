/*
 * Runs a program as a child process with its three standard streams on pipes, so that a test can
 * talk to it and collect its output. The constructor starts the child, write feeds it, and
 * read_line and finish both wait through pump, the one place that reads the output pipes. A
 * descriptor of -1 means that stream is closed, and a pid_ of -1 that there is no child left to
 * wait for.
 */
#include "bridge_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

extern char** environ;

namespace quadrel::testing {

BridgeProcess::BridgeProcess(const std::string& program, const std::vector<std::string>& args,
                             const std::vector<std::string>& env) {
  int in[2], out[2], err[2];
  // O_CLOEXEC keeps the pipe ends out of the child except for the three that dup2 copies, as the
  // copies do not carry the flag.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);

  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers are taken only once argv_text is complete, because growing the vector could move
  // the strings.
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  env_text.insert(env_text.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // Only the parent's ends remain open here; had it kept the child's output ends, it would never
  // see end of file.
  in_ = in[1];
  out_fd_ = out[0];
  err_fd_ = err[0];
  ::signal(SIGPIPE, SIG_IGN);
}

BridgeProcess::~BridgeProcess() {
  // finish resets pid_ after reaping, so a process number that may have been reused is not killed
  // here.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  for (const int fd : {in_, out_fd_, err_fd_}) {
    if (fd >= 0) ::close(fd);
  }
}

void BridgeProcess::write(const std::string& text) {
  std::size_t written = 0;
  while (in_ >= 0 && written < text.size()) {
    const ssize_t n = ::write(in_, text.data() + written, text.size() - written);
    if (n <= 0) return;
    written += static_cast<std::size_t>(n);
  }
}

void BridgeProcess::close_input() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

// Waits for output once and returns true if something was read or a stream ended, false on timeout
// or when both are closed.
bool BridgeProcess::pump(std::chrono::steady_clock::time_point until) {
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  if (left.count() <= 0 || (out_fd_ < 0 && err_fd_ < 0)) return false;
  if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) return false;
  for (int i = 0; i < 2; ++i) {
    // poll reports a hang-up without being asked, so each nonzero revents leads to a read, which
    // then finds the end of file.
    if (fds[i].fd < 0 || fds[i].revents == 0) continue;
    buffer_.resize(1 << 20);
    const ssize_t n = ::read(fds[i].fd, buffer_.data(), buffer_.size());
    const char* buffer = buffer_.data();
    if (n <= 0) {
      ::close(fds[i].fd);
      (i == 0 ? out_fd_ : err_fd_) = -1;
      continue;
    }
    (i == 0 ? out_ : err_).append(buffer, static_cast<std::size_t>(n));
    if (keep_history_) all_.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<std::string> BridgeProcess::read_line(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (true) {
    // The search resumes at scanned_, so a long line arriving in pieces is not searched from its
    // start each time.
    const std::size_t end = out_.find('\n', scanned_);
    if (end != std::string::npos) {
      std::string line = out_.substr(0, end);
      out_.erase(0, end + 1);
      scanned_ = 0;
      return line;
    }
    scanned_ = out_.size();
    if (out_fd_ < 0 || !pump(until)) return std::nullopt;
  }
}

int BridgeProcess::finish(std::chrono::milliseconds limit) {
  close_input();
  const auto until = std::chrono::steady_clock::now() + limit;
  // The output is drained before waiting, since a child blocked on a full pipe could not exit.
  while ((out_fd_ >= 0 || err_fd_ >= 0) && pump(until)) {
  }
  if (pid_ <= 0) return -1;
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= until) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
      return -1;
    }
    ::usleep(10000);
  }
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace quadrel::testing

// Runs the built bridge program as a child with pipes on its three standard
// streams, for tests and benchmarks. Every wait is bounded; a child still
// running at the end is killed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quadrel::testing {

class BridgeProcess {
 public:
  // `env` entries ("NAME=value") are added to the test's own environment.
  BridgeProcess(const std::string& program, const std::vector<std::string>& args,
                const std::vector<std::string>& env = {});
  ~BridgeProcess();
  BridgeProcess(const BridgeProcess&) = delete;
  BridgeProcess& operator=(const BridgeProcess&) = delete;

  bool started() const { return pid_ > 0; }
  void write(const std::string& text);
  void close_input();
  // The next line of standard output without its line break; nothing when
  // none arrives in time or the output ends.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Closes the input, collects the remaining output and the exit code (-1
  // when the child had to be killed).
  int finish(std::chrono::milliseconds limit = std::chrono::seconds(20));

  const std::string& rest_of_output() const { return out_; }
  const std::string& error_output() const { return err_; }
  // Everything the child wrote, both streams, unless `forget_history` was
  // called (for long runs).
  const std::string& everything() const { return all_; }
  void forget_history() { keep_history_ = false; }

 private:
  bool pump(std::chrono::steady_clock::time_point until);

  pid_t pid_ = -1;
  int in_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::size_t scanned_ = 0;  // bytes of out_ known to hold no line break
  std::string err_;
  std::string all_;
  bool keep_history_ = true;
  std::vector<char> buffer_;
};

}  // namespace quadrel::testing

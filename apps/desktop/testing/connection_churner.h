// A child process that holds connections to a loopback port and opens a
// new one for each that the server closes, as a local program would that
// tries to keep a server's connections full. Each connection sends
// `opening` (the start of a head that never ends, or nothing) and reads
// whatever comes. Stopped by its process id.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace desktop_testing {

class ConnectionChurner {
 public:
  ConnectionChurner(std::uint16_t port, std::size_t count, std::string opening = {}) : opening_(std::move(opening)) {
    void* shared = ::mmap(nullptr, sizeof(Counts), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED || ::pipe(release_) != 0) return;
    counts_ = new (shared) Counts();
    address_.sin_family = AF_INET;
    address_.sin_port = htons(port);
    address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Made before the fork: the child makes only system calls.
    std::vector<pollfd> polled(count + 1, pollfd{-1, POLLIN, 0});
    pid_ = ::fork();
    if (pid_ != 0) {
      ::close(std::exchange(release_[0], -1));
      return;
    }
    ::close(release_[1]);
    polled[count].fd = release_[0];
    for (std::size_t i = 0; i < count; ++i) polled[i].fd = open();
    counts_->holding.store(true);
    for (;;) {
      bool missing = false;
      for (std::size_t i = 0; i < count; ++i) {
        if (polled[i].fd < 0) polled[i].fd = open();
        missing = missing || polled[i].fd < 0;
      }
      if (::poll(polled.data(), polled.size(), missing ? 50 : 1000) < 0 && errno != EINTR) ::_exit(1);
      if (polled[count].revents != 0) ::_exit(0);
      for (std::size_t i = 0; i < count; ++i) {
        if (polled[i].fd < 0 || polled[i].revents == 0) continue;
        char bytes[4096];
        const ssize_t n = ::recv(polled[i].fd, bytes, sizeof bytes, MSG_DONTWAIT);
        if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR))) continue;
        ::close(polled[i].fd);
        polled[i].fd = open();
        counts_->reopened.fetch_add(1);
      }
    }
  }
  ~ConnectionChurner() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : release_) {
      if (fd >= 0) ::close(fd);
    }
    if (counts_ != nullptr) ::munmap(counts_, sizeof(Counts));
  }
  ConnectionChurner(const ConnectionChurner&) = delete;
  ConnectionChurner& operator=(const ConnectionChurner&) = delete;

  bool started() const { return pid_ > 0; }
  // True once every connection has been opened.
  bool holding() const { return counts_ != nullptr && counts_->holding.load(); }
  // The connections opened again after the server closed them.
  std::uint64_t reopened() const { return counts_ != nullptr ? counts_->reopened.load() : 0; }

 private:
  struct Counts {
    std::atomic<bool> holding{false};
    std::atomic<std::uint64_t> reopened{0};
  };

  int open() const {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return -1;
    if (::connect(s, reinterpret_cast<const sockaddr*>(&address_), sizeof address_) != 0) {
      ::close(s);
      return -1;
    }
    if (!opening_.empty()) ::send(s, opening_.data(), opening_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    return s;
  }

  std::string opening_;
  sockaddr_in address_{};
  Counts* counts_ = nullptr;
  pid_t pid_ = -1;
  int release_[2] = {-1, -1};
};

}  // namespace desktop_testing

/*
 * Serves scripted replies over plain sockets, with one thread accepting connections and one more
 * for each connection. A connection reads a request head, then a body of the announced length,
 * picks a reply, waits out its delay, answers and goes on to the next request on the same socket.
 * `mutex_` guards the replies, the fallback and the recorded requests, which the test's thread
 * shares with the connection threads. Reads and delays wait in short steps so that they notice
 * `stop_`, which the destructor sets before it joins the threads.
 */
#include "stub_endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace quadrel::testing {
namespace {

constexpr int kPollMs = 50;
constexpr auto kIdleLimit = std::chrono::seconds(20);

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

void send_all(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // could end the whole test program.
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

}  // namespace

StubEndpoint::StubEndpoint() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The address asks for port 0, so the system picks a free one and getsockname reads it back.
  // `port_` stays 0 when a step fails.
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::listen(listener_, 16) == 0 &&
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port_ = ntohs(address.sin_port);
  }
  acceptor_ = std::thread([this] { accept_loop(); });
}

StubEndpoint::~StubEndpoint() {
  stop_ = true;
  // Joined first because only the acceptor adds to `connections_`; after that the list is stable
  // and can be walked without a lock.
  acceptor_.join();
  for (std::thread& t : connections_) t.join();
  ::close(listener_);
}

void StubEndpoint::script(std::vector<StubReply> replies) {
  std::lock_guard lock(mutex_);
  // Replaces replies left over from an earlier script instead of adding to them.
  replies_.assign(replies.begin(), replies.end());
}

void StubEndpoint::set_fallback(StubReply reply) {
  std::lock_guard lock(mutex_);
  fallback_ = std::move(reply);
}

std::vector<StubRequest> StubEndpoint::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void StubEndpoint::accept_loop() {
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, kPollMs) <= 0) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

void StubEndpoint::serve(int fd) {
  std::string buffer;
  auto last_activity = std::chrono::steady_clock::now();
  // Reads until `done` holds or the connection ends; false when it ended.
  auto read_until = [&](auto done) {
    while (!done()) {
      if (stop_ || std::chrono::steady_clock::now() - last_activity > kIdleLimit) return false;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, kPollMs) <= 0) continue;
      char chunk[65536];
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(n));
      last_activity = std::chrono::steady_clock::now();
    }
    return true;
  };
  while (true) {
    if (!read_until([&] { return buffer.find("\r\n\r\n") != std::string::npos; })) break;
    const std::size_t head_end = buffer.find("\r\n\r\n");
    StubRequest request;
    std::size_t line_start = 0;
    std::size_t content_length = 0;
    while (line_start < head_end) {
      // The last header line ends at `head_end` itself, so this search finds a break for each line
      // of the head.
      std::size_t line_end = buffer.find("\r\n", line_start);
      const std::string line = buffer.substr(line_start, line_end - line_start);
      line_start = line_end + 2;
      if (request.request_line.empty()) {
        request.request_line = line;
        continue;
      }
      const std::size_t colon = line.find(':');
      const std::string name = line.substr(0, colon);
      std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      request.header_names.push_back(name);
      request.headers[lower(name)] = value;
      if (lower(name) == "content-length") content_length = std::stoul(value);
    }
    buffer.erase(0, head_end + 4);
    // Without a Content-Length header the length is 0, which holds at once and gives an empty
    // body.
    if (!read_until([&] { return buffer.size() >= content_length; })) break;
    request.body = buffer.substr(0, content_length);
    // Bytes past the body belong to the next request and stay in the buffer.
    buffer.erase(0, content_length);

    StubReply reply;
    {
      std::lock_guard lock(mutex_);
      const auto it = std::find_if(replies_.begin(), replies_.end(), [&](const StubReply& r) {
        return request.body.find(r.match) != std::string::npos;
      });
      if (it != replies_.end()) {
        reply = std::move(*it);
        replies_.erase(it);
      } else {
        reply = fallback_;
      }
      // Recorded before the answer goes out, so a client that has its reply can already find the
      // request in `requests()`. Dropped requests are recorded too.
      requests_.push_back(std::move(request));
    }
    if (reply.drop) break;
    const auto until = std::chrono::steady_clock::now() + reply.delay;
    while (!stop_ && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    send_all(fd, "HTTP/1.1 " + std::to_string(reply.status) + " Reply\r\nContent-Length: " +
                     std::to_string(reply.body.size()) + "\r\nContent-Type: application/json\r\n\r\n" +
                     reply.body);
  }
  ::close(fd);
}

}  // namespace quadrel::testing

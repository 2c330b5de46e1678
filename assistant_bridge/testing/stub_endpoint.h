// A scripted HTTP endpoint on 127.0.0.1 for the bridge's tests: it records
// every request it reads and answers each with the next scripted reply.
// Every wait is bounded.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quadrel::testing {

struct StubRequest {
  std::string request_line;                    // "POST /assistant HTTP/1.1"
  std::map<std::string, std::string> headers;  // names in lower case
  std::vector<std::string> header_names;       // as sent, in order
  std::string body;
};

struct StubReply {
  StubReply() = default;
  StubReply(int status_code, std::string text) : status(status_code), body(std::move(text)) {}
  static StubReply dropped() {
    StubReply r;
    r.drop = true;
    return r;
  }
  StubReply& delayed(std::chrono::milliseconds by) {
    delay = by;
    return *this;
  }
  StubReply& matching(std::string text) {
    match = std::move(text);
    return *this;
  }

  int status = 200;
  std::string body;
  bool drop = false;  // close the connection without answering
  std::chrono::milliseconds delay{0};
  std::string match;  // answers only a request whose body holds this text
};

class StubEndpoint {
 public:
  StubEndpoint();
  ~StubEndpoint();
  StubEndpoint(const StubEndpoint&) = delete;
  StubEndpoint& operator=(const StubEndpoint&) = delete;

  std::uint16_t port() const { return port_; }
  // Each request takes the first scripted reply that matches it and uses it
  // up; when none does, the fallback (at first 200 with {"ok":true,"data":null}).
  void script(std::vector<StubReply> replies);
  void set_fallback(StubReply reply);
  std::vector<StubRequest> requests() const;

 private:
  void accept_loop();
  void serve(int fd);

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::deque<StubReply> replies_;
  StubReply fallback_{200, R"({"ok":true,"data":null})"};
  std::vector<StubRequest> requests_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace quadrel::testing

// A scripted account service for the tests and benchmarks: HTTPS on
// 127.0.0.1 under a certificate authority made when the service starts
// (its PEM is what a client must trust), kept-alive connections, every
// request recorded. Each request is answered by the first queued reply of
// its method and path, else by the route's standing answer, else 404.
// Every wait is bounded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quadrel::testing {

struct ServiceRequest {
  std::string method;
  std::string target;                          // as sent: "/v1/devices"
  std::map<std::string, std::string> headers;  // names in lower case, values as sent
  std::vector<std::string> header_order;       // the names in lower case, in the order sent
  std::string body;
  std::uint64_t connection = 0;  // which connection brought it
};

struct ServiceReply {
  ServiceReply() = default;
  ServiceReply(int status_code, std::string text) : status(status_code), body(std::move(text)) {}
  ServiceReply& with_header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  ServiceReply& delayed(std::chrono::milliseconds by) {
    delay = by;
    return *this;
  }
  // No "Content-Length": the body ends where the connection does.
  ServiceReply& unframed() {
    framed = false;
    return *this;
  }

  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};
  bool framed = true;
};

using ServiceHandler = std::function<ServiceReply(const ServiceRequest&)>;

class AccountService {
 public:
  AccountService();
  // A certificate valid for these host names too (beside 127.0.0.1).
  explicit AccountService(const std::vector<std::string>& host_names);
  ~AccountService();
  AccountService(const AccountService&) = delete;
  AccountService& operator=(const AccountService&) = delete;

  std::uint16_t port() const { return port_; }
  // "https://127.0.0.1:<port>/"
  std::string url() const;
  // The certificate authority's certificate, PEM.
  const std::string& ca_pem() const { return ca_pem_; }

  // The standing answer of a route ("GET", "/v1/devices"). A request whose
  // target has a query and matches no route is answered by its path's.
  void on(const std::string& method, const std::string& target, ServiceHandler handler);
  void on(const std::string& method, const std::string& target, ServiceReply reply);
  // One answer used up by the next request of the route.
  void queue(const std::string& method, const std::string& target, ServiceReply reply);

  std::vector<ServiceRequest> requests() const;
  std::vector<ServiceRequest> requests_to(const std::string& target) const;
  // Waits until `count` requests have come, at most `limit`.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  void clear_requests();
  // Stops answering and waits for the answers under way: after it, no
  // handler runs. The destructor stops a service still answering.
  void stop();

  struct Tls;

 private:
  void accept_loop();
  void serve(int fd, std::uint64_t connection);
  ServiceReply answer(const ServiceRequest& request);

  std::unique_ptr<Tls> tls_;
  std::string ca_pem_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;

  mutable std::mutex mutex_;
  // Told of every request that arrives, and of the stop.
  mutable std::condition_variable arrived_;
  bool stopping_ = false;
  std::uint64_t next_connection_ = 1;
  std::vector<int> open_fds_;
  std::vector<std::thread> workers_;
  std::map<std::pair<std::string, std::string>, ServiceHandler> routes_;
  std::map<std::pair<std::string, std::string>, std::deque<ServiceReply>> queued_;
  std::vector<ServiceRequest> requests_;
};

}  // namespace quadrel::testing

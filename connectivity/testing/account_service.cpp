#include "testing/account_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "platform/openssl.h"

namespace quadrel::testing {

namespace {

EVP_PKEY* new_key() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) throw std::runtime_error("key generation failed");
  return key;
}

// The subject and issuer go into the context because some values are computed from them: "hash"
// uses the subject's public key, and "keyid" copies the issuer's key identifier. The key must
// therefore be set first, and the CA must already have its identifier. X509_add_ext stores a copy,
// so the extension is freed here.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (extension == nullptr) throw std::runtime_error("certificate extension failed");
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

// Without an issuer this makes a self-signed CA, and alt_names goes unused. With one it makes a
// server certificate signed by issuer_key. The caller owns the result.
X509* new_certificate(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, long serial,
                      const std::string& alt_names) {
  X509* cert = X509_new();
  // The field counts from zero, so 2 means X.509 version 3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Valid from an hour ago until a day ahead, so a slightly different clock at the client doesn't
  // reject it.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                             0);
  X509* signer = issuer == nullptr ? cert : issuer;
  // For the CA the signer is the certificate itself, so its subject name has to be filled in
  // before this copy.
  X509_set_issuer_name(cert, X509_get_subject_name(signer));
  if (issuer == nullptr) {
    add_extension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(cert, cert, NID_subject_key_identifier, "hash");
  } else {
    add_extension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert, signer, NID_subject_alt_name, alt_names.c_str());
    add_extension(cert, signer, NID_ext_key_usage, "serverAuth");
    add_extension(cert, signer, NID_authority_key_identifier, "keyid");
  }
  // Signing comes last because the signature covers the names, the key and the extensions.
  if (X509_sign(cert, issuer_key == nullptr ? key : issuer_key, EVP_sha256()) == 0) {
    throw std::runtime_error("certificate signing failed");
  }
  return cert;
}

std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  // The data pointer refers to memory inside the BIO, so the text is copied before the BIO is
  // freed.
  std::string out(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return out;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The phrase is only decoration on the status line. A status not listed, such as 500, goes out as
// "HTTP/1.1 500 Status".
const char* reason_of(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 302: return "Found";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

}  // namespace

// Owns the TLS context. As a finished member it is also released when the service's constructor
// throws later on.
struct AccountService::Tls {
  SSL_CTX* context = nullptr;
  ~Tls() {
    if (context != nullptr) SSL_CTX_free(context);
  }
};

AccountService::AccountService() : AccountService(std::vector<std::string>{}) {}

AccountService::AccountService(const std::vector<std::string>& host_names) : tls_(std::make_unique<Tls>()) {
  std::string alt_names = "IP:127.0.0.1";
  for (const std::string& name : host_names) alt_names += ",DNS:" + name;
  // A client that goes away mid-answer must not end the test program, and
  // OpenSSL stays up at exit for the library's workers, which never stop.
  ::signal(SIGPIPE, SIG_IGN);
  core::platform::openssl_ready();
  EVP_PKEY* ca_key = new_key();
  X509* ca = new_certificate(ca_key, "Test account service CA", nullptr, nullptr, 1, alt_names);
  EVP_PKEY* key = new_key();
  X509* cert = new_certificate(key, "127.0.0.1", ca, ca_key, 2, alt_names);
  ca_pem_ = pem_of(ca);
  tls_->context = SSL_CTX_new(TLS_server_method());
  // The context takes its own references to the certificate and key, so the local ones can be
  // freed either way, and the result is checked only after that.
  const bool ready = tls_->context != nullptr && SSL_CTX_use_certificate(tls_->context, cert) == 1 &&
                     SSL_CTX_use_PrivateKey(tls_->context, key) == 1;
  X509_free(cert);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(ca_key);
  if (!ready) throw std::runtime_error("TLS context failed");

  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int yes = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  // The port in the address is still zero, so the system picks a free one, which is then read back
  // for url().
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0) {
    throw std::runtime_error("listen failed");
  }
  socklen_t length = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // Started last, since the loop uses the listener and its workers use the TLS context.
  acceptor_ = std::thread([this] { accept_loop(); });
}

AccountService::~AccountService() { stop(); }

// The joinable check turns a second call into a no-op, as when the destructor follows an explicit
// stop. The accept thread is joined before workers_ is taken, because that thread adds to it.
void AccountService::stop() {
  if (!acceptor_.joinable()) return;
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
    // Shutting a socket down wakes a worker blocked in a read. The descriptor stays open, because
    // closing it is left to that worker.
    for (const int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  arrived_.notify_all();
  ::shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  ::close(listener_);
  std::vector<std::thread> workers;
  {
    const std::lock_guard lock(mutex_);
    workers = std::move(workers_);
  }
  // Joined without the mutex, which each worker still needs to remove its socket from the list.
  for (std::thread& worker : workers) worker.join();
}

std::string AccountService::url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

// A second registration for the same method and target replaces the first.
void AccountService::on(const std::string& method, const std::string& target, ServiceHandler handler) {
  const std::lock_guard lock(mutex_);
  routes_[{method, target}] = std::move(handler);
}

void AccountService::on(const std::string& method, const std::string& target, ServiceReply reply) {
  on(method, target, [reply](const ServiceRequest&) { return reply; });
}

// Queued replies are used once each, in order, and take precedence over a route for the same
// target.
void AccountService::queue(const std::string& method, const std::string& target, ServiceReply reply) {
  const std::lock_guard lock(mutex_);
  queued_[{method, target}].push_back(std::move(reply));
}

std::vector<ServiceRequest> AccountService::requests() const {
  const std::lock_guard lock(mutex_);
  return requests_;
}

// The whole target is compared, query included: "/dns-query" doesn't select "/dns-query?name=x".
std::vector<ServiceRequest> AccountService::requests_to(const std::string& target) const {
  std::vector<ServiceRequest> out;
  for (ServiceRequest& request : requests()) {
    if (request.target == target) out.push_back(std::move(request));
  }
  return out;
}

// Counts requests since the last clear_requests, and returns false if the limit passes first.
bool AccountService::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return arrived_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

void AccountService::clear_requests() {
  const std::lock_guard lock(mutex_);
  requests_.clear();
}

ServiceReply AccountService::answer(const ServiceRequest& request) {
  ServiceHandler handler;
  {
    const std::lock_guard lock(mutex_);
    const auto key = std::make_pair(request.method, request.target);
    // Recorded before a reply is chosen or delayed, so a waiting test can act while the client is
    // still without an answer.
    requests_.push_back(request);
    arrived_.notify_all();
    auto& queued = queued_[key];
    if (!queued.empty()) {
      ServiceReply reply = std::move(queued.front());
      queued.pop_front();
      return reply;
    }
    auto route = routes_.find(key);
    // An exact target wins. Otherwise the path alone is tried, so a route for "/a" also answers
    // "/a?b=1". The queue above is looked up by the full target only.
    if (const std::size_t query = request.target.find('?'); route == routes_.end() && query != std::string::npos) {
      route = routes_.find(std::make_pair(request.method, request.target.substr(0, query)));
    }
    if (route == routes_.end()) return ServiceReply(404, "");
    handler = route->second;
  }
  // The copied handler runs without the mutex, so it may call the service's own methods without
  // deadlock, and a slow one doesn't hold up other connections.
  return handler(request);
}

void AccountService::accept_loop() {
  while (true) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    const std::lock_guard lock(mutex_);
    // Checked under the same lock that registers the socket. Either stop() finds the socket in the
    // list, or this loop sees the flag and closes it.
    if (stopping_) {
      ::close(fd);
      return;
    }
    // Answers go out at once, as a real service's would.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    open_fds_.push_back(fd);
    const std::uint64_t connection = next_connection_++;
    workers_.emplace_back([this, fd, connection] { serve(fd, connection); });
  }
}

void AccountService::serve(int fd, std::uint64_t connection) {
  SSL* ssl = SSL_new(tls_->context);
  SSL_set_fd(ssl, fd);
  std::string buffer;
  // Returns false when the peer closes, on an error or after stop() has shut the socket down, and
  // the worker then cleans up.
  const auto fill = [&]() {
    char chunk[16384];
    const int n = SSL_read(ssl, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  };
  if (SSL_accept(ssl) == 1) {
    while (true) {
      std::size_t head_end = std::string::npos;
      // The buffer may already hold the next request from an earlier read, so it is searched
      // before more is read.
      while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (!fill()) goto done;
      }
      ServiceRequest request;
      request.connection = connection;
      const std::string head = buffer.substr(0, head_end);
      buffer.erase(0, head_end + 4);
      std::size_t line_end = head.find("\r\n");
      const std::string request_line = head.substr(0, line_end);
      const std::size_t space = request_line.find(' ');
      const std::size_t second = request_line.find(' ', space + 1);
      request.method = request_line.substr(0, space);
      // In "GET /x HTTP/1.1" the spaces are at 3 and 6, so the target is the 6 - 3 - 1 = 2
      // characters from position 4.
      request.target = request_line.substr(space + 1, second - space - 1);
      while (line_end != std::string::npos) {
        const std::size_t next = head.find("\r\n", line_end + 2);
        const std::string line = head.substr(line_end + 2, next == std::string::npos ? std::string::npos : next - line_end - 2);
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos) {
          std::string value = line.substr(colon + 1);
          if (!value.empty() && value.front() == ' ') value.erase(0, 1);
          request.header_order.push_back(lower(line.substr(0, colon)));
          // If a header is repeated, the map keeps the last value, while header_order lists each
          // occurrence.
          request.headers[request.header_order.back()] = value;
        }
        line_end = next;
      }
      std::size_t length = 0;
      if (const auto found = request.headers.find("content-length"); found != request.headers.end()) {
        length = std::stoul(found->second);
      }
      while (buffer.size() < length) {
        if (!fill()) goto done;
      }
      request.body = buffer.substr(0, length);
      // Removes only this request's body, so bytes that follow it start the next request.
      buffer.erase(0, length);

      const ServiceReply reply = answer(request);
      if (reply.delay.count() > 0) {
        // A stopping service cuts the delay short.
        std::unique_lock lock(mutex_);
        if (arrived_.wait_for(lock, reply.delay, [this] { return stopping_; })) break;
      }
      std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_of(reply.status) + "\r\n";
      for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
      // An unframed reply has no length, so the client can find its end only by the connection
      // closing. That is why the loop ends after sending one.
      if (reply.framed) out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
      out += "\r\n" + reply.body;
      if (SSL_write(ssl, out.data(), static_cast<int>(out.size())) <= 0) break;
      if (!reply.framed) break;
    }
  }
done:
  SSL_shutdown(ssl);
  // SSL_set_fd leaves the descriptor with its caller, so freeing the session doesn't close it.
  SSL_free(ssl);
  {
    const std::lock_guard lock(mutex_);
    // Removed before the descriptor is closed. Otherwise its number could be reused, and stop()
    // would shut down an unrelated socket.
    std::erase(open_fds_, fd);
  }
  ::close(fd);
  ERR_clear_error();
}

}  // namespace quadrel::testing

#include "http/http_client.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <asio/bind_executor.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <cctype>

#include <chrono>
#include <map>
#include <mutex>

#include "platform/openssl.h"

namespace quadrel::http {

bool is_header_value_safe(std::string_view value) {
  for (const char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7F) return false;
  }
  return true;
}

namespace {

// The PEM certificates of a text; none when it holds none or one does not
// read.
std::vector<X509*> read_roots(std::string_view pem) {
  std::vector<X509*> roots;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return roots;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) roots.push_back(cert);
  // The reading ends at the text's end or at a block that does not read.
  const unsigned long error = ERR_peek_last_error();
  const bool clean_end = ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE;
  ERR_clear_error();
  BIO_free(bio);
  if (!clean_end) {
    for (X509* cert : roots) X509_free(cert);
    roots.clear();
  }
  return roots;
}

void free_headers(curl_slist* headers) {
  for (curl_slist* h = headers; h != nullptr; h = h->next) {
    core::text::wipe(h->data, std::char_traits<char>::length(h->data));
  }
  curl_slist_free_all(headers);
}

std::once_flag g_curl_init;
bool g_curl_ready = false;

// The platform's roots, where libcurl would find them, read once for the
// process: decoding certificates is slow, and not safe beside other
// certificate work of the process at the same moment.
std::mutex g_roots_mutex;

const std::vector<X509*>& platform_roots() {
  // Lives until the process ends.
  static const std::vector<X509*>* roots = [] {
    auto* out = new std::vector<X509*>();
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) return static_cast<const std::vector<X509*>*>(out);
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    bool loaded = false;
    if (info != nullptr && info->cainfo != nullptr) loaded = X509_STORE_load_file(store, info->cainfo) == 1;
    if (!loaded && info != nullptr && info->capath != nullptr) loaded = X509_STORE_load_path(store, info->capath) == 1;
    if (!loaded) (void)X509_STORE_set_default_paths(store);
    if (STACK_OF(X509)* certs = X509_STORE_get1_all_certs(store)) {
      for (int i = 0; i < sk_X509_num(certs); ++i) {
        X509* cert = sk_X509_value(certs, i);
        if (X509_up_ref(cert) == 1) out->push_back(cert);
      }
      sk_X509_pop_free(certs, X509_free);
    }
    X509_STORE_free(store);
    ERR_clear_error();
    return static_cast<const std::vector<X509*>*>(out);
  }();
  return *roots;
}

// The roots a client trusts: the platform's and the given ones, shared by
// its connections. None when `pem` is not empty and holds no readable
// certificate. Runs under `g_roots_mutex`.
X509_STORE* build_store(std::string_view pem) {
  std::vector<X509*> extra;
  if (!pem.empty()) {
    extra = read_roots(pem);
    if (extra.empty()) return nullptr;
  }
  X509_STORE* store = X509_STORE_new();
  if (store != nullptr) {
    for (X509* cert : platform_roots()) (void)X509_STORE_add_cert(store, cert);
    for (X509* cert : extra) (void)X509_STORE_add_cert(store, cert);
  }
  for (X509* cert : extra) X509_free(cert);
  ERR_clear_error();
  return store;
}

// The stores of the roots last asked for, newest first: the clients of one
// service share one. Building a store decodes the given certificates and
// files every platform root in turn, which costs more than a TLS handshake,
// and a client is built anew for each sign-in or renewal. A store holds
// only certificates, is only read once built and OpenSSL locks its
// lookups, so connections on any thread may verify against it at once.
struct KeptStore {
  std::string pem;
  X509_STORE* store = nullptr;
};
constexpr std::size_t kKeptStores = 8;

std::vector<KeptStore>& kept_stores() {
  static auto* kept = new std::vector<KeptStore>();  // lives until the process ends
  return *kept;
}

// `build_store` for `pem`, kept; the caller owns one reference.
X509_STORE* shared_store(std::string_view pem) {
  const std::lock_guard lock(g_roots_mutex);
  std::vector<KeptStore>& kept = kept_stores();
  auto found = std::find_if(kept.begin(), kept.end(), [pem](const KeptStore& k) { return k.pem == pem; });
  if (found == kept.end()) {
    X509_STORE* store = build_store(pem);
    if (store == nullptr) return nullptr;
    if (kept.size() == kKeptStores) {
      X509_STORE_free(kept.back().store);  // its clients hold their own references
      kept.pop_back();
    }
    kept.insert(kept.begin(), KeptStore{std::string(pem), store});
  } else if (found != kept.begin()) {
    std::rotate(kept.begin(), found, found + 1);
  }
  X509_STORE* store = kept.front().store;
  return X509_STORE_up_ref(store) == 1 ? store : nullptr;
}

// An answer keeps at most this many header lines.
constexpr std::size_t kMaxHeaders = 64;

std::string_view trim_space(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return std::string_view(value);
  }
  return std::nullopt;
}

// The multi handle and everything it drives. Only the strand touches it.
struct Client::Engine : std::enable_shared_from_this<Engine> {
  struct Transfer {
    std::uint64_t id = 0;
    Request request;
    std::function<void(Result)> done;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    std::optional<std::size_t> limit;  // known once the status is
    Response response;
    bool over_limit = false;
    // For the silence limit: the transfer's progress and when it last moved.
    curl_off_t seen_down = 0;
    curl_off_t seen_up = 0;
    std::chrono::steady_clock::time_point last_activity{};
    long silence_ms = 0;
  };
  struct Socket {
    explicit Socket(asio::posix::stream_descriptor d) : descriptor(std::move(d)) {}
    asio::posix::stream_descriptor descriptor;
    std::uint64_t serial = 0;
    int wanted = 0;
    bool reading = false;
    bool writing = false;
  };

  Engine(asio::any_io_executor executor, X509_STORE* roots_, const Options& options)
      : strand(asio::make_strand(executor)),
        timer(strand),
        roots(roots_),
        timeout_ms(static_cast<long>(options.timeout.count())),
        connect_timeout_ms(static_cast<long>(options.connect_timeout.count())),
        silence_ms(static_cast<long>(options.silence_timeout.count())) {
    for (const std::string& entry : options.connect_to) {
      if (curl_slist* grown = curl_slist_append(connect_to, entry.c_str())) connect_to = grown;
    }
  }

  // The runtime went before the close it was given could run.
  ~Engine() {
    if (multi != nullptr) close();
    X509_STORE_free(roots);
    curl_slist_free_all(connect_to);
  }

  bool open() {
    multi = curl_multi_init();
    if (multi == nullptr) return false;
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Engine::on_socket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Engine::on_timer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    return true;
  }

  // Ends every transfer as abandoned and lets the multi handle go.
  void close() {
    closed = true;
    auto ending = std::move(transfers);
    transfers.clear();
    for (auto& entry : ending) {
      Transfer& transfer = *entry.second;
      release(transfer);
      if (transfer.done) transfer.done(core::fail(Error::Abandoned));
    }
    timer.cancel();
    for (auto& entry : sockets) {
      std::error_code ignored;
      entry.second->descriptor.cancel(ignored);
      (void)entry.second->descriptor.release();
    }
    sockets.clear();
    for (CURL* easy : idle) curl_easy_cleanup(easy);
    idle.clear();
    if (multi != nullptr) curl_multi_cleanup(multi);
    multi = nullptr;
  }

  void release(Transfer& transfer) {
    if (transfer.easy != nullptr) {
      curl_multi_remove_handle(multi, transfer.easy);
      keep_or_clean(transfer.easy);
      transfer.easy = nullptr;
    }
    if (transfer.headers != nullptr) {
      free_headers(transfer.headers);
      transfer.headers = nullptr;
    }
    for (Header& header : transfer.request.headers) core::text::wipe(header.value.data(), header.value.size());
    // A body may carry a password.
    if (transfer.request.body) core::wipe_text(*transfer.request.body);
  }

  // A handle its transfer is done with: reset to libcurl's defaults (none
  // of the transfer's options, headers or body stays on it) and kept for
  // the next transfer, which saves building and filling a new one.
  void keep_or_clean(CURL* easy) {
    if (closed || idle.size() >= kIdleHandles) {
      curl_easy_cleanup(easy);
      return;
    }
    curl_easy_reset(easy);
    idle.push_back(easy);
  }

  CURL* take_handle() {
    if (idle.empty()) return curl_easy_init();
    CURL* easy = idle.back();
    idle.pop_back();
    return easy;
  }

  void finish(std::uint64_t id, Result result) {
    const auto found = transfers.find(id);
    if (found == transfers.end()) return;
    std::unique_ptr<Transfer> transfer = std::move(found->second);
    transfers.erase(found);
    release(*transfer);
    if (transfer->done) transfer->done(std::move(result));
  }

  void begin(Request request, std::function<void(Result)> done, const std::shared_ptr<CancelToken>& token) {
    if (closed || token->cancelled.load()) {
      done(core::fail(Error::Abandoned));
      return;
    }
    for (const Header& header : request.headers) {
      if (!is_header_value_safe(header.value) || !is_header_value_safe(header.name) ||
          header.name.find(':') != std::string::npos) {
        done(core::fail(Error::Refused));
        return;
      }
    }
    auto transfer = std::make_unique<Transfer>();
    transfer->id = next_id++;
    token->id = transfer->id;
    transfer->request = std::move(request);
    transfer->done = std::move(done);
    Transfer& t = *transfer;
    transfers.emplace(t.id, std::move(transfer));
    if (!configure(t) || curl_multi_add_handle(multi, t.easy) != CURLM_OK) {
      finish(t.id, core::fail(Error::Refused));
      return;
    }
    // A cancellation that came while this was being set up.
    if (token->cancelled.load()) finish(t.id, core::fail(Error::Abandoned));
  }

  bool configure(Transfer& t) {
    t.easy = take_handle();
    if (t.easy == nullptr) return false;
    curl_slist* headers = nullptr;
    const auto append = [&headers](const char* line) {
      curl_slist* grown = curl_slist_append(headers, line);
      if (grown == nullptr) return false;
      headers = grown;
      return true;
    };
    bool set = true;
    for (const Header& header : t.request.headers) {
      core::text::SecureString line(header.name.begin(), header.name.end());
      line += header.value.empty() ? ";" : ": ";
      line += header.value;
      set = set && append(line.c_str());
      core::text::wipe(line.data(), line.size());
    }
    // No "Accept" and no "Expect: 100-continue" of libcurl's own.
    set = set && append("Accept:") && append("Expect:");
    t.headers = headers;
    if (!set) return false;
    CURL* e = t.easy;
    const std::string url = t.request.url.serialize();
    const std::string_view scheme = core::url::scheme_name(t.request.url.scheme);
    const std::string protocols(scheme);
    set = set && curl_easy_setopt(e, CURLOPT_URL, url.c_str()) == CURLE_OK;
    set = set && curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, protocols.c_str()) == CURLE_OK;
    set = set && curl_easy_setopt(e, CURLOPT_PROXY, "") == CURLE_OK;
    set = set && curl_easy_setopt(e, CURLOPT_NOPROXY, "*") == CURLE_OK;
    set = set && curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK;
    const long limit_ms =
        t.request.timeout ? std::min<long>(timeout_ms, static_cast<long>(t.request.timeout->count())) : timeout_ms;
    set = set && curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, limit_ms) == CURLE_OK;
    set = set && curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Engine::on_header) == CURLE_OK;
    set = set && curl_easy_setopt(e, CURLOPT_HEADERDATA, &t) == CURLE_OK;
    set = set && curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
    set = set && curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers) == CURLE_OK;
    set = set && curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Engine::on_body) == CURLE_OK;
    set = set && curl_easy_setopt(e, CURLOPT_WRITEDATA, &t) == CURLE_OK;
    set = set && curl_easy_setopt(e, CURLOPT_PRIVATE, &t) == CURLE_OK;
    // libcurl loads no roots of its own: the client's store serves.
    set = set && curl_easy_setopt(e, CURLOPT_CAINFO, nullptr) == CURLE_OK;
    set = set && curl_easy_setopt(e, CURLOPT_CAPATH, nullptr) == CURLE_OK;
    set = set && curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Engine::on_ssl_context) == CURLE_OK;
    set = set && curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, roots) == CURLE_OK;
    // A kept handle would otherwise offer its last TLS session to the next
    // new connection: every new connection makes a full handshake, checked
    // against the client's roots.
    set = set && curl_easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 0L) == CURLE_OK;
    switch (t.request.method) {
      case Method::Get:
        set = set && curl_easy_setopt(e, CURLOPT_HTTPGET, 1L) == CURLE_OK;
        break;
      case Method::Post:
        set = set && curl_easy_setopt(e, CURLOPT_POST, 1L) == CURLE_OK;
        break;
      case Method::Delete:
        set = set && curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "DELETE") == CURLE_OK;
        break;
      case Method::Put:
        set = set && curl_easy_setopt(e, CURLOPT_POST, 1L) == CURLE_OK;
        set = set && curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "PUT") == CURLE_OK;
        break;
    }
    if (connect_timeout_ms > 0) {
      set = set && curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, connect_timeout_ms) == CURLE_OK;
    }
    if (connect_to != nullptr) set = set && curl_easy_setopt(e, CURLOPT_CONNECT_TO, connect_to) == CURLE_OK;
    if (silence_ms > 0) {
      t.silence_ms = silence_ms;
      t.last_activity = std::chrono::steady_clock::now();
      set = set && curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
      set = set && curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Engine::on_progress) == CURLE_OK;
      set = set && curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t) == CURLE_OK;
      // libcurl's own low-speed rule averages over seconds and so ends a
      // stalled transfer later than the silence limit; it is set only so
      // that libcurl looks at a quiet transfer every second, which runs
      // the progress check.
      const long seconds = (silence_ms + 999) / 1000;
      set = set && curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK;
      set = set && curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, seconds) == CURLE_OK;
    }
    if (t.request.body) {
      const std::string& body = *t.request.body;
      set = set && curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data()) == CURLE_OK;
      set = set && curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())) == CURLE_OK;
    } else if (t.request.method == Method::Post || t.request.method == Method::Put) {
      set = set && curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0}) == CURLE_OK;
    }
    return set;
  }

  static CURLcode on_ssl_context(CURL*, void* context, void* user) {
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(context), static_cast<X509_STORE*>(user));
    return CURLE_OK;
  }

  // One header line; a status line starts the headers of a new answer (a
  // final one follows an interim 1xx).
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    Transfer& t = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;

    t.last_activity = std::chrono::steady_clock::now();
    const std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
      t.response.headers.clear();
      return n;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || t.response.headers.size() >= kMaxHeaders) return n;
    std::string name(line.substr(0, colon));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    t.response.headers.emplace_back(std::move(name), std::string(trim_space(line.substr(colon + 1))));
    return n;
  }


  static int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
    Transfer& t = *static_cast<Transfer*>(user);
    const auto now = std::chrono::steady_clock::now();
    curl_off_t sent_at = 0;
    curl_easy_getinfo(t.easy, CURLINFO_PRETRANSFER_TIME_T, &sent_at);
    // Connecting has its own limit: silence counts once the request goes.
    if (sent_at == 0 || down != t.seen_down || up != t.seen_up) {
      t.seen_down = down;
      t.seen_up = up;
      t.last_activity = now;
      return 0;
    }
    return now - t.last_activity > std::chrono::milliseconds(t.silence_ms) ? 1 : 0;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    Transfer& t = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    t.last_activity = std::chrono::steady_clock::now();
    if (!t.limit) {
      long status = 0;
      curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
      t.response.status = status;
      t.limit = t.request.body_limit ? t.request.body_limit(status) : 0;
      // A body declared longer than the limit is not read at all.
      curl_off_t declared = -1;
      if (curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) == CURLE_OK && declared >= 0 &&
          static_cast<std::uint64_t>(declared) > *t.limit) {
        t.over_limit = true;
        return 0;
      }

      // A body within its limit is held in one piece from the start.
      if (declared > 0) t.response.body.reserve(static_cast<std::size_t>(declared));
    }
    if (n > *t.limit - t.response.body.size()) {
      t.over_limit = true;
      return 0;  // ends the transfer
    }
    t.response.body.append(data, n);
    return n;
  }

  // ---- driving the multi handle ----

  static int on_socket(CURL*, curl_socket_t fd, int what, void* user, void*) {
    static_cast<Engine*>(user)->update_socket(fd, what);
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* user) {
    static_cast<Engine*>(user)->update_timer(timeout_ms);
    return 0;
  }

  void update_socket(curl_socket_t fd, int what) {
    if (what == CURL_POLL_REMOVE) {
      const auto found = sockets.find(fd);
      if (found == sockets.end()) return;
      std::error_code ignored;
      found->second->descriptor.cancel(ignored);
      (void)found->second->descriptor.release();  // the socket stays libcurl's
      sockets.erase(found);
      return;
    }
    auto found = sockets.find(fd);
    if (found == sockets.end()) {
      auto socket = std::make_unique<Socket>(asio::posix::stream_descriptor(strand, fd));
      socket->serial = next_serial++;
      found = sockets.emplace(fd, std::move(socket)).first;
    }
    found->second->wanted = what;
    arm(fd, *found->second);
  }

  static constexpr int kReadsPerWake = 64;

  struct Ready {
    std::weak_ptr<Engine> engine;
    curl_socket_t fd;
    std::uint64_t serial;
    int event;
    void operator()(const std::error_code& error) const {
      if (const auto held = engine.lock()) held->socket_ready(fd, serial, event, error);
    }
  };

  void arm(curl_socket_t fd, Socket& socket) {
    if ((socket.wanted & CURL_POLL_IN) != 0 && !socket.reading) {
      socket.reading = true;
      socket.descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                                   asio::bind_executor(strand, Ready{weak_from_this(), fd, socket.serial,
                                                                     CURL_CSELECT_IN}));
    }
    if ((socket.wanted & CURL_POLL_OUT) != 0 && !socket.writing) {
      socket.writing = true;
      socket.descriptor.async_wait(asio::posix::stream_descriptor::wait_write,
                                   asio::bind_executor(strand, Ready{weak_from_this(), fd, socket.serial,
                                                                     CURL_CSELECT_OUT}));
    }
  }

  Socket* socket_of(curl_socket_t fd, std::uint64_t serial) {
    const auto found = sockets.find(fd);
    if (found == sockets.end() || found->second->serial != serial) return nullptr;
    return found->second.get();
  }

  void socket_ready(curl_socket_t fd, std::uint64_t serial, int event, const std::error_code& error) {
    Socket* socket = socket_of(fd, serial);
    if (socket == nullptr || closed) return;
    (event == CURL_CSELECT_IN ? socket->reading : socket->writing) = false;
    if (error) return;
    int running = 0;
    curl_multi_socket_action(multi, fd, event, &running);
    // What already waits on the socket is read at once, not after another
    // trip through the reactor for each TLS record.
    for (int i = 0; event == CURL_CSELECT_IN && i < kReadsPerWake; ++i) {
      Socket* still = socket_of(fd, serial);
      if (still == nullptr || (still->wanted & CURL_POLL_IN) == 0) break;
      int waiting = 0;
      if (::ioctl(fd, FIONREAD, &waiting) != 0 || waiting <= 0) break;
      curl_multi_socket_action(multi, fd, CURL_CSELECT_IN, &running);
    }
    if (Socket* still = socket_of(fd, serial)) arm(fd, *still);
    collect();
  }

  struct Expired {
    std::weak_ptr<Engine> engine;
    void operator()(const std::error_code& error) const {
      if (error) return;
      if (const auto held = engine.lock()) held->timer_expired();
    }
  };

  void update_timer(long timeout_ms) {
    timer.cancel();
    if (timeout_ms < 0) return;
    // "At once" comes often (every new transfer): it needs no trip through
    // the timer queue.
    if (timeout_ms == 0) {
      asio::post(strand, [expired = Expired{weak_from_this()}] { expired(std::error_code()); });
      return;
    }
    timer.expires_after(std::chrono::milliseconds(timeout_ms));
    timer.async_wait(asio::bind_executor(strand, Expired{weak_from_this()}));
  }

  void timer_expired() {
    if (closed) return;
    int running = 0;
    curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
    collect();
  }

  // Ends the transfers libcurl reports done.
  void collect() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      void* user = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &user);
      Transfer& t = *static_cast<Transfer*>(user);
      const CURLcode code = message->data.result;
      long status = 0;
      curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
      if (status == 0) {
        finish(t.id, core::fail(Error::Transport));
        continue;
      }
      Response response = std::move(t.response);
      response.status = status;
      if (code == CURLE_OK) {
        response.end = BodyEnd::Complete;
      } else if (t.over_limit) {
        response.end = BodyEnd::OverLimit;
      } else {
        response.end = BodyEnd::Failed;
      }
      finish(t.id, std::move(response));
    }
  }

  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  X509_STORE* roots;
  long timeout_ms;
  long connect_timeout_ms;
  long silence_ms;
  curl_slist* connect_to = nullptr;
  CURLM* multi = nullptr;
  bool closed = false;
  std::uint64_t next_id = 1;
  std::uint64_t next_serial = 1;
  std::map<std::uint64_t, std::unique_ptr<Transfer>> transfers;
  std::map<curl_socket_t, std::unique_ptr<Socket>> sockets;
  // Handles of finished transfers, reset, for the next ones.
  static constexpr std::size_t kIdleHandles = 8;
  std::vector<CURL*> idle;
};

std::shared_ptr<Client> Client::create(asio::any_io_executor executor, const Options& options) {
  std::call_once(g_curl_init, [] {
    // The runtime's workers never stop: OpenSSL must not tear itself down
    // at exit under them.
    g_curl_ready = core::platform::openssl_ready() && curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    const std::lock_guard lock(g_roots_mutex);
    (void)platform_roots();
  });
  if (!g_curl_ready) return nullptr;
  X509_STORE* store = shared_store(options.extra_roots_pem);
  if (store == nullptr) return nullptr;
  auto engine = std::make_shared<Engine>(std::move(executor), store, options);
  if (!engine->open()) return nullptr;
  return std::shared_ptr<Client>(new Client(std::move(engine)));
}

namespace {
struct CloseEngine {
  std::shared_ptr<Client::Engine> engine;
  void operator()() const { engine->close(); }
};
struct BeginTransfer {
  std::shared_ptr<Client::Engine> engine;
  std::shared_ptr<Request> request;
  std::shared_ptr<std::function<void(Result)>> done;
  std::shared_ptr<Client::CancelToken> token;
  void operator()() const { engine->begin(std::move(*request), std::move(*done), token); }
};
// The token's id is written on the strand, so it is read there too.
struct AbortTransfer {
  std::shared_ptr<Client::Engine> engine;
  std::shared_ptr<Client::CancelToken> token;
  void operator()() const {
    if (token->id != 0) engine->finish(token->id, core::fail(Error::Abandoned));
  }
};
}  // namespace

Client::~Client() {
  // The last user went: whatever still runs ends on the strand.
  asio::post(engine_->strand, CloseEngine{engine_});
}

void Client::start(Request request, std::function<void(Result)> done, std::shared_ptr<CancelToken> token) {
  token->engine = engine_;
  asio::post(engine_->strand,
             BeginTransfer{engine_, std::make_shared<Request>(std::move(request)),
                           std::make_shared<std::function<void(Result)>>(std::move(done)), std::move(token)});
}

void Client::CancelToken::fire() {
  cancelled.store(true);
  const auto held = engine.lock();
  if (!held) return;
  asio::post(held->strand, AbortTransfer{held, shared_from_this()});
}

}  // namespace quadrel::http

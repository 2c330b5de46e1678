// One interactive sign-in at the account website in the user's own
// browser. The browser prepares a return address (a one-shot HTTP listener
// on 127.0.0.1 at "/auth/callback"), checks the authorize address the
// connectivity library built and opens it, receives the website's redirect,
// checks it strictly against the sign-in under way and hands back the
// callback address. It never talks to the account service itself. Two
// other ways back exist for platforms that offer them: an app link
// ("quadrel://auth/callback") from a link source, and the platform's
// authentication session, which shows the page and answers the callback
// itself; this desktop uses neither.
//
// An instance serves one sign-in; at most one instance per process is
// between `prepare` and its end. Every limit runs on the program's clock:
// the whole sign-in, each connection's request head, the launch and the
// flush of an answer. Everything runs on the main event loop.
#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>

#include "channel/src/clock.h"
#include "engine/storage_scheduler.h"
#include "json/value.h"

class QTcpServer;
class QTcpSocket;

namespace zelvan::ui {

// Why a sign-in in the browser ended: "cancelled", "expired", "busy",
// "launch_failed", "callback_unavailable", "invalid_authorization" or
// "request_limit". The text is the sentence the user may see.
class AccountBrowserException : public std::runtime_error {
 public:
  explicit AccountBrowserException(QString reason);
  const QString& reason() const { return reason_; }
  static QString textOf(const QString& reason);

 private:
  QString reason_;
};

// Where the app links addressed to this program arrive; each incoming link
// is delivered once. This desktop has no provider: it returns through the
// loopback listener only.
class AccountLinkSource {
 public:
  // Stops the deliveries when dropped.
  class Subscription {
   public:
    virtual ~Subscription() = default;
  };
  virtual ~AccountLinkSource() = default;
  // `ended` runs once, on an error of the source or its end.
  virtual std::unique_ptr<Subscription> listen(std::function<void(QString link)> link,
                                               std::function<void()> ended) = 0;
};

// A failure the platform's authentication session reports, with its code
// ("cancelled" when the user cancelled).
class AuthSessionError : public std::runtime_error {
 public:
  explicit AuthSessionError(QString code) : std::runtime_error(code.toStdString()), code_(std::move(code)) {}
  const QString& code() const { return code_; }

 private:
  QString code_;
};

// The platform's authentication session, which shows a page itself and
// answers the address it returned to: the method "open" with {"id", "url"}
// answers that address as text (or none), "close" with {"id"} ends the
// session. Failures arrive as AuthSessionError.
class AuthSessionChannel {
 public:
  virtual ~AuthSessionChannel() = default;
  virtual QCoro::Task<std::optional<QString>> invoke(QString method, core::json::Value arguments) = 0;
};

class SystemAccountBrowser final : public std::enable_shared_from_this<SystemAccountBrowser> {
 public:
  // Opens an address in the system browser; true when it was opened.
  using Launch = std::function<QCoro::Task<bool>(QUrl address)>;

  static constexpr std::chrono::milliseconds kLongestLifetime{600'000};
  static constexpr std::chrono::milliseconds kLongestRequestTimeout{3'000};
  static constexpr std::chrono::milliseconds kLaunchTimeout{10'000};
  static constexpr std::chrono::milliseconds kFlushTimeout{1'000};
  static constexpr int kBacklog = 4;
  static constexpr std::size_t kOpenConnections = 4;
  static constexpr std::int64_t kConnections = 32;
  static constexpr qsizetype kHeadLimit = 16384;
  static constexpr qsizetype kAddressLimit = 8192;
  static constexpr qsizetype kStateLimit = 1024;
  static constexpr const char* kBody = "Return to quadrel to finish signing in. You can close this tab.";
  static constexpr const char* kAppLink = "quadrel://auth/callback";
  static constexpr const char* kResumeLink = "quadrel://auth/callback?resume=1";

  struct Options {
    // Returns through the app link from `links` instead of the loopback
    // listener.
    bool mobile = false;
    AccountLinkSource* links = nullptr;
    // None: the desktop's default browser.
    Launch launch;
    // When set, pages are shown through the platform's authentication
    // session instead of `launch`, and its answer is the callback.
    AuthSessionChannel* authSession = nullptr;
    std::chrono::milliseconds lifetime = kLongestLifetime;
    std::chrono::milliseconds requestTimeout = kLongestRequestTimeout;
  };

  // Refuses a lifetime or request timeout that is not above zero or above
  // its longest with std::invalid_argument "Invalid sign-in timeout".
  static std::shared_ptr<SystemAccountBrowser> create(channel::Clock& clock, Options options);
  ~SystemAccountBrowser();
  SystemAccountBrowser(const SystemAccountBrowser&) = delete;
  SystemAccountBrowser& operator=(const SystemAccountBrowser&) = delete;

  // Binds the listener and yields the return address. Called once, first.
  QCoro::Task<QUrl> prepare();
  // Checks and opens the authorize address; yields the callback address.
  QCoro::Task<QUrl> open(QUrl authorize);
  // Opens the sign-in page again at its resume address while waiting.
  QCoro::Task<> resume();
  // Ends the sign-in as cancelled (when it has not ended) and completes
  // once every resource is released. Any number of calls.
  QCoro::Task<> close();

  // The browser that is between `prepare` and its end, or none.
  static const SystemAccountBrowser* active() { return active_; }
  // The port of the bound listener, 0 without one.
  quint16 port() const;
  std::size_t openConnections() const { return connections_.size(); }

  // The desktop's default browser.
  static QCoro::Task<bool> launchExternal(QUrl address);

 private:
  enum class Phase { Idle, Preparing, Prepared, Opening, Closed };
  struct Connection {
    QPointer<QTcpSocket> socket;
    QByteArray bytes;
    std::optional<channel::Clock::TimerId> timer;
    // Opened when the answer has been flushed or the connection destroyed.
    Latch flushed;
    bool done = false;
  };

  SystemAccountBrowser(channel::Clock& clock, Options options);

  void bind();
  void listenForLinks();
  void arrived(const QString& link);
  QCoro::Task<> authenticate(std::int64_t id, QUrl address);
  static QCoro::Task<> release(AuthSessionChannel* channel, std::optional<std::int64_t> id,
                               std::unique_ptr<AccountLinkSource::Subscription> links, Latch released);
  void accept();
  void read(QTcpSocket* socket);
  std::optional<QUrl> parseHead(const QByteArray& head) const;
  QCoro::Task<> respond(QTcpSocket* socket, std::optional<QUrl> callback);
  QCoro::Task<> launchPage(QUrl address);
  bool matches(const QUrl& address) const;
  void complete(const QUrl& address);
  void fail(const QString& reason);
  void end();
  void discard(QTcpSocket* socket);
  void releaseListener();

  static inline SystemAccountBrowser* active_ = nullptr;
  static inline std::int64_t authSessions_ = 0;

  channel::Clock& clock_;
  Options options_;
  Phase phase_ = Phase::Idle;
  OneShot<QUrl> ready_;
  std::optional<OneShot<QUrl>> callback_;
  QUrl returnAddress_;
  std::optional<QString> expectedState_;
  std::optional<QUrl> resumeAddress_;
  bool reopening_ = false;
  std::optional<channel::Clock::TimerId> lifetimeTimer_;
  QTcpServer* server_ = nullptr;
  std::map<QTcpSocket*, Connection> connections_;
  std::int64_t accepted_ = 0;
  std::unique_ptr<AccountLinkSource::Subscription> linkSubscription_;
  std::optional<std::int64_t> authSessionId_;
  Latch released_;
  bool releasing_ = false;
};

}  // namespace zelvan::ui

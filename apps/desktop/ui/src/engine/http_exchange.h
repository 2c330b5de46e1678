// The program's HTTP client: one request over a fresh network access
// manager (no connection shared with any other request, unless the
// request names a session whose connections it may reuse), a direct
// connection even when the system names a proxy, redirects answered as
// they are unless the request asks to follow them, TLS trust from the system's store. The
// caller walks the exchange step by step: the request written, the
// response head, then the body piece by piece as it arrives. `abort`
// force-closes it at any time; a waiting step then fails.
#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "channel/src/clock.h"

class QNetworkAccessManager;

namespace zelvan::ui {

// The transport failed: no connection, TLS refused, a connection limit,
// the peer closed early, or the exchange was force-closed.
class HttpFailure : public std::runtime_error {
 public:
  explicit HttpFailure(const QString& message) : std::runtime_error(message.toStdString()) {}
};

// Connections kept open between the requests of one client: requests that
// name the same session reuse its idle connections, direct and without
// redirects as every request.
class HttpSession {
 public:
  HttpSession();
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;
  // Drops every connection at once (abort the exchanges under way first);
  // a later request opens new ones.
  void close();

 private:
  friend class HttpExchange;
  QNetworkAccessManager* manager();
  std::unique_ptr<QNetworkAccessManager> manager_;
};

struct HttpRequest {
  QByteArray method = "GET";
  QUrl url;
  std::vector<std::pair<QByteArray, QByteArray>> headers;
  QByteArray body;
  // TLS settings in place of the system's (its trusted authorities, say).
  std::optional<QSslConfiguration> tls;
  // A peer that presents exactly this certificate is trusted whatever
  // names it carries (the certificate decides, not the address); any other
  // chain must still name the address.
  std::optional<QSslCertificate> pinnedPeer;
  // At most this many body bytes wait unread; the connection is read no
  // further until the caller takes them. Zero: no limit.
  qint64 readBufferBytes = 0;
  // Connections to reuse; none: the exchange's own.
  std::shared_ptr<HttpSession> session;
  // The body is written piece by piece with `writeBody` instead of taken
  // from `body`; the caller sets its length in a content-length header.
  bool streamedBody = false;
  // Redirects are followed, except from https to plain http: such a
  // redirect, like every redirect otherwise, is the answer.
  bool followRedirects = false;
};

struct HttpHead {
  int status = 0;
  // The content type without parameters, in lower case.
  QByteArray mediaType;
  // A header's value by its name (any case); empty when absent.
  QByteArray header(const QByteArray& name) const;
  std::vector<std::pair<QByteArray, QByteArray>> headers;
};

class HttpExchange {
 public:
  static constexpr std::chrono::seconds kConnectLimit{30};

  // Sends at once. The connection limit runs on `clock` until the request
  // has been written, the TLS handshake is done or the answer's head came.
  HttpExchange(channel::Clock& clock, HttpRequest request,
               channel::Clock::Duration connectLimit = kConnectLimit);
  ~HttpExchange();
  HttpExchange(const HttpExchange&) = delete;
  HttpExchange& operator=(const HttpExchange&) = delete;

  // Completes once the request has been written (or an answer came first).
  QCoro::Task<> sent();
  // Completes with the response head.
  QCoro::Task<HttpHead> head();
  // The body bytes that arrived since the last call, waiting for some;
  // none at the end of the body.
  QCoro::Task<std::optional<QByteArray>> nextPiece();
  // A streamed body: appends bytes, completes once the connection has
  // taken every byte written so far (fails when the exchange has), and
  // ends the body.
  void writeBody(const QByteArray& bytes);
  QCoro::Task<> bodyTaken();
  void endBody();
  // Force-closes the connection; callable at any time, more than once.
  void abort();
  // Whether the connection limit ran out before the exchange connected.
  bool connectTimedOut() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Force-closes an exchange when a step takes longer than its limit; the
// waiting step then fails as a lost connection, and `expired` tells why.
class HttpStepLimit {
 public:
  HttpStepLimit(channel::Clock& clock, HttpExchange& exchange, channel::Clock::Duration limit);
  ~HttpStepLimit();
  HttpStepLimit(const HttpStepLimit&) = delete;
  HttpStepLimit& operator=(const HttpStepLimit&) = delete;
  bool expired() const { return *expired_; }

 private:
  channel::Clock& clock_;
  std::shared_ptr<bool> expired_;
  channel::Clock::TimerId timer_ = 0;
};

}  // namespace zelvan::ui

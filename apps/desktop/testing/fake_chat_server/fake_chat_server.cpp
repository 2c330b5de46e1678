/*
 * Answers HTTP requests on loopback with scripted replies, and makes the short-lived certificates
 * its TLS form needs. A socket goes through accept to readRequest, which buffers until a request
 * is whole, records it, picks its reply and schedules writeNext on a later event loop turn.
 * writeNext is resumable: it returns at a hold or a delay, and release or a timer calls it again
 * to go on from the connection's saved step. All of this needs a running event loop, which
 * runUntil gives a test.
 */
#include "fake_chat_server.h"

#include <algorithm>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QSslConfiguration>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "json/value.h"
#include "json/write.h"

namespace zelvan::testing {

// --- Replies and requests ---

ChatReply ChatReply::events(const std::vector<QByteArray>& events, End end) {
  // Each event is a piece of its own, so a caller can hold or delay one afterwards. No
  // Content-Length is set, so with End::close the closing connection marks the end of the body.
  ChatReply reply;
  reply.headers.emplace_back("Content-Type", "text/event-stream");
  for (const QByteArray& event : events) reply.pieces.push_back({"data: " + event + "\n\n"});
  reply.end = end;
  return reply;
}

ChatReply ChatReply::json(const QByteArray& body, int status) {
  ChatReply reply;
  reply.status = status;
  reply.headers.emplace_back("Content-Type", "application/json");
  reply.headers.emplace_back("Content-Length", QByteArray::number(body.size()));
  reply.pieces.push_back({body});
  return reply;
}

// The first match wins. An empty result can mean a missing header or one with an empty value.
QByteArray RecordedRequest::header(const QByteArray& name) const {
  for (const auto& [key, value] : headers) {
    if (key == name.toLower()) return value;
  }
  return {};
}

// With empty content and finish "stop", the choice has a delta whose content is "" and a
// finish_reason of "stop"; with an empty finish the key is left out.
QByteArray chatChunk(const QString& content, const QString& finish) {
  using core::json::Value;
  Value message = Value::object();
  message.set("content", content.toStdString());
  Value choice = Value::object();
  choice.set("delta", std::move(message));
  if (!finish.isEmpty()) choice.set("finish_reason", finish.toStdString());
  Value choices = Value::array();
  choices.push(std::move(choice));
  Value chunk = Value::object();
  chunk.set("choices", std::move(choices));
  return QByteArray::fromStdString(*core::json::write(chunk));
}

// Framed as ChatReply::events frames its events, so this is for a piece's bytes; passing it to
// events would frame it twice.
QByteArray chatEvent(const QString& content, const QString& finish) {
  return "data: " + chatChunk(content, finish) + "\n\n";
}

// The condition is tested before the time, so one that already holds returns true without handling
// any event.
bool runUntil(const std::function<bool()>& condition) {
  QElapsedTimer timer;
  timer.start();
  while (!condition()) {
    if (timer.elapsed() > 20000) return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
  }
  return true;
}

// --- Certificates ---

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateFree {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
using KeyPointer = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertificatePointer = std::unique_ptr<X509, CertificateFree>;

// qFatal ends the process, so the callers go on without handling failure.
void sslRequire(bool holds, const char* what) {
  if (!holds) qFatal("test certificates: %s failed", what);
}

// The context supplies what the value words refer to: "hash" is computed from the certificate's
// own public key, "keyid" is taken from the issuer's key identifier. X509_add_ext stores a copy,
// so the extension is freed here.
void addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  sslRequire(extension != nullptr, "an extension");
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

// A certificate for `key` named `commonName`, signed by the issuer (itself
// when none).
CertificatePointer makeCertificate(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey,
                                   long serial, bool authority) {
  CertificatePointer certificate(X509_new());
  X509* made = certificate.get();
  // The field counts from zero, so 2 means X.509 version 3, which extensions require.
  X509_set_version(made, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(made), serial);
  // Valid from an hour ago, which tolerates a slightly slow clock, until 7 * 24 * 3600 = 604800
  // seconds from now.
  X509_gmtime_adj(X509_getm_notBefore(made), -3600);
  X509_gmtime_adj(X509_getm_notAfter(made), 7 * 24 * 3600);
  X509_set_pubkey(made, key);
  X509_NAME* name = X509_get_subject_name(made);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : made;
  X509_set_issuer_name(made, X509_get_subject_name(signer));
  // Needs the public key set above. The authority's identifier made here is what the server
  // certificate's "keyid" later copies, so the authority must be made first.
  addExtension(made, signer, NID_subject_key_identifier, "hash");
  if (authority) {
    addExtension(made, signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(made, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(made, signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(made, signer, NID_key_usage, "critical,digitalSignature");
    addExtension(made, signer, NID_ext_key_usage, "serverAuth");
    addExtension(made, signer, NID_subject_alt_name, "IP:127.0.0.1");
    addExtension(made, signer, NID_authority_key_identifier, "keyid");
  }
  // Signing comes last because the signature covers every field and extension set before it.
  // X509_sign returns the signature's size, or 0 on failure.
  sslRequire(X509_sign(made, issuerKey != nullptr ? issuerKey : key, EVP_sha256()) > 0, "signing");
  return certificate;
}

template <class Write>
QByteArray pemOf(Write write) {
  BIO* bio = BIO_new(BIO_s_mem());
  sslRequire(write(bio) == 1, "PEM writing");
  char* data = nullptr;
  // The pointer is into the BIO's own memory, so the bytes are copied before the BIO is freed.
  const long size = BIO_get_mem_data(bio, &data);
  QByteArray pem(data, qsizetype(size));
  BIO_free(bio);
  return pem;
}

}  // namespace

// The keys and certificates pass from OpenSSL to Qt as PEM text, so the results do not depend on
// the OpenSSL objects freed on return.
TestCertificates makeTestCertificates() {
  KeyPointer authorityKey(EVP_EC_gen("P-256"));
  KeyPointer serverKey(EVP_EC_gen("P-256"));
  sslRequire(authorityKey && serverKey, "key generation");
  const CertificatePointer authority =
      makeCertificate(authorityKey.get(), "Test Authority", nullptr, nullptr, 1, true);
  const CertificatePointer server =
      makeCertificate(serverKey.get(), "127.0.0.1", authority.get(), authorityKey.get(), 2, false);
  TestCertificates made;
  made.authority = QSslCertificate(pemOf([&](BIO* bio) { return PEM_write_bio_X509(bio, authority.get()); }));
  made.server = QSslCertificate(pemOf([&](BIO* bio) { return PEM_write_bio_X509(bio, server.get()); }));
  // No cipher is given, so the key is written unencrypted and QSslKey reads it without a
  // passphrase.
  made.serverKey = QSslKey(pemOf([&](BIO* bio) {
                             return PEM_write_bio_PrivateKey(bio, serverKey.get(), nullptr, nullptr, 0, nullptr,
                                                             nullptr);
                           }),
                           QSsl::Ec);
  // Qt reports unreadable PEM as a null object rather than an error, hence this check.
  sslRequire(!made.authority.isNull() && !made.server.isNull() && !made.serverKey.isNull(), "reading back");
  return made;
}

// --- The server ---

struct FakeChatServer::Connection {
  // Becomes null when the socket is deleted, while the Connection itself stays in open_.
  QPointer<QTcpSocket> socket;
  QByteArray buffer;
  // Set once a whole request is read and cleared after a keep-open reply; after a closing reply it
  // stays set, so nothing more is read.
  bool answered = false;
  ChatReply reply;
  int step = -1;  // the head, then the pieces
  // True while writeNext is stopped at a hold; release resumes only such connections.
  bool waiting = false;
  // A release not yet used up; the next hold reached takes it and passes without stopping.
  bool releaseGiven = false;
  // Tells the timer's return to a delayed piece from the first visit, so the delay is not started
  // again.
  bool delayWaited = false;
};

FakeChatServer::FakeChatServer() : server_(std::make_unique<QTcpServer>()) { listen(); }

FakeChatServer::FakeChatServer(const QSslCertificate& certificate, const QSslKey& key) {
  auto server = std::make_unique<QSslServer>();
  QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
  configuration.setLocalCertificate(certificate);
  configuration.setPrivateKey(key);
  // Clients are not asked to prove themselves with a certificate.
  configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
  server->setSslConfiguration(configuration);
  server_ = std::move(server);
  listen();
}

FakeChatServer::~FakeChatServer() {
  for (const auto& connection : open_) {
    if (connection->socket) connection->socket->abort();
  }
}

// Port 0 lets the system choose a free port, so port() is meaningful only after this. The loop
// empties the queue, as several connections may be pending at one signal.
void FakeChatServer::listen() {
  connect(server_.get(), &QTcpServer::pendingConnectionAvailable, this, [this]() {
    while (QTcpSocket* socket = server_->nextPendingConnection()) accept(socket);
  });
  if (!server_->listen(QHostAddress::LocalHost, 0)) qFatal("the fake chat server cannot listen");
}

quint16 FakeChatServer::port() const { return server_->serverPort(); }

QString FakeChatServer::url(const QString& path) const {
  const bool secure = qobject_cast<QSslServer*>(server_.get()) != nullptr;
  return QStringLiteral("%1://127.0.0.1:%2%3").arg(secure ? "https" : "http").arg(port()).arg(path);
}

void FakeChatServer::enqueue(ChatReply reply) { replies_.push_back(std::move(reply)); }

// When a path is routed twice, the earlier entry answers.
void FakeChatServer::route(const QByteArray& path, ChatReply reply) {
  routes_.emplace_back(path, std::move(reply));
}

void FakeChatServer::accept(QTcpSocket* socket) {
  ++connections_;
  auto connection = std::make_shared<Connection>();
  connection->socket = socket;
  socket->setParent(this);
  open_.push_back(connection);
  // The raw pointer stays valid in the slot because open_ keeps each Connection as long as the
  // server lives.
  Connection* raw = connection.get();
  connect(socket, &QTcpSocket::readyRead, this, [this, raw]() { readRequest(*raw); });
  // Bytes may have arrived before readyRead was connected, and no signal would repeat for them.
  if (socket->bytesAvailable() > 0) readRequest(*raw);
}

// Runs again from the buffer's start on each arrival and changes nothing but the buffer until the
// request is whole.
void FakeChatServer::readRequest(Connection& connection) {
  if (!connection.socket || connection.answered) return;
  connection.buffer.append(connection.socket->readAll());
  const qsizetype headEnd = connection.buffer.indexOf("\r\n\r\n");
  if (headEnd < 0) return;
  RecordedRequest request;
  const QList<QByteArray> lines = connection.buffer.left(headEnd).split('\n');
  const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
  request.method = first.value(0);
  request.path = first.value(1);
  qsizetype length = 0;
  for (qsizetype i = 1; i < lines.size(); ++i) {
    const qsizetype colon = lines[i].indexOf(':');
    if (colon < 0) continue;
    const QByteArray name = lines[i].left(colon).trimmed().toLower();
    const QByteArray value = lines[i].mid(colon + 1).trimmed();
    if (name == "content-length") length = value.toLongLong();
    request.headers.emplace_back(name, value);
  }
  // With headEnd at 100 and a length of 20, 124 bytes are needed: 4 are the blank line's
  // separator. Bytes beyond them stay buffered for the next request.
  if (connection.buffer.size() < headEnd + 4 + length) return;
  request.body = connection.buffer.mid(headEnd + 4, length);
  connection.buffer.remove(0, headEnd + 4 + length);
  connection.answered = true;
  // Looked up before the request is moved into requests_, since the match reads its path.
  const auto routed = std::find_if(routes_.begin(), routes_.end(),
                                   [&request](const auto& route) { return route.first == request.path; });
  requests_.push_back(std::move(request));
  if (routed != routes_.end()) {
    connection.reply = routed->second;
  } else if (!replies_.empty()) {
    connection.reply = std::move(replies_.front());
    replies_.pop_front();
  } else {
    connection.reply = ChatReply::json("{\"error\":\"no reply was scripted\"}", 500);
  }
  // Finds the shared pointer behind the reference, so that the timer can hold a weak one.
  for (const auto& open : open_) {
    if (open.get() == &connection) {
      // Answer on a later turn, once the test has seen the request.
      QTimer::singleShot(0, this, [this, weak = std::weak_ptr<Connection>(open)]() {
        if (const auto current = weak.lock()) writeNext(current);
      });
      break;
    }
  }
  // The reply is already chosen here, so one queued by a slot serves a later request.
  emit requestReceived();
}

namespace {

QByteArray reasonOf(int status) {
  switch (status) {
    case 200: return "OK";
    case 302: return "Found";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

}  // namespace

void FakeChatServer::release() {
  // A copy, because writeNext can read a further request and emit requestReceived, whose slots
  // could change open_ during the loop.
  const auto open = open_;
  for (const auto& connection : open) {
    // A request read but not yet answered as far as its hold: the answer
    // is written on a later turn, which the test may come before.
    if (!connection->answered) continue;
    connection->releaseGiven = true;
    if (!std::exchange(connection->waiting, false)) continue;
    writeNext(connection);
  }
}

void FakeChatServer::writeNext(const std::shared_ptr<Connection>& connection) {
  QTcpSocket* socket = connection->socket;
  // If the client has gone, the rest of the reply is dropped.
  if (socket == nullptr || socket->state() != QAbstractSocket::ConnectedState) return;
  ChatReply& reply = connection->reply;
  if (connection->step < 0) {
    // The exchange uses the release up, so one release that frees a held head does not also free a
    // held first piece.
    if (reply.headHeld && !std::exchange(connection->releaseGiven, false)) {
      connection->waiting = true;
      return;
    }
    QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.status) + " " + reasonOf(reply.status) + "\r\n";
    for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
    if (reply.end == ChatReply::End::close) head += "Connection: close\r\n";
    socket->write(head + "\r\n");
    // Marks the head as written, so a later call resumes at the pieces.
    connection->step = 0;
  }
  while (connection->step < int(reply.pieces.size())) {
    const ChatPiece& piece = reply.pieces[std::size_t(connection->step)];
    if (piece.held && !std::exchange(connection->releaseGiven, false)) {
      connection->waiting = true;
      return;
    }
    if (piece.delay.count() > 0 && !std::exchange(connection->delayWaited, true)) {
      QTimer::singleShot(piece.delay, this, [this, weak = std::weak_ptr<Connection>(connection)]() {
        if (const auto current = weak.lock()) writeNext(current);
      });
      return;
    }
    // Cleared for the next piece, which may have a delay of its own.
    connection->delayWaited = false;
    socket->write(piece.bytes);
    ++connection->step;
  }
  socket->flush();
  if (reply.end == ChatReply::End::close) {
    // Closes only after the bytes still queued in the socket are written, unlike abort.
    socket->disconnectFromHost();
    return;
  }
  // Ready for the connection's next request; a release this answer did
  // not take is not the next one's.
  connection->answered = false;
  connection->step = -1;
  connection->releaseGiven = false;
  // A next request that arrived together with the last one is already buffered and may bring no
  // further readyRead.
  if (!connection->buffer.isEmpty()) readRequest(*connection);
}

}  // namespace zelvan::testing

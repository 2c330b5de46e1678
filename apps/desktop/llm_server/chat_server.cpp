#include "chat_server.h"

#include <QDateTime>
#include <QHostAddress>
#include <QPointer>
#include <QSocketNotifier>
#include <QTcpSocket>
#include <QTimer>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <random>
#include <set>

#include "json/parse.h"
#include "json/value.h"
#include "json/write.h"
#include "schema_grammar.h"

namespace zelvan::llm_server {
namespace {

using core::json::Array;
using core::json::Object;
using core::json::Value;

constexpr float kDefaultTemperature = 0.8f;

// A request that cannot be answered: its status and sentence.
struct Refusal {
  int status;
  std::string message;
};

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    case 431:
      return "Request Header Fields Too Large";
    default:
      return "Internal Server Error";
  }
}

std::string jsonText(const Value& value) { return core::json::write(value).value_or("{}"); }

QByteArray response(int status, const std::string& body, const char* type = "application/json") {
  QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + " " + reason(status) + "\r\ncontent-type: " + type +
                   "\r\ncontent-length: " + QByteArray::number(static_cast<qint64>(body.size())) +
                   "\r\nconnection: close\r\n\r\n";
  out.append(body.data(), static_cast<qsizetype>(body.size()));
  return out;
}

QByteArray refusal(const Refusal& refused) {
  const char* type = refused.status == 401 ? "authentication_error"
                     : refused.status == 404 ? "not_found_error"
                     : refused.status >= 500 ? "server_error"
                                             : "invalid_request_error";
  const Value body(Object{{"error", Value(Object{{"message", refused.message}, {"type", type}, {"code", refused.status}})}});
  return response(refused.status, jsonText(body));
}

QByteArray streamEvent(const std::string& data) {
  QByteArray out = "data: ";
  out.append(data.data(), static_cast<qsizetype>(data.size()));
  out.append("\n\n");
  return out;
}

const char* finishName(Finish finish) { return finish == Finish::stop ? "stop" : "length"; }

// The text of a message's content: a text, or a list of text parts.
std::string messageText(const Value& content) {
  if (content.is_null()) return {};
  if (content.is_string()) return content.as_string();
  if (!content.is_array()) throw Refusal{400, "a message's content is neither text nor a list of parts"};
  std::string text;
  for (const Value& part : content.as_array()) {
    const Value* type = part.find("type");
    if (type == nullptr || !type->is_string()) throw Refusal{400, "a content part has no type"};
    if (type->as_string() == "image_url" || type->as_string() == "input_image") {
      throw Refusal{400, "image input is not supported by this runtime"};
    }
    const Value* partText = part.find("text");
    if (type->as_string() != "text" || partText == nullptr || !partText->is_string()) {
      throw Refusal{400, "a content part is not text"};
    }
    text += partText->as_string();
  }
  return text;
}

std::vector<ChatMessage> messagesOf(const Value& body) {
  const Value* messages = body.find("messages");
  if (messages == nullptr || !messages->is_array() || messages->as_array().empty()) {
    throw Refusal{400, "\"messages\" must be a list of messages"};
  }
  std::vector<ChatMessage> out;
  for (const Value& message : messages->as_array()) {
    const Value* role = message.find("role");
    const Value* content = message.find("content");
    if (role == nullptr || !role->is_string() || content == nullptr) {
      throw Refusal{400, "a message needs a role and a content"};
    }
    out.push_back({role->as_string(), messageText(*content)});
  }
  return out;
}

std::optional<std::int64_t> tokenBudget(const Value& body) {
  std::optional<std::int64_t> budget;
  for (const char* key : {"max_tokens", "max_completion_tokens"}) {
    const Value* value = body.find(key);
    if (value == nullptr || value->is_null()) continue;
    const std::optional<std::int64_t> n = value->is_integer() ? value->to_i64() : std::nullopt;
    if (!n || *n < 0) throw Refusal{400, std::string("\"") + key + "\" must be a whole number or null"};
    budget = budget ? std::min(*budget, *n) : *n;
  }
  return budget;
}

// The grammar a "response_format" asks for; empty for free text.
std::string formatGrammar(const Value& body) {
  const Value* format = body.find("response_format");
  if (format == nullptr || format->is_null()) return {};
  const Value* type = format->find("type");
  if (type == nullptr || !type->is_string()) throw Refusal{400, "\"response_format\" has no type"};
  if (type->as_string() == "text") return {};
  try {
    if (type->as_string() == "json_object") return schemaGrammar(Value(Object{{"type", "object"}}));
    if (type->as_string() == "json_schema") {
      const Value* schema = format->find("schema");
      if (schema == nullptr) {
        const Value* named = format->find("json_schema");
        schema = named != nullptr ? named->find("schema") : nullptr;
      }
      if (schema == nullptr) throw Refusal{400, "\"response_format\" has no schema"};
      return schemaGrammar(*schema);
    }
  } catch (const SchemaError& failure) {
    throw Refusal{400, std::string("the response schema cannot be followed: ") + failure.what()};
  }
  throw Refusal{400, "unknown response format " + type->as_string()};
}

bool nullOr(const Value* value) { return value == nullptr || value->is_null(); }

// Members the server does not act on are refused by name; those it knows
// but does not act on pass only in the value that asks for nothing (a
// member of null is absent).
void refuseUnhonoured(const Value& body) {
  static const std::set<std::string, std::less<>> kKnown = {
      "model", "messages", "stream", "stream_options", "temperature", "seed", "max_tokens",
      "max_completion_tokens", "response_format", "chat_template_kwargs", "n", "stop", "logprobs",
      "top_p", "frequency_penalty", "presence_penalty", "user"};
  for (const auto& member : body.as_object()) {
    const std::string& name = member.name;
    const Value& value = member.value;
    const auto refuse = [&name](const char* why) {
      throw Refusal{400, "\"" + name + "\" " + why};
    };
    if (value.is_null()) continue;
    if (kKnown.count(name) == 0) refuse("is not supported by this server");
    if (name == "n" && !(value.is_integer() && value.to_i64() == 1)) refuse("must be 1: one answer is made");
    if (name == "stop" && !(value.is_array() && value.as_array().empty())) refuse("is not supported by this server");
    if (name == "logprobs" && !(value.is_bool() && !value.as_bool())) refuse("is not supported by this server");
    if (name == "top_p" && !(value.is_number() && value.to_double() == 1.0)) refuse("must be 1: no nucleus sampling");
    if ((name == "frequency_penalty" || name == "presence_penalty") && !(value.is_number() && value.to_double() == 0.0)) {
      refuse("must be 0: no penalties are applied");
    }
    if (name == "user" && !value.is_string()) refuse("must be text");
    if (name == "stream_options") {
      const Value* usage = value.is_object() ? value.find("include_usage") : nullptr;
      // The last chunk always carries the usage.
      if (!value.is_object() || value.as_object().size() != (usage != nullptr ? 1u : 0u) ||
          (usage != nullptr && !usage->is_bool())) {
        refuse("may only hold include_usage");
      }
    }
    if (name == "chat_template_kwargs") {
      const Value* thinking = value.is_object() ? value.find("enable_thinking") : nullptr;
      // The model never reasons aloud.
      if (!value.is_object() || value.as_object().size() != (thinking != nullptr ? 1u : 0u) ||
          (thinking != nullptr && !(thinking->is_bool() && !thinking->as_bool()))) {
        refuse("may only hold enable_thinking false");
      }
    }
  }
}

// Whether a header name is an HTTP token.
bool headerName(const QByteArray& name) {
  if (name.isEmpty()) return false;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7F || std::string_view("\"(),/:;<=>?@[\\]{}").find(c) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// Whether a header value holds no control character but the tab: a
// carriage return or NUL inside a value is refused.
bool headerValue(const QByteArray& value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte != 0x7F);
  });
}

// Whether bytes of the peer's wait on the connection.
bool bytesWaiting(const QTcpSocket& socket) {
  char byte = 0;
  return ::recv(static_cast<int>(socket.socketDescriptor()), &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

Value modelEntry(const std::string& alias) {
  return Value(Object{{"id", alias}, {"object", "model"}, {"created", 0}, {"owned_by", "local"}});
}

}  // namespace

struct ChatServer::Exchange {
  QPointer<QTcpSocket> socket;
  // Ends the connection when its head, its body or its close is late.
  QPointer<QTimer> deadline;
  QByteArray buffer;
  // The head bytes already looked at for their line ends.
  qsizetype scanned = 0;
  bool headRead = false;
  // The head carried the key: the connection keeps its place when the
  // connections are full.
  bool authenticated = false;
  // The answer is written and the sending side ends once it has left.
  bool closing = false;
  // Answered, or being answered: later bytes are dropped.
  bool answered = false;
  // Watches the connection while its request is answered (see `hold`).
  QPointer<QSocketNotifier> watch;
  QByteArray method;
  QByteArray path;
  std::map<QByteArray, QByteArray> headers;
  qint64 bodyLength = 0;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  // The answer being generated.
  bool stream = false;
  std::string id;
  qint64 created = 0;
  std::string text;
  std::int64_t promptTokens = 0;
  // The prompt fits and the answer's head may have gone out.
  bool begun = false;

  void send(const QByteArray& bytes) {
    if (socket) socket->write(bytes);
  }
  void limit(std::chrono::milliseconds time) {
    if (deadline) deadline->start(time);
  }
  void unlimited() {
    if (deadline) deadline->stop();
  }
  // The answer is complete: once it is written the sending side ends, and
  // what the peer still sends is read and dropped until it closes, so that
  // unread bytes do not reset the connection before the peer has read the
  // answer; after the limit the connection ends all the same.
  void close(std::chrono::milliseconds linger) {
    limit(linger);
    if (!socket || closing) return;
    closing = true;
    QObject::connect(socket, &QTcpSocket::bytesWritten, socket, [this] { endSending(); });
    endSending();
  }
  void endSending() {
    // A flush that finds the connection reset reports it at once.
    if (socket) socket->flush();
    if (!socket || socket->state() != QAbstractSocket::ConnectedState || socket->bytesToWrite() > 0) return;
    ::shutdown(static_cast<int>(socket->socketDescriptor()), SHUT_WR);
    release();
  }
  // The whole request has come: the connection is read no further until
  // its answer is written, so that the end of its input (a client that
  // ends its sending side once its request is out) does not end it before
  // then. One byte left in the socket's buffer of one byte stops the
  // socket's own reading; a watch of its own drops what comes after the
  // request, notes the end of the input, and ends the connection, and the
  // work for it, when the client resets it.
  static void hold(const std::shared_ptr<Exchange>& exchange) {
    QTcpSocket* socket = exchange->socket;
    if (socket == nullptr || exchange->watch) return;
    socket->ungetChar('\0');
    socket->setReadBufferSize(1);
    exchange->watch = new QSocketNotifier(socket->socketDescriptor(), QSocketNotifier::Read, socket);
    QObject::connect(exchange->watch, &QSocketNotifier::activated, socket, [exchange] {
      char bytes[4096];
      const ssize_t n = ::recv(static_cast<int>(exchange->socket->socketDescriptor()), bytes, sizeof bytes, MSG_DONTWAIT);
      if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))) return;
      if (n == 0) {
        exchange->watch->setEnabled(false);
        return;
      }
      exchange->end();
    });
  }
  // The answer is out: the socket reads the connection again, to its end.
  void release() {
    if (!watch || !socket) return;
    unwatch();
    socket->setReadBufferSize(0);
  }
  // The watch may be what reports: it goes once the report has run.
  void unwatch() {
    if (!watch) return;
    watch->setEnabled(false);
    watch->deleteLater();
    watch.clear();
  }
  // Ends the connection at once.
  void end() {
    stop->store(true);
    unwatch();
    if (!socket) return;
    socket->abort();
    socket->deleteLater();
  }
};

std::size_t connectionCap(std::uint64_t openFiles) {
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(openFiles / 4, 4, 256));
}

ChatServer::ChatServer(Generator& generator, std::string key, std::string alias, ServerLimits limits)
    : generator_(generator), key_(std::move(key)), alias_(std::move(alias)), limits_(limits) {
  connect(&listener_, &QTcpServer::newConnection, this, &ChatServer::acceptLater);
  // Out of descriptors all the same: the listener pauses, and tries again
  // a moment later rather than at once.
  connect(&listener_, &QTcpServer::acceptError, this, [this](QAbstractSocket::SocketError) {
    listener_.pauseAccepting();
    QTimer::singleShot(std::chrono::milliseconds(100), this, [this] { listener_.resumeAccepting(); });
  });
}

ChatServer::~ChatServer() {
  // The connections go first: each counts itself out as it goes.
  qDeleteAll(listener_.findChildren<QTcpSocket*>(Qt::FindDirectChildrenOnly));
}

bool ChatServer::listen(const QString& host, std::uint16_t port) {
  const QHostAddress address(host);
  if (address.isNull()) return false;
  // The connections the system queues before they are taken (capped at its
  // own limit): opened faster than they are taken, they wait there rather
  // than have their opening dropped before any key can be seen.
  listener_.setListenBacklogSize(4096);
  return listener_.listen(address, port);
}

bool ChatServer::authorised(const std::string& header) const {
  const std::string expected = "Bearer " + key_;
  // Every byte of the longer text is looked at, whatever differs.
  unsigned char difference = header.size() == expected.size() ? 0 : 1;
  const std::size_t length = std::max(header.size(), expected.size());
  for (std::size_t i = 0; i < length; ++i) {
    const unsigned char a = i < header.size() ? static_cast<unsigned char>(header[i]) : 0;
    const unsigned char b = i < expected.size() ? static_cast<unsigned char>(expected[i]) : 0;
    difference |= static_cast<unsigned char>(a ^ b);
  }
  return difference == 0;
}

// The listener accepts connections for as long as the system has any
// waiting: taken as each is announced, a program that keeps opening them
// would hold the event loop, and with it every request in flight. Left
// waiting, they stop the listener at its count of pending connections
// until they are taken on a turn of their own.
void ChatServer::acceptLater() {
  if (std::exchange(acceptQueued_, true)) return;
  QMetaObject::invokeMethod(
      this,
      [this] {
        acceptQueued_ = false;
        accept();
      },
      Qt::QueuedConnection);
}

void ChatServer::accept() {
  while (QTcpSocket* socket = listener_.nextPendingConnection()) {
    if (exchanges_.size() >= limits_.connections && !evictUnauthenticated()) {
      socket->abort();
      socket->deleteLater();
      continue;
    }
    auto exchange = std::make_shared<Exchange>();
    exchanges_.push_back(exchange);
    connect(socket, &QObject::destroyed, this, [this, held = exchange.get()] {
      std::erase_if(exchanges_, [held](const auto& each) { return each.get() == held; });
    });
    exchange->socket = socket;
    exchange->deadline = new QTimer(socket);
    exchange->deadline->setSingleShot(true);
    connect(exchange->deadline, &QTimer::timeout, socket, [this, exchange] {
      // A body too slow is answered; a head too slow, or a peer that does
      // not take the answer, loses the connection.
      if (exchange->headRead && !exchange->answered) {
        exchange->answered = true;
        exchange->send(refusal({408, "the request body took too long"}));
        exchange->close(limits_.linger);
        return;
      }
      exchange->end();
    });
    exchange->limit(limits_.head);
    connect(socket, &QTcpSocket::readyRead, this, [this, exchange] { read(exchange); });
    connect(socket, &QTcpSocket::disconnected, this, [exchange, socket] {
      exchange->stop->store(true);
      socket->deleteLater();
    });
    connect(socket, &QTcpSocket::errorOccurred, this, [exchange](QAbstractSocket::SocketError) { exchange->end(); });
    // A client sends its head with its connection: what has come is read
    // now, so that the key counts before a later connection may take this
    // one's place.
    if (bytesWaiting(*socket)) socket->waitForReadyRead(0);
  }
}

bool ChatServer::evictUnauthenticated() {
  const auto oldest = std::find_if(exchanges_.begin(), exchanges_.end(),
                                   [](const auto& exchange) { return !exchange->authenticated; });
  if (oldest == exchanges_.end()) return false;
  const std::shared_ptr<Exchange> evicted = *oldest;
  exchanges_.erase(oldest);
  evicted->end();
  return true;
}

void ChatServer::read(const std::shared_ptr<Exchange>& exchange) {
  QTcpSocket* socket = exchange->socket;
  if (socket == nullptr) return;
  if (exchange->answered) {
    socket->readAll();
    return;
  }
  exchange->buffer.append(socket->readAll());
  if (!exchange->headRead) {
    try {
      readHead(exchange);
    } catch (const Refusal& refused) {
      exchange->answered = true;
      exchange->send(refusal(refused));
      exchange->close(limits_.linger);
      return;
    }
    if (!exchange->headRead) return;
    exchange->limit(limits_.body);
  }
  if (exchange->buffer.size() < exchange->bodyLength) return;
  exchange->buffer.truncate(exchange->bodyLength);
  exchange->unlimited();
  Exchange::hold(exchange);
  answer(exchange);
}

void ChatServer::readHead(const std::shared_ptr<Exchange>& exchange) {
  QByteArray& buffer = exchange->buffer;
  // Every line ends in CR LF: a bare line feed or carriage return is
  // refused as soon as it comes, and the head ends at the first empty line.
  qsizetype end = -1;
  for (qsizetype i = exchange->scanned; i < buffer.size() && end < 0; ++i) {
    const bool afterReturn = i > 0 && buffer[i - 1] == '\r';
    if (buffer[i] == '\n' ? !afterReturn : afterReturn) throw Refusal{400, "a line of the head does not end in CR LF"};
    if (buffer[i] == '\n' && i >= 3 && buffer[i - 2] == '\n') end = i - 3;
  }
  exchange->scanned = buffer.size();
  if (end < 0 ? buffer.size() > kHeadLimit : end > kHeadLimit) throw Refusal{431, "the request head is too large"};
  if (end < 0) return;
  const QList<QByteArray> lines = buffer.left(end).split('\n');
  buffer.remove(0, end + 4);
  exchange->headRead = true;
  const QList<QByteArray> requestLine = lines.first().chopped(lines.size() > 1 ? 1 : 0).split(' ');
  if (requestLine.size() != 3 || requestLine[0].isEmpty() || !requestLine[1].startsWith('/') ||
      (requestLine[2] != "HTTP/1.1" && requestLine[2] != "HTTP/1.0")) {
    throw Refusal{400, "malformed request line"};
  }
  exchange->method = requestLine[0];
  exchange->path = requestLine[1];
  std::map<QByteArray, int> seen;
  for (qsizetype i = 1; i < lines.size(); ++i) {
    // Each line but the last still holds its carriage return.
    const QByteArray line = i + 1 < lines.size() ? lines[i].chopped(1) : lines[i];
    const qsizetype colon = line.indexOf(':');
    const QByteArray name = line.left(colon).toLower();
    const QByteArray value = line.mid(colon + 1);
    if (colon <= 0 || !headerName(name) || !headerValue(value)) throw Refusal{400, "malformed header"};
    exchange->headers[name] = value.trimmed();
    ++seen[name];
  }
  // Two lengths or two keys make the request mean two things.
  for (const char* single : {"content-length", "authorization", "transfer-encoding"}) {
    if (seen[single] > 1) throw Refusal{400, std::string("more than one ") + single + " header"};
  }
  const auto length = exchange->headers.find("content-length");
  if (length != exchange->headers.end()) {
    const QByteArray& digits = length->second;
    if (digits.isEmpty() || digits.size() > 18 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      throw Refusal{400, "malformed content-length"};
    }
  }
  const auto authorization = exchange->headers.find("authorization");
  if (authorization == exchange->headers.end() || !authorised(authorization->second.toStdString())) {
    throw Refusal{401, "a valid API key is required"};
  }
  exchange->authenticated = true;
  if (exchange->headers.count("transfer-encoding") > 0) throw Refusal{411, "the body needs a content-length"};
  if (length != exchange->headers.end()) {
    exchange->bodyLength = length->second.toLongLong();
    if (exchange->bodyLength > kBodyLimit) throw Refusal{413, "the request body is larger than 16 MiB"};
  }
  // A client that waits for leave to send its body has it once the head is
  // taken (a head refused has its answer at once instead).
  const auto expect = exchange->headers.find("expect");
  if (expect != exchange->headers.end() && expect->second.toLower() == "100-continue" &&
      requestLine[2] == "HTTP/1.1" && buffer.size() < exchange->bodyLength) {
    exchange->send("HTTP/1.1 100 Continue\r\n\r\n");
  }
}

void ChatServer::answer(const std::shared_ptr<Exchange>& exchange) {
  exchange->answered = true;
  const QByteArray& method = exchange->method;
  const QByteArray path = exchange->path.split('?').first();
  try {
    static const QByteArray kModel = "/v1/models/";
    if (path == "/v1/models" || path == "/models" || path.startsWith(kModel)) {
      if (method != "GET") throw Refusal{405, "use GET"};
      if (!path.startsWith(kModel)) {
        const Value list(Object{{"object", "list"}, {"data", Value(Array{modelEntry(alias_)})}});
        exchange->send(response(200, jsonText(list)));
      } else if (path.mid(kModel.size()).toStdString() == alias_) {
        exchange->send(response(200, jsonText(modelEntry(alias_))));
      } else {
        throw Refusal{404, "no model of that name is served here"};
      }
      exchange->close(limits_.linger);
      return;
    }
    if (path == "/v1/chat/completions" || path == "/chat/completions") {
      if (method != "POST") throw Refusal{405, "use POST"};
      completions(exchange);
      return;
    }
    throw Refusal{404, "no such endpoint"};
  } catch (const Refusal& refused) {
    exchange->send(refusal(refused));
    exchange->close(limits_.linger);
  } catch (const std::exception& failure) {
    exchange->send(refusal({500, failure.what()}));
    exchange->close(limits_.linger);
  }
}

void ChatServer::completions(const std::shared_ptr<Exchange>& exchange) {
  const std::string_view text(exchange->buffer.constData(), static_cast<std::size_t>(exchange->buffer.size()));
  auto parsed = core::json::parse(text, core::json::kCommandDepth);
  if (!parsed || !parsed->is_object()) throw Refusal{400, "the body is not a JSON object"};
  const Value& body = *parsed;
  exchange->buffer.clear();
  const Value* model = body.find("model");
  if (model == nullptr || !model->is_string() || model->as_string() != alias_) {
    throw Refusal{404, "no model of that name is served here"};
  }
  refuseUnhonoured(body);
  Generation generation;
  generation.messages = messagesOf(body);
  generation.maxTokens = tokenBudget(body);
  generation.temperature = kDefaultTemperature;
  if (const Value* temperature = body.find("temperature"); !nullOr(temperature)) {
    const std::optional<double> t = temperature->to_double();
    if (!temperature->is_number() || !t || *t < 0 || *t > 100) throw Refusal{400, "\"temperature\" must be a number"};
    generation.temperature = static_cast<float>(*t);
  }
  if (const Value* seed = body.find("seed"); !nullOr(seed)) {
    const std::optional<std::uint64_t> n = seed->is_integer() ? seed->to_u64() : std::nullopt;
    if (!n) throw Refusal{400, "\"seed\" must be a whole number"};
    generation.seed = static_cast<std::uint32_t>(*n);
  } else {
    generation.seed = std::random_device()();
  }
  if (const Value* stream = body.find("stream"); !nullOr(stream)) {
    if (!stream->is_bool()) throw Refusal{400, "\"stream\" must be true or false"};
    exchange->stream = stream->as_bool();
  }
  generation.grammar = formatGrammar(body);
  if (!generation.grammar.empty() && !generator_.grammarValid(generation.grammar)) {
    throw Refusal{400, "the response schema cannot be followed"};
  }
  // A chat that surely does not fit is refused before any tokenizing; the
  // rest is counted on the worker.
  if (generator_.cannotFit(generation.messages)) throw Refusal{400, generator_.unfitting()};
  exchange->id = "chatcmpl-" + std::to_string(++served_);
  exchange->created = QDateTime::currentSecsSinceEpoch();

  const auto chunk = [this, exchange](Value delta, Value finish) {
    return Value(Object{{"id", exchange->id},
                        {"object", "chat.completion.chunk"},
                        {"created", exchange->created},
                        {"model", alias_},
                        {"choices", Value(Array{Value(Object{{"index", 0}, {"delta", std::move(delta)},
                                                              {"finish_reason", std::move(finish)}})})}});
  };
  // The worker's calls come back to this thread; the server outlives the
  // worker, and a socket that went away takes no more bytes.
  GenerationSink sink;
  sink.started = [this, exchange, chunk](std::int64_t promptTokens) {
    QMetaObject::invokeMethod(
        this,
        [exchange, chunk, promptTokens] {
          exchange->promptTokens = promptTokens;
          exchange->begun = true;
          if (!exchange->stream) return;
          exchange->send("HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ncache-control: no-cache\r\n"
                         "connection: close\r\n\r\n");
          exchange->send(streamEvent(jsonText(chunk(Value(Object{{"role", "assistant"}, {"content", ""}}), Value()))));
        },
        Qt::QueuedConnection);
  };
  sink.piece = [this, exchange, chunk](std::string piece) {
    QMetaObject::invokeMethod(
        this,
        [exchange, chunk, piece = std::move(piece)] {
          if (exchange->stream) {
            exchange->send(streamEvent(jsonText(chunk(Value(Object{{"content", piece}}), Value()))));
          } else {
            exchange->text += piece;
          }
        },
        Qt::QueuedConnection);
  };
  sink.done = [this, exchange, chunk](GenerationEnd end) {
    QMetaObject::invokeMethod(
        this,
        [this, exchange, chunk, end = std::move(end)] {
          const Value usage(Object{{"prompt_tokens", exchange->promptTokens},
                                   {"completion_tokens", end.completionTokens},
                                   {"total_tokens", exchange->promptTokens + end.completionTokens}});
          if (end.refused) {
            exchange->send(refusal({400, *end.refused}));
          } else if (end.failure) {
            const Value failure(Object{{"error", Value(Object{{"message", *end.failure}, {"type", "server_error"}})}});
            exchange->send(exchange->stream && exchange->begun ? streamEvent(jsonText(failure))
                                                                          : response(500, jsonText(failure)));
          } else if (exchange->stream) {
            Value last = chunk(Value::object(), Value(finishName(end.finish)));
            last.set("usage", usage);
            exchange->send(streamEvent(jsonText(last)));
            exchange->send(streamEvent("[DONE]"));
          } else {
            const Value message(Object{{"role", "assistant"}, {"content", exchange->text}});
            const Value answer(Object{
                {"id", exchange->id},
                {"object", "chat.completion"},
                {"created", exchange->created},
                {"model", alias_},
                {"choices", Value(Array{Value(Object{{"index", 0}, {"message", message},
                                                      {"finish_reason", finishName(end.finish)}})})},
                {"usage", usage}});
            exchange->send(response(200, jsonText(answer)));
          }
          exchange->close(limits_.linger);
        },
        Qt::QueuedConnection);
  };
  generator_.start(std::move(generation), exchange->stop, std::move(sink));
}

}  // namespace zelvan::llm_server

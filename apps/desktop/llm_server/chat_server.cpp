#include "chat_server.h"

#include <QDateTime>
#include <QHostAddress>
#include <QPointer>
#include <QTcpSocket>

#include <map>
#include <random>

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

}  // namespace

struct ChatServer::Exchange {
  QPointer<QTcpSocket> socket;
  QByteArray buffer;
  bool headRead = false;
  // Answered, or being answered: later bytes are dropped.
  bool answered = false;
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

  void send(const QByteArray& bytes) {
    if (socket) socket->write(bytes);
  }
  void close() {
    if (socket) socket->disconnectFromHost();
  }
};

ChatServer::ChatServer(Generator& generator, std::string key, std::string alias)
    : generator_(generator), key_(std::move(key)), alias_(std::move(alias)) {
  connect(&listener_, &QTcpServer::newConnection, this, &ChatServer::accept);
}

ChatServer::~ChatServer() = default;

bool ChatServer::listen(const QString& host, std::uint16_t port) {
  const QHostAddress address(host);
  if (address.isNull()) return false;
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

void ChatServer::accept() {
  while (QTcpSocket* socket = listener_.nextPendingConnection()) {
    auto exchange = std::make_shared<Exchange>();
    exchange->socket = socket;
    connect(socket, &QTcpSocket::readyRead, this, [this, exchange] { read(exchange); });
    connect(socket, &QTcpSocket::disconnected, this, [exchange, socket] {
      exchange->stop->store(true);
      socket->deleteLater();
    });
    connect(socket, &QTcpSocket::errorOccurred, this, [exchange, socket](QAbstractSocket::SocketError) {
      exchange->stop->store(true);
      socket->abort();
      socket->deleteLater();
    });
  }
}

void ChatServer::read(const std::shared_ptr<Exchange>& exchange) {
  QTcpSocket* socket = exchange->socket;
  if (socket == nullptr) return;
  if (exchange->answered) {
    socket->readAll();
    return;
  }
  exchange->buffer.append(socket->readAll());
  const auto refuse = [&](const Refusal& refused) {
    exchange->answered = true;
    exchange->send(refusal(refused));
    exchange->close();
  };
  if (!exchange->headRead) {
    const qsizetype end = exchange->buffer.indexOf("\r\n\r\n");
    if (end < 0) {
      if (exchange->buffer.size() > kHeadLimit) refuse({431, "the request head is too large"});
      return;
    }
    const QList<QByteArray> lines = exchange->buffer.left(end).split('\n');
    exchange->buffer.remove(0, end + 4);
    const QList<QByteArray> requestLine = lines.first().trimmed().split(' ');
    if (requestLine.size() != 3 || !requestLine[2].startsWith("HTTP/1.")) {
      refuse({400, "malformed request line"});
      return;
    }
    exchange->method = requestLine[0];
    exchange->path = requestLine[1];
    for (qsizetype i = 1; i < lines.size(); ++i) {
      const qsizetype colon = lines[i].indexOf(':');
      if (colon <= 0) {
        refuse({400, "malformed header"});
        return;
      }
      exchange->headers[lines[i].left(colon).trimmed().toLower()] = lines[i].mid(colon + 1).trimmed();
    }
    exchange->headRead = true;
    const auto authorization = exchange->headers.find("authorization");
    if (authorization == exchange->headers.end() || !authorised(authorization->second.toStdString())) {
      refuse({401, "a valid API key is required"});
      return;
    }
    if (exchange->headers.count("transfer-encoding") > 0) {
      refuse({411, "the body needs a content-length"});
      return;
    }
    if (const auto length = exchange->headers.find("content-length"); length != exchange->headers.end()) {
      bool ok = false;
      exchange->bodyLength = length->second.toLongLong(&ok);
      if (!ok || exchange->bodyLength < 0) {
        refuse({400, "malformed content-length"});
        return;
      }
      if (exchange->bodyLength > kBodyLimit) {
        refuse({413, "the request body is larger than 16 MiB"});
        return;
      }
    }
  }
  if (exchange->buffer.size() < exchange->bodyLength) return;
  exchange->buffer.truncate(exchange->bodyLength);
  answer(exchange);
}

void ChatServer::answer(const std::shared_ptr<Exchange>& exchange) {
  exchange->answered = true;
  const QByteArray& method = exchange->method;
  const QByteArray path = exchange->path.split('?').first();
  try {
    if (path == "/v1/models" || path == "/models") {
      if (method != "GET") throw Refusal{405, "use GET"};
      const Value list(Object{{"object", "list"},
                              {"data", Value(Array{Value(Object{{"id", alias_}, {"object", "model"},
                                                                {"owned_by", "local"}})})}});
      exchange->send(response(200, jsonText(list)));
      exchange->close();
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
    exchange->close();
  } catch (const std::exception& failure) {
    exchange->send(refusal({500, failure.what()}));
    exchange->close();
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
  const std::vector<ChatMessage> messages = messagesOf(body);
  Generation generation;
  generation.maxTokens = tokenBudget(body);
  generation.temperature = kDefaultTemperature;
  if (const Value* temperature = body.find("temperature"); temperature != nullptr && !temperature->is_null()) {
    const std::optional<double> t = temperature->to_double();
    if (!temperature->is_number() || !t || *t < 0 || *t > 100) throw Refusal{400, "\"temperature\" must be a number"};
    generation.temperature = static_cast<float>(*t);
  }
  if (const Value* seed = body.find("seed"); seed != nullptr && !seed->is_null()) {
    const std::optional<std::uint64_t> n = seed->is_integer() ? seed->to_u64() : std::nullopt;
    if (!n) throw Refusal{400, "\"seed\" must be a whole number"};
    generation.seed = static_cast<std::uint32_t>(*n);
  } else {
    generation.seed = std::random_device()();
  }
  if (const Value* stream = body.find("stream"); stream != nullptr && !stream->is_null()) {
    if (!stream->is_bool()) throw Refusal{400, "\"stream\" must be true or false"};
    exchange->stream = stream->as_bool();
  }
  generation.grammar = formatGrammar(body);
  if (!generation.grammar.empty() && !generator_.grammarValid(generation.grammar)) {
    throw Refusal{400, "the response schema cannot be followed"};
  }
  generation.prompt = generator_.prompt(messages);
  if (generation.prompt.size() >= generator_.contextTokens()) {
    throw Refusal{400, "the prompt does not fit the context of " + std::to_string(generator_.contextTokens()) +
                           " tokens"};
  }
  exchange->promptTokens = static_cast<std::int64_t>(generation.prompt.size());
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
  if (exchange->stream) {
    exchange->send("HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ncache-control: no-cache\r\n"
                   "connection: close\r\n\r\n");
    exchange->send(streamEvent(jsonText(chunk(Value(Object{{"role", "assistant"}, {"content", ""}}), Value()))));
  }
  // The worker's calls come back to this thread; the server outlives the
  // worker, and a socket that went away takes no more bytes.
  GenerationSink sink;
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
          if (end.failure) {
            const Value failure(Object{{"error", Value(Object{{"message", *end.failure}, {"type", "server_error"}})}});
            exchange->send(exchange->stream ? streamEvent(jsonText(failure)) : response(500, jsonText(failure)));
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
          exchange->close();
        },
        Qt::QueuedConnection);
  };
  generator_.start(std::move(generation), exchange->stop, std::move(sink));
}

}  // namespace zelvan::llm_server

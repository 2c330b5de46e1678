// The HTTP side of the local model server: HTTP/1.1 on one listening
// address, one request per connection. Every request carries the key as a
// bearer token; "/v1/models" lists the one model under its alias and
// "/v1/chat/completions" answers a chat as an event stream of chunks or as
// one object.
#pragma once

#include <QObject>
#include <QTcpServer>

#include <cstdint>
#include <memory>
#include <string>

#include "generator.h"

class QTcpSocket;

namespace zelvan::llm_server {

inline constexpr qint64 kBodyLimit = 16 * 1024 * 1024;
inline constexpr qint64 kHeadLimit = 64 * 1024;

class ChatServer final : public QObject {
 public:
  ChatServer(Generator& generator, std::string key, std::string alias);
  ~ChatServer() override;
  bool listen(const QString& host, std::uint16_t port);

 private:
  struct Exchange;
  void accept();
  void read(const std::shared_ptr<Exchange>& exchange);
  void answer(const std::shared_ptr<Exchange>& exchange);
  void completions(const std::shared_ptr<Exchange>& exchange);
  bool authorised(const std::string& header) const;

  Generator& generator_;
  std::string key_;
  std::string alias_;
  QTcpServer listener_;
  std::uint64_t served_ = 0;
};

}  // namespace zelvan::llm_server

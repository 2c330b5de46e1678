// The HTTP side of the local model server: HTTP/1.1 on one listening
// address, one request per connection. Every request carries the key as a
// bearer token; "/v1/models" lists the one model under its alias and
// "/v1/chat/completions" answers a chat as an event stream of chunks or as
// one object. Any local program may connect: with the connections at their
// cap a new one takes the place of the oldest that has not shown the key
// (or is closed when all have), a head slower than its limit ends the
// connection, a body slower than its limit is answered 408, and a head that
// is not plain HTTP/1.1 framing is refused. A head that expects
// "100-continue" has it once taken; a client may end its sending side once
// its request is out and still reads the whole answer, while one that
// resets the connection ends the work for it.
#pragma once

#include <QObject>
#include <QTcpServer>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "generator.h"

class QTcpSocket;

namespace zelvan::llm_server {

inline constexpr qint64 kBodyLimit = 16 * 1024 * 1024;
inline constexpr qint64 kHeadLimit = 64 * 1024;

struct ServerLimits {
  // From the connection to the end of its head: short, as a client sends
  // its head, key and all, in its first packet.
  std::chrono::milliseconds head{2000};
  // From the end of the head to the end of the body.
  std::chrono::milliseconds body{10000};
  // From the end of the answer to the close, for a peer that reads slowly.
  std::chrono::milliseconds linger{5000};
  std::size_t connections = 64;
};

// The connections a process of this open-file limit keeps at once: a
// quarter of its descriptors, leaving the rest to the model and the runtime.
std::size_t connectionCap(std::uint64_t openFiles);

class ChatServer final : public QObject {
 public:
  ChatServer(Generator& generator, std::string key, std::string alias, ServerLimits limits = {});
  ~ChatServer() override;
  bool listen(const QString& host, std::uint16_t port);

 private:
  struct Exchange;
  void accept();
  // Takes the waiting connections on a turn of the event loop of their own.
  void acceptLater();
  void read(const std::shared_ptr<Exchange>& exchange);
  void readHead(const std::shared_ptr<Exchange>& exchange);
  void answer(const std::shared_ptr<Exchange>& exchange);
  void completions(const std::shared_ptr<Exchange>& exchange);
  bool authorised(const std::string& header) const;
  // Ends the oldest connection that has not shown the key; false when all
  // have.
  bool evictUnauthenticated();

  Generator& generator_;
  std::string key_;
  std::string alias_;
  ServerLimits limits_;
  // The open connections, oldest first.
  std::vector<std::shared_ptr<Exchange>> exchanges_;
  bool acceptQueued_ = false;
  QTcpServer listener_;
  std::uint64_t served_ = 0;
};

}  // namespace zelvan::llm_server

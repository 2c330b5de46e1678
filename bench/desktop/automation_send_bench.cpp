// One 8 MiB web-hook delivery in 256 parts through the automation sender,
// with an engine that serves the parts (Base64, as the engine answers)
// from memory, to a loopback receiver on a thread of its own that reads
// and discards the body; beside it a bare QNetworkAccessManager POST of the
// same 8 MiB from memory to the same receiver, and the floor of the work a
// delivery requires: a bare POST whose body device decodes the next part
// only once the connection has taken the one before.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cstdint>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "attachments/file_dialogs.h"
#include "automations/automation_destinations.h"
#include "automations/automation_sender.h"
#include "channel/src/clock.h"
#include "engine/backend.h"
#include "engine/storage_failure.h"
#include "json/write.h"
#include "text/base64.h"
#include "vault/vault_access.h"

namespace {

using core::json::Value;

// Three ways of posting the same 256 × 32,768 = 8,388,608 bytes are timed against a
// `DiscardingReceiver`, which each benchmark starts before its loop and stops on return.
// `PartsInMemory` and `OneHookKeyring` stand in for the engine and the key storage, so the sender
// gets its parts and its hook without disk or keyring. The bare posts use Qt directly, one with
// the whole body in memory and one through `PartByPartBody`. Every iteration waits in its own
// event loop and counts only when the status is 200.
constexpr int kParts = 256;
constexpr qsizetype kPartBytes = 32768;

// Accepts connections one after another; reads each request's head and
// its content-length bytes, discarding them, and answers 200.
class DiscardingReceiver {
 public:
  // The port is left at zero, so the system picks a free one and `getsockname` reads it back.
  // Listening starts before the thread does, so a client that connects right after construction
  // waits in the backlog even if `accept` has not been reached.
  DiscardingReceiver() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    listen(listener_, 16);
    thread_ = std::thread([this]() { serve(); });
  }
  // The flag is set first, for a thread that is busy answering; the shutdown wakes one blocked in
  // `accept`, which then fails and ends `serve`. The join comes last, so the members outlive the
  // thread that uses them.
  ~DiscardingReceiver() {
    stopping_ = true;
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  void serve() {
    while (!stopping_) {
      const int connection = accept(listener_, nullptr, nullptr);
      if (connection < 0) return;
      answer(connection);
      close(connection);
    }
  }
  static void answer(int connection) {
    std::string head;
    char buffer[65536];
    std::size_t headEnd = std::string::npos;
    // The blank line may be split between two reads, so the search covers everything gathered so
    // far and not just the newest bytes.
    while (headEnd == std::string::npos) {
      const ssize_t n = recv(connection, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      head.append(buffer, static_cast<std::size_t>(n));
      headEnd = head.find("\r\n\r\n");
    }
    std::string lower = head.substr(0, headEnd);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::size_t at = lower.find("content-length: ");
    long long remaining = at == std::string::npos ? 0 : std::stoll(lower.substr(at + 16));
    // Body bytes that came along with the head are already consumed. With 1,000 bytes read and the
    // blank line at 196, 1000 - 196 - 4 = 800 of them belong to the body. A request without a
    // length starts at zero and is answered at once.
    remaining -= static_cast<long long>(head.size() - headEnd - 4);
    while (remaining > 0) {
      const ssize_t n = recv(connection, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      remaining -= n;
    }
    static const char reply[] = "HTTP/1.1 200 OK\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
    send(connection, reply, sizeof reply - 1, MSG_NOSIGNAL);
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

QByteArray partBytes(int sequence) { return QByteArray(kPartBytes, static_cast<char>('a' + sequence % 26)); }

// The parts as the engine hands them out.
class PartsInMemory final : public zelvan::ui::NotebookApi {
 public:
  // The encoding happens here, before the timed loop, so the sender's run pays for decoding the
  // parts but not for making them.
  PartsInMemory() {
    for (int i = 0; i < kParts; ++i) encoded_.push_back(partBytes(i).toBase64().toStdString());
  }
  QCoro::Task<Value> call(Value command) override { return answer(std::move(command)); }
  // `allowed` is asked once, before the part is looked up. This is not a coroutine, so the
  // cancellation is thrown from the call itself and not from awaiting its task.
  QCoro::Task<Value> callWhile(Value command, std::function<bool()> allowed) override {
    if (!allowed()) throw zelvan::ui::StorageFailure::cancelled();
    return answer(std::move(command));
  }

 private:
  // The command is taken by value, so `sequence` points into the coroutine's own copy. A sequence
  // outside 0 to 255 makes `at` throw.
  QCoro::Task<Value> answer(Value wrapped) {
    const Value* sequence = wrapped.find("command")->find("sequence");
    Value reply = Value::object();
    reply.set("data", encoded_.at(static_cast<std::size_t>(*sequence->to_i64())));
    co_return reply;
  }
  std::vector<std::string> encoded_;
};

// The rule's web hook, and nothing else.
class OneHookKeyring final : public zelvan::ui::SecureKeyStorage {
 public:
  explicit OneHookKeyring(std::string hook) : hook_(std::move(hook)) {}
  QCoro::Task<std::optional<std::string>> read(QString) override { co_return std::optional<std::string>(hook_); }
  QCoro::Task<> write(QString, std::string) override { co_return; }
  QCoro::Task<> remove(QString) override { co_return; }
  QCoro::Task<std::vector<QString>> names() override { co_return std::vector<QString>{}; }

 private:
  std::string hook_;
};

QString hookUrl(const DiscardingReceiver& receiver) {
  return QStringLiteral("http://127.0.0.1:%1/hook").arg(receiver.port());
}

// `bytes` and `parts` come from the same constants as the parts in memory, so the announced size
// matches what `PartsInMemory` serves.
Value delivery() {
  Value map = Value::object();
  map.set("id", "3d1c0f0e-8b7a-4c1e-9d52-0a1b2c3d4e5f");
  map.set("attempt_id", "a-1");
  map.set("rule_id", "R");
  map.set("rule_revision", 1);
  map.set("destination_kind", "webhook");
  Value event = Value::object();
  event.set("id", "e-1");
  map.set("event", std::move(event));
  map.set("bytes", static_cast<std::int64_t>(kParts) * kPartBytes);
  map.set("parts", kParts);
  return map;
}

// The result is assigned before the loop is told to quit, so the caller finds it filled in when
// `exec` returns.
QCoro::Task<> sendOnce(zelvan::ui::AutomationSender& sender, Value& result, QEventLoop& loop) {
  Value given = delivery();
  result = co_await sender.send(std::move(given));
  loop.quit();
}

void BM_AutomationWebhookSend(benchmark::State& state) {
  DiscardingReceiver receiver;
  channel::SystemClock clock;
  PartsInMemory engine;
  Value hook = Value::object();
  hook.set("kind", "webhook");
  hook.set("url", hookUrl(receiver).toStdString());
  hook.set("bearer", "s3cret");
  OneHookKeyring storage(*core::json::write(hook));
  zelvan::ui::SecureWebhookKeys keys(storage);
  zelvan::ui::SystemAutomationFolderAccess folders(zelvan::ui::FileDialogs::standard(), nullptr);
  zelvan::ui::AutomationSender sender(engine, keys, folders, []() { return true; }, clock);
  for (auto _ : state) {
    Value result;
    QEventLoop loop;
    sendOnce(sender, result, loop);
    // If the send finished without suspending, `quit` was called before the loop ran and has no
    // effect on a later `exec`, which would then wait forever. An object in `result` shows that
    // this happened.
    if (!result.is_object()) loop.exec();
    const Value* status = result.find("status");
    if (status == nullptr || status->to_i64() != 200) {
      state.SkipWithError("the delivery failed");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * kParts * kPartBytes);
}

void BM_BareWebhookPost(benchmark::State& state) {
  DiscardingReceiver receiver;
  const QUrl url(hookUrl(receiver));
  QByteArray body;
  for (int i = 0; i < kParts; ++i) body += partBytes(i);
  for (auto _ : state) {
    QNetworkAccessManager manager;
    // A proxy configured on the machine would otherwise stand between the client and the loopback
    // receiver.
    manager.setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    QNetworkRequest request(url);
    request.setRawHeader("content-type", "application/json; charset=utf-8");
    QNetworkReply* reply = manager.post(request, body);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    reply->deleteLater();
    if (status != 200) {
      state.SkipWithError("the bare post failed");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * body.size());
}

// Gives one decoded part at a time; the next is decoded on a later turn,
// once the connection has read the whole of the one before.
class PartByPartBody final : public QIODevice {
 public:
  // The encoded parts are held by reference and must outlive the device. Unbuffered mode keeps
  // `QIODevice` from reading ahead into a buffer of its own, so `offset_` follows what the
  // connection really took. The first part is decoded here, before the post begins.
  explicit PartByPartBody(const std::vector<std::string>& encoded) : encoded_(encoded) {
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    loadNext();
  }
  bool isSequential() const override { return true; }
  qint64 bytesAvailable() const override { return current_.size() - offset_ + QIODevice::bytesAvailable(); }
  bool atEnd() const override { return next_ == encoded_.size() && offset_ == current_.size(); }

 protected:
  qint64 readData(char* data, qint64 most) override {
    // Zero means that nothing is ready yet, because the next part is still queued; -1 means that
    // the last part has been read.
    if (offset_ == current_.size()) return atEnd() ? -1 : 0;
    const qint64 count = std::min<qint64>(most, current_.size() - offset_);
    std::memcpy(data, current_.constData() + offset_, static_cast<std::size_t>(count));
    offset_ += count;
    // The read that empties a part queues the next one, exactly once, since later reads return
    // above until it is loaded. Two reads of 16,384 bytes use up one part, and the second of them
    // queues the load.
    if (offset_ == current_.size() && next_ < encoded_.size()) {
      QMetaObject::invokeMethod(this, [this]() { loadNext(); }, Qt::QueuedConnection);
    }
    return count;
  }
  qint64 writeData(const char*, qint64) override { return -1; }

 private:
  // Needs `next_` below the number of parts. The new part and its offset are in place before
  // `readyRead`, because a listener may read from inside the signal.
  void loadNext() {
    const std::string& encoded = encoded_[next_++];
    const auto decoded = core::text::decode_base64(encoded);
    current_ = QByteArray(reinterpret_cast<const char*>(decoded->data()), static_cast<qsizetype>(decoded->size()));
    offset_ = 0;
    emit readyRead();
    if (next_ == encoded_.size()) emit readChannelFinished();
  }
  const std::vector<std::string>& encoded_;
  std::size_t next_ = 0;
  QByteArray current_;
  qint64 offset_ = 0;
};

void BM_BarePartByPartPost(benchmark::State& state) {
  DiscardingReceiver receiver;
  const QUrl url(hookUrl(receiver));
  std::vector<std::string> encoded;
  for (int i = 0; i < kParts; ++i) encoded.push_back(partBytes(i).toBase64().toStdString());
  for (auto _ : state) {
    QNetworkAccessManager manager;
    manager.setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    QNetworkRequest request(url);
    request.setRawHeader("content-type", "application/json; charset=utf-8");
    // A sequential device has no known size, so the length is given here: unbuffered upload needs
    // it, and the receiver counts the body by it.
    request.setRawHeader("content-length", QByteArray::number(static_cast<qint64>(kParts) * kPartBytes));
    request.setAttribute(QNetworkRequest::DoNotBufferUploadDataAttribute, true);
    PartByPartBody body(encoded);
    QNetworkReply* reply = manager.post(request, &body);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // The reply is deleted while `body` still exists. Left to the manager, it would outlive the
    // device it reads from, as `body` is destroyed before `manager`.
    delete reply;
    if (status != 200) {
      state.SkipWithError("the part-by-part post failed");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * kParts * kPartBytes);
}

}  // namespace

// Wall time is measured because much of a delivery is spent waiting on the socket and on the
// receiver's thread, which the main thread's CPU time leaves out.
BENCHMARK(BM_AutomationWebhookSend)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareWebhookPost)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BarePartByPartPost)->UseRealTime()->Unit(benchmark::kMillisecond);

// The application object must exist before the benchmarks run, since their event loops and network
// access depend on it.
int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

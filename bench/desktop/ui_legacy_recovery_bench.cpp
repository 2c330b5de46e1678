// Recordings brought back from an old server on the loopback address: 200
// recordings, each a note record and one 256 KiB sealed audio chunk, held
// by a second copy of the notebook and served over HTTPS, recovered into a
// fresh notebook of the real engine by the recovery client, beside a bare
// program making the same GETs with one QNetworkAccessManager over one
// kept connection, checking the same SHA-256 digests and sending the same
// engine commands with zelvan_call.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QEventLoop>
#include <QLibrary>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QRandomGenerator>
#include <QSslConfiguration>
#include <QTemporaryDir>

#include <array>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "channel/src/clock.h"
#include "devices/legacy_recovery.h"
#include "engine/backend.h"
#include "fake_chat_server.h"
#include "json/parse.h"
#include "json/write.h"
#include "text/base64.h"

namespace {

using core::json::Value;
using zelvan::testing::ChatReply;
using zelvan::testing::FakeChatServer;

// clientRecovery compares the summary with a text that contains the number 200, so a change here
// needs the same change there.
constexpr int kRecordings = 200;
// 256 KiB of 16-bit samples.
constexpr std::size_t kChunkBytes = std::size_t(256) << 10;

// The engine's two exports. Each reply belongs to the engine and has to go back through free,
// which data does before it looks at the envelope.
struct Library {
  char* (*call)(const char*) = nullptr;
  void (*free)(char*) = nullptr;
  // The "data" of a command's reply; none when it failed.
  std::optional<Value> data(const Value& command) const {
    // The temporary JSON string lives until the end of this statement, so the pointer stays valid
    // for the whole call.
    char* reply = call(core::json::write(command)->c_str());
    auto envelope = core::json::parse(std::string_view(reply));
    free(reply);
    // A reply that cannot be parsed, has no "ok" or has a false one counts as a failure.
    if (!envelope || !envelope->find("ok") || !envelope->find("ok")->as_bool()) return std::nullopt;
    const Value* data = envelope->find("data");
    // A success without "data" gives an empty value rather than none, so callers can still tell it
    // from a failure.
    return data ? *data : Value();
  }
};

// Filled once by prepareServer and then only read, when serve sets up the routes for each
// benchmark's server.
struct Served {
  std::string probe;
  Value heads = Value::array();
  std::vector<std::pair<QByteArray, QByteArray>> objects;  // path, bytes
};

// main fills these in order: the exports and the key come before prepareServer, which needs both,
// and the certificates before any server starts.
Library library;
std::string key;
zelvan::testing::TestCertificates certificates;
Served served;

Value command(const char* op) {
  Value made = Value::object();
  made.set("op", op);
  return made;
}

// Turns a task's outcome into two variables the caller can poll. An exception is printed and
// leaves out empty, while finished is set on either path, so the loop in settled ends after a
// failure too.
template <class T>
QCoro::Task<> settleInto(QCoro::Task<T> inner, std::optional<T>& out, bool& finished) {
  try {
    out = co_await inner;
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "failed: %s\n", failure.what());
  }
  finished = true;
}

QCoro::Task<> closeInto(zelvan::ui::NotebookBackend& copy, bool& finished) {
  co_await copy.close();
  finished = true;
}

// Runs the event loop until the task ends; its result, none when it failed.
template <class T>
std::optional<T> settled(QCoro::Task<T> task) {
  std::optional<T> result;
  bool done = false;
  // The returned task is dropped, but the coroutine runs on by itself. It writes to result and
  // done, which stay alive because the loop below does not leave before done is set. A task that
  // finishes at once skips the loop.
  settleInto(std::move(task), result, done);
  while (!done) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  return result;
}

std::shared_ptr<zelvan::ui::NotebookBackend> openCopy(const QString& root) {
  // One set of bindings is made at the first call and shared by every notebook opened later.
  static zelvan::ui::NativeBindings bindings({QStringLiteral(ZELVAN_REAL_NOTEBOOK), QString()});
  // value() throws when opening failed, so a caller never receives an empty result. The key must
  // already be set, since every copy is opened with it.
  return settled(zelvan::ui::NotebookBackend::open(root, key, bindings)).value();
}

// Waits until the close has ended before dropping the caller's reference, so the folder can be
// removed afterwards.
void closeCopy(std::shared_ptr<zelvan::ui::NotebookBackend>& backend) {
  bool done = false;
  closeInto(*backend, done);
  while (!done) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  backend.reset();
}

// The server's side: recordings made in a copy of the notebook, their heads
// numbered as a server keeps them, and their sealed objects.
int prepareServer() {
  QTemporaryDir root;
  // The direct commands below name no notebook, so one has to be open in the engine before the
  // first of them is sent.
  auto source = openCopy(root.path());
  served.probe = library.data(command("sync_probe"))->find("probe")->as_string();
  // One chunk of 262,144 zero bytes, which is 131,072 silent samples, encoded once and appended to
  // every recording.
  const std::string pcm = core::text::encode_base64(std::vector<std::uint8_t>(kChunkBytes, 0));
  for (int i = 0; i < kRecordings; ++i) {
    Value create = command("create");
    create.set("title", "Meeting " + std::to_string(i));
    // Adding i gives every recording a creation time of its own, one millisecond after the one
    // before.
    create.set("now_ms", 1'700'000'000'000LL + i);
    const std::optional<Value> made = library.data(create);
    if (!made) return 1;
    const std::string id = made->find("capture")->find("recording_id")->as_string();
    Value append = command("append");
    append.set("id", id);
    append.set("sequence", 0);
    append.set("start_ns", 0);
    append.set("pcm_base64", pcm);
    Value finish = command("finish");
    finish.set("id", id);
    // The append is sent before the finish, and a failure of either ends the preparation.
    if (!library.data(append) || !library.data(finish)) return 1;
  }
  const std::optional<Value> inventory = library.data(command("sync_inventory"));
  if (!inventory) return 1;
  for (const Value& entry : inventory->as_array()) {
    Value head = Value::object();
    for (const char* name : {"id", "version", "deleted", "audio", "note_hash"}) head.set(name, *entry.find(name));
    // Replaces the version just copied from the inventory, so every served head carries 1.
    head.set("version", 1);
    const std::string id = entry.find("id")->as_string();
    // Sequence -1 stands for the note record, which is asked for without a "sequence" field, and 0
    // for the only audio chunk. Each recording thus gives two objects, or 400 for 200 recordings.
    for (int sequence = -1; sequence < 1; ++sequence) {
      Value read = command("sync_object");
      read.set("id", id);
      if (sequence >= 0) read.set("sequence", sequence);
      const std::optional<Value> object = library.data(read);
      if (!object) return 1;
      // The path ends in the object's hash, and the body is the decoded bytes, not their base64
      // text. bareRecovery checks the SHA-256 of such a body against the hash in the path.
      served.objects.emplace_back("/v1/objects/" + QByteArray::fromStdString(object->find("hash")->as_string()),
                                  QByteArray::fromBase64(QByteArray::fromStdString(object->find("data")->as_string())));
    }
    served.heads.push(std::move(head));
  }
  // Closed before root deletes the folder, and before the first Device opens its own notebook in
  // the same engine.
  closeCopy(source);
  return 0;
}

ChatReply keptReply(const QByteArray& bytes) {
  ChatReply reply;
  // The connection stays open after the body, so the length is what tells the client where the
  // reply ends.
  reply.headers = {{"content-length", QByteArray::number(bytes.size())}};
  reply.pieces.push_back({bytes});
  reply.end = ChatReply::End::keepOpen;
  return reply;
}

// The heads are served as one JSON array and each object under its own path, so a recovery can
// list first and then fetch by hash.
void serve(FakeChatServer& server) {
  Value vault = Value::object();
  vault.set("probe", served.probe);
  server.route("/v1/vault", keptReply(QByteArray::fromStdString(*core::json::write(vault))));
  server.route("/v1/sync/heads", keptReply(QByteArray::fromStdString(*core::json::write(served.heads))));
  for (const auto& [path, bytes] : served.objects) server.route(path, keptReply(bytes));
}

// The authority's certificate lets the client verify the test server, and the token is the same
// one that bareGet sends.
Value lanConnection(const FakeChatServer& server) {
  Value lan = Value::object();
  lan.set("url", server.url(QStringLiteral("/")).toStdString());
  lan.set("certificate_pem", certificates.authority.toPem().toStdString());
  lan.set("token", "t");
  return lan;
}

// A fresh notebook of the same key for each round.
struct Device {
  // Declared before backend because members are initialised in this order and openCopy needs the
  // path. On destruction the notebook is closed first and the folder removed after it.
  QTemporaryDir root;
  std::shared_ptr<zelvan::ui::NotebookBackend> backend = openCopy(root.path());
  ~Device() { closeCopy(backend); }
};

// Rounds of `recover` into a fresh notebook each, made outside the timing,
// against one server; the requests and connections per round.
void rounds(benchmark::State& state, const std::function<bool(FakeChatServer&, Device&)>& recover) {
  // One server lasts for all rounds of a benchmark, so its request and connection counts add up
  // over them and are divided at the end.
  FakeChatServer server(certificates.server, certificates.serverKey);
  serve(server);
  for (auto _ : state) {
    state.PauseTiming();
    // Held by pointer so that the notebook can be closed at a chosen point, inside the second
    // pause, and not at the end of the loop body while the timer runs.
    auto device = std::make_unique<Device>();
    state.ResumeTiming();
    if (!recover(server, *device)) {
      state.SkipWithError("the recovery failed");
      break;
    }
    state.PauseTiming();
    device.reset();
    state.ResumeTiming();
  }
  // For the bare program, if every head misses both its objects, a round makes 2 + 200 × 2 = 402
  // GETs: the vault, the heads and the objects.
  state.counters["GETs"] = double(server.requests().size()) / double(state.iterations());
  state.counters["connections"] = double(server.connections()) / double(state.iterations());
}

bool clientRecovery(FakeChatServer& server, Device& device) {
  static channel::SystemClock clock;
  zelvan::ui::DesktopLegacyRecovery recovery(lanConnection(server), clock);
  const std::optional<QString> summary = settled(recovery.recover(*device.backend, {}));
  // The count in the summary must match, so a round that recovers fewer recordings is reported as
  // failed instead of being timed as a fast one.
  return summary && summary->startsWith(QStringLiteral("Recovered 200 recordings."));
}

void BM_Recovery(benchmark::State& state) { rounds(state, clientRecovery); }

// The bare program's GET: the whole body, or none.
std::optional<QByteArray> bareGet(QNetworkAccessManager& manager, const QSslConfiguration& tls, const QString& url) {
  QNetworkRequest request{QUrl(url)};
  request.setSslConfiguration(tls);
  request.setRawHeader("authorization", "Bearer t");
  QNetworkReply* reply = manager.get(request);
  QEventLoop loop;
  QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
  // A reply that has already finished will not emit the signal again, so waiting for it would
  // never end.
  if (!reply->isFinished()) loop.exec();
  std::optional<QByteArray> body;
  // Qt reports HTTP error statuses as reply errors too, so those also give no body.
  if (reply->error() == QNetworkReply::NoError) body = reply->readAll();
  reply->deleteLater();
  return body;
}

// Follows the protocol from start to end: verify the probe, list the heads, then inspect, fetch,
// stage and apply each one. The first failure returns false, which rounds turns into a skipped
// benchmark. The manager is local, so connections are not carried over between rounds.
bool bareRecovery(FakeChatServer& server) {
  QNetworkAccessManager manager;
  // Keeps a proxy set on the machine from being used for the loopback server.
  manager.setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  // Replaces the default authorities, so only the test authority can vouch for the server.
  tls.setCaCertificates({certificates.authority});
  const QString base = server.url(QString());
  const std::optional<QByteArray> vault = bareGet(manager, tls, base + "/v1/vault");
  if (!vault) return false;
  // The probe was taken from the serving notebook; the engine has to accept it before any
  // recording is fetched.
  Value verify = command("sync_verify");
  verify.set("probe", core::json::parse(vault->toStdString())->find("probe")->as_string());
  if (!library.data(verify)) return false;
  const std::optional<QByteArray> listed = bareGet(manager, tls, base + "/v1/sync/heads");
  // The inventory's content is not used here; only its failure matters, and that ends the round.
  if (!listed || !library.data(command("sync_inventory"))) return false;
  const Value heads = std::move(*core::json::parse(listed->toStdString()));
  for (const Value& head : heads.as_array()) {
    Value inspect = command("legacy_recovery");
    Value inner = Value::object();
    inner.set("action", "inspect_head");
    inner.set("head", head);
    inspect.set("command", std::move(inner));
    const std::optional<Value> inspected = library.data(inspect);
    if (!inspected) return false;
    // Only the objects the engine reports as missing are fetched.
    for (const Value& id : inspected->find("missing")->as_array()) {
      const QString hash = QString::fromStdString(id.as_string());
      const std::optional<QByteArray> bytes = bareGet(manager, tls, base + "/v1/objects/" + hash);
      // toHex gives lowercase digits, so the comparison relies on the engine writing its hashes
      // the same way.
      if (!bytes || QCryptographicHash::hash(*bytes, QCryptographicHash::Sha256).toHex() != hash.toLatin1()) {
        return false;
      }
      Value stage = command("sync_stage");
      stage.set("hash", id);
      stage.set("data", bytes->toBase64().toStdString());
      if (!library.data(stage)) return false;
    }
    // Sent only after every missing object of this head has been staged.
    Value apply = command("sync_apply");
    apply.set("head", head);
    if (!library.data(apply)) return false;
  }
  return true;
}

void BM_BareRecovery(benchmark::State& state) {
  // The device is not needed as an argument: the engine commands name no notebook and work on the
  // one that rounds has just opened.
  rounds(state, [](FakeChatServer& server, Device&) { return bareRecovery(server); });
}

}  // namespace

// A fixed count keeps the benchmark library from repeating rounds to fill its time; each round
// also needs an unmeasured open and close.
BENCHMARK(BM_Recovery)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_BareRecovery)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  QLibrary engine(QStringLiteral(ZELVAN_REAL_NOTEBOOK));
  library.call = reinterpret_cast<char* (*)(const char*)>(engine.resolve("zelvan_call"));
  library.free = reinterpret_cast<void (*)(char*)>(engine.resolve("zelvan_free"));
  if (library.call == nullptr || library.free == nullptr) {
    std::fprintf(stderr, "engine exports not found\n");
    return 1;
  }
  std::array<std::uint8_t, 32> bytes{};
  // One random key serves the source notebook and every fresh one, so objects sealed by the first
  // can be read by the others.
  QRandomGenerator::system()->generate(bytes.begin(), bytes.end());
  key = core::text::encode_base64(bytes);
  certificates = zelvan::testing::makeTestCertificates();
  if (prepareServer() != 0) {
    std::fprintf(stderr, "the server's recordings could not be made\n");
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// One whole connection of Hermes through the assistants service over the
// real engine and the real file layer, in a home folder of its own whose
// settings list another server: the disabled grant with its profile, the
// entry with its lock and receipt, the enabling update and the endpoint's
// start with the profile rewritten. Beside it a bare program making the
// same five engine commands ("grant", "list" twice, "update", "list"), one
// exclusive lock and the same four atomic file replaces (write, fsync,
// rename). Both run in every round, one after the other, and so does the
// floor of the required work: the bare program with its engine commands
// sent through the desktop's backend, the one road to the engine that the
// services may take. The grants are revoked and the files removed between
// rounds.
#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <QCoro/QCoroTask>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "assistants/assistants.h"
#include "common/bench_desktop_engine.h"
#include "channel/src/clock.h"

namespace {

using core::json::Value;
using zelvan::ui::AssistantClient;
using zelvan::ui::AssistantService;

constexpr int kConnections = 40;
const char kOtherServer[] = "# mine\nmcp_servers:\n  other:\n    command: other\nmodel: x\n";

void writeFile(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).path());
  QFile file(path);
  if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) file.write(bytes);
}

std::string grantIdOf(const Value& grant) { return grant.find("id")->as_string(); }

void revokeDirectly(const std::string& id) {
  bench_desktop::engine.send(R"({"op":"assistant","command":{"action":"revoke","id":")" + id + R"("}})");
}

const char kPermissions[] =
    R"({"read":true,"transcript":true,"personal":false,"write":false,"create_notes":false})";

// A home folder with Hermes's settings, and the profile folders of both.
struct ConnectPlace {
  QTemporaryDir home;
  QString config = home.filePath(".hermes/config.yaml");
  QString folder = QDir(bench_desktop::engine.root).filePath("assistant-profiles");
  QString bareFolder = QDir(bench_desktop::engine.root).filePath("bare-profiles");
  channel::FakeClock clock;
  Value permissions = *core::json::parse(kPermissions);
  Value scope = *core::json::parse(R"({"kind":"all_notes"})");

  void reset() const {
    writeFile(config, kOtherServer);
    QDir(folder).removeRecursively();
    QDir(bareFolder).removeRecursively();
    QDir().mkpath(bareFolder);
  }
  std::unique_ptr<AssistantService> service() {
    return std::make_unique<AssistantService>(
        *bench_desktop::engine.backend, [] { return true; }, folder, clock, zelvan::ui::AssistantFileAccess(),
        zelvan::ui::AssistantConnections::Environment{{QStringLiteral("HOME"), home.path()}},
        [] { return std::optional<QString>(QStringLiteral(QUADREL_MCP_PROGRAM)); });
  }
};

// The service's connection; the grant's id, empty when it failed.
std::string serviceConnect(ConnectPlace& place, AssistantService& service) {
  const Value grant = QCoro::waitFor(service.grant(QStringLiteral("Hermes"), place.permissions, place.scope));
  const QString id = QString::fromStdString(grantIdOf(grant));
  const auto connected = QCoro::waitFor(service.connectClient(AssistantClient::hermes, id));
  QCoro::waitFor(service.update(id, true, place.permissions, place.scope));
  if (!connected.connected || !service.endpoint()) return {};
  return id.toStdString();
}

// An atomic replace as the file layer makes one: a new private file beside
// the target, written and flushed, moved over it.
bool bareReplace(const std::string& target, const std::string& content) {
  const std::string temporary = target + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool written = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()) &&
                       ::fsync(fd) == 0;
  ::close(fd);
  return written && ::rename(temporary.c_str(), target.c_str()) == 0;
}

// An engine command's "data": straight through zelvan_call, or through the
// desktop's backend and its storage scheduler as every service must send.
using EngineSend = std::optional<Value> (*)(const std::string& command);

std::optional<Value> sendStraight(const std::string& command) { return bench_desktop::engine.data(command); }

std::optional<Value> sendThroughBackend(const std::string& command) {
  try {
    return QCoro::waitFor(bench_desktop::engine.backend->call(*core::json::parse(command)));
  } catch (...) {
    return std::nullopt;
  }
}

// The bare program's connection; the grant's id, empty when a step failed.
std::string bareConnect(const ConnectPlace& place, EngineSend send) {
  const std::string config = place.config.toStdString();
  const std::string folder = place.bareFolder.toStdString();
  const std::string grantCommand = std::string(R"({"op":"assistant","command":{"action":"grant","name":"Hermes",)") +
                                   R"("scope":{"kind":"all_notes"},"permissions":)" + kPermissions +
                                   R"(,"enabled":false}})";
  const std::string list = R"({"op":"assistant","command":{"action":"list"}})";
  const std::optional<Value> made = send(grantCommand);
  if (!made) return {};
  const std::string id = grantIdOf(*made->find("grant"));
  const std::string token = made->find("token")->as_string();
  const std::string profile = folder + "/" + id + ".json";
  bool done = bareReplace(profile, R"({"endpoint":null,"token":")" + token + "\"}");
  done = send(list).has_value() && done;
  done = send(list).has_value() && done;
  const std::string lockPath = place.home.filePath(".hermes/.quadrel-assistant.lock").toStdString();
  const int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  done = lock >= 0 && ::flock(lock, LOCK_EX | LOCK_NB) == 0 && done;
  done = bareReplace(folder + "/connection-hermes-" + id + ".json",
                     R"({"client":"hermes","id":")" + id + R"(","path":")" + config + "\"}") && done;
  done = bareReplace(config, std::string(kOtherServer) + "  quadrel:\n    command: \"/opt/q/quadrel_mcp\"\n" +
                                 "    args:\n      - \"--profile\"\n      - \"" + profile + "\"\n") && done;
  if (lock >= 0) ::close(lock);
  const std::string update = R"({"op":"assistant","command":{"action":"update","id":")" + id +
                             R"(","scope":{"kind":"all_notes"},"permissions":)" + kPermissions + R"(,"enabled":true}})";
  done = send(update).has_value() && done;
  done = send(list).has_value() && done;
  done = bareReplace(profile, R"({"endpoint":"http://127.0.0.1:1/assistant","token":")" + token + "\"}") && done;
  if (!done) return {};
  return id;
}

double millisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Both connections in every run, one after the other, so that both meet
// the same load of the shared disk: the mean of each and their ratio.
void BM_ConnectHermesSideBySide(benchmark::State& state) {
  ConnectPlace place;
  double serviceMs = 0;
  double bareMs = 0;
  double floorMs = 0;
  for (auto _ : state) {
    place.reset();
    std::unique_ptr<AssistantService> service = place.service();
    auto started = std::chrono::steady_clock::now();
    const std::string connected = serviceConnect(place, *service);
    serviceMs += millisecondsSince(started);
    started = std::chrono::steady_clock::now();
    const std::string bare = bareConnect(place, sendStraight);
    bareMs += millisecondsSince(started);
    QDir(place.bareFolder).removeRecursively();
    QDir().mkpath(place.bareFolder);
    writeFile(place.config, kOtherServer);
    started = std::chrono::steady_clock::now();
    const std::string floor = bareConnect(place, sendThroughBackend);
    floorMs += millisecondsSince(started);
    if (connected.empty() || bare.empty() || floor.empty()) state.SkipWithError("a connection failed");
    QCoro::waitFor(service->shutdown());
    service.reset();
    revokeDirectly(connected);
    revokeDirectly(bare);
    revokeDirectly(floor);
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["service_ms"] = serviceMs / runs;
  state.counters["bare_ms"] = bareMs / runs;
  state.counters["floor_ms"] = floorMs / runs;
  state.counters["ratio"] = serviceMs / bareMs;
  state.counters["floor_ratio"] = floorMs / bareMs;
}
BENCHMARK(BM_ConnectHermesSideBySide)->Iterations(kConnections)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return bench_desktop::runBenchmarks(argc, argv); }

// One whole connection of Hermes through the assistants service over the
// real engine and the real file layer, in a home folder of its own whose
// settings list another server: the disabled grant with its profile, the
// entry with its lock and receipt, the enabling update and the endpoint's
// start with the profile rewritten. Beside it a bare program making the
// same five engine commands ("grant", "list" twice, "update", "list"), one
// exclusive lock and the same four atomic file replaces (write, fsync,
// rename). Each run's grant is revoked and its files removed untimed.
#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <QCoro/QCoroTask>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>

#include "assistants.h"
#include "bench_desktop_engine.h"
#include "channel/src/clock.h"

namespace {

using core::json::Value;
using zelvan::ui::AssistantClient;
using zelvan::ui::AssistantService;

// Both benchmarks run exactly this many times, so their averages cover equal numbers of grants.
constexpr int kConnections = 40;
const char kOtherServer[] = "# mine\nmcp_servers:\n  other:\n    command: other\nmodel: x\n";

void writeFile(const QString& path, const QByteArray& bytes) {
  // Creates the settings folder on the first run; truncating then puts back the starting text over
  // what the previous run wrote.
  QDir().mkpath(QFileInfo(path).path());
  QFile file(path);
  if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) file.write(bytes);
}

// The grant must hold a string "id"; the result of the search is used unchecked.
std::string grantIdOf(const Value& grant) { return grant.find("id")->as_string(); }

// Goes straight to the engine, so it also works after the service has been destroyed. The reply is
// ignored.
void revokeDirectly(const std::string& id) {
  bench_desktop::engine.send(R"({"op":"assistant","command":{"action":"revoke","id":")" + id + R"("}})");
}

// Parsed once for the service and spliced as text into the bare commands, so both sides ask for
// the same permissions.
const char kPermissions[] =
    R"({"read":true,"transcript":true,"personal":false,"write":false,"create_notes":false})";

void BM_AssistantConnectHermes(benchmark::State& state) {
  QTemporaryDir home;
  const QString config = home.filePath(".hermes/config.yaml");
  const QString folder = QDir(bench_desktop::engine.root).filePath("assistant-profiles");
  channel::FakeClock clock;
  const Value permissions = *core::json::parse(kPermissions);
  const Value scope = *core::json::parse(R"({"kind":"all_notes"})");
  for (auto _ : state) {
    state.PauseTiming();
    writeFile(config, kOtherServer);
    // A new service for each run, built untimed, so no state held in the object carries over from
    // the previous connection. HOME points at the temporary folder, where the settings file was
    // just written.
    auto service = std::make_unique<AssistantService>(
        *bench_desktop::engine.backend, [] { return true; }, folder, clock, zelvan::ui::AssistantFileAccess(),
        zelvan::ui::AssistantConnections::Environment{{QStringLiteral("HOME"), home.path()}},
        [] { return std::optional<QString>(QStringLiteral(QUADREL_MCP_PROGRAM)); });
    state.ResumeTiming();

    // The steps depend on each other: the grant supplies the id that connecting and updating need.
    // waitFor runs an event loop until each task is done, so the three never overlap.
    const Value grant = QCoro::waitFor(service->grant(QStringLiteral("Hermes"), permissions, scope));
    const QString id = QString::fromStdString(grantIdOf(grant));
    const auto connected = QCoro::waitFor(service->connectClient(AssistantClient::hermes, id));
    QCoro::waitFor(service->update(id, true, permissions, scope));
    if (!connected.connected || !service->endpoint()) state.SkipWithError("the connection failed");

    state.PauseTiming();
    // The service is shut down and destroyed before its grant is revoked and its folder removed,
    // so it is not running while they disappear.
    QCoro::waitFor(service->shutdown());
    service.reset();
    revokeDirectly(id.toStdString());
    QDir(folder).removeRecursively();
    // The next run begins by pausing, which needs a running timer.
    state.ResumeTiming();
  }
}
BENCHMARK(BM_AssistantConnectHermes)->Iterations(kConnections)->Unit(benchmark::kMillisecond);

// An atomic replace as the file layer makes one: a new private file beside
// the target, written and flushed, moved over it.
bool bareReplace(const std::string& target, const std::string& content) {
  const std::string temporary = target + ".tmp";
  // O_EXCL makes the open fail instead of writing into a temporary file that already exists, and
  // 0600 keeps the token in a profile readable by its owner only.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // A short write counts as failure. The flush comes before the rename so that the target's name
  // does not come to stand for unwritten data after a crash.
  const bool written = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()) &&
                       ::fsync(fd) == 0;
  ::close(fd);
  return written && ::rename(temporary.c_str(), target.c_str()) == 0;
}

void BM_BareConnectHermes(benchmark::State& state) {
  QTemporaryDir home;
  const std::string config = home.filePath(".hermes/config.yaml").toStdString();
  const std::string folder = QDir(bench_desktop::engine.root).filePath("bare-profiles").toStdString();
  const std::string entry = std::string(kOtherServer) +
                            "  quadrel:\n    command: \"/opt/q/quadrel_mcp\"\n    args:\n      - \"--profile\"\n";
  const std::string grantCommand = std::string(R"({"op":"assistant","command":{"action":"grant","name":"Hermes",)") +
                                   R"("scope":{"kind":"all_notes"},"permissions":)" + kPermissions +
                                   R"(,"enabled":false}})";
  const std::string list = R"({"op":"assistant","command":{"action":"list"}})";
  for (auto _ : state) {
    state.PauseTiming();
    writeFile(QString::fromStdString(config), kOtherServer);
    // `bareReplace` creates no folders, and the end of each run removes this one.
    QDir().mkpath(QString::fromStdString(folder));
    state.ResumeTiming();

    const std::optional<Value> made = bench_desktop::engine.data(grantCommand);
    if (!made) {
      state.SkipWithError("grant failed");
      // Every later step needs the id or the token from this reply, so the run cannot go on
      // without it.
      break;
    }
    const std::string id = grantIdOf(*made->find("grant"));
    const std::string profile = folder + "/" + id + ".json";
    bool done = bareReplace(profile, R"({"endpoint":null,"token":")" + made->find("token")->as_string() + "\"}");
    // `done` stands last so that the command is sent even after an earlier failure; placed first,
    // it would short-circuit the call away.
    done = bench_desktop::engine.data(list).has_value() && done;
    done = bench_desktop::engine.data(list).has_value() && done;
    const std::string lockPath = home.filePath(".hermes/.quadrel-assistant.lock").toStdString();
    const int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // LOCK_NB fails at once if another holder has the lock, instead of stalling the timed part.
    done = lock >= 0 && ::flock(lock, LOCK_EX | LOCK_NB) == 0 && done;
    done = bareReplace(folder + "/connection-hermes-" + id + ".json",
                       R"({"client":"hermes","id":")" + id + R"(","path":")" + config + "\"}") && done;
    done = bareReplace(config, entry + "      - \"" + profile + "\"\n") && done;
    // Closing the only descriptor releases the lock, which has covered the receipt and the
    // settings but not the update that follows.
    if (lock >= 0) ::close(lock);
    done = bench_desktop::engine.data(R"({"op":"assistant","command":{"action":"update","id":")" + id +
                                      R"(","scope":{"kind":"all_notes"},"permissions":)" + kPermissions +
                                      R"(,"enabled":true}})")
               .has_value() &&
           done;
    done = bench_desktop::engine.data(list).has_value() && done;
    // The second write of the same profile, with the same token and an address in place of null.
    // The address is only text here; no endpoint is started.
    done = bareReplace(profile, R"({"endpoint":"http://127.0.0.1:1/assistant","token":")" +
                                    made->find("token")->as_string() + "\"}") &&
           done;
    if (!done) state.SkipWithError("a bare step failed");

    state.PauseTiming();
    revokeDirectly(id);
    QDir(QString::fromStdString(folder)).removeRecursively();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_BareConnectHermes)->Iterations(kConnections)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return bench_desktop::runBenchmarks(argc, argv); }

// Opening an existing notebook at start: VaultAccess.initialize and unlock
// (index read, key read, engine open through the storage worker) beside a
// bare program that does the same two QtKeychain reads and one zelvan_open
// on the main thread. Both read the desktop keyring of a private session:
//   python3 apps/desktop/testing/session.py -- desktop_vault_bench
// The floor beside them: the bare program that also asks the Secret Service
// whether its default collection is unlocked before each read, as vault
// access must (a locked keyring reads as a missing entry).
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVariant>
#include <QEventLoop>
#include <QLibrary>
#include <QTemporaryDir>
#include <qt6keychain/keychain.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "json/write.h"
#include "vault/vault_access.h"

namespace {

using zelvan::ui::NativeBindings;
using zelvan::ui::SecureKeyStorage;
using zelvan::ui::VaultAccess;

QString supportFolder;
char* (*bareOpen)(const char*) = nullptr;
char* (*bareClose)() = nullptr;
void (*bareFree)(char*) = nullptr;

NativeBindings& engine() {
  static NativeBindings bindings({QStringLiteral(ZELVAN_REAL_NOTEBOOK), QString()});
  return bindings;
}

void BM_VaultAccessUnlock(benchmark::State& state) {
  for (auto _ : state) {
    VaultAccess access(SecureKeyStorage::keyring(), engine(), supportFolder);
    QCoro::waitFor(access.initialize());
    auto backend = QCoro::waitFor(access.unlock());
    state.PauseTiming();
    QCoro::waitFor(backend->close());
    state.ResumeTiming();
  }
}

// Whether the Secret Service's default collection is unlocked: two plain
// method calls on the session bus.
bool keyringUnlocked() {
  const QString secrets = QStringLiteral("org.freedesktop.secrets");
  QDBusConnection bus = QDBusConnection::sessionBus();
  QDBusMessage readAlias = QDBusMessage::createMethodCall(secrets, QStringLiteral("/org/freedesktop/secrets"),
                                                          QStringLiteral("org.freedesktop.Secret.Service"),
                                                          QStringLiteral("ReadAlias"));
  readAlias << QStringLiteral("default");
  const QDBusReply<QDBusObjectPath> alias = bus.call(readAlias);
  if (!alias.isValid()) return false;
  QDBusMessage get = QDBusMessage::createMethodCall(secrets, alias.value().path(),
                                                    QStringLiteral("org.freedesktop.DBus.Properties"),
                                                    QStringLiteral("Get"));
  get << QStringLiteral("org.freedesktop.Secret.Collection") << QStringLiteral("Locked");
  const QDBusReply<QDBusVariant> locked = bus.call(get);
  return locked.isValid() && !locked.value().variant().toBool();
}

std::optional<std::string> bareRead(const QString& name) {
  QKeychain::ReadPasswordJob job(QStringLiteral("zelvan"));
  job.setAutoDelete(false);
  job.setInsecureFallback(false);
  job.setKey(name);
  QEventLoop loop;
  QObject::connect(&job, &QKeychain::Job::finished, &loop, &QEventLoop::quit);
  job.start();
  loop.exec();
  if (job.error() != QKeychain::NoError) return std::nullopt;
  return job.textData().toStdString();
}

void bareUnlock(benchmark::State& state, bool checkLock) {
  const std::string root = (supportFolder + QStringLiteral("/zelvan/vault")).toStdString();
  for (auto _ : state) {
    if (checkLock && !keyringUnlocked()) {
      state.SkipWithError("the keyring is locked");
      break;
    }
    const std::optional<std::string> index = bareRead(VaultAccess::kIndexEntry);
    if (checkLock && !keyringUnlocked()) {
      state.SkipWithError("the keyring is locked");
      break;
    }
    const std::optional<std::string> key = bareRead(VaultAccess::kKeyEntry);
    if (!index || !key) {
      state.SkipWithError("an entry is missing");
      break;
    }
    core::json::Value request = core::json::Value::object();
    request.set("root", root);
    request.set("key_base64", *key);
    request.set("config", core::json::Value::object());
    char* opened = bareOpen(core::json::write(request)->c_str());
    const bool ok = opened != nullptr && std::strstr(opened, "\"ok\":true") != nullptr;
    bareFree(opened);
    state.PauseTiming();
    bareFree(bareClose());
    state.ResumeTiming();
    if (!ok) {
      state.SkipWithError("the notebook did not open");
      break;
    }
  }
}

void BM_BareKeychainOpen(benchmark::State& state) { bareUnlock(state, false); }
void BM_BareKeychainOpenCheckingLock(benchmark::State& state) { bareUnlock(state, true); }

BENCHMARK(BM_BareKeychainOpen)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);
BENCHMARK(BM_BareKeychainOpenCheckingLock)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);
BENCHMARK(BM_VaultAccessUnlock)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (!QDBusConnection::sessionBus().isConnected()) {
    std::fprintf(stderr, "run inside apps/desktop/testing/session.py\n");
    return 1;
  }

  // The first start: the index, the key and the notebook.
  QTemporaryDir support;
  supportFolder = support.path();
  {
    VaultAccess first(SecureKeyStorage::keyring(), engine(), supportFolder);
    QCoro::waitFor(first.initialize());
    auto backend = QCoro::waitFor(first.unlock());
    QCoro::waitFor(backend->close());
  }

  QLibrary library(QStringLiteral(ZELVAN_REAL_NOTEBOOK));
  bareOpen = reinterpret_cast<char* (*)(const char*)>(library.resolve("zelvan_open"));
  bareClose = reinterpret_cast<char* (*)()>(library.resolve("zelvan_close"));
  bareFree = reinterpret_cast<void (*)(char*)>(library.resolve("zelvan_free"));
  if (bareOpen == nullptr || bareClose == nullptr || bareFree == nullptr) {
    std::fprintf(stderr, "engine exports not found\n");
    return 1;
  }

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

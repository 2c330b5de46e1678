// A 60-minute 16 kHz WAV file imported from the home screen's recording
// area: the file chosen, the controller's import operation, the list
// reloaded and the new recording's note opened in the documents workspace.
// Beside it, in the same iterations, a bare program that sends the same
// {"op":"import_wav"} to the engine with zelvan_call and parses the reply
// with the project's JSON layer, and the controller's import operation
// alone. All reach the one open notebook of the backend.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QVBoxLayout>


#include <chrono>
#include <memory>
#include <string>

#include "attachments/file_dialogs.h"
#include "common/bench_desktop_engine.h"
#include "common/bench_idle_session.h"
#include "channel/src/clock.h"
#include "app/controller.h"
#include "engine/waits.h"
#include "home/home_screen.h"
#include "home/recording_area.h"
#include "instant_playback.h"
#include "json/write.h"

namespace {

using core::json::Value;
using bench_desktop::engine;

constexpr int kRate = 16'000;
constexpr int kMinutes = 60;

QString wavPath() { return QDir(engine.root).filePath(QStringLiteral("hour.wav")); }

// An hour of a quiet ramp, 16 kHz mono 16-bit PCM.
int writeHour() {
  const qint64 samples = static_cast<qint64>(kRate) * 60 * kMinutes;
  const qint64 bytes = samples * 2;
  const auto le = [](quint32 value, int size) {
    QByteArray out(size, 0);
    for (int i = 0; i < size; ++i) out[i] = static_cast<char>((value >> (8 * i)) & 0xff);
    return out;
  };
  QFile file(wavPath());
  if (!file.open(QIODevice::WriteOnly)) return 1;
  file.write("RIFF" + le(static_cast<quint32>(36 + bytes), 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(1, 2) +
             le(kRate, 4) + le(kRate * 2, 4) + le(2, 2) + le(16, 2) + "data" + le(static_cast<quint32>(bytes), 4));
  QByteArray second(kRate * 2, 0);
  for (int i = 0; i < kRate; ++i) second[2 * i] = static_cast<char>(i % 64);
  for (int s = 0; s < 60 * kMinutes; ++s) {
    if (file.write(second) != second.size()) return 1;
  }
  return file.flush() ? 0 : 1;
}

// The open dialog answers the hour's file at once.
class HourDialogs final : public zelvan::ui::FileDialogs {
 public:
  QCoro::Task<std::optional<QString>> openFile(QWidget*, QString, QString) override { co_return wavPath(); }
  QCoro::Task<QStringList> openFiles(QWidget*, QString, QString) override { co_return QStringList(); }
  QCoro::Task<std::optional<QString>> saveFile(QWidget*, QString, QString) override { co_return std::nullopt; }
  QCoro::Task<std::optional<QString>> chooseFolder(QWidget*, QString) override { co_return std::nullopt; }
};

// The bare program's import: the command written, sent and its reply parsed.
bool bareImport(std::int64_t now) {
  Value command = Value::object();
  command.set("op", "import_wav");
  command.set("path", wavPath().toStdString());
  command.set("title", "hour.wav");
  command.set("now_ms", now);
  const Value reply = engine.send(*core::json::write(command));
  benchmark::DoNotOptimize(reply);
  return reply.find("ok")->as_bool();
}

// The floor of the home's work, bare: the same import, then the commands
// that the two controller operations send after it (the list, the new
// recording and its speakers; its note; the list, the recording and its
// speakers again), each written, sent and parsed.
bool bareImportAndOpen(std::int64_t now) {
  Value command = Value::object();
  command.set("op", "import_wav");
  command.set("path", wavPath().toStdString());
  command.set("title", "hour.wav");
  command.set("now_ms", now);
  const std::optional<Value> imported = engine.data(*core::json::write(command));
  const Value* capture = imported ? imported->find("capture") : nullptr;
  const Value* id = capture ? capture->find("recording_id") : nullptr;
  if (!id || !id->is_string()) return false;
  const std::string recording = id->as_string();
  const std::string list = R"({"op":"list","query":""})";
  const std::string get = R"({"op":"get","id":")" + recording + R"("})";
  const std::string speakers = R"({"op":"speakers","command":{"action":"list","id":")" + recording + R"("}})";
  const std::string note =
      R"({"op":"documents","command":{"op":"for_recording","recording_id":")" + recording + R"("}})";
  for (const std::string* step : {&list, &get, &speakers, &note, &list, &get, &speakers}) {
    const std::optional<Value> reply = engine.data(*step);
    if (!reply) return false;
    benchmark::DoNotOptimize(*reply);
  }
  return true;
}

QCoro::Task<> importFromHome(QPointer<zelvan::ui::NotebookHome> home, bool& finished) {
  co_await zelvan::ui::importRecording(home);
  finished = true;
}

QCoro::Task<> importByController(zelvan::ui::NotebookController& controller, bool& finished) {
  co_await controller.importAudio(wavPath(), QStringLiteral("hour.wav"));
  finished = true;
}

void runUntil(const bool& done) {
  while (!done) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

double msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Each iteration imports the hour four times, one after the other, so that
// they share the disk's state: the bare command, the bare floor of the
// home's commands, the controller's import operation alone (the import,
// then the list reloaded), and the home's import to the note opened, which
// is the time reported. The counters give each one's mean and the home's
// ratios to the bare command and to the floor.
void BM_HomeImportBesideBare(benchmark::State& state) {
  channel::SystemClock clock;
  bench::IdleSession microphone;
  bench::IdleSession desktop;
  zelvan::testing::InstantPlayback playback;
  zelvan::ui::ControllerPlatform platform;
  platform.clock = &clock;
  platform.playback = &playback;
  platform.microphoneSession = &microphone;
  platform.desktopSession = &desktop;
  platform.deviceLanguage = QStringLiteral("en-US");
  zelvan::ui::NotebookController controller(engine.backend, engine.root, QStringLiteral("bench."), engine.root,
                                            platform);
  QCoro::waitFor(controller.initialize(true));
  HourDialogs dialogs;
  zelvan::ui::HomePages pages;
  zelvan::ui::addRecordingArea(pages);
  zelvan::ui::HomePlatform home;
  home.fileDialogs = &dialogs;
  QWidget window;
  window.resize(1280, 800);
  auto* screen = new zelvan::ui::NotebookHome(controller, nullptr, home, std::move(pages), &window);
  (new QVBoxLayout(&window))->addWidget(screen);
  window.show();
  QCoreApplication::processEvents();
  double bareMs = 0;
  double floorMs = 0;
  double controllerMs = 0;
  double homeMs = 0;
  std::int64_t now = 1'800'000'000'000;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (!bareImport(now++)) state.SkipWithError("bare import failed");
    bareMs += msSince(start);

    start = std::chrono::steady_clock::now();
    if (!bareImportAndOpen(now++)) state.SkipWithError("bare import and open failed");
    floorMs += msSince(start);

    bool imported = false;
    start = std::chrono::steady_clock::now();
    zelvan::ui::runDetached(importByController(controller, imported));
    runUntil(imported);
    controllerMs += msSince(start);

    const std::optional<QString> before = screen->openDocumentId();
    bool opened = false;
    start = std::chrono::steady_clock::now();
    zelvan::ui::runDetached(importFromHome(QPointer(screen), opened));
    runUntil(opened);
    const double home = msSince(start);
    homeMs += home;
    if (!screen->openDocumentId() || screen->openDocumentId() == before) state.SkipWithError("no note opened");
    state.SetIterationTime(home / 1000.0);
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["bare_ms"] = bareMs / runs;
  state.counters["floor_ms"] = floorMs / runs;
  state.counters["controller_ms"] = controllerMs / runs;
  state.counters["home_ms"] = homeMs / runs;
  state.counters["home_to_bare"] = homeMs / bareMs;
  state.counters["controller_to_bare"] = controllerMs / bareMs;
  state.counters["home_to_floor"] = homeMs / floorMs;
  delete screen;
}

BENCHMARK(BM_HomeImportBesideBare)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(4);

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  return bench_desktop::runBenchmarks<QApplication>(argc, argv, writeHour);
}

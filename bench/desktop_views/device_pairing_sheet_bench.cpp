// Opening the pairing sheet on a running invitation up to its first
// offscreen paint: the dialog is made, "Show pairing QR" asks the engine
// for the invitation's code again (a scripted engine that answers at once,
// over a scripted connection online with the account clock), the QR is
// drawn and the dialog painted. Beside it, a bare QDialog holding the same
// QR pixmap (made once) and labels; the same bare dialog that also encodes
// and draws the QR each time; and the floor of the required work, that one
// with its column scrolling at the sheet's width.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

#include <QCoro/QCoroTask>

#include <memory>

#include "bench_offscreen_main.h"
#include "channel/src/clock.h"
#include "devices/device_pairing.h"
#include "devices/device_pairing_sheet.h"
#include "devices/device_sync.h"
#include "json/parse.h"
#include "src/testing/scripted_engine.h"
#include "src/testing/scripted_transport.h"

namespace {

using core::json::Value;

const QString kBenchQr = QStringLiteral("quadrel:") + "/" + "/pair/v1/" + QString(43, QChar('q'));

Value benchJson(const char* text) { return *core::json::parse(text); }

QCoro::Task<> benchSettle(QCoro::Task<> task, bool* done) {
  co_await task;
  *done = true;
}

void benchRun(QCoro::Task<> task) {
  bool done = false;
  benchSettle(std::move(task), &done);
  while (!done) QCoreApplication::processEvents();
}

// An account connection online with the account clock and a running
// invitation whose code the engine shows again.
struct BenchPairing {
  channel::FakeClock clock;
  std::shared_ptr<zelvan::testing::TransportScript> script = std::make_shared<zelvan::testing::TransportScript>();
  zelvan::testing::ScriptedEngine engine;
  std::unique_ptr<zelvan::ui::DeviceSync> sync;
  std::unique_ptr<zelvan::ui::DevicePairing> pairing;

  BenchPairing() {
    engine.answers["peers/identity"].data = benchJson(R"({"endpoint_id":"e1"})");
    engine.answers["peers/list"].data = Value::array();
    engine.answers["account_session/load"].data = benchJson(
        R"({"url":"x","certificate":"","token":"t","account_id":"A","device_id":"D1","endpoint_id":"e1"})");
    sync = std::make_unique<zelvan::ui::DeviceSync>(engine, zelvan::testing::ScriptedTransport::opener(script),
                                                    zelvan::ui::DeviceSync::Callbacks{}, clock);
    benchRun(sync->initialize(Value::object(), true));
    script->idle = benchJson(
        R"({"requests":[],"status":{"phase":"online","active":true,"trust_pending":false,"account_id":"A",)"
        R"("device_id":"D1","devices":[],"account_clock":{"earliest_ms":1000000,"latest_ms":1000100,)"
        R"("valid_for_ms":60000}}})");
    benchRun(sync->poll());
    Value shown = benchJson(R"({"id":"I1","phase":"waiting","expires_at_ms":1300000,"code":"c"})");
    shown.set("qr", kBenchQr.toStdString());
    engine.answers["pairing/show"].data = shown;
    engine.answers["pairing/status"].data = benchJson(R"({"id":"I1","phase":"waiting","expires_at_ms":1300000})");
    pairing = std::make_unique<zelvan::ui::DevicePairing>(engine, *sync, clock);
    benchRun(pairing->restore());
  }
};

BenchPairing* benchPairing = nullptr;

void BM_PairingSheetOpen(benchmark::State& state) {
  if (!benchPairing) benchPairing = new BenchPairing;
  for (auto _ : state) {
    zelvan::ui::DevicePairingDialog dialog(*benchPairing->pairing);
    dialog.resize(560, 720);
    benchRun(dialog.sheet().showInvitation());
    paintNextFrame(dialog);
    state.PauseTiming();
    // The next opening finds the invitation without its code again.
    benchPairing->engine.calls.clear();
    benchRun(benchPairing->pairing->restore());
    state.ResumeTiming();
  }
  if (!benchPairing->pairing->qr()) state.SkipWithError("the sheet showed no QR");
}

// A bare dialog of the same labels and buttons with a QR label; with
// `encode`, the QR is encoded and drawn each time, else the pixmap is made
// once; with `scrolling`, the column scrolls at the sheet's width, as the
// sheet's content must (the floor of the required work).
void benchBareDialog(benchmark::State& state, bool encode, bool scrolling = false) {
  const QPixmap made = QPixmap::fromImage(zelvan::ui::pairingQrImage(kBenchQr, 248));
  for (auto _ : state) {
    QDialog dialog;
    dialog.resize(560, 720);
    QVBoxLayout* column = scrolling ? zelvan::ui::pairingScrollingColumn(&dialog, 500) : new QVBoxLayout(&dialog);
    for (const char* text :
         {"Pair with QR",
          "Sign in to the same active account on both devices. Scan this QR with your other phone. You can also "
          "allow sharing directly from the account device list.",
          "Private invitation \u00b7 expires after five minutes", "Waiting for the other device\u2026"}) {
      auto* label = new QLabel(QString::fromUtf8(text));
      label->setWordWrap(true);
      column->addWidget(label);
    }
    auto* qr = new QLabel;
    qr->setPixmap(encode ? QPixmap::fromImage(zelvan::ui::pairingQrImage(kBenchQr, 248)) : made);
    column->addWidget(qr);
    column->addWidget(new QPushButton(QStringLiteral("Cancel invitation")));
    column->addWidget(new QPushButton(QStringLiteral("Close")));
    paintNextFrame(dialog);
  }
}

void BM_BareDialogSamePixmap(benchmark::State& state) { benchBareDialog(state, false); }
void BM_BareDialogEncodingQr(benchmark::State& state) { benchBareDialog(state, true); }
void BM_BareScrollingDialogEncodingQr(benchmark::State& state) { benchBareDialog(state, true, true); }

}  // namespace

BENCHMARK(BM_PairingSheetOpen)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareDialogSamePixmap)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareDialogEncodingQr)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareScrollingDialogEncodingQr)->Unit(benchmark::kMicrosecond);

ZELVAN_OFFSCREEN_BENCHMARK_MAIN();

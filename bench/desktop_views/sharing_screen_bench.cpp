// The Sharing page listing 300 shares, from the list's reply to the first
// complete offscreen paint: the page is open with its list request waiting
// on a fake device connection; the timed part releases the reply, lets the
// client mirror it and the page build its cards, and paints. Beside it, the
// same run's bare floor: a QScrollArea holding 300 cards of the same plain
// QLabels and QPushButtons, built and painted.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <memory>

#include "bench_offscreen_main.h"
#include "channel/src/clock.h"
#include "fake_device_sync.h"
#include "sharing/sharing_screen.h"

namespace {

using core::json::Value;

constexpr int kBenchShares = 300;

// Shares received from another account, active: each card shows its four
// lines and four buttons.
Value benchList() {
  Value shares = Value::array();
  for (int index = 0; index < kBenchShares; ++index) {
    Value share = Value::object();
    share.set("id", "share-" + std::to_string(index));
    share.set("state", "active");
    share.set("owner_account", "B");
    share.set("owner_email", "owner" + std::to_string(index) + "@example.com");
    share.set("publisher_device", "P");
    share.set("recipient_account", "A");
    share.set("recipient_email", "me@example.com");
    share.set("resource_kind", "note");
    share.set("resource_id", "note-" + std::to_string(index));
    share.set("role", "viewer");
    share.set("generation", 2);
    share.set("include_media", index % 2 == 0);
    shares.push(std::move(share));
  }
  Value reply = Value::object();
  reply.set("shares", std::move(shares));
  return reply;
}

// The share cards that the paint placed, with a size.
int laidOutCards(QWidget& page) {
  int cards = 0;
  for (QFrame* card : page.findChildren<QFrame*>()) {
    if (card->property("role").toString() == QLatin1String("card") && card->isVisible() && card->height() > 0) ++cards;
  }
  return cards;
}

// Paints until every card has been placed, then the frame that shows them
// all: the first complete paint.
void paintAllCards(QWidget& window) {
  do {
    paintNextFrame(window);
  } while (laidOutCards(window) < kBenchShares);
  paintNextFrame(window);
}

void BM_SharingPage(benchmark::State& state) {
  const Value list = benchList();
  channel::FakeClock clock;
  for (auto _ : state) {
    state.PauseTiming();
    desktop_testing::FakeDeviceSync devices("A");
    zelvan::ui::Latch reply;
    devices.hold("list", list, reply);
    auto page = std::make_unique<zelvan::ui::SharingScreen>(devices, zelvan::ui::SharingScreenInputs{}, clock);
    page->resize(900, 700);
    page->show();
    while (devices.requests.empty()) QCoreApplication::processEvents();
    paintNextFrame(*page);
    state.ResumeTiming();
    reply.open();
    paintAllCards(*page);
    state.PauseTiming();
    if (page->rows().size() != std::size_t(kBenchShares)) {
      state.SkipWithError("the list was not shown");
      break;
    }
    page.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SharingPage)->Unit(benchmark::kMillisecond);

QWidget* bareCard(int index, QWidget* parent) {
  auto* card = new QFrame(parent);
  card->setProperty("role", QStringLiteral("card"));
  auto* column = new QVBoxLayout(card);
  column->addWidget(new QLabel("Owner: owner" + QString::number(index) + "@example.com", card));
  column->addWidget(new QLabel(QStringLiteral("Participant: me@example.com \u00b7 Can view"), card));
  column->addWidget(new QLabel(QStringLiteral("note \u00b7 Active"), card));
  column->addWidget(new QLabel(index % 2 == 0 ? QStringLiteral("Audio and files included")
                                              : QStringLiteral("Audio and files not shared"),
                               card));
  auto* buttons = new QHBoxLayout();
  for (const char* text : {"Enable shared sync on this device", "Leave shared item", "Block sender", "Report"}) {
    buttons->addWidget(new QPushButton(QString::fromUtf8(text), card));
  }
  column->addLayout(buttons);
  return card;
}

void BM_BareCards(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto area = std::make_unique<QScrollArea>();
    area->setWidgetResizable(true);
    area->resize(900, 700);
    area->show();
    paintNextFrame(*area);
    state.ResumeTiming();
    auto* body = new QWidget();
    auto* column = new QVBoxLayout(body);
    for (int index = 0; index < kBenchShares; ++index) column->addWidget(bareCard(index, body));
    area->setWidget(body);
    paintAllCards(*area);
    state.PauseTiming();
    area.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_BareCards)->Unit(benchmark::kMillisecond);

}  // namespace

ZELVAN_OFFSCREEN_BENCHMARK_MAIN();

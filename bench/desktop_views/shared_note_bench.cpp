// A shared note of 200 blocks and one recording with 2,000 timed transcript
// segments, from the engine's "get" answer to the first complete paint of
// a 1280 x 720 window offscreen.
// - BM_SharedNotePage: SharedNoteScreen made from the answer (every text
//   checked for its type and drawn as plain text, one time button per
//   segment, the note's translation surface), shown and painted.
// - BM_BareScrollArea: a QScrollArea holding the same 200 QLabels and
//   2,000 QPushButton + QLabel pairs, shown and painted.
// - BM_BareSelectableScrollArea: the same with selectable labels, as the
//   note's texts are: the floor of the page's required work.
#include <benchmark/benchmark.h>

#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QWidget>

#include <memory>
#include <string>

#include "bench_offscreen_main.h"
#include "channel/src/clock.h"
#include "fake_device_sync.h"
#include "json/value.h"
#include "sharing/shared_library_screen.h"
#include "sharing/shared_media_card.h"
#include "sharing/sharing_memberships.h"

namespace {

using core::json::Value;

constexpr int kBenchBlocks = 200;
constexpr int kBenchSegments = 2000;

std::string blockText(int index) { return "Block " + std::to_string(index) + " of the shared note, read-only."; }
std::string segmentText(int index) { return "Segment " + std::to_string(index) + " said in the meeting."; }
std::int64_t segmentStart(int index) { return std::int64_t(index) * 1500; }

const Value& benchAnswer() {
  static const Value answer = [] {
    Value blocks = Value::array();
    for (int index = 0; index < kBenchBlocks; ++index) {
      Value block = Value::object();
      block.set("text", blockText(index));
      blocks.push(std::move(block));
    }
    Value segments = Value::array();
    for (int index = 0; index < kBenchSegments; ++index) {
      Value segment = Value::object();
      segment.set("start_ms", segmentStart(index));
      segment.set("text", segmentText(index));
      segments.push(std::move(segment));
    }
    Value transcript = Value::object();
    transcript.set("segments", std::move(segments));
    Value recording = Value::object();
    recording.set("recording_id", "rec-1");
    recording.set("transcript", std::move(transcript));
    Value recordings = Value::array();
    recordings.push(std::move(recording));
    Value document = Value::object();
    document.set("id", "doc-1");
    document.set("title", "Shared planning notes");
    document.set("translations", Value::array());
    document.set("media_shared", false);
    document.set("blocks", std::move(blocks));
    document.set("recordings", std::move(recordings));
    Value item = Value::object();
    item.set("share_id", "share-1");
    item.set("owner_account", "B9");
    item.set("document", std::move(document));
    return item;
  }();
  return answer;
}

void BM_SharedNotePage(benchmark::State& state) {
  desktop_testing::FakeDeviceSync devices("A1");
  devices.reply("list", desktop_testing::shareList({}));
  zelvan::ui::SharingMemberships memberships(devices);
  channel::FakeClock clock;
  for (auto _ : state) {
    QWidget window;
    window.resize(1280, 720);
    auto* column = new QVBoxLayout(&window);
    zelvan::ui::SharedNoteInputs in;
    in.backend = &devices.engine;
    in.item = benchAnswer();
    in.devices = &devices;
    in.memberships = &memberships;
    in.accountId = QStringLiteral("A1");
    in.clock = &clock;
    column->addWidget(new zelvan::ui::SharedNoteScreen(std::move(in), &window));
    window.show();
    paintNextFrame(window);
  }
}
BENCHMARK(BM_SharedNotePage)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The bare page; with `selectable`, every label selectable as the shared
// note's texts must be (each then holds a text document of its own).
void bareScrollArea(benchmark::State& state, bool selectable) {
  const Qt::TextInteractionFlags interaction =
      selectable ? Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard : Qt::NoTextInteraction;
  for (auto _ : state) {
    QWidget window;
    window.resize(1280, 720);
    auto* column = new QVBoxLayout(&window);
    auto* scroll = new QScrollArea(&window);
    scroll->setWidgetResizable(true);
    auto* body = new QWidget;
    auto* list = new QVBoxLayout(body);
    for (int index = 0; index < kBenchBlocks; ++index) {
      auto* label = new QLabel(QString::fromStdString(blockText(index)), body);
      label->setTextFormat(Qt::PlainText);
      label->setWordWrap(true);
      label->setTextInteractionFlags(interaction);
      list->addWidget(label);
    }
    for (int index = 0; index < kBenchSegments; ++index) {
      list->addWidget(new QPushButton(
          zelvan::ui::SharedMediaCard::clockText(std::chrono::milliseconds(segmentStart(index))), body));
      auto* label = new QLabel(QString::fromStdString(segmentText(index)), body);
      label->setTextFormat(Qt::PlainText);
      label->setWordWrap(true);
      label->setTextInteractionFlags(interaction);
      list->addWidget(label);
    }
    scroll->setWidget(body);
    column->addWidget(scroll);
    window.show();
    paintNextFrame(window);
  }
}
void BM_BareScrollArea(benchmark::State& state) { bareScrollArea(state, false); }
BENCHMARK(BM_BareScrollArea)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_BareSelectableScrollArea(benchmark::State& state) { bareScrollArea(state, true); }
BENCHMARK(BM_BareSelectableScrollArea)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

ZELVAN_OFFSCREEN_BENCHMARK_MAIN();

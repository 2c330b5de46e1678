// A note's transcript of 5,000 segments with speaker labels, from the
// labels reply to the first painted frame, with the request interface
// answering at once, and a new view to its first frame; beside them, from
// the same texts, a bare word-wrapping QListView of the 5,000 texts; and a
// key in the find field.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QListView>
#include <QStringListModel>
#include <QVBoxLayout>

#include <memory>
#include <string>

#include "bench_offscreen_main.h"
#include "fake_notebook_api.h"
#include "notes/document_transcript.h"
#include "notes/documents_workspace.h"

namespace {

using core::json::Value;
using zelvan::testing::FakeNotebookApi;

constexpr int kSegments = 5000;
const QSize kWindow(430, 720);

QString segmentText(int i) {
  return QStringLiteral("Segment %1: the team agreed to ship the draft on Friday and to review it together.").arg(i);
}

Value recordingRecord() {
  Value segments = Value::array();
  for (int i = 0; i < kSegments; ++i) {
    Value segment = Value::object();
    segment.set("id", "s" + std::to_string(i));
    segment.set("start_ms", std::int64_t{i} * 4000);
    segment.set("end_ms", std::int64_t{i} * 4000 + 3500);
    segment.set("text", segmentText(i).toStdString());
    segments.push(std::move(segment));
  }
  Value revision = Value::object();
  revision.set("id", "V1");
  revision.set("source", "model");
  Value transcript = Value::object();
  transcript.set("revision", std::move(revision));
  transcript.set("segments", std::move(segments));
  Value transcripts = Value::array();
  transcripts.push(std::move(transcript));
  Value capture = Value::object();
  capture.set("recording_id", "R1");
  capture.set("state", "ready");
  Value record = Value::object();
  record.set("title", "Long meeting");
  record.set("version", 1);
  record.set("capture", std::move(capture));
  record.set("transcripts", std::move(transcripts));
  return record;
}

Value labelsReply() {
  Value speakers = Value::object();
  for (int i = 0; i < kSegments; ++i) {
    Value names = Value::array();
    names.push(i % 2 ? "Ana" : "Bo");
    speakers.set("s" + std::to_string(i), std::move(names));
  }
  Value reply = Value::object();
  reply.set("transcript_speakers", std::move(speakers));
  return reply;
}

// The view's inputs: the recording, and a request interface that answers
// the labels at once.
zelvan::ui::DocumentTranscriptInputs transcriptInputs(channel::Clock& clock) {
  auto api = std::make_shared<FakeNotebookApi>();
  api->answer("speakers", "list", labelsReply());
  zelvan::ui::DocumentTranscriptInputs inputs;
  inputs.recordings.emplace_back(recordingRecord());
  inputs.documentId = "N";
  inputs.backend = api;
  inputs.clock = &clock;
  return inputs;
}

// The labels reply arrives; the transcript is drawn with them.
void BM_TranscriptLabelsToFrame(benchmark::State& state) {
  channel::FakeClock clock;
  const zelvan::ui::DocumentTranscriptInputs inputs = transcriptInputs(clock);
  zelvan::ui::DocumentTranscript view(inputs, zelvan::ui::WorkspaceShell::plain());
  view.resize(kWindow);
  view.show();
  paintNextFrame(view);
  for (auto _ : state) {
    view.loadSpeakerLabels();
    paintNextFrame(view);
  }
}
BENCHMARK(BM_TranscriptLabelsToFrame)->Unit(benchmark::kMillisecond);

// A new view of the transcript, its labels answered at once, to its first
// frame: nothing measured before.
void BM_TranscriptOpensToFrame(benchmark::State& state) {
  channel::FakeClock clock;
  const zelvan::ui::DocumentTranscriptInputs inputs = transcriptInputs(clock);
  std::unique_ptr<zelvan::ui::DocumentTranscript> view;
  for (auto _ : state) {
    view = std::make_unique<zelvan::ui::DocumentTranscript>(inputs, zelvan::ui::WorkspaceShell::plain());
    view->resize(kWindow);
    view->show();
    paintNextFrame(*view);
  }
}
BENCHMARK(BM_TranscriptOpensToFrame)->Unit(benchmark::kMillisecond);

// A key in the find field while every segment matches, then while a few
// do: exact words on the device, drawn again.
void BM_TranscriptFindKeyToFrame(benchmark::State& state) {
  channel::FakeClock clock;
  const zelvan::ui::DocumentTranscriptInputs inputs = transcriptInputs(clock);
  zelvan::ui::DocumentTranscript view(inputs, zelvan::ui::WorkspaceShell::plain());
  view.resize(kWindow);
  view.show();
  paintNextFrame(view);
  bool all = false;
  for (auto _ : state) {
    all = !all;
    view.changeQuery(all ? QStringLiteral("friday") : QStringLiteral("segment 12"));
    paintNextFrame(view);
  }
}
BENCHMARK(BM_TranscriptFindKeyToFrame)->Unit(benchmark::kMillisecond);

void BM_BareListView(benchmark::State& state) {
  QStringList texts;
  for (int i = 0; i < kSegments; ++i) texts << segmentText(i);
  QWidget window;
  window.resize(kWindow);
  auto* layout = new QVBoxLayout(&window);
  window.show();
  std::unique_ptr<QListView> list;
  QStringListModel model;
  for (auto _ : state) {
    list = std::make_unique<QListView>();
    list->setWordWrap(true);
    list->setResizeMode(QListView::Adjust);
    model.setStringList(texts);
    list->setModel(&model);
    layout->addWidget(list.get());
    paintNextFrame(window);
  }
}
BENCHMARK(BM_BareListView)->Unit(benchmark::kMillisecond);


}  // namespace

ZELVAN_OFFSCREEN_BENCHMARK_MAIN()

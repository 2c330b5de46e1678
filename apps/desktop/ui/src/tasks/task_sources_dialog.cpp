/*
 * Shows the saved passages behind one task, fetched through a loader the caller supplies when the
 * dialog is first shown. A load moves the dialog between loading, failed and loaded, held in three
 * fields, and the content is rebuilt from them after each change. Each passage becomes a framed
 * block whose buttons hand its source, completed with the task's document id, to the caller's
 * callbacks. Opening a source closes the dialog, playing one leaves it open.
 */
#include "tasks/task_sources_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QVBoxLayout>

#include "engine/engine_record.h"
#include "engine/lifetime.h"
#include "engine/medium_date.h"
#include "engine/waits.h"
#include "widgets/controls.h"
#include "widgets/icons.h"

namespace zelvan::ui {

namespace {

using core::json::Value;

constexpr int kSourcesHeight = 420;

// "mm:ss–mm:ss" when both ends are integers.
std::optional<QString> sourceRange(const Value& source) {
  // Gives nothing if an end is missing, is not an integer or does not fit 64 bits; the block then
  // leaves the times out.
  const Value* start = source.find("start_ms");
  const Value* end = source.find("end_ms");
  if (!start || !end || !start->is_integer() || !end->is_integer()) return std::nullopt;
  const std::optional<std::int64_t> from = start->to_i64();
  const std::optional<std::int64_t> to = end->to_i64();
  if (!from || !to) return std::nullopt;
  return formatTime(*from) + QStringLiteral("–") + formatTime(*to);
}

// False for a missing key as well as for null or a number.
bool isText(const Value& record, const char* key) {
  const Value* value = record.find(key);
  return value && value->is_string();
}

}  // namespace

// Builds the fixed parts once: heading, scroll area and Close button. Only content_ is refilled
// later, so redraw() must not run before it exists.
TaskSourcesDialog::TaskSourcesDialog(NoteTask task, Loader loader, SourceAction onOpenSource,
                                     SourceAction onPlaySource, QWidget* parent)
    : QDialog(parent), task_(std::move(task)), loader_(std::move(loader)), onOpenSource_(std::move(onOpenSource)),
      onPlaySource_(std::move(onPlaySource)) {
  const QString title = task_.title();
  setWindowTitle(title);
  setAccessibleName(title);
  auto* layout = new QVBoxLayout(this);
  auto* heading = new QLabel(title, this);
  heading->setWordWrap(true);
  QFont headingFont = heading->font();
  headingFont.setBold(true);
  heading->setFont(headingFont);
  layout->addWidget(heading);
  auto* scroll = new QScrollArea(this);
  // Lets the body follow the width of the scroll area, which the wrapping labels need.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setMaximumWidth(kWidth);
  scroll->setMinimumHeight(kSourcesHeight);
  auto* body = new QWidget(scroll);
  content_ = new QVBoxLayout(body);
  scroll->setWidget(body);
  layout->addWidget(scroll, 1);
  auto* actions = new QHBoxLayout;
  actions->addStretch();
  QPushButton* close = flatButton(QStringLiteral("Close"), this);
  connect(close, &QPushButton::clicked, this, &QDialog::reject);
  actions->addWidget(close);
  layout->addLayout(actions);
  redraw();
}

TaskSourcesDialog::~TaskSourcesDialog() = default;

// Loading waits for the first show, and showing the dialog again does not repeat it.
void TaskSourcesDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  if (started_) return;
  started_ = true;
  runDetached(load());
}

QCoro::Task<> TaskSourcesDialog::load() {
  // Each load takes a new number. If run 2 starts while run 1 is waiting, the late reply of run 1
  // finds 1 != 2 and is dropped.
  const int run = ++run_;
  loading_ = true;
  failed_ = false;
  result_.reset();
  redraw();
  const Lifetime life(this, [this, run] { return run == run_; });
  // The copy lives in the coroutine frame, so the loader outlasts the await even if the dialog
  // does not.
  const Loader loader = loader_;
  std::optional<SourceAttribution> result;
  // A failed request and a reply that cannot be parsed end alike: the result stays empty, which is
  // what marks the load as failed.
  try {
    const Value reply = co_await loader();
    result.emplace(SourceAttribution::fromJson(reply));
  } catch (...) {
    logCaught();
  }
  // Must come before any member is touched, as the state may by now belong to a newer run.
  if (!life) co_return;
  loading_ = false;
  failed_ = !result;
  result_ = std::move(result);
  redraw();
}

// Works on its own copy of the item's source. A task without a note gets an explicit null as
// document id.
Value TaskSourcesDialog::source(const AttributedSource& item) const {
  Value reference = item.source();
  const std::optional<QString> documentId = task_.documentId();
  reference.set("document_id", documentId ? Value(documentId->toStdString()) : Value());
  return reference;
}

// Adds only the parts the record has, so a block may consist of little more than the explanation
// why it cannot be played.
QWidget* TaskSourcesDialog::block(const AttributedSource& item, QWidget* parent) {
  auto* frame = new QFrame(parent);
  frame->setFrameShape(QFrame::StyledPanel);
  auto* layout = new QVBoxLayout(frame);
  const Value& record = item.record();
  const Value range = item.source();
  if (const std::optional<QString> title = optionalRecordText(record, "recording_title")) {
    layout->addWidget(new QLabel(*title, frame));
  }
  if (const std::optional<QString> times = sourceRange(range)) layout->addWidget(new QLabel(*times, frame));
  if (const std::optional<QString> text = optionalRecordText(record, "text")) {
    auto* passage = new QLabel(*text, frame);
    passage->setWordWrap(true);
    passage->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    layout->addWidget(passage);
  }
  const bool playable = item.playable();
  if (!playable) {
    auto* explanation = new QLabel(item.explanation(), frame);
    explanation->setWordWrap(true);
    explanation->setEnabled(false);
    layout->addWidget(explanation);
  }
  auto* row = new QHBoxLayout;
  const bool recording = isText(range, "recording_id");
  // Opening needs the available flag and something to open. With both ids present the recording
  // decides the label.
  if (recordFlag(record, "available") && (recording || isText(range, "block_id"))) {
    QPushButton* open =
        flatButton(recording ? QStringLiteral("Show transcript") : QStringLiteral("Open source"), frame);
    const Value reference = source(item);
    connect(open, &QPushButton::clicked, this, [this, reference] {
      // The callback is copied before accept(), so the call after closing does not read it from
      // the dialog.
      const SourceAction action = onOpenSource_;
      accept();
      if (action) action(reference);
    });
    row->addWidget(open);
  }
  // Without a play callback the button is left out, even for a playable passage.
  if (playable && onPlaySource_) {
    QPushButton* play = flatButton(QStringLiteral("Play this segment"), frame);
    play->setIcon(makeIcon(Icon::play, palette().color(QPalette::ButtonText), 18));
    const Value reference = source(item);
    connect(play, &QPushButton::clicked, this, [this, reference] {
      if (onPlaySource_) onPlaySource_(reference);
    });
    row->addWidget(play);
  }
  row->addStretch();
  layout->addLayout(row);
  return frame;
}

void TaskSourcesDialog::redraw() {
  // The old content goes first, since every branch below only adds widgets.
  clearLayout(content_);
  QWidget* body = content_->parentWidget();
  // Loading is tested first and also covers the time before the first load. Past this and the
  // failed branch result_ is set, so the branches below may dereference it.
  if (loading_ || (!failed_ && !result_)) {
    auto* busy = new QProgressBar(body);
    // An empty range makes Qt show a busy bar without a percentage.
    busy->setRange(0, 0);
    busy->setMaximumWidth(48);
    busy->setAccessibleName(QStringLiteral("Loading source passages"));
    content_->addWidget(busy, 0, Qt::AlignCenter);
  } else if (failed_) {
    auto* message = new QLabel(QStringLiteral("Could not load source passages. Your task is unchanged."), body);
    message->setWordWrap(true);
    content_->addWidget(message);
    QPushButton* retry = flatButton(QStringLiteral("Retry"), body);
    // Calls load() directly, because the show handler starts it only once.
    connect(retry, &QPushButton::clicked, this, [this] { runDetached(load()); });
    content_->addWidget(retry, 0, Qt::AlignLeft);
  } else if (result_->items.empty()) {
    content_->addWidget(new QLabel(QStringLiteral("No matching saved passage is available."), body));
  } else {
    for (const AttributedSource& item : result_->items) content_->addWidget(block(item, body));
  }
  // Takes up the spare height, so short content stays at the top.
  content_->addStretch();
}

}  // namespace zelvan::ui

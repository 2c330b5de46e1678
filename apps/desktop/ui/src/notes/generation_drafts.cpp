/*
 * Lists a recording's unfinished generation attempts in a collapsible panel that is rebuilt from
 * member state. A load asks the backend for one page, filters the reply down to attempts worth
 * showing, stores them with the unreadable count and the cursor of the next page, and then
 * redraws. Changing the inputs empties that state and starts a new load, which makes replies still
 * on their way stale. The panel hides itself while it has nothing to tell.
 */
#include "notes/generation_drafts.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <exception>
#include <utility>

#include "engine/engine_record.h"
#include "engine/lifetime.h"
#include "engine/waits.h"
#include "widgets/controls.h"

namespace zelvan::ui {

namespace {

using core::json::Value;

QCoro::Task<Value> listDrafts(NotebookApi& backend, QString recordingId,
                              std::optional<std::int64_t> before) {
  Value command = Value::object();
  command.set("action", "list");
  command.set("recording_id", recordingId.toStdString());
  // The first page is asked for with an explicit null; a later one carries the cursor of the
  // previous reply, such as 9.
  command.set("before", before ? Value(*before) : Value());
  Value request = Value::object();
  request.set("op", "generation_job");
  request.set("command", std::move(command));
  co_return co_await backend.call(std::move(request));
}

// The attempts that stopped early and kept some output, in the reply's
// order.
std::vector<Value> unfinishedAttempts(const Value& reply) {
  std::vector<Value> out;
  const Value* jobs = recordMember(reply, "jobs");
  if (!jobs || !jobs->is_array()) return out;
  for (const Value& job : jobs->as_array()) {
    const Value* attempts = recordMember(job, "attempts");
    if (!attempts || !attempts->is_array()) continue;
    for (const Value& attempt : attempts->as_array()) {
      // An attempt without a "complete" member counts as unfinished.
      if (!attempt.is_object() || recordFlag(attempt, "complete")) continue;
      if (optionalRecordText(attempt, "raw").value_or(QString()).isEmpty()) continue;
      out.push_back(attempt);
    }
  }
  return out;
}

}  // namespace

GenerationDrafts::GenerationDrafts(std::shared_ptr<NotebookApi> backend, QString recordingId,
                                   std::int64_t noteVersion, QWidget* parent)
    : QWidget(parent), backend_(std::move(backend)), recordingId_(std::move(recordingId)), noteVersion_(noteVersion) {
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(0, 0, 0, 0);
  redraw();
  nextTurn(this, [this] { runDetached(load(false)); });
}

void GenerationDrafts::setInputs(QString recordingId, std::int64_t noteVersion) {
  // Equal inputs keep the pages already loaded instead of going back to the first.
  if (recordingId == recordingId_ && noteVersion == noteVersion_) return;
  recordingId_ = std::move(recordingId);
  noteVersion_ = noteVersion;
  drafts_.clear();
  next_.reset();
  unreadable_ = 0;
  redraw();
  runDetached(load(false));
}

// A cursor alone is enough: a first page may hold no unfinished attempt while older pages do, and
// the button that reaches them must show.
bool GenerationDrafts::hasContent() const { return !drafts_.empty() || unreadable_ > 0 || error_ || next_; }

QCoro::Task<> GenerationDrafts::load(bool more) {
  // The number tells apart two loads for the same recording and version, which the other two
  // comparisons below would both accept.
  const int load = ++loads_;
  const QString recording = recordingId_;
  const std::int64_t version = noteVersion_;
  const Lifetime life(this, [this, load, recording, version] {
    return load == loads_ && recording == recordingId_ && version == noteVersion_;
  });
  loading_ = true;
  redraw();
  std::optional<std::int64_t> before;
  if (more) before = next_;
  std::optional<Value> reply;
  try {
    // The copied recording is used because setInputs may replace the member while this waits.
    reply = co_await listDrafts(*backend_, recording, before);
  } catch (...) {
    logCaught();
  }
  // Stands before the first write after the wait, so that a superseded load neither ends the newer
  // one's loading state nor changes its list.
  life.check();
  loading_ = false;
  // Drafts, count and cursor stay as they were, so the button can ask for the same page again.
  if (!reply) {
    error_ = kLoadFailed;
    redraw();
    co_return;
  }
  std::vector<Value> found = unfinishedAttempts(*reply);
  // The old list goes only once a reply is there; a failed reload leaves it standing.
  if (!more) drafts_.clear();
  for (Value& attempt : found) drafts_.push_back(std::move(attempt));
  const Value* unreadable = recordMember(*reply, "unreadable");
  const std::int64_t count = unreadable ? unreadable->to_i64().value_or(0) : 0;
  // An older page adds to the count (1 and then 1 gives 2), while a first page replaces it.
  unreadable_ = more ? unreadable_ + count : count;
  const Value* next = recordMember(*reply, "next");
  // A null or missing cursor ends the paging, and redraw then leaves out the button.
  next_ = next ? next->to_i64() : std::nullopt;
  error_.reset();
  redraw();
}

void GenerationDrafts::redraw() {
  // Read before the layout is cleared, since the new group starts from this value; otherwise each
  // redraw would close a panel the user had opened.
  if (group_) expanded_ = group_->expanded();
  clearLayout(column_);
  // The return below can leave the panel without a group, and the next redraw must then find null
  // here.
  group_ = nullptr;
  setVisible(hasContent());
  if (!hasContent()) return;
  group_ = new ExpandableGroup(
      QStringLiteral("Saved unfinished drafts (%1)").arg(drafts_.size()),
      QStringLiteral("Generate notes again to resume. Completed sections are kept; earlier attempts stay here."),
      expanded_, this);
  QVBoxLayout* content = group_->content();
  if (next_) {
    QPushButton* older = themedButton(QStringLiteral("Load older drafts"), "text", group_);
    // Disabled during a load, so a second click cannot request the same page twice.
    older->setEnabled(!loading_);
    connect(older, &QPushButton::clicked, this, [this] { runDetached(load(true)); });
    content->addWidget(older, 0, Qt::AlignLeft);
  }
  if (error_) {
    QLabel* error = wrappedLabel(*error_, nullptr, group_);
    error->setProperty("tone", QStringLiteral("error"));
    content->addWidget(error);
  }
  if (unreadable_ > 0) {
    content->addWidget(wrappedLabel(
        QString::number(unreadable_) +
            QStringLiteral(" saved attempts could not be read. You can still start a new generation."),
        nullptr, group_));
  }
  for (const Value& draft : drafts_) {
    const Value* index = recordMember(draft, "index");
    // Stored indexes start at 0, so index 3 reads "Part 4"; a missing or non-integer index reads
    // "Part 1".
    const std::int64_t part = (index ? index->to_i64().value_or(0) : 0) + 1;
    content->addWidget(styledLabel(
        QStringLiteral("Part ") + QString::number(part) + QStringLiteral(" · Unfinished model output"), "label",
        group_));
    QLabel* raw = wrappedLabel(optionalRecordText(draft, "raw").value_or(QString()), nullptr, group_);
    raw->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    content->addWidget(raw);
  }
  column_->addWidget(group_);
}

}  // namespace zelvan::ui

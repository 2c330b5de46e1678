/*
 * Shows the speaker labels of one recording and sends the user's corrections to the backend. load
 * fetches the reply to "list" into reply_, and redraw builds the panel anew from that reply and
 * the host's state. Turns go into a SpeakerTurnList, which makes row widgets as they come into
 * view. select, rename and assign each build a command and pass it to change, which lets the host
 * perform it and then loads again. The work runs in detached coroutines guarded by Lifetime or
 * QPointer, since the panel can be destroyed while a call is pending.
 */
#include "speech/speaker_tools.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QStandardItemModel>
#include <QToolButton>
#include <QVBoxLayout>

#include <utility>

#include "engine/engine_record.h"
#include "engine/lifetime.h"
#include "engine/storage_scheduler.h"
#include "engine/waits.h"
#include "records/note.h"
#include "widgets/controls.h"
#include "widgets/flow_layout.h"

namespace zelvan::ui {

namespace {

using core::json::Value;

const QString kHelpWithModel = QStringLiteral(
    "Identifies up to 8 speakers automatically on the original audio. Listen and correct labels below. This labels "
    "voices; it does not separate their audio.");
const QString kHelpWithoutModel = QStringLiteral(
    "Runs locally on the original audio. Auto counts and labels can be imperfect; choose a known count or correct "
    "labels below. This labels voices; it does not separate their audio.");

// A missing member and a member of another type both give an empty text.
QString speakerText(const Value* value) {
  return value && value->is_string() ? QString::fromStdString(value->as_string()) : QString();
}

// The backend is held by reference across the await, so it must outlive the call; the command
// belongs to the coroutine.
QCoro::Task<> sendSpeakerCommand(NotebookApi& backend, Value command) {
  Value request = Value::object();
  request.set("op", "speakers");
  request.set("command", std::move(command));
  co_await backend.call(std::move(request));
}

// The change as an operation of the host, made outside a coroutine.
std::function<QCoro::Task<>()> speakerChange(NotebookApi& backend, Value command) {
  // The command is copied at each call, so the operation can be run more than once. The backend is
  // captured by reference and must outlive it.
  return [&backend, command] { return sendSpeakerCommand(backend, command); };
}

// The await goes through life because the panel may be destroyed while the dialog is open, and
// tools is dereferenced right after it.
QCoro::Task<> runRename(QPointer<SpeakerTools> tools, QString speakerId, QString current) {
  const Lifetime life(tools);
  const std::optional<QString> name = co_await life(SpeakerNameDialog::ask(tools, std::move(current)));
  if (name) co_await tools->rename(std::move(speakerId), *name);
}

}  // namespace

// The turn list.

SpeakerTurnList::SpeakerTurnList(std::size_t rows, RowMaker makeRow, QWidget* parent)
    : QScrollArea(parent), rows_(rows), makeRow_(std::move(makeRow)) {
  setFixedHeight(kHeight);
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setAccessibleName(QStringLiteral("Speaker turns"));
  canvas_ = new QWidget(this);
  // The canvas has its full height before any row exists, so the scroll bar covers the whole list
  // and row i belongs at i * kRowHeight.
  canvas_->setFixedHeight(static_cast<int>(rows_) * kRowHeight);
  setWidget(canvas_);
  setWidgetResizable(false);
  connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { buildVisible(); });
}

void SpeakerTurnList::resizeEvent(QResizeEvent* event) {
  QScrollArea::resizeEvent(event);
  canvas_->setFixedWidth(viewport()->width());
  // The rows are placed by hand and not by a layout, so those already built have to be given the
  // new width here.
  for (auto& [index, row] : built_) row->setFixedWidth(viewport()->width());
  buildVisible();
}

// buildVisible does nothing while the list is hidden, so the first rows are made here, when the
// section opens.
void SpeakerTurnList::showEvent(QShowEvent* event) {
  QScrollArea::showEvent(event);
  buildVisible();
}

void SpeakerTurnList::buildVisible() {
  // A closed section builds nothing.
  if (rows_ == 0 || !isVisible()) return;
  const int top = verticalScrollBar()->value();
  const std::size_t first = static_cast<std::size_t>(std::max(0, top / kRowHeight));
  // If rows were 40 high, a position of 100 in a viewport of 200 would give first = 100 / 40 = 2
  // and last = 300 / 40 + 1 = 8, one row of reserve below the edge. The unsigned rows_ - 1 relies
  // on the check for zero rows above.
  const std::size_t last =
      std::min(rows_ - 1, static_cast<std::size_t>((top + viewport()->height()) / kRowHeight) + 1);
  for (std::size_t index = first; index <= last; ++index) {
    // A row is built once and then kept, so scrolling back over it does not make a second widget
    // on top of the first.
    if (built_.count(index)) continue;
    QWidget* row = makeRow_(index, canvas_);
    row->setGeometry(0, static_cast<int>(index) * kRowHeight, viewport()->width(), kRowHeight);
    // A child added to a parent that is already visible stays hidden until it is shown itself.
    row->show();
    built_[index] = row;
  }
}

// The name dialog.

SpeakerNameDialog::SpeakerNameDialog(const QString& name, QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("Name speaker"));
  setAccessibleName(QStringLiteral("Name speaker"));
  auto* column = new QVBoxLayout(this);
  column->addWidget(styledLabel(QStringLiteral("Name speaker"), "title", this));
  column->addWidget(styledLabel(QStringLiteral("Name"), "label", this));
  field_ = new QLineEdit(name, this);
  field_->setAccessibleName(QStringLiteral("Name"));
  column->addWidget(field_);
  auto* actions = new QHBoxLayout;
  actions->addStretch(1);
  QPushButton* cancel = flatButton(QStringLiteral("Cancel"), this);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  actions->addWidget(cancel);
  QPushButton* save = themedButton(QStringLiteral("Save"), "filled", this);
  connect(save, &QPushButton::clicked, this, &QDialog::accept);
  actions->addWidget(save);
  column->addLayout(actions);
  connect(field_, &QLineEdit::returnPressed, this, &QDialog::accept);
  field_->setFocus();
}

namespace {

// The dialog's answer: the typed text after "Save", none otherwise or when
// it went away unanswered. Wired outside the coroutine that awaits it.
OneShot<std::optional<QString>> nameAnswer(SpeakerNameDialog* dialog) {
  // The copies held by the two handlers stand for the same answer. Whichever handler runs first
  // completes it, and the done() checks keep the other from completing it again.
  OneShot<std::optional<QString>> answer;
  const QPointer<SpeakerNameDialog> guarded(dialog);
  QObject::connect(dialog, &QDialog::finished, dialog, [guarded, answer](int result) mutable {
    if (answer.done()) return;
    if (result == QDialog::Accepted && guarded) {
      answer.complete(guarded->field()->text());
    } else {
      answer.complete(std::nullopt);
    }
  });
  // Qt does not emit finished when an open dialog is deleted, for instance along with its parent.
  // Without this handler the coroutine in ask would go on waiting.
  afterDestroyed(dialog, [answer]() mutable {
    if (!answer.done()) answer.complete(std::nullopt);
  });
  return answer;
}

}  // namespace

QCoro::Task<std::optional<QString>> SpeakerNameDialog::ask(QWidget* parent, QString name) {
  QPointer<SpeakerNameDialog> dialog = new SpeakerNameDialog(name, parent);
  const OneShot<std::optional<QString>> answer = nameAnswer(dialog);
  // open returns at once, so the result can arrive only through the handlers, which are connected
  // before this.
  dialog->open();
  const std::optional<QString> typed = co_await answer;
  // The pointer is null when the dialog was destroyed with its parent. deleteLater is used because
  // the coroutine may be resumed from within the dialog's own finished signal.
  if (dialog) dialog->deleteLater();
  // A name of spaces alone counts as no answer, the same as Cancel; " Guest " comes back as
  // "Guest".
  if (!typed || typed->trimmed().isEmpty()) co_return std::nullopt;
  co_return typed->trimmed();
}

// The panel.

SpeakerTools::SpeakerTools(SpeakerToolsHost& host, QString recordingId, bool hasAudio, QWidget* parent)
    : QWidget(parent), host_(host), recordingId_(std::move(recordingId)), hasAudio_(hasAudio) {
  setObjectName(QStringLiteral("speakerTools"));
  if (ChangeSignal* changes = host_.changes()) connect(changes, &ChangeSignal::changed, this, &SpeakerTools::hostChanged);
  // Draws the panel from the host's state at once, so it is not blank while the first reply is on
  // its way.
  redraw();
  runDetached(load());
}

void SpeakerTools::setInputs(QString recordingId, bool hasAudio) {
  // A new fetch is needed for another recording, or when an identification has completed since the
  // last load. In other cases the reply at hand still holds.
  const bool same = recordingId == recordingId_ && host_.identification().completions == seenCompletions_;
  recordingId_ = std::move(recordingId);
  hasAudio_ = hasAudio;
  if (same) {
    // A change of the host that the panel does not show (a position of
    // the playing audio) leaves its controls as they are.
    if (drawn_ != hostShown()) redraw();
    return;
  }
  // Dropped before the redraw, so the labels of the earlier recording do not stand under the new
  // one while the load runs.
  reply_.reset();
  redraw();
  runDetached(load());
}

// Handing back the current inputs leaves the host's completion count and shown state as the only
// things that can have changed.
void SpeakerTools::hostChanged() { setInputs(recordingId_, hasAudio_); }

// The host state that redraw depends on. Something redraw newly reads from the host belongs here
// as well, or a change of it alone will not refresh the panel.
SpeakerTools::HostShown SpeakerTools::hostShown() const {
  return {host_.busy(), host_.processingRunning(), host_.speakerModelPath().has_value(), hasAudio_,
          host_.identification()};
}

Value SpeakerTools::command(const char* action) const {
  Value command = Value::object();
  command.set("id", recordingId_.toStdString());
  command.set("action", action);
  return command;
}

QCoro::Task<> SpeakerTools::load() {
  // life stops holding once a later load has raised generation_, so when two loads overlap the
  // reply of the earlier one is dropped.
  const int generation = ++generation_;
  // Stored before the call, so an identification that completes while the reply is pending still
  // differs in setInputs and brings another load.
  seenCompletions_ = host_.identification().completions;
  const Lifetime life(this, [this, generation] { return generation == generation_; });
  Value request = Value::object();
  request.set("op", "speakers");
  request.set("command", command("list"));
  std::optional<Value> reply;
  try {
    reply = co_await life(host_.backend().call(std::move(request)));
  } catch (...) {
    logCaught();
  }
  // Checked before a member is touched, on success and failure alike: the panel may be gone, or a
  // later load may have taken over.
  if (!life) co_return;
  if (reply) {
    reply_ = std::move(reply);
    error_.reset();
  } else {
    // An earlier reply is left in place, so labels that were already loaded stay visible above the
    // message.
    error_ = kLoadFailed;
  }
  redraw();
}

QCoro::Task<> SpeakerTools::change(Value command) {
  const Lifetime life(this);
  // The operation holds the backend and the command but not the panel, so it does not depend on
  // the panel while the host performs it.
  std::function<QCoro::Task<>()> operation = speakerChange(host_.backend(), std::move(command));
  co_await life(host_.perform(std::move(operation)));
  co_await load();
}

QCoro::Task<> SpeakerTools::identify() {
  // -1 is the value of the "auto" entry. With a speaker model it is sent even if a count was
  // chosen earlier, when there was no model.
  const int count = host_.speakerModelPath() ? -1 : chosenCount_;
  co_await host_.identifySpeakers(recordingId_, count);
}

// Without a revision the id is sent as an empty Value, which is how the labels are hidden.
QCoro::Task<> SpeakerTools::select(std::optional<QString> revisionId) {
  Value selection = command("select");
  selection.set("revision_id", revisionId ? Value(revisionId->toStdString()) : Value());
  co_await change(std::move(selection));
}

QCoro::Task<> SpeakerTools::rename(QString speakerId, QString name) {
  const QString trimmed = name.trimmed();
  // Without a reply there is no selected revision that the new name could belong to.
  if (trimmed.isEmpty() || !reply_) co_return;
  Value renaming = command("rename");
  renaming.set("revision_id", recordSelected(*reply_));
  renaming.set("speaker_id", speakerId.toStdString());
  renaming.set("name", trimmed.toStdString());
  renaming.set("now_ms", host_.clock().wallMs());
  co_await change(std::move(renaming));
}

QCoro::Task<> SpeakerTools::assign(QString turnId, QString speakerId) {
  if (!reply_) co_return;
  Value assigning = command("assign");
  // The correction names the revision that the loaded reply marks as selected, the one the shown
  // turns are taken to come from.
  assigning.set("revision_id", recordSelected(*reply_));
  assigning.set("turn_id", turnId.toStdString());
  assigning.set("speaker_id", speakerId.toStdString());
  assigning.set("now_ms", host_.clock().wallMs());
  co_await change(std::move(assigning));
}

Value SpeakerTools::recordSelected(const Value& reply) {
  const Value* selected = recordMember(reply, "selected");
  return selected && selected->is_string() ? *selected : Value();
}

QWidget* SpeakerTools::turnRow(std::size_t index, QWidget* parent) {
  // Copied, like the values the handlers below capture, because turnRows_ is cleared and filled
  // again at each redraw.
  const SpeakerTurn turn = turnRows_[index];
  const bool busy = host_.busy();
  auto* row = new QWidget(parent);
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(0, 2, 0, 2);
  auto* play = new QToolButton(row);
  setThemedIcon(play, Icon::play);
  play->setToolTip(QStringLiteral("Play this turn"));
  play->setAccessibleName(QStringLiteral("Play this turn"));
  play->setEnabled(!busy);
  SpeakerToolsHost* host = &host_;
  const std::int64_t start = turn.startMs;
  connect(play, &QToolButton::clicked, row, [host, start] { host->play(start); });
  line->addWidget(play);
  auto* choice = new QComboBox(row);
  const QString time = formatTime(turn.startMs) + QStringLiteral("–") + formatTime(turn.endMs);
  choice->setAccessibleName(QStringLiteral("Speaker of the turn at ") + time);
  for (const auto& [id, name] : speakers_) choice->addItem(name, id);
  // A speaker id that is not in the list gives -1, which leaves the box empty instead of showing
  // another speaker.
  choice->setCurrentIndex(choice->findData(turn.speakerId));
  choice->setEnabled(!busy);
  const QString turnId = turn.id;
  // activated is emitted for a choice by the user and not for setCurrentIndex, so filling the row
  // sends no command.
  connect(choice, &QComboBox::activated, row, [this, choice, turnId](int position) {
    runDetached(assign(turnId, choice->itemData(position).toString()));
  });
  line->addWidget(choice, 1);
  auto* when = new QLabel(time, row);
  when->setBuddy(choice);
  line->addWidget(when);
  return row;
}

void SpeakerTools::redraw() {
  // Read from the old group before it is replaced, so a redraw does not close a section the user
  // has opened.
  if (turnGroup_) turnsOpen_ = turnGroup_->expanded();
  column_ = body_.begin();
  turnGroup_ = nullptr;
  turns_.clear();
  const QPointer<SpeakerTools> self(this);
  // Kept for setInputs, which compares it with the host's present state to decide whether to draw
  // again.
  drawn_ = hostShown();
  const bool busy = drawn_->busy;
  const SpeakerIdentificationStatus identification = drawn_->identification;
  const std::optional<QString> model = host_.speakerModelPath();

  column_->addWidget(styledLabel(QStringLiteral("Speakers"), "title", this));
  // The actions wrap where the page is too narrow for them in one line.
  auto* actionsRow = new QWidget(this);
  auto* actions = new FlowLayout(actionsRow, 8, Qt::AlignVCenter);
  actions->setContentsMargins(0, 0, 0, 0);
  QPushButton* identify = themedButton(QStringLiteral("Identify speakers"), "tonal", this);
  identify->setEnabled(!busy && !host_.processingRunning() && !identification.running && hasAudio_);
  connect(identify, &QPushButton::clicked, this, [this] { runDetached(this->identify()); });
  actions->addWidget(identify);
  if (!model) {
    auto* countLabel = new QLabel(QStringLiteral("Speaker count"), this);
    actions->addWidget(countLabel);
    auto* count = new QComboBox(this);
    countLabel->setBuddy(count);
    count->setAccessibleName(QStringLiteral("Speaker count"));
    count->addItem(QStringLiteral("Speaker count: auto"), -1);
    for (int n = 1; n <= 8; ++n) {
      count->addItem(QString::number(n) + (n == 1 ? QStringLiteral(" speaker") : QStringLiteral(" speakers")), n);
    }
    // "Auto" is entry 0, so a count of 3 is found at index 3. A value that is not listed gives -1
    // and falls back to auto.
    count->setCurrentIndex(std::max(0, count->findData(chosenCount_)));
    count->setEnabled(!busy && !identification.running);
    // The choice is only stored; it takes effect when identify next runs.
    connect(count, &QComboBox::activated, this, [this, count](int position) {
      bool ok = false;
      const int value = count->itemData(position).toInt(&ok);
      chosenCount_ = ok ? value : -1;
    });
    actions->addWidget(count);
  }
  column_->addWidget(actionsRow);
  column_->addWidget(wrappedLabel(model ? kHelpWithModel : kHelpWithoutModel, "small", this));

  // A run for another recording disables the button above but shows no progress here.
  if (identification.running && identification.recordingId == recordingId_) {
    auto* progressRow = new QHBoxLayout;
    auto* bar = new QProgressBar(this);
    bar->setRange(0, 1000);
    // Progress is a fraction, shown on a scale of 1000: 0.25 sets the bar to 250.
    bar->setValue(static_cast<int>(identification.progress * 1000));
    bar->setAccessibleName(QStringLiteral("Speaker identification progress"));
    progressRow->addWidget(bar, 1);
    progressRow->addWidget(new QLabel(identification.status, this));
    QPushButton* cancel = flatButton(QStringLiteral("Cancel"), this);
    SpeakerToolsHost* host = &host_;
    connect(cancel, &QPushButton::clicked, this, [host] { host->cancelIdentification(); });
    progressRow->addWidget(cancel);
    column_->addLayout(progressRow);
  }

  // Must live as long as reply, which refers to it when nothing has been loaded. The lookups below
  // then find no members, and the panel is drawn without labels.
  const Value empty;
  const Value& reply = reply_ ? *reply_ : empty;
  const Value* active = recordMember(reply, "active");
  const bool hasActive = active && active->is_object();
  // Cleared even when there is no active revision, so no speakers or turns of an earlier reply
  // remain.
  speakers_.clear();
  turnRows_.clear();
  if (hasActive) {
    const Value* names = recordMember(*active, "speakers");
    if (names && names->is_object()) {
      for (const core::json::Member& member : names->as_object()) {
        speakers_.emplace_back(QString::fromStdString(member.name), speakerText(&member.value));
      }
    }
    const Value* turns = recordMember(*active, "turns");
    if (turns && turns->is_array()) {
      for (const Value& turn : turns->as_array()) {
        if (!turn.is_object()) continue;
        SpeakerTurn row;
        row.id = speakerText(recordMember(turn, "id"));
        row.speakerId = speakerText(recordMember(turn, "speaker_id"));
        const Value* start = recordMember(turn, "start_ms");
        const Value* end = recordMember(turn, "end_ms");
        // A time that is missing or not an integer counts as 0, so the turn is still listed and
        // its speaker can be corrected.
        row.startMs = start ? start->to_i64().value_or(0) : 0;
        row.endMs = end ? end->to_i64().value_or(0) : 0;
        turnRows_.push_back(row);
      }
    }
  }
  // The pointers refer into reply_, which stays unchanged for the rest of this redraw.
  std::vector<const Value*> revisions;
  if (const Value* list = recordMember(reply, "revisions"); list && list->is_array()) {
    for (const Value& revision : list->as_array()) {
      if (revision.is_object()) revisions.push_back(&revision);
    }
  }
  const std::optional<QString> selected = optionalRecordText(reply, "selected");
  // Starts as true when a revision is selected and is cleared once that id turns up in the list.
  // What stays true is a selection whose labels the reply does not contain.
  bool missing = selected.has_value();
  for (const Value* revision : revisions) {
    if (selected && optionalRecordText(*revision, "id") == selected) missing = false;
  }

  if (!revisions.empty() || missing) {
    auto* choice = new QComboBox(this);
    auto* choiceLabel = new QLabel(QStringLiteral("Speaker labels"), this);
    choiceLabel->setBuddy(choice);
    column_->addWidget(choiceLabel);
    choice->setAccessibleName(choiceLabel->text());
    choice->addItem(QStringLiteral("Hide speaker labels"), QStringLiteral("none"));
    if (missing) {
      choice->addItem(QStringLiteral("Selected labels unavailable"), *selected);
      // Item 1, because "Hide speaker labels" is item 0. The entry can show the present state but
      // cannot be picked.
      if (auto* model = qobject_cast<QStandardItemModel*>(choice->model())) model->item(1)->setEnabled(false);
    }
    const std::size_t total = revisions.size();
    for (std::size_t i = 0; i < total; ++i) {
      const Value& revision = *revisions[i];
      const Value* count = recordMember(revision, "speakers");
      // Numbers run downwards through the list: of three revisions the first entry is revision 3
      // and the last is revision 1.
      const QString label = (optionalRecordText(revision, "source") == QStringLiteral("user")
                                 ? QStringLiteral("Edited")
                                 : QStringLiteral("Generated")) +
                            QStringLiteral(" labels · ") +
                            QString::number(count ? count->to_i64().value_or(0) : 0) +
                            QStringLiteral(" speakers · revision ") + QString::number(total - i);
      choice->addItem(label, optionalRecordText(revision, "id").value_or(QString()));
    }
    choice->setCurrentIndex(std::max(0, choice->findData(selected.value_or(QStringLiteral("none")))));
    choice->setEnabled(!busy);
    connect(choice, &QComboBox::activated, this, [this, choice](int position) {
      const QString value = choice->itemData(position).toString();
      std::optional<QString> revision;
      // "none" marks the entry that hides the labels and becomes an absent revision for select.
      if (value != QLatin1String("none")) revision = value;
      runDetached(select(revision));
    });
    column_->addWidget(choice);
  }

  if (!speakers_.empty()) {
    auto* chips = new QHBoxLayout;
    for (const auto& [id, name] : speakers_) {
      auto* chip = new QToolButton(this);
      chip->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
      chip->setText(name);
      chip->setAccessibleName(name);
      chip->setToolTip(QStringLiteral("Name speaker"));
      setThemedIcon(chip, Icon::pencil);
      chip->setEnabled(!busy);
      // Copies for the click handler, since id and name refer into speakers_, which the next
      // redraw fills anew.
      const QString speakerId = id;
      const QString current = name;
      connect(chip, &QToolButton::clicked, this,
              [self, speakerId, current] { runDetached(runRename(self, speakerId, current)); });
      chips->addWidget(chip);
    }
    chips->addStretch(1);
    column_->addLayout(chips);
  }

  if (!turnRows_.empty()) {
    turnGroup_ = new ExpandableGroup(QString::number(turnRows_.size()) + QStringLiteral(" speaker turns"),
                                     QStringLiteral("Listen and correct who is speaking"), turnsOpen_, this);
    // The rows are made later, while scrolling, and turnRow looks them up by index, so the row
    // count given here has to match turnRows_ for as long as this list is in use.
    turns_ = new SpeakerTurnList(
        turnRows_.size(), [this](std::size_t index, QWidget* parent) { return turnRow(index, parent); }, turnGroup_);
    turnGroup_->content()->addWidget(turns_);
    column_->addWidget(turnGroup_);
  } else if (hasActive) {
    // Tells an active revision without turns apart from having no active labels, where nothing is
    // shown.
    column_->addWidget(wrappedLabel(QStringLiteral("No speakers detected in this revision."), nullptr, this));
  }

  if (error_) {
    QLabel* error = wrappedLabel(*error_, nullptr, this);
    error->setProperty("tone", QStringLiteral("error"));
    column_->addWidget(error);
    QPushButton* hide = themedButton(QStringLiteral("Hide speaker labels"), "text", this);
    hide->setEnabled(!busy);
    // When the first load fails there is no reply and so no box of revisions; this button still
    // lets the user hide the labels.
    connect(hide, &QPushButton::clicked, this, [this] { runDetached(select(std::nullopt)); });
    column_->addWidget(hide, 0, Qt::AlignLeft);
  }
  // The failure is shown with the recording it belongs to, not with another one opened since.
  if (identification.failure && identification.recordingId == recordingId_) {
    column_->addWidget(wrappedLabel(*identification.failure, nullptr, this));
  }
  body_.end();
}

}  // namespace zelvan::ui

/*
 * Pages through one note's past exports, shows them as cards and clears completed ones on request.
 * The state object holds the events, the cursor of the next page and what is loading, clearing or
 * failed; its coroutines change these and emit changed(), on which the widget rebuilds its whole
 * list from them. Button clicks go the other way and start load() or clear() as detached tasks.
 * Both wait through a tie that ends them once the state has gone or is no longer shown, so the tie
 * is checked before members are touched after a caught failure.
 */
#include "exports/note_export_history.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <cmath>

#include "engine/lifetime.h"
#include "engine/storage_failure.h"
#include "engine/waits.h"
#include "exports/note_export_presentation.h"
#include "widgets/controls.h"
#include "widgets/icons.h"

namespace zelvan::ui {

namespace {

using core::json::Value;

// Bounds one run of clear(): 20 batches of 50 ask for at most 1000 entries, and a cursor still
// left after that makes the notice say that more remains.
constexpr int kClearBatches = 20;
constexpr int kClearLimit = 50;

const QString kHistoryUnloaded = QStringLiteral("Sharing history could not be loaded. Try again.");
const QString kHistoryClearFailed =
    QStringLiteral("Export could not finish. Your note is retained. Try again when the destination is available.");

const Value* historyMember(const Value& map, std::string_view key) {
  return map.is_object() ? map.find(key) : nullptr;
}

QString historyText(const Value& map, std::string_view key, const QString& fallback = {}) {
  const Value* found = historyMember(map, key);
  return found && found->is_string() ? QString::fromStdString(found->as_string()) : fallback;
}

// A whole number of a member; 0 when it is missing or not a number.
std::int64_t historyCount(const Value& map, std::string_view key) {
  const Value* found = historyMember(map, key);
  if (!found || !found->is_number()) return 0;
  const std::optional<double> number = found->to_double();
  // The fraction is dropped toward zero, so 2.9 counts as 2. NaN and the infinities give 0, since
  // casting them to an integer is undefined.
  return number && std::isfinite(*number) ? static_cast<std::int64_t>(std::trunc(*number)) : 0;
}

// A missing cursor must stay distinct from 0: load() and clear() take nullopt as the end of the
// history.
std::optional<std::int64_t> historyCursor(const Value& map, std::string_view key) {
  const Value* found = historyMember(map, key);
  if (!found || !found->is_integer()) return std::nullopt;
  return found->to_i64();
}

std::size_t historyListSize(const Value& map, std::string_view key) {
  const Value* found = historyMember(map, key);
  return found && found->is_array() ? found->as_array().size() : 0;
}

// Removes the events with this id.
void dropEvent(std::vector<Value>& events, const Value* id) {
  // An event without an id replaces nothing, so load() appends it beside those already listed. The
  // id must not point into `events`, because erasing moves or destroys the elements there.
  if (!id) return;
  for (auto it = events.begin(); it != events.end();) {
    const Value* known = historyMember(*it, "id");
    it = known && *known == *id ? events.erase(it) : it + 1;
  }
}

// Gives true only for a click on "Clear history"; "Keep history", closing the box or losing it
// together with its parent all give false.
QCoro::Task<bool> confirmClearing(QPointer<QWidget> parent) {
  auto* box = new QMessageBox(QMessageBox::NoIcon, QStringLiteral("Clear completed export history?"),
                              QStringLiteral("This removes completed history for this note. Your note, saved files, "
                                             "and copies shared with other apps are kept. Entries still using "
                                             "temporary files are retained."),
                              QMessageBox::NoButton, parent);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->addButton(QStringLiteral("Keep history"), QMessageBox::RejectRole);
  QPushButton* yes = box->addButton(QStringLiteral("Clear history"), QMessageBox::AcceptRole);
  // The box deletes itself on closing and also goes with its parent, so after the wait it may be
  // read only through this guard.
  QPointer<QMessageBox> guard(box);
  // Taken before the box opens, so that its finishing cannot come before there is something to
  // wait on.
  const Latch closed = whenFinished(box);
  box->open();
  co_await closed;
  co_return guard && guard->clickedButton() == yes;
}

// The caller's question, else the screen's own dialog. (A plain function:
// GCC 12 mishandles a conditional of tasks inside a coroutine.)
QCoro::Task<bool> askToClear(const NoteExportHistoryInputs& in, QWidget* parent) {
  return in.confirm ? in.confirm() : confirmClearing(parent);
}

}  // namespace

NoteExportHistoryState::NoteExportHistoryState(NoteExportHistoryInputs inputs, QObject* parent)
    : QObject(parent), in_(std::move(inputs)) {}

NoteExportHistoryState::~NoteExportHistoryState() { close(); }

// Deletes and cancels nothing itself: the ties in load() and clear() read this flag, so a
// coroutine still waiting ends at that wait instead of changing the state or emitting changed().
void NoteExportHistoryState::close() { shown_ = false; }

QString NoteExportHistoryState::formatLabel(const Value& format) {
  static const std::vector<std::pair<const char*, const char*>> labels{
      {"markdown", "Markdown"}, {"pdf", "PDF"}, {"json", "JSON"}, {"enex", "Evernote ENEX"},
      {"srt", "SRT subtitles"}, {"vtt", "WebVTT subtitles"}};
  if (format.is_string()) {
    for (const auto& [key, label] : labels) {
      if (format.as_string() == key) return QString::fromUtf8(label);
    }
  }
  // Reached for a format that is missing, is not text or has no label in the table.
  return QStringLiteral("Export");
}

namespace {

struct StateText {
  const char* state;
  const char* label;
  const char* explanation;
};

// Finds the row whose key equals the state. The rows are static, so the returned reference stays
// valid for the callers.
const StateText& stateText(const QString& state) {
  static const std::vector<StateText> texts{
      {"saved", "Saved to folder", "The file was saved. Moving or deleting that copy is managed outside quadrel."},
      {"shared", "Shared with an app",
       "The selected app accepted the handoff. Further delivery depends on that app."},
      {"cancelled", "Cancelled", "No file was delivered by this export."},
      {"failed", "Export failed", "Review your choices and try again when the destination is available."},
      {"interrupted", "Interrupted",
       "The app closed before a delivery result was recorded. Check the destination before exporting again."},
      {"prepared", "Prepared \u00B7 delivery unconfirmed",
       "Check the destination before exporting again; a saved or shared copy may already exist."},
      {"", "Share result unconfirmed",
       "The system could not confirm the share result. Check the receiving app before exporting again."}};
  for (const StateText& text : texts) {
    if (state == QLatin1String(text.state)) return text;
  }
  // The last row doubles as the answer for unlisted states, such as the "unknown" that eventCard()
  // passes when an event has none; a new row must go above it.
  return texts.back();
}

}  // namespace

QString NoteExportHistoryState::stateLabel(const QString& state) { return QString::fromUtf8(stateText(state).label); }

QString NoteExportHistoryState::stateExplanation(const QString& state) {
  return QString::fromUtf8(stateText(state).explanation);
}

QString NoteExportHistoryState::skippedText(std::int64_t count) {
  return QString::number(count) + (count == 1 ? " segment was" : " segments were") +
         " omitted because usable timing was unavailable.";
}

// Without `more` it fetches the first page and replaces the list; with `more` it fetches the page
// at next_ and adds to the list.
QCoro::Task<> NoteExportHistoryState::load(bool more) {
  // An older page needs a cursor and no load under way, so a second request cannot fetch the same
  // page twice.
  if (more && (loading_ || !next_)) co_return;
  loading_ = true;
  error_.reset();
  emit changed();
  const Lifetime life(this, [this] { return shown_; });
  // The frame holds its own share of the service, so the call does not depend on in_, which goes
  // with this object.
  const std::shared_ptr<NoteExports> exports = in_.exports;
  std::optional<Value> page;
  std::exception_ptr failure;
  try {
    page = co_await life(exports->history(more ? next_ : std::nullopt, in_.documentId));
  } catch (...) {
    // This handler also takes the end of the tie, not just failures of the service, so what was
    // caught says nothing yet about whether this object still exists.
    failure = std::current_exception();
  }
  // Must come before any member is touched: past this point the object is known to be alive and
  // shown.
  if (!life) co_return;
  if (failure) {
    // The events, the cursor and the unreadable count stay as they were, so the list remains on
    // screen and a retry can go on from the same cursor.
    error_ = storageFailureMessage(failure, kHistoryUnloaded);
  } else {
    // The old list is dropped only now that its replacement has arrived. The unreadable count
    // restarts with it, as later pages add to it: 2 on the first page and 1 on the next make 3.
    if (!more) {
      events_.clear();
      unreadable_ = 0;
    }
    if (const Value* events = historyMember(*page, "events"); events && events->is_array()) {
      for (const Value& event : events->as_array()) {
        if (!event.is_object()) continue;
        // An event that comes again replaces its earlier copy and moves to the end: with 5, 6, 7
        // listed, a page holding 6 and 8 leaves 5, 7, 6, 8.
        dropEvent(events_, event.find("id"));
        events_.push_back(event);
      }
    }
    next_ = historyCursor(*page, "next");
    unreadable_ += historyCount(*page, "unreadable");
  }
  loading_ = false;
  emit changed();
}

QCoro::Task<> NoteExportHistoryState::clear() {
  if (clearing_ || !allowed()) co_return;
  const Lifetime life(this, [this] { return shown_; });
  const bool yes = co_await life(askToClear(in_, qobject_cast<QWidget*>(parent())));
  // Asked a second time, because permission may have been withdrawn while the question was open.
  if (!yes || !allowed()) co_return;
  clearing_ = true;
  error_.reset();
  notice_.reset();
  emit changed();
  const std::shared_ptr<NoteExports> exports = in_.exports;
  const QString documentId = in_.documentId;
  // Read once, so that all batches share one time limit; reading the clock for each batch would
  // move the limit while the cursor advances.
  const std::int64_t cutoff = in_.clock->wallMs();
  std::int64_t removed = 0;
  std::int64_t retained = 0;
  std::optional<std::int64_t> cursor;
  std::exception_ptr failure;
  try {
    // The tie is tested before allowed(), which reads this object. Losing permission between
    // batches ends the loop without a failure, and what was removed so far is still reported.
    for (int batch = 0; batch < kClearBatches && life && allowed(); ++batch) {
      Value command = Value::object();
      command.set("action", "cleanup");
      command.set("before_ms", cutoff);
      // The first batch sends null, and later ones send the cursor of the answer before.
      command.set("after", cursor ? Value(*cursor) : Value());
      command.set("limit", kClearLimit);
      command.set("document_id", documentId.toStdString());
      const Value answer = co_await life(exports->call(std::move(command)));
      removed += historyCount(answer, "removed");
      retained += historyCount(answer, "retained");
      cursor = historyCursor(answer, "next");
      if (!cursor) break;
      // Gives the event loop a turn between batches, so that a long clearing does not hold up the
      // window.
      co_await life(afterOneTurn());
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!life) co_return;
  clearing_ = false;
  if (failure) {
    error_ = storageFailureMessage(failure, kHistoryClearFailed);
    emit changed();
    co_return;
  }
  QString notice = QString::number(removed) + (removed == 1 ? " entry" : " entries") +
                   " cleared. Your note and exported files are kept.";
  if (retained >= 1) notice += " Entries with temporary files are retained until cleanup.";
  // A cursor is left when the loop ran out of batches or permission was withdrawn; reaching the
  // end of the history leaves it empty.
  if (cursor) notice += " More history remains; use Clear completed history to continue.";
  notice_ = notice;
  // Fetches the first page anew, so cleared entries leave the list. load() emits changed() before
  // its first wait, which also shows the notice and the end of the clearing.
  co_await load();
}

// The state is both a child of this widget and owned by state_. The member is destroyed before the
// QWidget base deletes its children, and the state then leaves the child list, so it is deleted
// once.
NoteExportHistory::NoteExportHistory(NoteExportHistoryInputs inputs, QWidget* parent)
    : QWidget(parent), state_(std::make_unique<NoteExportHistoryState>(std::move(inputs), this)) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  scroll_ = new QScrollArea(this);
  scroll_->setWidgetResizable(true);
  scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  outer->addWidget(scroll_);
  connect(state_.get(), &NoteExportHistoryState::changed, this, &NoteExportHistory::refresh);
  refresh();
  // load() runs up to its first wait inside this call and emits changed() there, so the scroll
  // area and the connection must already exist.
  runDetached(state_->load());
}

NoteExportHistory::~NoteExportHistory() { state_->close(); }

void NoteExportHistory::refresh() {
  const int position = scroll_->verticalScrollBar()->value();
  auto* content = new QWidget;
  content->setProperty("surface", "none");
  list_ = new QVBoxLayout(content);
  list_->setContentsMargins(0, 0, 12, 0);
  NoteExportHistoryState& s = *state_;
  auto* intro = new QLabel(
      QStringLiteral("Exports from this note. Reusing choices creates a new copy of the current note, including "
                     "your edits."));
  intro->setWordWrap(true);
  list_->addWidget(intro);
  QPushButton* clear = themedButton(s.clearing() ? QStringLiteral("Clearing\u2026")
                                                 : QStringLiteral("Clear completed history"),
                                    "text");
  setThemedIcon(clear, Icon::history);
  clear->setEnabled(!s.clearing() && !s.loading() && s.allowed());
  connect(clear, &QPushButton::clicked, this, [this] { runDetached(state_->clear()); });
  list_->addWidget(clear, 0, Qt::AlignLeft);
  if (s.notice()) list_->addWidget(new ExportNotice(*s.notice()));
  if (s.error()) {
    list_->addWidget(new ExportNotice(*s.error(), Icon::error));
    QPushButton* retry = themedButton(QStringLiteral("Retry history"), "text");
    retry->setEnabled(!s.loading());
    // With a cursor held, the retry asks for the page at that cursor; without one, for the first
    // page.
    connect(retry, &QPushButton::clicked, this, [this] { runDetached(state_->load(state_->next().has_value())); });
    list_->addWidget(retry, 0, Qt::AlignLeft);
  }
  if (s.unreadable() > 0) {
    list_->addWidget(new QLabel(QStringLiteral("Some history entries could not be read. Other entries are shown.")));
  }
  for (const Value& event : s.events()) list_->addWidget(eventCard(event));
  // A page may bring no events and still give a cursor, in which case older exports can be loaded
  // and the note must not be said to have none.
  if (!s.loading() && s.events().empty() && !s.next() && !s.error()) {
    auto* empty = new QLabel(QStringLiteral("No exports yet. Save or share selected content from the Export tab."));
    empty->setWordWrap(true);
    list_->addWidget(empty);
  }
  if (s.loading()) {
    auto* progress = new QProgressBar;
    // An empty range makes Qt show a busy indicator, as the length of the load is not known.
    progress->setRange(0, 0);
    progress->setAccessibleName(QStringLiteral("Loading export history"));
    list_->addWidget(progress);
  }
  if (s.next() && !s.error()) {
    QPushButton* older = themedButton(QStringLiteral("Load older exports"), "text");
    older->setEnabled(!s.loading() && !s.clearing());
    connect(older, &QPushButton::clicked, this, [this] { runDetached(state_->load(true)); });
    list_->addWidget(older, 0, Qt::AlignLeft);
  }
  list_->addStretch(1);
  // Deleted later, not at once, because this may run inside a click on a button of the old
  // content: "Load older exports" calls load(true), which emits changed() before the click handler
  // has returned.
  if (QWidget* old = scroll_->takeWidget()) old->deleteLater();
  scroll_->setWidget(content);
  scroll_->verticalScrollBar()->setValue(position);
}

QWidget* NoteExportHistory::eventCard(const Value& event) {
  auto* card = new QFrame;
  card->setProperty("role", "card");
  card->setObjectName(QStringLiteral("export-event-") + historyText(event, "id"));
  auto* lines = new QVBoxLayout(card);
  lines->setContentsMargins(12, 12, 12, 12);
  // Static, so that `selection` can refer to it when the event has no usable selection of its own.
  static const Value empty = Value::object();
  const Value* found = historyMember(event, "selection");
  const Value& selection = found && found->is_object() ? *found : empty;
  const QString state = historyText(event, "state", QStringLiteral("unknown"));
  const Value* format = historyMember(selection, "format");
  auto* heading = new QHBoxLayout;
  heading->addWidget(styledLabel(NoteExportHistoryState::formatLabel(format ? *format : Value()), "title"));
  QLabel* stateLabel = styledLabel(NoteExportHistoryState::stateLabel(state), "label");
  stateLabel->setStyleSheet(QStringLiteral("color: palette(highlight);"));
  heading->addWidget(stateLabel);
  heading->addStretch(1);
  lines->addLayout(heading);
  std::int64_t when = historyCount(event, "updated_at_ms");
  // The creation time stands in only when the update time is absent altogether.
  if (!historyMember(event, "updated_at_ms")) when = historyCount(event, "created_at_ms");
  lines->addWidget(new QLabel(exportDate(when)));
  QStringList sections;
  if (const Value* list = historyMember(selection, "sections"); list && list->is_array()) {
    for (const Value& key : list->as_array()) {
      sections << exportSectionLabel(key.is_string() ? QString::fromStdString(key.as_string()) : QString());
    }
  }
  lines->addWidget(new QLabel(sections.join(QStringLiteral(" \u00B7 "))));
  const std::size_t resources = historyListSize(selection, "attachment_ids") + historyListSize(selection, "audio_resources");
  if (resources >= 1) {
    lines->addWidget(new QLabel(QString::number(resources) + " selected " + (resources == 1 ? "resource" : "resources")));
  }
  auto* explanation = new QLabel(NoteExportHistoryState::stateExplanation(state));
  explanation->setWordWrap(true);
  lines->addWidget(explanation);
  const std::int64_t skipped = historyCount(event, "skipped_subtitle_segments");
  if (skipped > 0) lines->addWidget(new QLabel(NoteExportHistoryState::skippedText(skipped)));
  QPushButton* reuse = themedButton(QStringLiteral("Use these choices"), "text");
  setThemedIcon(reuse, Icon::tune);
  reuse->setEnabled(!state_->clearing() && state_->allowed() && !selection.as_object().empty());
  // Captures a copy of the selection, not a reference into the event, since load() may erase or
  // replace that event while the card still exists.
  connect(reuse, &QPushButton::clicked, this, [this, selection] {
    if (state_->inputs().useChoices) state_->inputs().useChoices(selection);
  });
  lines->addWidget(reuse, 0, Qt::AlignLeft);
  return card;
}

}  // namespace zelvan::ui

/*
 * Shows the list of conflicts or saved versions, opens one item for review and sends the version
 * the user picks. SyncConflictsScreen loads pages of items and puts a ConflictReview on top of the
 * list; the review loads the versions, asks for confirmation, resolves and emits finished, upon
 * which the screen drops it and loads the list again. Both rebuild their column in redraw from
 * their fields, so a change of state has to be followed by a redraw. Both also number their loads
 * with generation_: raising it, or a pause, makes the test handed to running requests fail, so
 * late replies change nothing.
 */
#include "devices/sync_conflicts_screen.h"

#include <QButtonGroup>
#include <QDialog>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedLayout>
#include <QVBoxLayout>

#include <memory>

#include "devices/device_sync_values.h"
#include "engine/change_signal.h"
#include "engine/lifetime.h"
#include "engine/storage_failure.h"
#include "engine/waits.h"
#include "widgets/accessible_roles.h"
#include "widgets/controls.h"
#include "widgets/icons.h"

namespace zelvan::ui {

namespace {

using core::json::Value;

const QString kPausedLine = QStringLiteral("Review pauses while recording or other notebook work is finishing.");

// A missing member and one that is not a string both read as empty text, so a malformed reply
// shows gaps instead of failing.
QString textOf(const Value& map, std::string_view key) {
  const Value* value = recordMember(map, key);
  return value && value->is_string() ? QString::fromStdString(value->as_string()) : QString();
}

bool flagOf(const Value& map, std::string_view key) { return syncIsTrue(recordMember(map, key)); }

// The elements of a list member that are maps, copied.
std::vector<Value> mapsOf(const Value& answer, std::string_view key) {
  // A missing list gives an empty result, and elements that are not maps are skipped, so the
  // result can be shorter than the list.
  std::vector<Value> out;
  const Value* list = recordMember(answer, key);
  if (list == nullptr || !list->is_array()) return out;
  for (const Value& element : list->as_array()) {
    if (element.is_object()) out.push_back(element);
  }
  return out;
}

QStringList textsOf(const Value& answer, std::string_view key) {
  QStringList out;
  const Value* list = recordMember(answer, key);
  if (list == nullptr || !list->is_array()) return out;
  for (const Value& element : list->as_array()) {
    if (element.is_string()) out << QString::fromStdString(element.as_string());
  }
  return out;
}

// Null asks for the first page. With next 40, "more" gives 40 and a plain reload gives null;
// without a next, both give null.
Value cursorOf(const std::optional<std::int64_t>& next, bool more) {
  return more && next ? Value(*next) : Value();
}

QLabel* toneLabel(const QString& text, const char* tone, QWidget* owner) {
  QLabel* label = wrappedLabel(text, nullptr, owner);
  setStyleRole(label, "tone", QString::fromLatin1(tone));
  return label;
}

QProgressBar* busyBar(QWidget* owner) {
  auto* bar = new QProgressBar(owner);
  // Equal bounds of 0 make Qt show a busy indicator instead of a percentage.
  bar->setRange(0, 0);
  bar->setTextVisible(false);
  bar->setAccessibleName(QStringLiteral("Loading versions"));
  return bar;
}

QPushButton* textButton(const QString& text, bool enabled, QWidget* owner) {
  QPushButton* button = themedButton(text, "text", owner);
  button->setAccessibleName(text);
  button->setEnabled(enabled);
  return button;
}

// The page's header: its title and the icon button "Refresh versions";
// with `back`, a back button before the title.
QPushButton* pageHeader(QVBoxLayout* outer, const QString& title, QWidget* owner, QPushButton** back) {
  auto* row = new QHBoxLayout;
  // A caller that passes null gets no back button; otherwise the button is handed out for the
  // caller to connect.
  if (back) {
    *back = flatButton(QString(), owner);
    setThemedIcon(*back, Icon::back);
    (*back)->setToolTip(QStringLiteral("Back"));
    (*back)->setAccessibleName(QStringLiteral("Back"));
    row->addWidget(*back);
  }
  auto* heading = new ElidedLabel(title, owner);
  heading->setProperty("textStyle", QStringLiteral("title"));
  // The stretch lets the title take the free width and keeps the refresh button at the far edge.
  row->addWidget(heading, 1);
  QPushButton* refresh = flatButton(QString(), owner);
  setThemedIcon(refresh, Icon::refresh);
  refresh->setToolTip(QStringLiteral("Refresh versions"));
  refresh->setAccessibleName(QStringLiteral("Refresh versions"));
  row->addWidget(refresh);
  outer->addLayout(row);
  return refresh;
}

// A scrolling column centred and at most `width` pixels wide.
QVBoxLayout* centredColumn(QVBoxLayout* outer, int width, QWidget* owner) {
  auto* area = new QWidget(owner);
  QVBoxLayout* column = scrollingColumn(area);
  // The limit goes on the widget that holds the column, inside the scrolling area, so the area
  // itself still fills the page.
  column->parentWidget()->setMaximumWidth(width);
  column->setAlignment(Qt::AlignTop);
  outer->addWidget(area, 1);
  return column;
}

// Deletion is tested first, so restoring a deleted version from the history also asks "Use the
// deleted version?" and not the restore question.
VersionQuestion questionFor(bool deleted, bool history) {
  if (deleted) {
    return {QStringLiteral("Use the deleted version?"),
            QStringLiteral("This content will be removed from the current view. Earlier versions remain saved "
                           "for recovery."),
            QStringLiteral("Use deleted version")};
  }
  const QString text = QStringLiteral(
      "This becomes the current version. Your other saved versions remain available under Saved versions.");
  if (history) return {QStringLiteral("Restore this saved version?"), text, QStringLiteral("Restore version")};
  return {QStringLiteral("Use this version?"), text, QStringLiteral("Use version")};
}

QString chosenNotice(bool history) {
  return history ? QStringLiteral("Saved version restored. Previous versions remain saved.")
                 : QStringLiteral("Version selected. Other versions remain saved.");
}

}  // namespace

// Turns a failure into the line the page shows. The exception is rethrown to sort it by type, so
// the pointer must not be null. Storage failures are told apart by code; others, such as the
// runtime_error for a malformed reply, get the general line at the end.
QString versionReviewError(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const StorageFailure& storage) {
    const QString& code = storage.code();
    // Comes from the engine, and also from ConflictReview::load when the versions changed between
    // two pages.
    if (code == "conflict") return QStringLiteral("A newer edit arrived. Refresh and review the versions again.");
    // "cancelled" is what SyncConflicts throws when the review's own test says no.
    if (code == "capture_priority" || code == "cancelled")
      return QStringLiteral("Review pauses while recording. Refresh afterward to check saved versions.");
    if (code == "storage_pressure")
      return QStringLiteral("Free some storage, then try again. Saved versions are unchanged.");
    if (code == "not_found") return QStringLiteral("This version is no longer available. Refresh the list.");
    return QStringLiteral("The saved versions could not be read. Retry when the notebook is available.");
  } catch (...) {
    return QStringLiteral("The saved versions could not be read. Please retry.");
  }
}

namespace {

// The dialog of a question, open; `answer` is set by its buttons.
QDialog* questionDialog(QWidget* parent, const VersionQuestion& question,
                        const std::shared_ptr<std::optional<bool>>& answer) {
  auto* dialog = new QDialog(parent);
  dialog->setWindowTitle(question.title);
  dialog->setAccessibleName(question.title);
  auto* column = new QVBoxLayout(dialog);
  column->addWidget(styledLabel(question.title, "title", dialog));
  column->addWidget(wrappedLabel(question.text, nullptr, dialog));
  auto* buttons = new QDialogButtonBox(dialog);
  QPushButton* cancel = themedButton(QStringLiteral("Cancel"), "text", dialog);
  cancel->setAccessibleName(QStringLiteral("Cancel"));
  QPushButton* confirm = themedButton(question.confirm, "filled", dialog);
  confirm->setAccessibleName(question.confirm);
  buttons->addButton(cancel, QDialogButtonBox::RejectRole);
  buttons->addButton(confirm, QDialogButtonBox::AcceptRole);
  column->addWidget(buttons);
  // The handlers hold the shared answer, because the dialog deletes itself on closing while the
  // waiting coroutine still has to read it. The answer is set before done, which ends the wait.
  QObject::connect(cancel, &QPushButton::clicked, dialog, [answer, dialog] {
    *answer = false;
    dialog->done(QDialog::Rejected);
  });
  QObject::connect(confirm, &QPushButton::clicked, dialog, [answer, dialog] {
    *answer = true;
    dialog->done(QDialog::Accepted);
  });
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  // open returns at once and blocks only the parent window; the caller awaits the end.
  dialog->open();
  return dialog;
}

}  // namespace

QCoro::Task<std::optional<bool>> askWithDialog(QWidget* parent, VersionQuestion question) {
  // Starts empty and stays so when the dialog is closed without a button, for instance with
  // Escape. The caller thus sees true, false or no answer.
  auto answer = std::make_shared<std::optional<bool>>();
  QDialog* dialog = questionDialog(parent, question, answer);
  co_await whenFinished(dialog);
  co_return std::optional<bool>(*answer);
}

// --- the review of one item ------------------------------------------------

ConflictReview::ConflictReview(VersionReviewSetup setup, Value item, bool history, QWidget* parent)
    : QWidget(parent), setup_(std::move(setup)), item_(std::move(item)), history_(history) {
  setObjectName(QStringLiteral("conflictReview"));
  // Fills in the dialog only in this review's own copy of the setup, so the dialog gets the review
  // as its parent; an ask that was supplied, as in a test, is kept.
  if (!setup_.ask) setup_.ask = [this](VersionQuestion question) { return askWithDialog(this, question); };
  auto* outer = new QVBoxLayout(this);
  QPushButton* back = nullptr;
  QPushButton* refresh = pageHeader(outer, textOf(item_, "title"), this, &back);
  refresh_ = refresh;
  connect(refresh, &QPushButton::clicked, this, [this] { runDetached(load()); });
  // false means that nothing was chosen: the screen goes back to the list without a notice.
  connect(back, &QPushButton::clicked, this, [this] { emit finished(false); });
  column_ = centredColumn(outer, 1000, this);
  // Recorded before the first load. If the page opens during a pause, load returns at once, and
  // activity starts it when the pause ends.
  wasPaused_ = setup_.paused();
  if (setup_.changes) connect(setup_.changes, &ChangeSignal::changed, this, &ConflictReview::activity);
  redraw();
  runDetached(load());
}

// The pointer is tested first, as the review may be gone when a request asks. After that the
// generation must still be the one the request began with, and no pause may be on.
bool ConflictReview::current(const QPointer<ConflictReview>& self, std::int64_t generation) {
  return self && self->generation_ == generation && !self->setup_.paused();
}

std::function<bool()> ConflictReview::allowedFor(std::int64_t generation) {
  // A guarded pointer instead of a plain this, because the test travels with the request and can
  // outlive the review.
  QPointer<ConflictReview> self(this);
  return [self, generation] { return current(self, generation); };
}

// Loads the first page, or with "more" the page after next_. Refused while another load or a
// choice runs, so the versions do not change under a resolve.
QCoro::Task<> ConflictReview::load(bool more) {
  if (loading_ || choosing_ || setup_.paused()) co_return;
  // From here on, tests made for earlier generations fail. A choice whose question is still open
  // is dropped by this too, as it was made on the old page.
  const std::int64_t generation = ++generation_;
  const Lifetime life(this, allowedFor(generation));
  loading_ = true;
  error_.reset();
  redraw();
  Value cursor = cursorOf(next_, more);
  std::function<bool()> allowed = allowedFor(generation);
  try {
    const Value answer = co_await life(setup_.conflicts->get(item_, std::move(cursor), std::move(allowed), history_));
    // Every page repeats the list of expected versions. If page one said "a,b" and page two says
    // "a,c", the pages belong to different states and must not be mixed, so the load fails before
    // anything is appended.
    const QStringList expected = textsOf(answer, "expected");
    if (more && expected.join(',') != expected_.join(','))
      throw StorageFailure("conflict", "The versions changed between pages.");
    // Cleared only when the reply is here, so the old versions stay on screen while a refresh
    // runs.
    if (!more) versions_.clear();
    for (Value& version : mapsOf(answer, "versions")) versions_.push_back(std::move(version));
    expected_ = expected;
    next_ = syncInteger(recordMember(answer, "next"));
    dirty_ = flagOf(answer, "dirty");
    redraw();
  } catch (...) {
    // A load that was superseded stays silent; its failure says nothing about what the page shows
    // now.
    if (life) fail(std::current_exception());
  }
  // loading_ now belongs to a newer load or was already reset by activity, and the review itself
  // may be gone, so no member may be touched.
  if (!life) co_return;
  loading_ = false;
  redraw();
}

void ConflictReview::fail(const std::exception_ptr& failure) {
  error_ = versionReviewError(failure);
  // Also blocks choosing: the cards stay disabled until a successful load sets dirty_ from its
  // reply.
  dirty_ = true;
  redraw();
}

// Asks, then resolves with the version. It takes the version by value, since the card and
// versions_ can be replaced while the question is open.
QCoro::Task<> ConflictReview::choose(Value version) {
  if (choosing_ || dirty_ || setup_.paused()) co_return;
  const std::int64_t generation = generation_;
  const Lifetime life(this, allowedFor(generation));
  // Taken before the question, so the engine compares against the versions the user was looking at
  // when choosing.
  const QStringList expected = expected_;
  const bool deleted = flagOf(version, "deleted");
  VersionQuestion question = questionFor(deleted, history_);
  // Not through the tie: a choice the page moved on from while it asked
  // ends as done, for a caller that awaits it.
  const std::optional<bool> answer = co_await setup_.ask(question);
  // An empty answer also differs from true, so a dismissed dialog ends here just like Cancel.
  if (answer != true || !life) co_return;
  // Set only after the confirmation; from here until the resolve ends, load and choose refuse and
  // the page shows as busy.
  choosing_ = true;
  error_.reset();
  redraw();
  // The version's id names it to the engine; history_ goes along as "restore".
  const QString chosen = textOf(version, "id");
  std::function<bool()> allowed = allowedFor(generation);
  try {
    co_await life(setup_.conflicts->resolve(item_, expected, chosen, std::move(allowed), history_));
    choosing_ = false;
    // The screen takes the review off its pages in answer to this signal, so nothing of the review
    // is used afterwards.
    emit finished(true);
    co_return;
  } catch (...) {
    if (life) fail(std::current_exception());
  }
  if (!life) co_return;
  choosing_ = false;
  redraw();
}

// Acts on the edges of a pause, not on each change. When a pause begins, running work is
// abandoned; when it ends, the first page is loaded anew; other changes only redraw.
void ConflictReview::activity() {
  const bool paused = setup_.paused();
  if (paused && !wasPaused_) {
    // The abandoned coroutines return without resetting their flags, so the flags are cleared
    // here. Otherwise the load after the pause would be refused.
    ++generation_;
    loading_ = false;
    choosing_ = false;
  }
  const bool reload = wasPaused_ && !paused;
  wasPaused_ = paused;
  redraw();
  if (reload) runDetached(load());
}

QWidget* ConflictReview::versionCard(const Value& version, bool enabled) {
  auto* card = new QFrame(this);
  card->setProperty("surface", QStringLiteral("card"));
  auto* lines = new QVBoxLayout(card);
  const int spacing = lines->spacing();
  // In a window narrower than 600 pixels the lines move closer by a quarter: a spacing of 8
  // becomes 8 * 3 / 4 = 6.
  if (window() && window()->width() < 600 && spacing > 0) lines->setSpacing(spacing * 3 / 4);
  QString title = textOf(version, "device");
  if (flagOf(version, "current")) title += QStringLiteral(" · Current version");
  lines->addWidget(styledLabel(title, "title", card));
  if (flagOf(version, "deleted")) lines->addWidget(wrappedLabel(QStringLiteral("Deleted on this device"), nullptr, card));
  for (const Value& field : mapsOf(version, "fields")) {
    lines->addWidget(styledLabel(textOf(field, "label"), "label", card));
    QLabel* text = wrappedLabel(textOf(field, "text"), nullptr, card);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    lines->addWidget(text);
  }
  const bool unavailable = flagOf(version, "unavailable");
  const bool truncated = flagOf(version, "truncated");
  if (unavailable) {
    // For notes the recording itself is gone, while for other kinds the output may still arrive,
    // hence the two texts. Neither can be chosen.
    lines->addWidget(wrappedLabel(
        textOf(item_, "kind") == "notes"
            ? QStringLiteral("The original recording was removed. Its saved text remains available here; audio "
                             "cannot be restored from this view.")
            : QStringLiteral("The referenced output is not available on this device yet. Try again after it arrives."),
        nullptr, card));
  }
  if (truncated) {
    lines->addWidget(wrappedLabel(
        QStringLiteral("This saved version is too large for full review here. It has been kept unchanged."), nullptr,
        card));
  }
  const QString label = history_ ? QStringLiteral("Restore this version") : QStringLiteral("Use this version");
  QPushButton* button = themedButton(label, "outlined", card);
  button->setAccessibleName(label);
  // A version that is unavailable or cut short stays visible, but cannot be chosen even when the
  // page is idle.
  button->setEnabled(enabled && !unavailable && !truncated);
  connect(button, &QPushButton::clicked, this, [this, version] { runDetached(choose(version)); });
  lines->addWidget(button, 0, Qt::AlignLeft);
  return card;
}

// Rebuilds everything below the header; refresh_ lies outside the column and is only enabled or
// disabled.
void ConflictReview::redraw() {
  clearLayout(column_);
  const bool paused = setup_.paused();
  const bool idle = !loading_ && !choosing_ && !paused;
  refresh_->setEnabled(idle);
  column_->addWidget(wrappedLabel(
      history_ ? QStringLiteral("Restore an earlier saved version. Current edits are kept in history.")
               : QStringLiteral("Review the versions before choosing. No changes are made until you confirm."),
      nullptr, this));
  if (paused) column_->addWidget(wrappedLabel(kPausedLine, nullptr, this));
  if (loading_ || choosing_) column_->addWidget(busyBar(this));
  // fail sets dirty_ as well, so this hint gives way to the error line; it is meant for the
  // "dirty" the engine reported.
  if (dirty_ && !error_) {
    column_->addWidget(wrappedLabel(
        QStringLiteral("Recent local changes are still being saved for review. Return to the list and refresh."),
        nullptr, this));
  }
  if (error_) column_->addWidget(toneLabel(*error_, "error", this));
  // While dirty_ is set the versions can be read but not chosen, matching the check in choose.
  for (const Value& version : versions_) column_->addWidget(versionCard(version, idle && !dirty_));
  if (next_) {
    QPushButton* more = textButton(QStringLiteral("Load more versions"), idle, this);
    connect(more, &QPushButton::clicked, this, [this] { runDetached(load(true)); });
    column_->addWidget(more, 0, Qt::AlignLeft);
  }
}

// --- the list ----------------------------------------------------------------

SyncConflictsScreen::SyncConflictsScreen(VersionReviewSetup setup, std::function<QCoro::Task<>()> onResolved,
                                         QWidget* parent)
    : QWidget(parent), setup_(std::move(setup)), onResolved_(std::move(onResolved)) {
  setObjectName(QStringLiteral("savedVersions"));
  pages_ = new QStackedLayout(this);
  auto* list = new QWidget(this);
  auto* outer = new QVBoxLayout(list);
  QPushButton* refresh = pageHeader(outer, QStringLiteral("Review saved versions"), list, nullptr);
  refresh_ = refresh;
  connect(refresh, &QPushButton::clicked, this, [this] { runDetached(load()); });
  column_ = centredColumn(outer, 900, list);
  // Added first, so the list has index 0, which reviewEnded goes back to.
  pages_->addWidget(list);
  wasPaused_ = setup_.paused();
  if (setup_.changes) connect(setup_.changes, &ChangeSignal::changed, this, &SyncConflictsScreen::activity);
  redraw();
  runDetached(load());
}

bool SyncConflictsScreen::current(const QPointer<SyncConflictsScreen>& self, std::int64_t generation) {
  return self && self->generation_ == generation && !self->setup_.paused();
}

std::function<bool()> SyncConflictsScreen::allowedFor(std::int64_t generation) {
  QPointer<SyncConflictsScreen> self(this);
  return [self, generation] { return current(self, generation); };
}

QString SyncConflictsScreen::checkProgressText(int steps) {
  return QStringLiteral("Checking the latest saved changes\u2026 step %1").arg(steps);
}

// Loads a page of items like the review's load, but may send several requests in one run. The
// generation stays the same for the whole run, so a pause or a change of mode ends the loop as
// well.
QCoro::Task<> SyncConflictsScreen::load(bool more) {
  if (loading_ || setup_.paused()) co_return;
  const std::int64_t generation = ++generation_;
  const Lifetime life(this, allowedFor(generation));
  loading_ = true;
  error_.reset();
  checkSteps_ = 0;
  redraw();
  Value cursor = cursorOf(next_, more);
  std::function<bool()> allowed = allowedFor(generation);
  try {
    for (;;) {
      const Value answer = co_await life(setup_.conflicts->list(std::move(cursor), std::move(allowed), history_));
      // Each round asks for the first page again, so a reply replaces the items; only "more"
      // appends.
      if (!more) items_.clear();
      for (Value& item : mapsOf(answer, "items")) items_.push_back(std::move(item));
      next_ = syncInteger(recordMember(answer, "next"));
      preparing_ = flagOf(answer, "preparing");
      // Each request turns one batch of the local changes into saved
      // versions: while the first page is empty and more are coming, the
      // screen asks again by itself until the list comes.
      if (more || !preparing_ || !items_.empty()) break;
      ++checkSteps_;
      // The first extra step needs a redraw to create the label; later ones only change its text,
      // from "step 1" to "step 2", without rebuilding the page.
      if (checkProgress_)
        checkProgress_->setText(checkProgressText(checkSteps_));
      else
        redraw();
      // Cursor and test were moved into the last request, so both are made anew. The cursor is
      // null whatever next_ holds, as the next round wants the first page again.
      cursor = cursorOf(next_, false);
      allowed = allowedFor(generation);
    }
    redraw();
  } catch (...) {
    if (life) {
      error_ = versionReviewError(std::current_exception());
      redraw();
    }
  }
  if (!life) co_return;
  loading_ = false;
  redraw();
}

// Switches between conflicts and saved versions. Ignored during a pause, when the buttons are
// disabled too.
void SyncConflictsScreen::setHistory(bool history) {
  if (setup_.paused()) return;
  ++generation_;
  history_ = history;
  // The superseded load no longer resets this itself, and the load below would be refused while it
  // is set.
  loading_ = false;
  items_.clear();
  next_.reset();
  // The notice belongs to a choice made in the other mode. Plain reloads keep it.
  notice_.reset();
  redraw();
  runDetached(load());
}

void SyncConflictsScreen::review(Value item) {
  // Only one review is open at a time, and items the engine does not mark as "reviewable" are not
  // opened.
  if (setup_.paused() || review_ || !flagOf(item, "reviewable")) return;
  review_ = new ConflictReview(setup_, std::move(item), history_, this);
  connect(review_, &ConflictReview::finished, this, [this](bool chosen) { runDetached(reviewEnded(chosen)); });
  pages_->addWidget(review_);
  pages_->setCurrentWidget(review_);
}

// Runs for the back button and for a finished choice alike. Both end with a fresh load, since the
// list may have changed while the review was open.
QCoro::Task<> SyncConflictsScreen::reviewEnded(bool chosen) {
  const Lifetime life(this);
  if (review_) {
    pages_->removeWidget(review_);
    // Deleted later, not now: the signal is emitted from the review's own code, which still has to
    // return.
    review_->deleteLater();
    review_ = nullptr;
  }
  pages_->setCurrentIndex(0);
  if (chosen) {
    // Set before onResolved_ is awaited, so the user sees the outcome without waiting for it.
    notice_ = chosenNotice(history_);
    redraw();
    if (onResolved_) co_await life(onResolved_());
  }
  co_await load();
}

// The same edges as in ConflictReview::activity. The list follows them even while a review covers
// it, so it is up to date when shown again.
void SyncConflictsScreen::activity() {
  const bool paused = setup_.paused();
  if (paused && !wasPaused_) {
    ++generation_;
    loading_ = false;
  }
  const bool reload = wasPaused_ && !paused;
  wasPaused_ = paused;
  redraw();
  if (reload) runDetached(load());
}

QWidget* SyncConflictsScreen::itemRow(const Value& item, bool paused) {
  const bool reviewable = flagOf(item, "reviewable");
  const QString title = textOf(item, "title");
  QString subtitle = textOf(item, "label") + QStringLiteral(" · ");
  const std::optional<std::int64_t> versions = syncInteger(recordMember(item, "versions"));
  // With the label "Recording" and 3 versions this reads "Recording · 3 versions"; a missing count
  // shows as 0.
  subtitle += QString::number(versions.value_or(0)) + QStringLiteral(" versions");
  if (!reviewable) subtitle += QStringLiteral("\nKept safely; this type cannot be reviewed here yet.");
  QPushButton* row = laidOutButton(this);
  row->setAutoDefault(false);
  row->setFlat(true);
  row->setAccessibleName(title);
  auto* lines = new QHBoxLayout(row);
  auto* texts = new QVBoxLayout;
  // At most two lines, a longer title ending in an ellipsis.
  auto* heading = new ElidedLabel(title, row);
  heading->setProperty("textStyle", QStringLiteral("title"));
  heading->setMaxLines(2);
  heading->setAttribute(Qt::WA_TransparentForMouseEvents);
  texts->addWidget(heading);
  texts->addWidget(wrappedLabel(subtitle, "small", row));
  lines->addLayout(texts, 1);
  auto* mark = new QLabel(row);
  setThemedIcon(mark, reviewable ? Icon::chevronRight : Icon::lock, 20);
  lines->addWidget(mark);
  // Without this the labels that cover the row could take the clicks meant for the button beneath
  // them.
  for (QLabel* label : row->findChildren<QLabel*>()) label->setAttribute(Qt::WA_TransparentForMouseEvents);
  row->setEnabled(!paused && reviewable);
  // The item is copied into the handler, because items_ is cleared by reloads.
  connect(row, &QPushButton::clicked, this, [this, item] { review(item); });
  return row;
}

void SyncConflictsScreen::redraw() {
  clearLayout(column_);
  const bool paused = setup_.paused();
  refresh_->setEnabled(!loading_ && !paused);
  column_->addWidget(wrappedLabel(QStringLiteral("When devices edit the same content, both versions stay saved. "
                                                 "Choose what to use; nothing is merged automatically."),
                                  nullptr, this));
  auto* modes = new QHBoxLayout;
  auto* group = new QButtonGroup(column_->parentWidget());
  for (const bool history : {false, true}) {
    QPushButton* segment = choiceChip(history ? QStringLiteral("Saved versions") : QStringLiteral("Conflicts"), this);
    segment->setAccessibleName(segment->text());
    announceAsChoice(segment);
    segment->setChecked(history_ == history);
    segment->setEnabled(!paused);
    group->addButton(segment);
    connect(segment, &QPushButton::clicked, this, [this, history] {
      // A click on the mode already shown does nothing, so it neither reloads nor drops the
      // notice.
      if (history_ != history) setHistory(history);
    });
    modes->addWidget(segment);
  }
  modes->addStretch(1);
  column_->addLayout(modes);
  if (paused) column_->addWidget(wrappedLabel(kPausedLine, nullptr, this));
  if (notice_) column_->addWidget(toneLabel(*notice_, "primary", this));
  if (loading_) column_->addWidget(busyBar(this));
  // The old label went with the cleared column. Emptying the pointer makes load redraw when there
  // is no label to update.
  checkProgress_.clear();
  if (loading_ && checkSteps_ > 0) {
    checkProgress_ = wrappedLabel(checkProgressText(checkSteps_), nullptr, this);
    column_->addWidget(checkProgress_);
  }
  if (error_) {
    column_->addWidget(toneLabel(*error_, "error", this));
    QPushButton* retry = textButton(QStringLiteral("Retry"), !paused, this);
    connect(retry, &QPushButton::clicked, this, [this] { runDetached(load()); });
    column_->addWidget(retry, 0, Qt::AlignLeft);
  }
  // "Nothing here" is said only when it is known: not while loading, after an error or during a
  // pause.
  if (!loading_ && !error_ && items_.empty() && !paused) {
    QString empty;
    if (preparing_) empty = QStringLiteral("Checking the latest saved changes. Refresh to continue.");
    else if (history_) empty = QStringLiteral("No earlier saved versions yet.");
    else empty = QStringLiteral("No conflicting edits to review.");
    column_->addWidget(wrappedLabel(empty, nullptr, this));
  }
  for (const Value& item : items_) column_->addWidget(itemRow(item, paused));
  const bool idle = !loading_ && !paused;
  // Once items are there, load stops asking by itself, even if the engine is still preparing; this
  // button lets the user go on.
  if (preparing_ && !items_.empty()) {
    QPushButton* check = textButton(QStringLiteral("Check latest changes"), idle, this);
    connect(check, &QPushButton::clicked, this, [this] { runDetached(load()); });
    column_->addWidget(check, 0, Qt::AlignLeft);
  }
  if (next_) {
    QPushButton* more = textButton(QStringLiteral("Load more"), idle, this);
    connect(more, &QPushButton::clicked, this, [this] { runDetached(load(true)); });
    column_->addWidget(more, 0, Qt::AlignLeft);
  }
}

}  // namespace zelvan::ui

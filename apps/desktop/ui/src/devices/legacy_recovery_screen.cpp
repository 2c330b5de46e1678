/*
 * Draws the list of set-aside versions and the page of one of them, and runs their loads and
 * choices as detached coroutines. Each load or choice takes a new generation number, and its
 * answer counts only while that number is the latest and the notebook is free; a pause or "Back"
 * raises the number and so drops the work. What is shown lives in members, and redraw rebuilds the
 * whole column from them, so a changed member shows only after a redraw. The list passes busy
 * changes on to the open page and takes the page's result through `finished`, then loads its first
 * page again.
 */
#include "devices/legacy_recovery_screen.h"

#include <QBoxLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QStackedLayout>
#include <QTextLayout>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

#include "engine/change_signal.h"
#include "engine/lifetime.h"
#include "engine/medium_date.h"
#include "engine/waits.h"
#include "widgets/controls.h"
#include "widgets/icons.h"

namespace zelvan::ui {

using core::json::Value;

namespace {

// Null when the member is missing or the value is no object, so the readers below accept an answer
// of any shape.
const Value* memberOf(const Value& map, const char* key) { return map.is_object() ? map.find(key) : nullptr; }

QString textMember(const Value& map, const char* key) {
  const Value* value = memberOf(map, key);
  return value != nullptr && value->is_string() ? QString::fromStdString(value->as_string()) : QString();
}

// A missing member or one of another type counts as false. An answer without "local_exists"
// therefore reads as a note that is not on this device.
bool trueMember(const Value& map, const char* key) {
  const Value* value = memberOf(map, key);
  return value != nullptr && value->is_bool() && value->as_bool();
}

// Without a detail there is nothing to choose, so an unread version is not pending either.
bool pending(const std::optional<Value>& detail) {
  return detail && textMember(*detail, "status") == QLatin1String("pending");
}

QLabel* errorLine(const QString& text, QWidget* owner) {
  QLabel* label = wrappedLabel(text, nullptr, owner);
  setStyleRole(label, "tone", QStringLiteral("error"));
  return label;
}

QProgressBar* loadingBar(QWidget* owner) {
  auto* bar = new QProgressBar(owner);
  // An empty range makes Qt show a busy indicator instead of a percentage.
  bar->setRange(0, 0);
  bar->setTextVisible(false);
  bar->setAccessibleName(QStringLiteral("Loading recovered versions"));
  return bar;
}

QPushButton* namedButton(const QString& text, const char* kind, bool enabled, QWidget* owner) {
  QPushButton* button = themedButton(text, kind, owner);
  button->setAccessibleName(text);
  button->setEnabled(enabled);
  return button;
}

// The page's column below its header row, scrolling.
QVBoxLayout* pageColumn(QVBoxLayout* outer, QWidget* owner) {
  auto* area = new QWidget(owner);
  QVBoxLayout* column = scrollingColumn(area);
  column->setAlignment(Qt::AlignTop);
  outer->addWidget(area, 1);
  return column;
}

// A version's card: its title, an optional note, then each field's label
// over its text, which can be selected and copied.
QFrame* versionCard(const QString& title, const QString& note, const Value* fields, QWidget* owner) {
  auto* card = new QFrame(owner);
  card->setFrameShape(QFrame::StyledPanel);
  card->setAccessibleName(title);
  auto* column = new QVBoxLayout(card);
  column->addWidget(styledLabel(title, "title", card));
  if (!note.isEmpty()) column->addWidget(wrappedLabel(note, "small", card));
  // Without a list of fields the card still stands, with its title and note alone.
  if (fields != nullptr && fields->is_array()) {
    for (const Value& field : fields->as_array()) {
      column->addWidget(styledLabel(textMember(field, "label"), "label", card));
      QLabel* text = wrappedLabel(textMember(field, "text"), nullptr, card);
      text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
      column->addWidget(text);
    }
  }
  // The stretch keeps the fields at the top when the card is taller than its text, as it can be
  // beside a longer one.
  column->addStretch(1);
  return card;
}

// The deletion is asked first because a deleted note can also come with "local_exists" false, and
// would then be described as merely not on this device.
QString localNote(const Value& detail) {
  if (trueMember(detail, "local_deleted")) {
    return QStringLiteral("Deleted on this device. Keeping a separate note does not restore the original.");
  }
  if (!trueMember(detail, "local_exists")) {
    return QStringLiteral("The original is not on this device. Keeping a separate note does not replace anything.");
  }
  return {};
}

QString choiceNotice(const Value& answer) {
  if (textMember(answer, "status") == QLatin1String("kept")) {
    if (trueMember(answer, "copy_deleted")) {
      return QStringLiteral(
          "This version was already kept separately and that note was deleted. Your current version is unchanged.");
    }
    return QStringLiteral("Recovered version kept as a separate note. Your current version is unchanged.");
  }
  // Any status other than "kept" is taken as the answer to a dismissal.
  return QStringLiteral("Current version kept. The recovered version is marked reviewed; the old server is unchanged.");
}

// Items are told apart by "id" alone. An item without one reads as the empty id, so at most one
// such item enters the list.
bool listed(const std::vector<Value>& items, const QString& id) {
  for (const Value& item : items) {
    if (textMember(item, "id") == id) return true;
  }
  return false;
}

// A title on at most two lines, the second cut with an ellipsis when the
// text goes on.
class TwoLineTitle final : public QLabel {
 public:
  TwoLineTitle(QString full, QWidget* parent) : QLabel(parent), full_(std::move(full)) {
    setProperty("textStyle", QStringLiteral("label"));
    // The accessible name keeps the whole title, as the text shown may be cut.
    setAccessibleName(full_);
    fit();
  }
  // A minimum width of zero lets the layout make the title narrower than its present text; fit
  // then breaks it anew for the smaller width.
  QSize minimumSizeHint() const override { return {0, QLabel::minimumSizeHint().height()}; }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QLabel::resizeEvent(event);
    fit();
  }

 private:
  // Breaks the full title, not the text now shown, so a label that grows wider gets its words
  // back. The first line ends where QTextLayout breaks it; everything from the start of the second
  // line on is elided to one line, and the loop stops there.
  void fit() {
    // A label without a width yet still gets a line width of one pixel.
    const int room = std::max(1, width());
    QTextLayout layout(full_, font());
    layout.beginLayout();
    QStringList lines;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
      line.setLineWidth(room);
      if (lines.size() == 1) {
        lines << fontMetrics().elidedText(full_.mid(line.textStart()), Qt::ElideRight, room);
        break;
      }
      lines << full_.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    const QString shown = lines.join(QLatin1Char('\n'));
    // A new text makes the label update its geometry, which can bring another resize and so
    // another fit; an unchanged text is left alone.
    if (shown != text()) setText(shown);
  }

  QString full_;
};

}  // namespace

// --- One version ---

RecoveredVersionPage::RecoveredVersionPage(RecoveredVersionsSetup setup, Value item, QWidget* parent)
    : QWidget(parent), setup_(std::move(setup)), item_(std::move(item)) {
  setObjectName(QStringLiteral("recoveredVersion"));
  auto* outer = new QVBoxLayout(this);
  auto* header = new QHBoxLayout;
  QPushButton* back = flatIconButton(Icon::back, QStringLiteral("Back"), this);
  connect(back, &QPushButton::clicked, this, [this] {
    // Drops a load or choice that is still waiting, so `finished` is not emitted a second time
    // with its answer.
    ++generation_;
    emit finished(std::nullopt);
  });
  header->addWidget(back);
  auto* title = new ElidedLabel(textMember(item_, "title"), this);
  title->setProperty("textStyle", QStringLiteral("title"));
  title->setAccessibleName(textMember(item_, "title"));
  header->addWidget(title, 1);
  QPushButton* refresh = flatIconButton(Icon::refresh, QStringLiteral("Refresh recovered version"), this);
  connect(refresh, &QPushButton::clicked, this, [this] { runDetached(load()); });
  refresh_ = refresh;
  header->addWidget(refresh);
  outer->addLayout(header);
  column_ = pageColumn(outer, this);
  paused_ = setup_.busy();
  // Drawn before the load, since a load returns at once while the notebook is busy and would leave
  // the page blank.
  redraw();
  runDetached(load());
}

// Static, and given a QPointer, because the client may ask after the page has been destroyed. The
// pointer is tested first, before any member is read.
bool RecoveredVersionPage::current(const QPointer<RecoveredVersionPage>& self, std::int64_t generation) {
  return self && self->generation_ == generation && !self->setup_.busy();
}

LegacyRecoveryReview::Current RecoveredVersionPage::currentFor(std::int64_t generation) {
  QPointer<RecoveredVersionPage> self(this);
  return [self, generation] { return current(self, generation); };
}

// Reads the version again. It does nothing while another load or a choice runs, so work is
// overtaken only after a pause or "Back". For example a load takes generation 1, a pause raises it
// to 2 and the load after the pause takes 3; the first answer then no longer matches and is
// dropped.
QCoro::Task<> RecoveredVersionPage::load() {
  if (loading_ || choosing_ || setup_.busy()) co_return;
  // Raised before `life` and `still` are made, as both carry the new number.
  const std::int64_t generation = ++generation_;
  const Lifetime life(this, currentFor(generation));
  loading_ = true;
  error_.reset();
  redraw();
  const QString id = textMember(item_, "id");
  LegacyRecoveryReview::Current still = currentFor(generation);
  std::exception_ptr failure;
  try {
    Value answer = co_await life(setup_.review->get(id, std::move(still)));
    detail_ = std::move(answer);
    // A successful load is what unlocks the choices after a failure or a pause.
    stale_ = false;
  } catch (...) {
    // Kept in a local, because the page may be gone by now; the error is written to members only
    // after `life` has been asked.
    failure = std::current_exception();
  }
  // Overtaken work leaves `loading_` as it is, for after a pause the flag may already belong to a
  // newer load.
  if (!life) co_return;
  if (failure) {
    error_ = reviewError(failure);
    // The detail read before stays on the page, but its choices are locked until a load succeeds.
    stale_ = true;
  }
  loading_ = false;
  redraw();
}

// Sends one of the two choices. It needs a pending detail that is not stale, so the user has
// always seen the version being decided on. The guard repeats the condition under which redraw
// enables the buttons, because the notebook may have become busy since they were drawn.
QCoro::Task<> RecoveredVersionPage::choose(bool keepSeparate) {
  if (loading_ || choosing_ || stale_ || !pending(detail_) || setup_.busy()) co_return;
  const std::int64_t generation = ++generation_;
  const Lifetime life(this, currentFor(generation));
  choosing_ = true;
  error_.reset();
  redraw();
  const QString id = textMember(item_, "id");
  LegacyRecoveryReview::Current still = currentFor(generation);
  std::exception_ptr failure;
  std::optional<Value> answer;
  try {
    if (keepSeparate) {
      answer = co_await life(setup_.review->keepCopy(id, std::move(still)));
    } else {
      answer = co_await life(setup_.review->dismiss(id, std::move(still)));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!life) co_return;
  choosing_ = false;
  if (failure) {
    error_ = reviewError(failure);
    // After any failed choice the version shown may no longer match what the engine holds, so both
    // buttons stay locked until a load succeeds.
    stale_ = true;
    redraw();
    co_return;
  }
  redraw();
  // Emitted last, as the list answers it by taking this page away and scheduling its deletion.
  emit finished(std::move(answer));
}

// Clears the flags itself, since the dropped coroutines return without touching them; a flag left
// set would block the load that follows the pause. The detail becomes stale, as it may change
// while the notebook is busy. Drawing is left to activity.
void RecoveredVersionPage::pause() {
  ++generation_;
  loading_ = false;
  choosing_ = false;
  stale_ = true;
}

// Acts on the change of busy and not on its value, which is why `paused_` keeps the last one seen.
// From free to busy pauses, from busy to free loads again, and a repeated call with the same value
// only redraws.
void RecoveredVersionPage::activity() {
  const bool busy = setup_.busy();
  const bool was = paused_;
  if (busy && !was) pause();
  paused_ = busy;
  redraw();
  if (was && !busy) runDetached(load());
}

bool RecoveredVersionPage::sideBySide() const {
  return cards_ != nullptr && cards_->direction() == QBoxLayout::LeftToRight;
}

void RecoveredVersionPage::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  placeCards();
}

// A width of 760 puts the cards side by side, 759 stacks them. Before the first detail there are
// no cards, though resize events already arrive.
void RecoveredVersionPage::placeCards() {
  if (cards_ == nullptr) return;
  cards_->setDirection(width() >= kSideBySideWidth ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
}

void RecoveredVersionPage::redraw() {
  clearLayout(column_);
  // The cards' layout sits inside the column just cleared, so the old pointer must not be used
  // again; it stays null when the function returns early for want of a detail.
  cards_ = nullptr;
  QWidget* body = column_->parentWidget();
  const bool busy = setup_.busy();
  const bool working = loading_ || choosing_;
  refresh_->setEnabled(!working && !busy);
  column_->addWidget(wrappedLabel(
      QStringLiteral("Keep a recovered version as a separate note, or keep your current version and mark this copy "
                     "reviewed. Your current content is never replaced. The recovered archive and old server stay "
                     "unchanged."),
      nullptr, body));
  if (busy) column_->addWidget(wrappedLabel(LegacyRecoveryScreen::kPausedLine, nullptr, body));
  if (working) column_->addWidget(loadingBar(body));
  if (error_) {
    column_->addWidget(errorLine(*error_, body));
    QPushButton* retry = namedButton(QStringLiteral("Retry"), "text", !working && !busy, body);
    connect(retry, &QPushButton::clicked, this, [this] { runDetached(load()); });
    column_->addWidget(retry, 0, Qt::AlignLeft);
  }
  // Until the first answer the page has only its introduction, the loading bar and any pause line
  // or error.
  if (!detail_) return;
  const Value& detail = *detail_;
  const bool open = pending(detail_);
  if (!open) column_->addWidget(wrappedLabel(QStringLiteral("This recovered version has already been reviewed."), nullptr, body));
  if (trueMember(detail, "truncated")) {
    column_->addWidget(wrappedLabel(
        QStringLiteral("This preview is shortened. Keeping a separate note preserves the full recovered version."),
        nullptr, body));
  }
  // A version reviewed already keeps both buttons in view but disabled.
  const bool enabled = !working && !stale_ && !busy && open;
  auto* buttons = new QHBoxLayout;
  QPushButton* keep = namedButton(QStringLiteral("Keep as separate note"), "filled", enabled, body);
  connect(keep, &QPushButton::clicked, this, [this] { runDetached(choose(true)); });
  QPushButton* current = namedButton(QStringLiteral("Keep current version"), "outlined", enabled, body);
  connect(current, &QPushButton::clicked, this, [this] { runDetached(choose(false)); });
  buttons->addWidget(keep);
  buttons->addWidget(current);
  buttons->addStretch(1);
  column_->addLayout(buttons);
  // The direction given here is provisional; placeCards sets it from the page's width below.
  cards_ = new QBoxLayout(QBoxLayout::TopToBottom);
  cards_->addWidget(versionCard(QStringLiteral("Current version on this device"), localNote(detail),
                                memberOf(detail, "local_fields"), body),
                    1);
  cards_->addWidget(versionCard(QStringLiteral("Recovered version"), QString(), memberOf(detail, "fields"), body), 1);
  column_->addLayout(cards_);
  placeCards();
}

// --- The list ---

LegacyRecoveryScreen::LegacyRecoveryScreen(RecoveredVersionsSetup setup, QWidget* parent)
    : QWidget(parent), setup_(std::move(setup)) {
  setObjectName(QStringLiteral("recoveredVersions"));
  setWindowTitle(QStringLiteral("Review recovered versions"));
  pages_ = new QStackedLayout(this);
  pages_->setContentsMargins(0, 0, 0, 0);
  auto* list = new QWidget(this);
  auto* outer = new QVBoxLayout(list);
  auto* header = new QHBoxLayout;
  auto* title = new ElidedLabel(QStringLiteral("Review recovered versions"), list);
  title->setProperty("textStyle", QStringLiteral("title"));
  header->addWidget(title, 1);
  QPushButton* refresh = flatIconButton(Icon::refresh, QStringLiteral("Refresh recovered versions"), list);
  connect(refresh, &QPushButton::clicked, this, [this] { runDetached(load(false)); });
  refresh_ = refresh;
  header->addWidget(refresh);
  outer->addLayout(header);
  column_ = pageColumn(outer, list);
  // The list goes in first and so has index 0, which versionClosed relies on to return to it.
  pages_->addWidget(list);
  // Remembers the state at opening. If the notebook is busy now, the load below returns at once,
  // and activity makes the first load when it sees the change to free.
  paused_ = setup_.busy();
  // Only the list is connected; an open version page hears of the change through the list's own
  // activity.
  if (setup_.changes) connect(setup_.changes, &ChangeSignal::changed, this, &LegacyRecoveryScreen::activity);
  redraw();
  runDetached(load(false));
}

bool LegacyRecoveryScreen::current(const QPointer<LegacyRecoveryScreen>& self, std::int64_t generation) {
  return self && self->generation_ == generation && !self->setup_.busy();
}

LegacyRecoveryReview::Current LegacyRecoveryScreen::currentFor(std::int64_t generation) {
  QPointer<LegacyRecoveryScreen> self(this);
  return [self, generation] { return current(self, generation); };
}

// Text, a fraction such as 1.5 and a missing member are no integers and give no instant. An
// integer for which mediumDate has no date, such as 8640000000000001, ends in the same words.
QString LegacyRecoveryScreen::dateOf(const Value& item) {
  const Value* created = memberOf(item, "created_at_unix_ms");
  const std::optional<std::int64_t> ms = created != nullptr && created->is_integer() ? created->to_i64() : std::nullopt;
  const std::optional<QString> shown = ms ? mediumDate(*ms) : std::nullopt;
  return shown.value_or(QStringLiteral("Date unavailable"));
}

// Loads the first page, or with `more` the page after the last one read. Without a next position
// `more` does nothing. A failure leaves the items and `next_` as they were, beside the error.
QCoro::Task<> LegacyRecoveryScreen::load(bool more) {
  if (loading_ || setup_.busy() || (more && !next_)) co_return;
  const std::int64_t generation = ++generation_;
  const Lifetime life(this, currentFor(generation));
  loading_ = true;
  error_.reset();
  redraw();
  // A default Value is null, which asks for the first page; with `more` and a `next_` of 7 the
  // command carries 7.
  Value after;
  if (more) after = Value(*next_);
  LegacyRecoveryReview::Current still = currentFor(generation);
  std::exception_ptr failure;
  try {
    const Value answer = co_await life(setup_.review->list(std::move(after), std::move(still)));
    // Cleared only once the answer is here, so the old items stay on screen while a refresh runs
    // or when it fails.
    if (!more) items_.clear();
    const Value* page = memberOf(answer, "items");
    if (page != nullptr && page->is_array()) {
      for (const Value& item : page->as_array()) {
        // Checks against items of earlier pages and of this one. Pages of r1, r2, r2 and then r2,
        // r3 leave r1, r2, r3.
        if (item.is_object() && !listed(items_, textMember(item, "id"))) items_.push_back(item);
      }
    }
    const Value* next = memberOf(answer, "next");
    // A missing or null "next" ends the paging, and redraw then leaves out "Load more".
    next_ = next != nullptr && next->is_integer() ? next->to_i64() : std::nullopt;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!life) co_return;
  if (failure) error_ = reviewError(failure);
  loading_ = false;
  redraw();
}

void LegacyRecoveryScreen::open(Value item) {
  // One version page at a time: a second click while a page is open is ignored.
  if (loading_ || setup_.busy() || version_) return;
  auto* page = new RecoveredVersionPage(setup_, std::move(item), this);
  version_ = page;
  pages_->addWidget(page);
  pages_->setCurrentWidget(page);
  connect(page, &RecoveredVersionPage::finished, this,
          [this](std::optional<Value> answer) { runDetached(versionClosed(std::move(answer))); });
}

QCoro::Task<> LegacyRecoveryScreen::versionClosed(std::optional<Value> answer) {
  // Bound to the screen alone and to no generation, so a pause during the refresh below does not
  // count as the end of this work.
  const Lifetime life(this);
  if (version_) {
    pages_->removeWidget(version_);
    // Deleted later and not at once, because the page is still inside the `finished` signal that
    // led here.
    version_->deleteLater();
    version_ = nullptr;
  }
  pages_->setCurrentIndex(0);
  if (answer) {
    notice_ = choiceNotice(*answer);
    // Shows the notice before the wait for the notes' refresh. "Back" brings no answer, so it
    // leaves the notice as it was and skips the refresh.
    redraw();
    if (setup_.refresh) co_await life(setup_.refresh());
  }
  // If the notebook has become busy by now this load does nothing, and activity loads the list
  // once it is free.
  co_await load();
}

void LegacyRecoveryScreen::activity() {
  const bool busy = setup_.busy();
  const bool was = paused_;
  if (busy && !was) {
    ++generation_;
    // The dropped load does not clear this flag, and while set it would stop the load after the
    // pause.
    loading_ = false;
  }
  paused_ = busy;
  // The page asks busy for itself and loads its own version again, so after a pause the list and
  // the page each send a request.
  if (version_) version_->activity();
  redraw();
  if (was && !busy) runDetached(load(false));
}

void LegacyRecoveryScreen::redraw() {
  clearLayout(column_);
  QWidget* body = column_->parentWidget();
  const bool busy = setup_.busy();
  refresh_->setEnabled(!loading_ && !busy);
  column_->addWidget(wrappedLabel(
      QStringLiteral("These copies were recovered from your old server and differ from this device’s version. "
                     "Review them here offline, even after removing the recovery connection."),
      nullptr, body));
  if (busy) column_->addWidget(wrappedLabel(kPausedLine, nullptr, body));
  if (notice_) column_->addWidget(wrappedLabel(*notice_, nullptr, body));
  if (loading_) column_->addWidget(loadingBar(body));
  if (error_) {
    column_->addWidget(errorLine(*error_, body));
    // The loading flag need not be asked here, for a load clears the error as it starts.
    QPushButton* retry = namedButton(QStringLiteral("Retry"), "text", !busy, body);
    connect(retry, &QPushButton::clicked, this, [this] { runDetached(load(false)); });
    column_->addWidget(retry, 0, Qt::AlignLeft);
  }
  // An empty list means that nothing waits only after a load that succeeded, so the sentence is
  // held back during a load, a pause or an error.
  if (!loading_ && !error_ && items_.empty() && !busy) {
    column_->addWidget(wrappedLabel(QStringLiteral("No recovered versions need review."), nullptr, body));
  }
  const bool choosable = !loading_ && !busy;
  for (const Value& item : items_) {
    const QString title = textMember(item, "title");
    QLabel* name = new TwoLineTitle(title, body);
    QPushButton* card = forwardEntry(title, {name, wrappedLabel(dateOf(item), "small", body)}, body);
    card->setEnabled(choosable);
    // The handler holds its own copy of the item, since a load may clear `items_`.
    connect(card, &QPushButton::clicked, this, [this, item] { open(item); });
    column_->addWidget(card);
  }
  if (next_) {
    QPushButton* more = namedButton(QStringLiteral("Load more"), "text", choosable, body);
    connect(more, &QPushButton::clicked, this, [this] { runDetached(load(true)); });
    column_->addWidget(more, 0, Qt::AlignLeft);
  }
}

}  // namespace zelvan::ui

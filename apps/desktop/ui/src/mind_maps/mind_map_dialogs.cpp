/*
 * Builds the dialogs a mind map opens: a topic's text with its sources, a choice from a list of
 * options, and an editor for a single text. The first two hand their answer back through shared
 * storage, because they delete themselves on closing; it is read once the dialog has finished. The
 * source dialog and the editor await callbacks they were given, and after each wait they check a
 * Lifetime before they touch their members again. Both keep a small state and draw from it in one
 * place, placeSection or refresh, so a change of state has to be followed by a redraw.
 */
#include "mind_maps/mind_map_dialogs.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QAbstractTextDocumentLayout>
#include <QTextDocument>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "engine/engine_record.h"
#include "widgets/accessible_roles.h"
#include "engine/lifetime.h"
#include "engine/storage_failure.h"
#include "engine/waits.h"
#include "mind_maps/mind_map_records.h"
#include "widgets/controls.h"
#include "widgets/fitted_scroll_area.h"
#include "widgets/icons.h"
#include "widgets/reading_order.h"

namespace zelvan::ui {

using core::json::Value;

// Negative times count as zero and parts of a second are dropped. Minutes are not folded into
// hours: 3725000 ms is 3725 s and reads "62:05". Two digits are the least, not the most, so 100
// minutes read "100:00".
QString mapClockText(std::int64_t ms) {
  const std::int64_t seconds = std::max<std::int64_t>(0, ms) / 1000;
  return QStringLiteral("%1:%2").arg(seconds / 60, 2, 10, QLatin1Char('0')).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

// ---- the topic dialog ----

namespace {

const QString kMapNoSourceLine =
    QStringLiteral("No source is linked to this topic. Audio cannot be inferred from its text.");

// An empty optional equals none of the three words, so a missing status ends at the last line, as
// an unknown one does.
QString mapStatusLine(const std::optional<QString>& status) {
  if (status == QLatin1String("unmatched")) return QStringLiteral("No matching passage was found in the saved source.");
  if (status == QLatin1String("ambiguous")) {
    return QStringLiteral("Several passages could match this topic; no audio link was selected.");
  }
  if (status == QLatin1String("matched")) return QStringLiteral("Automatically matched to the saved transcript.");
  return kMapNoSourceLine;
}

QLabel* mapSelectableText(const QString& text, QWidget* parent) {
  QLabel* label = wrappedLabel(text, nullptr, parent);
  // The flags replace the label's whole set and hold none for links: the text can be selected and
  // copied, not followed.
  label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  return label;
}

// A topic's full text, its edits and its sources.
class MapSourcesDialog final : public QDialog {
 public:
  MapSourcesDialog(MapSourcesInputs inputs, std::shared_ptr<MapSourcesOutcome> outcome, QWidget* parent)
      : QDialog(parent), inputs_(std::move(inputs)), outcome_(std::move(outcome)) {
    setObjectName(QStringLiteral("map-topic-dialog"));
    setWindowTitle(QStringLiteral("Topic"));
    // Closing deletes the dialog, so whatever must outlast it goes into outcome_, which the opener
    // shares.
    setAttribute(Qt::WA_DeleteOnClose);
    setMaximumWidth(680);
    // Without a parent there is no screen to measure and the height stays uncapped. With 1000
    // pixels available the dialog stops at 820.
    if (const QScreen* screen = parent ? parent->screen() : nullptr) {
      setMaximumHeight(int(screen->availableGeometry().height() * 0.82));
    }
    auto* outer = new QVBoxLayout(this);
    auto* scroller = new QWidget(this);
    QVBoxLayout* column = scrollingColumn(scroller);
    outer->addWidget(scroller, 1);
    // The scroll area is looked up inside the widget that scrollingColumn filled. It must exist:
    // the next statement and fit use it unchecked.
    scroll_ = scroller->findChild<QScrollArea*>();
    // What it holds wraps to its width: it scrolls down only, also where
    // its scroll bar takes the last pixels of a line.
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);

    column->addWidget(mapSelectableText(inputs_.text, column->parentWidget()));
    auto* controls = new QHBoxLayout;
    if (inputs_.offerEdits) {
      for (const auto& [label, value] : {std::pair{QStringLiteral("Edit topic"), QStringLiteral("edit")},
                                         std::pair{QStringLiteral("Add branch"), QStringLiteral("child")}}) {
        QPushButton* button = themedButton(label, "text", column->parentWidget());
        button->setAccessibleName(label);
        // Each button keeps its own copy of the value, since the loop's pair is gone by the time
        // of a click.
        connect(button, &QPushButton::clicked, this, [this, value = value] { finish(value); });
        controls->addWidget(button);
      }
    }
    auto* more = iconButton(Icon::moreVertical, QStringLiteral("More actions"), column->parentWidget());
    more->setToolTip(QStringLiteral("Topic actions"));
    connect(more, &QToolButton::clicked, this, [this, more] {
      popupMapMenu(more, inputs_.actions, [this](QString value) { finish(value); });
    });
    controls->addWidget(more);
    controls->addStretch();
    column->addLayout(controls);
    column->addWidget(divider(Qt::Horizontal, column->parentWidget()));
    if (inputs_.findRelated) {
      QPushButton* related = themedButton(QStringLiteral("Find related passages"), "text", column->parentWidget());
      related->setAccessibleName(QStringLiteral("Find related passages"));
      connect(related, &QPushButton::clicked, this, [this] {
        // The follow-up holds copies of the callback and the text, not the dialog, so it can still
        // run once the dialog has been deleted.
        finish(std::nullopt, [find = inputs_.findRelated, text = inputs_.text] { find(text); });
      });
      column->addWidget(related, 0, Qt::AlignLeft);
    }
    section_ = new QVBoxLayout;
    column->addLayout(section_);
    column->addStretch();

    // "Close" sits in the outer layout, outside the scrolled column, and stays in view however
    // long the sources are.
    QPushButton* close = themedButton(QStringLiteral("Close"), "text", this);
    close->setAccessibleName(QStringLiteral("Close"));
    connect(close, &QPushButton::clicked, this, [this] { finish(std::nullopt); });
    outer->addWidget(close, 0, Qt::AlignRight);

    // This comes last because showing the section needs scroll_, section_ and the complete layout.
    // The task starts at once, so the loading state is already drawn when the constructor ends.
    // Without a load the result stays empty, and the section shows the related panel or the status
    // line.
    if (inputs_.loads) {
      runDetached(load());
    } else {
      state_ = State::done;
      showSection();
    }
  }

  // A new run of the loader replaces the result.
  QCoro::Task<> load() {
    // Each run takes the next number and its Lifetime also asks whether it is still the latest.
    // Once runs_ is 2, a wait begun as run 1 compares 1 with 2 and drops its result.
    const int run = ++runs_;
    state_ = State::loading;
    showSection();
    const Lifetime life(this, [this, run] { return run == runs_; });
    std::optional<SourceAttribution> result;
    try {
      result = co_await life(inputs_.loader());
    } catch (...) {
      // Whatever the loader throws becomes an empty result, which is shown as the failed state
      // with its retry button.
      result.reset();
    }
    // The dialog may have been deleted during the wait; up to here only the coroutine's own
    // variables are used.
    if (!life) co_return;
    state_ = result ? State::done : State::failed;
    if (result) result_ = std::move(*result);
    showSection();
  }

 protected:
  // The theme adds the heading when the dialog is first shown.
  void showEvent(QShowEvent* event) override {
    QDialog::showEvent(event);
    fit();
  }
  // Made lower than its content from outside (no higher than the room in
  // its window), it is made wider by its scroll bar, once: nothing of its
  // content is hidden at its side.
  void resizeEvent(QResizeEvent* event) override {
    QDialog::resizeEvent(event);
    const int wanted = std::min(widthAt(height()), maximumWidth());
    // content_ is empty until fit has run, and nothing is widened before that. For content 500
    // wide and 700 high with a scroll bar of 14, a height of 400 asks for a width of 514.
    if (!content_.isEmpty() && !widened_ && width() < wanted) {
      // Set before resize, which can enter this handler again.
      widened_ = true;
      resize(wanted, height());
    }
  }
  // Tab in reading order: the sources that came after "Close" was made,
  // then "Close".
  bool focusNextPrevChild(bool next) override {
    // The dialog's own order is tried first; Qt's focus chain, which follows the order of
    // creation, is the fallback.
    return focusInReadingOrder(this, next) || QDialog::focusNextPrevChild(next);
  }

 private:
  enum class State { loading, failed, done };

  // Ends the dialog with an answer. The outcome is written before accept, since whoever waits for
  // the dialog may read it as soon as it finishes. "Close" comes through here as well, without a
  // value, so the dialog's result code does not tell whether something was chosen; outcome_ does.
  void finish(std::optional<QString> value, std::function<void()> after = {}) {
    outcome_->chosen = std::move(value);
    outcome_->after = std::move(after);
    accept();
  }

  void showSection() {
    placeSection();
    fit();
  }

  // The dialog takes the size of its content, up to its maximum, and
  // scrolls only beyond it: a scroll area alone asks for less than a
  // related-passages panel needs. Once shown it only grows.
  void fit() {
    QWidget* body = scroll_->widget();
    // Size hints are cached by the layouts. The inner one is brought up to date first, as the
    // outer one measures it.
    body->layout()->activate();
    layout()->activate();
    const int width = std::max(body->sizeHint().width(), body->minimumSizeHint().width());
    const int height = body->hasHeightForWidth() ? body->heightForWidth(width) : body->sizeHint().height();
    const int frame = 2 * scroll_->frameWidth();
    // Around the scrolled content: the heading, the margins and "Close".
    const QSize around = layout()->totalSizeHint() - scroll_->parentWidget()->sizeHint();
    // With content of 400 by 600, a frame of 2 and 40 by 120 around it, this is 442 by 722. If the
    // maximum height is 656 and the scroll bar 14 wide, the size below becomes 456 by 722 and is
    // then cut to 456 by 656.
    content_ = QSize(width + frame + around.width(), height + frame + around.height());
    // New content may need its scroll bar's room again, so resizeEvent gets another single chance
    // to widen.
    widened_ = false;
    QSize size(widthAt(std::min(content_.height(), maximumHeight())), content_.height());
    // A visible dialog keeps at least its present size, so it does not shrink and jump when the
    // sources give way to the short loading state on a retry.
    if (isVisible()) size = size.expandedTo(this->size());
    resize(size.boundedTo(maximumSize()));
  }

  // The width the content needs at `height`: where that is lower than the
  // content, its scroll bar takes its room beside the content, not from it.
  int widthAt(int height) const {
    return content_.width() + (height < content_.height() ? scroll_->verticalScrollBar()->sizeHint().width() : 0);
  }

  // Rebuilds the section from state_ and result_. The old widgets are cleared first, and each
  // state that has nothing more to show returns early.
  void placeSection() {
    clearLayout(section_);
    // section_ is a nested layout, so this is the widget that carries the whole column; the new
    // widgets need it as their parent.
    QWidget* owner = section_->parentWidget();
    if (state_ == State::loading) {
      auto* progress = new QProgressBar(owner);
      // An empty range makes the bar a busy indicator without a percentage.
      progress->setRange(0, 0);
      progress->setAccessibleName(QStringLiteral("Loading sources"));
      section_->addWidget(progress);
      return;
    }
    if (state_ == State::failed) {
      section_->addWidget(wrappedLabel(QStringLiteral("Sources could not be loaded. Saved topic text is retained."),
                                       nullptr, owner));
      QPushButton* retry = themedButton(QStringLiteral("Retry sources"), "outlined", owner);
      retry->setAccessibleName(QStringLiteral("Retry sources"));
      connect(retry, &QPushButton::clicked, this, [this] { runDetached(load()); });
      section_->addWidget(retry, 0, Qt::AlignLeft);
      return;
    }
    const std::optional<QString>& status = result_.status;
    if (result_.items.empty()) {
      if (inputs_.relatedPanel) {
        // The panel's maker may return null; the status line then takes its place.
        if (QWidget* panel = inputs_.relatedPanel(owner, inputs_.text)) {
          section_->addWidget(panel);
          return;
        }
      }
      section_->addWidget(wrappedLabel(mapStatusLine(status), nullptr, owner));
      return;
    }
    // A scope that came with the result decides alone. fromSubtopics counts only when the scope is
    // missing, so any other scope hides this note even if fromSubtopics is true.
    if (result_.scope == QLatin1String("subtopics") || (!result_.scope && inputs_.fromSubtopics)) {
      section_->addWidget(wrappedLabel(
          QStringLiteral("Sources from subtopics · these are the saved inputs linked by topics within this branch."),
          nullptr, owner));
    }
    // The status is tested here because mapStatusLine answers a missing or unknown one with "No
    // source is linked", which would contradict the list below.
    if (status == QLatin1String("unmatched") || status == QLatin1String("ambiguous") ||
        status == QLatin1String("matched")) {
      section_->addWidget(wrappedLabel(mapStatusLine(status), nullptr, owner));
    }
    int number = 0;
    // The numbers run through the whole list, not per kind: an image followed by a matched passage
    // reads "Input image 1", "Related passage 2".
    for (const AttributedSource& item : result_.items) section_->addWidget(itemBlock(item, ++number, owner));
  }

  // Builds one source's block from its record. Optional fields that are missing leave out their
  // line instead of failing.
  QWidget* itemBlock(const AttributedSource& item, int number, QWidget* owner) {
    auto* block = new QWidget(owner);
    block->setObjectName(QStringLiteral("map-source-item"));
    auto* column = new QVBoxLayout(block);
    column->setContentsMargins(0, 8, 0, 8);
    const Value& record = item.record();
    const std::optional<QString> attribution = optionalRecordText(record, "attribution");
    QString heading = attribution == QLatin1String("input_image") ? QStringLiteral("Input image")
                      : attribution == QLatin1String("matched")   ? QStringLiteral("Related passage")
                                                                  : QStringLiteral("Saved source");
    heading += u' ' + QString::number(number);
    if (const auto title = optionalRecordText(record, "recording_title")) heading += QStringLiteral(" · ") + *title;
    column->addWidget(styledLabel(heading, "label", block));
    // The topic is named only where it differs from the dialog's own, as it can for a source that
    // comes from a subtopic.
    if (const auto topic = item.topicText(); topic && !topic->isEmpty() && *topic != inputs_.text) {
      column->addWidget(wrappedLabel(*topic, nullptr, block));
    }
    const Value source = item.source();
    const auto start = mapInteger(source, "start_ms");
    const auto end = mapInteger(source, "end_ms");
    // This asks whether both times are present, not whether they are above zero: 0 and 65000 give
    // "00:00–01:05".
    if (start && end) {
      column->addWidget(wrappedLabel(mapClockText(*start) + QStringLiteral("–") + mapClockText(*end) +
                                         QStringLiteral(" · saved transcript version"),
                                     "small", block));
    }
    if (const auto passage = optionalRecordText(record, "text"); passage && !passage->isEmpty()) {
      column->addWidget(mapSelectableText(*passage, block));
    }
    const bool playable = item.playable();
    if (!playable) column->addWidget(wrappedLabel(item.explanation(), "small", block));
    const bool recording = mapIsString(source, "recording_id");
    auto* controls = new QHBoxLayout;
    // A recording can be opened only with both of its times, any other source only with a
    // block_id; both must also be marked available.
    const bool opens = recordFlag(record, "available") &&
                       (recording ? start && end : mapIsString(source, "block_id"));
    if (opens && inputs_.openSource) {
      const QString name = recording ? QStringLiteral("Show transcript") : QStringLiteral("Open source");
      QPushButton* open = themedButton(name, "text", block);
      open->setAccessibleName(name);
      // The source is copied into the handler: the item belongs to result_, which a later load
      // replaces.
      connect(open, &QPushButton::clicked, this, [this, source] {
        finish(std::nullopt, [open = inputs_.openSource, source] { open(source); });
      });
      controls->addWidget(open);
    }
    if (recording) {
      QPushButton* play = themedButton(QStringLiteral("Play this segment"), "text", block);
      play->setAccessibleName(QStringLiteral("Play this segment"));
      // The button is shown for every recording and merely disabled when it cannot play; the
      // explanation above or the note below gives the reason.
      play->setEnabled(playable && bool(inputs_.play));
      // Playing does not finish the dialog, unlike opening the source, so several segments can be
      // heard in turn.
      connect(play, &QPushButton::clicked, this, [this, source] {
        if (inputs_.play) inputs_.play(source);
      });
      controls->addWidget(play);
    }
    controls->addStretch();
    column->addLayout(controls);
    if (playable && !inputs_.play) {
      column->addWidget(wrappedLabel(QStringLiteral("Audio playback is unavailable in this view."), "small", block));
    }
    return block;
  }

  MapSourcesInputs inputs_;
  QScrollArea* scroll_ = nullptr;
  // What the content asks for, with the dialog's frame, heading and "Close".
  QSize content_;
  // True once the dialog has widened itself for the present content_; fit clears it.
  bool widened_ = false;
  QVBoxLayout* section_ = nullptr;
  State state_ = State::loading;
  SourceAttribution result_;
  // The number of the latest load; an older load compares itself with it.
  int runs_ = 0;
  std::shared_ptr<MapSourcesOutcome> outcome_;
};

}  // namespace

// Returns the dialog unshown. `outcome` must not be null, as finish writes through it, and
// `inputs.loader` must be set when `inputs.loads` is true.
QDialog* makeMapSourcesDialog(MapSourcesInputs inputs, std::shared_ptr<MapSourcesOutcome> outcome, QWidget* parent) {
  return new MapSourcesDialog(std::move(inputs), std::move(outcome), parent);
}

// ---- the choice among topics ----

namespace {

// The room the choice keeps free to each side of the window it opens over,
// and the least height of its options.
constexpr int kMapChoiceWindowMargin = 24;
constexpr int kMapChoiceLeastWidth = 280;
constexpr int kMapChoiceFewestRowsHeight = 120;

// A dialog titled `title` with one button per option; the chosen option's
// result lands in `chosen`. Without options it shows `empty`.
QDialog* makeMapChoiceDialog(QWidget* parent, const QString& title,
                             const std::vector<std::pair<QString, QString>>& options,
                             const std::shared_ptr<std::optional<QString>>& chosen, const QString& empty) {
  auto* dialog = new QDialog(parent);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowTitle(title);
  dialog->setObjectName(QStringLiteral("map-choice-dialog"));
  auto* column = new QVBoxLayout(dialog);
  column->addWidget(new QLabel(title, dialog));
  if (options.empty() && !empty.isEmpty()) column->addWidget(new QLabel(empty, dialog));
  // The options as high as they are, and scrolling once the dialog is as
  // high as the window allows: a map's every topic can be chosen.
  auto* scroll = new FittedScrollArea(dialog);
  scroll->setObjectName(QStringLiteral("map-choice-options"));
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  auto* list = new QWidget(scroll);
  auto* rows = new QVBoxLayout(list);
  rows->setContentsMargins(0, 0, 0, 0);
  for (const auto& [label, result] : options) {
    auto* button = new QPushButton(label, list);
    button->setAccessibleName(label);
    rows->addWidget(button);
    // The handler shares ownership of `chosen` and holds its own copy of the result. The value is
    // stored before accept, because the waiting coroutine reads it once the dialog has finished.
    QObject::connect(button, &QPushButton::clicked, dialog, [dialog, chosen, result = result] {
      *chosen = result;
      dialog->accept();
    });
  }
  scroll->setWidget(list);
  if (!options.empty()) {
    // As wide as the options in the theme's look, beside the scroll bar
    // they may need, and at least as wide as a simple dialog.
    list->ensurePolished();
    // Options 300 wide with a scroll bar of 14 ask for 314; options 200 wide ask for 214 and get
    // 280.
    scroll->setMinimumWidth(std::max(list->sizeHint().width() + scroll->verticalScrollBar()->sizeHint().width(),
                                     kMapChoiceLeastWidth));
    // A list 90 high is never squeezed below 90; one 900 high may shrink to 120 and scrolls.
    scroll->setMinimumHeight(std::min(list->sizeHint().height(), kMapChoiceFewestRowsHeight));
    column->addWidget(scroll, 1);
  } else {
    // Without options the scroll area is a child of the dialog but in no layout, so it would
    // otherwise show on top of the other widgets.
    scroll->hide();
  }
  if (const QWidget* window = parent ? parent->window() : nullptr) {
    // A window of 800 by 600 allows 752 by 552. The lower bound keeps the maximum usable, and
    // above zero, in a very small window.
    dialog->setMaximumSize(std::max(window->width() - 2 * kMapChoiceWindowMargin, kMapChoiceFewestRowsHeight),
                           std::max(window->height() - 2 * kMapChoiceWindowMargin, kMapChoiceFewestRowsHeight));
  }
  if (options.empty()) {
    auto* close = new QPushButton(QStringLiteral("Close"), dialog);
    close->setAccessibleName(QStringLiteral("Close"));
    QObject::connect(close, &QPushButton::clicked, dialog, &QDialog::reject);
    column->addWidget(close);
  }
  return dialog;
}

}  // namespace

// Resolves to the chosen option's result, or to nothing when the dialog is dismissed. The
// arguments are taken by value because the coroutine outlives the call that started it.
QCoro::Task<std::optional<QString>> chooseMapOption(QWidget* parent, QString title,
                                                    std::vector<std::pair<QString, QString>> options,
                                                    QString empty) {
  auto chosen = std::make_shared<std::optional<QString>>();
  QDialog* dialog = makeMapChoiceDialog(parent, title, options, chosen, empty);
  // The latch is made before the dialog opens, so its finish cannot be missed.
  const Latch closed = whenFinished(dialog);
  dialog->open();
  co_await closed;
  // The answer is read from the shared storage; the dialog itself may already be deleted.
  co_return std::optional<QString>(*chosen);
}

// ---- the text editor ----

namespace {

constexpr int kMapEditorWidth = 520;
constexpr int kMapEditorFewestLines = 2;
constexpr int kMapEditorMostLines = 8;

// As high as its lines, two to eight, at the width it shows them: its
// frame is the theme's (its border and padding) once the theme has
// polished it, and its lines are those its document laid out.
void fitMapEditorLines(QPlainTextEdit* field) {
  field->ensurePolished();
  // A plain text edit's document gives its height in lines, not pixels, and counts wrapped lines:
  // 1 becomes 2, and 12 becomes 8, beyond which the field scrolls.
  const int shown = std::clamp(int(field->document()->size().height()), kMapEditorFewestLines, kMapEditorMostLines);
  const QMargins margins = field->contentsMargins();
  // Its document lays each line out in whole pixels, rounded up, and the
  // field keeps a pixel clear under them: any less, and it scrolls by a
  // line it shows.
  const int line = static_cast<int>(std::ceil(QFontMetricsF(field->font()).lineSpacing()));
  // Three lines with a spacing of 18.4 count 19 each, so 57; a document margin of 4 adds 8, the
  // clear pixel 1, and theme margins of 6 above and below 12: 78 in all.
  field->setFixedHeight(shown * line + static_cast<int>(std::ceil(2 * field->document()->documentMargin())) + 1 +
                        margins.top() + margins.bottom());
}

// Fits the field again when its document lays its lines out anew (a new
// width, a typed line) and when the theme polishes it.
class MapEditorLines final : public QObject {
 public:
  // The field is the parent, so this object goes with it and field_ stays valid. The connection is
  // to the layout the document has now; a field given another document would need a new one.
  explicit MapEditorLines(QPlainTextEdit* field) : QObject(field), field_(field) {
    field->installEventFilter(this);
    connect(field->document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, this,
            [this] { fitMapEditorLines(field_); });
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Polish || event->type() == QEvent::StyleChange ||
        event->type() == QEvent::FontChange) {
      fitMapEditorLines(field_);
    }
    // The base class lets the event through, so the field still handles it after the fit.
    return QObject::eventFilter(watched, event);
  }

 private:
  QPlainTextEdit* field_;
};

}  // namespace

// `before_` keeps the text the editing started from. It goes to save_ with the new text, which
// lets the store tell that the saved text has changed meanwhile.
MapTextEditor::MapTextEditor(QString title, QString initialText, bool labelOptional, Reload reload, Save save,
                             QWidget* parent)
    : QDialog(parent), labelOptional_(labelOptional), reload_(std::move(reload)), save_(std::move(save)),
      before_(initialText) {
  setObjectName(QStringLiteral("map-text-editor"));
  setWindowTitle(title);
  setModal(true);
  auto* column = new QVBoxLayout(this);
  column->addWidget(styledLabel(title, "title", this));
  const QString fieldName = labelOptional_ ? QStringLiteral("Label (optional)") : QStringLiteral("Topic text");
  auto* fieldLabel = new QLabel(fieldName, this);
  column->addWidget(fieldLabel);
  field_ = new QPlainTextEdit(this);
  field_->setPlainText(initialText);
  field_->setAccessibleName(fieldName);
  field_->setPlaceholderText(fieldName);
  // Tab moves on to the next control instead of typing a tab.
  field_->setTabChangesFocus(true);
  field_->setFixedWidth(kMapEditorWidth);
  field_->moveCursor(QTextCursor::End);
  fieldLabel->setBuddy(field_);
  new MapEditorLines(field_);
  column->addWidget(field_);
  messageText_ = wrappedLabel(QString(), nullptr, this);
  messageText_->setObjectName(QStringLiteral("message"));
  messageText_->setMaximumWidth(kMapEditorWidth);
  column->addWidget(messageText_);
  savedText_ = wrappedLabel(QString(), nullptr, this);
  savedText_->setObjectName(QStringLiteral("currently-saved"));
  savedText_->setMaximumWidth(kMapEditorWidth);
  column->addWidget(savedText_);
  review_ = themedButton(QStringLiteral("Keep my text after review"), "text", this);
  review_->setAccessibleName(QStringLiteral("Keep my text after review"));
  connect(review_, &QPushButton::clicked, this, &MapTextEditor::keepAfterReview);
  column->addWidget(review_, 0, Qt::AlignLeft);

  auto* actions = new QHBoxLayout;
  actions->addStretch();
  cancel_ = themedButton(QStringLiteral("Cancel"), "text", this);
  cancel_->setAccessibleName(QStringLiteral("Cancel"));
  // Buttons in a dialog are auto-default unless told otherwise, and Enter could then press them.
  cancel_->setAutoDefault(false);
  saveButton_ = themedButton(QStringLiteral("Save"), "filled", this);
  saveButton_->setAccessibleName(QStringLiteral("Save"));
  saveButton_->setAutoDefault(false);
  actions->addWidget(cancel_);
  actions->addWidget(saveButton_);
  column->addLayout(actions);
  // This goes to done directly and so past the check in reject; refresh disables the button during
  // a save instead.
  connect(cancel_, &QPushButton::clicked, this, [this] { done(QDialog::Rejected); });
  // `this->` is needed: the constructor's parameter of the same name hides the method.
  connect(saveButton_, &QPushButton::clicked, this, [this] { runDetached(this->save()); });

  field_->setFocus();
  fitMapEditorLines(field_);
  // Comes last, when all the widgets exist, and hides the notice, the saved text and the review
  // button until there is something to show.
  refresh();
}

MapTextEditor::~MapTextEditor() = default;

QString MapTextEditor::text() const { return field_->toPlainText(); }

// Saves the draft and closes on success. On a conflict it fetches the text now stored and shows it
// beside the draft; on any other failure it shows a message. The draft stays in the field either
// way.
QCoro::Task<> MapTextEditor::save() {
  // A second save is refused during a save, and also after a conflict until keepAfterReview has
  // been called.
  if (saving_ || currentlySaved_) co_return;
  const QString trimmed = text().trimmed();
  // An optional label may be emptied: the empty text then goes to save_ like any other.
  if (!labelOptional_ && trimmed.isEmpty()) {
    message_ = QStringLiteral("Enter a topic.");
    refresh();
    co_return;
  }
  saving_ = true;
  message_.reset();
  currentlySaved_.reset();
  refresh();
  const Lifetime life(this);
  std::exception_ptr failure;
  try {
    co_await life(save_(before_, trimmed));
  } catch (...) {
    // The exception is kept for later because a coroutine cannot await inside a catch block, and
    // the reload below has to.
    failure = std::current_exception();
  }
  if (!life) co_return;
  if (!failure) {
    // Cleared before closing, as reject and closeEvent turn a close away while it is set.
    saving_ = false;
    accept();
    co_return;
  }
  bool conflict = false;
  try {
    std::rethrow_exception(failure);
  } catch (const StorageFailure& storage) {
    conflict = storage.code() == QLatin1String("conflict");
  } catch (...) {
    conflict = false;
  }
  std::optional<QString> saved;
  // saving_ is still set during the reload, so the draft stays read-only and the dialog open.
  if (conflict && reload_) {
    try {
      saved = co_await life(reload_());
    } catch (...) {
      // If the reload fails, the conflict is reported like any other failure: `saved` stays empty,
      // no review is offered, and Save is enabled again with the old `before_`.
      saved.reset();
    }
    if (!life) co_return;
  }
  saving_ = false;
  currentlySaved_ = saved;
  if (saved) {
    message_ = QStringLiteral("This text changed while you were editing. Your draft is retained.");
  } else {
    message_ = storageFailureMessage(failure, QStringLiteral("Could not save. Your draft is retained."));
  }
  refresh();
}

// Takes the stored text as the new starting point and leaves the draft alone. Opened with A,
// stored as B meanwhile, draft C: the first save sends A and C and conflicts; after the review it
// sends B and C. Nothing is written until Save is pressed again.
void MapTextEditor::keepAfterReview() {
  if (!currentlySaved_) return;
  before_ = *std::exchange(currentlySaved_, std::nullopt);
  message_ = QStringLiteral("Reviewed. Save to apply your text.");
  refresh();
}

// Escape arrives here. During a save it does nothing, so the outcome of the save can still be
// shown.
void MapTextEditor::reject() {
  if (saving_) return;
  QDialog::reject();
}

// The window's own close button arrives here; ignoring the event keeps the dialog open during a
// save.
void MapTextEditor::closeEvent(QCloseEvent* event) {
  if (saving_) {
    event->ignore();
    return;
  }
  QDialog::closeEvent(event);
}

void MapTextEditor::refresh() {
  field_->setReadOnly(saving_);
  cancel_->setEnabled(!saving_);
  // Disabled in the same two cases in which save returns at once; the two conditions have to stay
  // alike.
  saveButton_->setEnabled(!saving_ && !currentlySaved_);
  saveButton_->setText(saving_ ? QStringLiteral("Saving…") : QStringLiteral("Save"));
  showNotice(messageText_, message_);
  savedText_->setText(QStringLiteral("Currently saved: ") + currentlySaved_.value_or(QString()));
  savedText_->setVisible(currentlySaved_.has_value());
  review_->setVisible(currentlySaved_.has_value());
}

}  // namespace zelvan::ui

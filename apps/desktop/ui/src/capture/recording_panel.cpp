/*
 * Turns one set of inputs into the recording panel on screen. The constructor and setInputs()
 * store the inputs and call refresh(), which picks one of four views, builds it on first use,
 * hides the others, fills it and places the focus. The view structs make their widgets once, and
 * later redraws just update them through show(). Their buttons keep a pointer to the panel's
 * stored inputs and read the callback at the click, so new inputs need no new connections. A
 * single transcript widget moves between the two views that show a running recording, and awaited_
 * carries the focus over the redraws between starting or stopping and the view that follows.
 */
#include "capture/recording_panel.h"

#include <QAccessible>
#include <QApplication>
#include <QPointer>
#include <QEvent>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>

#include "capture/recording_view_parts.h"
#include "widgets/controls.h"
#include "widgets/elided_text.h"
#include "widgets/icons.h"
#include "widgets/reading_order.h"

namespace zelvan::ui {

// The panel's own pieces. The panel's view structs hold them, so they are
// not in an unnamed namespace: in a unit shared with other sources, a type
// of the panel's would have members of internal linkage.
namespace recording_panel_parts {

using namespace recording_view_parts;

// Shared by stateWord() and the start button, so that both use the same words while a recording
// starts.
const QString kStartingRecording = QStringLiteral("Starting recording\u2026");
const QString kSavingRecording = QStringLiteral("Saving recording\u2026");
const QString kClosePanel = QStringLiteral("Close recording panel");

// A text whose change is announced to assistive technology: every new
// text raises one alert.
class ErrorLine final : public QLabel {
 public:
  explicit ErrorLine(QWidget* parent) : QLabel(parent) {
    setObjectName(QStringLiteral("captureError"));
    setProperty("tone", QStringLiteral("error"));
    setWordWrap(true);
    setVisible(false);
  }
  // Compares with the last text, so a failure that stays over many redraws is announced once.
  // Clearing it resets shown_ to empty, and the same failure is announced again when it returns:
  // "disk full", "disk full", none, "disk full" raises two alerts.
  void showFailure(const std::optional<QString>& failure) {
    const QString text = failure.value_or(QString());
    // Set before the early return, since the line may have to show or hide even when the text is
    // the same.
    setVisible(failure.has_value());
    if (text == shown_) return;
    shown_ = text;
    setText(text);
    if (failure) {
      QAccessibleEvent alert(this, QAccessible::Alert);
      QAccessible::updateAccessibility(&alert);
    }
  }

 private:
  // The text of the last call, empty when that call had no failure.
  QString shown_;
};

// "Saved audio " and the time in sage, the status in the recording colour
// on the same line, and "On this device" under it.
class SavedAudio final : public QWidget {
 public:
  SavedAudio(bool compact, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("savedAudio"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(compact ? 0 : 2);
    line_ = new QLabel(this);
    line_->setWordWrap(true);
    // Fixed as rich text because showSaved() colours two parts of one line with spans.
    line_->setTextFormat(Qt::RichText);
    column->addWidget(line_);
    auto* place = styledLabel(QStringLiteral("On this device"), "small", this);
    place->setProperty("captureRole", QStringLiteral("muted"));
    column->addWidget(place);
  }
  // Builds the line twice: as markup in two colours for the eye, and as plain text for the
  // accessible name, which would otherwise have to come from the markup. With the status "Paused"
  // the plain text is "Saved audio ", the time, a space and "Paused".
  void showSaved(std::int64_t savedMs, const std::optional<QString>& status, const CaptureColors& colors) {
    const QString saved = QStringLiteral("Saved audio ") + formatTime(savedMs);
    QString html = QStringLiteral("<span style=\"color:%1\">%2</span>").arg(hexOf(colors.sage), saved);
    QString plain = saved;
    if (status) {
      // The status is escaped because it goes into markup. Both values go to one arg() call, so a
      // "%1" inside the status stays text and isn't replaced by a later value.
      html += QStringLiteral(" <span style=\"color:%1\">%2</span>")
                  .arg(hexOf(colors.recording), status->toHtmlEscaped());
      plain += QLatin1Char(' ') + *status;
    }
    // The colours are part of the compared markup, so a change from light to dark redraws the line
    // even when the time and the status stay the same.
    if (html == line_->text()) return;
    line_->setText(html);
    line_->setAccessibleName(plain);
  }
  QLabel* line() const { return line_; }

 private:
  QLabel* line_;
};

// A place for a view that the caller gives: the panel owns it, keeps the
// same one, and deletes one that another replaces.
class Slot final : public QWidget {
 public:
  explicit Slot(QWidget* parent) : QWidget(parent), layout_(new QVBoxLayout(this)) {
    layout_->setContentsMargins(0, 0, 0, 0);
    setVisible(false);
  }
  // Takes over the view: passing another view, or null, deletes the one held here, so a caller
  // can't go on using a view it has replaced. Passing the same view again changes nothing, and
  // null also hides the slot so that it takes no room.
  void place(QWidget* view) {
    // The parent test protects a view that has moved on. The recording and saved views both place
    // sourceStatuses: once the saved view's slot has taken it, the recording view's slot still
    // points to it but is no longer its parent, and must not delete it.
    if (view != current_ && current_ && current_->parentWidget() == this) delete current_.data();
    current_ = view;
    // Also true for a view that came back from another slot: it is the same pointer, but it has to
    // be added to this layout again.
    if (view && view->parentWidget() != this) {
      layout_->addWidget(view);
      // A change of parent hides a widget, so the view is shown explicitly.
      view->show();
    }
    setVisible(view != nullptr);
  }

 private:
  QVBoxLayout* layout_;
  // Becomes null by itself when the view is deleted elsewhere, so place() doesn't touch a dead
  // widget.
  QPointer<QWidget> current_;
};

// A button's text and icon, changed only when they change.
struct Labelled {
  QPushButton* button = nullptr;
  std::optional<Icon> icon;
  // Without an icon the present one stays: the view before a recording gives Icon::record once
  // when it is built and later passes just the text.
  void set(const QString& text, std::optional<Icon> next = std::nullopt) {
    if (button->text() != text) button->setText(text);
    if (next && next != icon) {
      icon = next;
      setThemedIcon(button, *next);
    }
  }
};

// The heading of the card's views: a title and, when shown, the close button.
struct Heading {
  QLabel* title = nullptr;
  QPushButton* close = nullptr;
  // Takes the address of the callback, not a copy: the click reads what the panel's inputs hold at
  // that moment. The pointer must stay valid as long as the button can be clicked, which holds
  // because the panel assigns new inputs into the same member.
  Heading(QWidget* parent, QVBoxLayout* column, const CaptureAction* onClose) {
    auto* row = new QHBoxLayout;
    title = styledLabel(QString(), "title", parent);
    row->addWidget(title, 1);
    close = iconButton(kClosePanel, Icon::close, "text", parent);
    QObject::connect(close, &QPushButton::clicked, parent, [onClose] { call(*onClose); });
    row->addWidget(close);
    column->addLayout(row);
  }
  void show(const QString& text, const HeroCaptureInputs& inputs) {
    setTextOnce(title, text);
    // Hidden when there is both a last recording and an editor for it; if either is missing, the
    // button shows.
    close->setVisible(!inputs.lastCapture || !inputs.savedEditor);
    enableKeepingFocus(close, !inputs.starting && !inputs.stopping);
  }
};

// Pause/Resume, Marker and (in the card) Stop.
struct Controls {
  Labelled pause;
  Labelled marker;
  Labelled stop;
  // Without withStop, stop.button stays null, which show() tests for. The full-height view uses
  // this, as it has its own Stop beside the timer.
  Controls(QWidget* parent, QBoxLayout* row, const HeroCaptureInputs* inputs, bool withStop) {
    pause.button = themedButton(QString(), "outlined", parent);
    // One button for two actions: the choice between resume and pause is made at the click, from
    // the inputs of that moment, and so agrees with the text that show() set from the same inputs.
    QObject::connect(pause.button, &QPushButton::clicked, parent,
                     [inputs] { call(inputs->paused ? inputs->onResume : inputs->onPause); });
    row->addWidget(pause.button, 1);
    marker.button = themedButton(kMarker, "outlined", parent);
    marker.set(kMarker, Icon::bookmarkAdd);
    QObject::connect(marker.button, &QPushButton::clicked, parent, [inputs] { call(inputs->onMarker); });
    row->addWidget(marker.button, 1);
    if (withStop) {
      stop.button = themedButton(QString(), "record", parent);
      stop.button->setProperty("captureRole", QStringLiteral("record"));
      QObject::connect(stop.button, &QPushButton::clicked, parent, [inputs] { call(inputs->onStop); });
      row->addWidget(stop.button, 1);
    }
  }
  void show(const HeroCaptureInputs& inputs) {
    // Applies to Pause and Marker. Stop below is held back by stopping alone, so a recording can
    // still be stopped while it starts or changes state: with starting set and stopping not, Pause
    // and Marker are disabled and Stop is enabled.
    const bool blocked = inputs.starting || inputs.stopping || inputs.changingState;
    pause.set(inputs.paused ? QStringLiteral("Resume") : QStringLiteral("Pause"),
              inputs.paused ? Icon::play : Icon::pause);
    enableKeepingFocus(pause.button, !blocked);
    enableKeepingFocus(marker.button, !blocked);
    if (stop.button) {
      stop.set(inputs.stopping ? kSaving : kStop, Icon::stop);
      enableKeepingFocus(stop.button, !inputs.stopping);
    }
  }
};

// The empty place of a text that shows only at times: as high as the text
// would be at its width, so that nothing under it moves when it shows.
class KeptPlace final : public QWidget {
 public:
  // Asks the text for its size at each call instead of storing it, so a new width or font is
  // followed. The text has to live as long as this place does.
  KeptPlace(QWidget* text, QWidget* parent) : QWidget(parent), text_(text) {}
  QSize sizeHint() const override { return text_->sizeHint(); }
  bool hasHeightForWidth() const override { return text_->hasHeightForWidth(); }
  int heightForWidth(int width) const override { return text_->heightForWidth(width); }

 private:
  QWidget* text_;
};

}  // namespace recording_panel_parts

using namespace recording_panel_parts;

// --- Panel views ---

struct HeroCapturePanel::PreRecord {
  // The widgets belong to their Qt parents. The struct merely points at them and deletes none, as
  // do the other view structs.
  QWidget* root;
  // Optional because Heading has no default constructor and needs the root and its column, which
  // are ready only in the constructor's body.
  std::optional<Heading> heading;
  Slot* selector;
  QFrame* tile;
  QLabel* tileIcon;
  // The colour the icon was last drawn in. It starts invalid, so the first show() draws the icon,
  // and later ones draw it again just when the colour changes.
  QColor tileColor;
  Slot* after;
  ErrorLine* error;
  Labelled start;
  QPushButton* import;

  // The start and the import stand in `footer`, under the part that
  // scrolls: in view whatever the choices above them show.
  PreRecord(QWidget* parent, QWidget* footer, const HeroCaptureInputs* inputs) : root(new QWidget(parent)) {
    root->setObjectName(QStringLiteral("preRecordView"));
    QVBoxLayout* column = columnOf(root, 0, 12);
    heading.emplace(root, column, &inputs->onClose);
    selector = new Slot(root);
    column->addWidget(selector);
    tile = new QFrame(root);
    tile->setProperty("captureRole", QStringLiteral("tile"));
    auto* tileRow = new QHBoxLayout(tile);
    tileRow->setContentsMargins(12, 12, 12, 12);
    tileIcon = new QLabel(tile);
    tileIcon->setFixedSize(24, 24);
    tileRow->addWidget(tileIcon);
    auto* tileText = new QVBoxLayout;
    tileText->addWidget(styledLabel(QStringLiteral("Microphone"), "title", tile));
    tileText->addWidget(mutedLabel(QStringLiteral("Record audio from this device."), tile));
    tileRow->addLayout(tileText, 1);
    column->addWidget(tile);
    auto* well = new QLabel(QStringLiteral("After recording, choose Transcribe to create the transcript. Your original "
                                           "audio is saved on this device."),
                            root);
    well->setProperty("captureRole", QStringLiteral("well"));
    well->setWordWrap(true);
    column->addWidget(well);
    column->addWidget(mutedLabel(QStringLiteral("After recording"), root));
    after = new Slot(root);
    column->addWidget(after);
    error = new ErrorLine(root);
    column->addWidget(error);
    column->addStretch(1);
    // The cast relies on the panel giving the footer a QVBoxLayout before this view is built, as
    // its constructor does through columnOf(). With another kind of layout the behaviour would be
    // undefined.
    auto* actions = static_cast<QVBoxLayout*>(footer->layout());
    start.button = themedButton(QString(), "record", footer);
    start.button->setProperty("captureRole", QStringLiteral("record"));
    start.set(QString(), Icon::record);
    // The button stands in the footer, but the connection is tied to root and ends with it.
    QObject::connect(start.button, &QPushButton::clicked, root, [inputs] { call(inputs->onStart); });
    actions->addWidget(start.button);
    import = themedButton(QStringLiteral("Import WAV recording"), "text", footer);
    QObject::connect(import, &QPushButton::clicked, root, [inputs] { call(inputs->onImport); });
    actions->addWidget(import, 0, Qt::AlignLeft);
  }

  void show(const HeroCaptureInputs& inputs, const CaptureColors& colors) {
    heading->show(kNewRecording, inputs);
    selector->place(inputs.sourceSelector);
    // The fixed microphone tile stands in when the caller gives no source selector, so one of the
    // two is there.
    tile->setVisible(!inputs.sourceSelector);
    if (tileColor != colors.teal) {
      tileColor = colors.teal;
      tileIcon->setPixmap(makeIcon(Icon::microphone, tileColor, 24).pixmap(24, 24));
    }
    after->place(inputs.afterRecording);
    error->showFailure(inputs.failureCode);
    start.set(inputs.starting ? kStartingRecording : QStringLiteral("Start recording"));
    // Needs canRecord, and is off once a start is under way, so that a second click doesn't ask
    // for another one.
    enableKeepingFocus(start.button, inputs.canRecord && !inputs.starting);
    import->setVisible(static_cast<bool>(inputs.onImport));
    enableKeepingFocus(import, !inputs.starting);
  }
};

struct HeroCapturePanel::Recording {
  QWidget* root;
  StateDot* dot;
  QLabel* state;
  QPushButton* collapse;
  ElapsedLabel* elapsed;
  ElidedText* source;
  SavedAudio* saved;
  Slot* statuses;
  QStackedWidget* pauseNoteRoom;
  QLabel* pauseNote;
  ErrorLine* error;
  std::optional<Controls> controls;
  // Stays empty until refresh() moves the panel's transcript in, when this view is shown.
  QVBoxLayout* transcriptBox;
  QWidget* transcriptHolder;

  Recording(QWidget* parent, const HeroCaptureInputs* inputs) : root(new QWidget(parent)) {
    root->setObjectName(QStringLiteral("recordingView"));
    QVBoxLayout* column = columnOf(root, 0, 10);
    auto* statusRow = new QHBoxLayout;
    dot = new StateDot(root);
    statusRow->addWidget(dot);
    state = new QLabel(root);
    state->setProperty("captureRole", QStringLiteral("state"));
    statusRow->addWidget(state, 1);
    collapse = themedButton(QStringLiteral("Collapse to pill"), "text", root);
    QObject::connect(collapse, &QPushButton::clicked, root, [inputs] { call(inputs->onCollapse); });
    statusRow->addWidget(collapse);
    column->addLayout(statusRow);
    elapsed = new ElapsedLabel(52, root);
    column->addWidget(elapsed);
    source = new ElidedText(QString(), 2, root);
    source->setProperty("captureRole", QStringLiteral("muted"));
    column->addWidget(source);
    saved = new SavedAudio(false, root);
    column->addWidget(saved);
    statuses = new Slot(root);
    column->addWidget(statuses);
    // The note keeps its place while the recording runs, empty: a pause
    // moves none of the controls under it.
    pauseNoteRoom = new QStackedWidget(root);
    pauseNote = mutedLabel(QStringLiteral("The pause stays in your recording timeline."), pauseNoteRoom);
    // Becomes page 0, and the note page 1. show() selects them by these numbers, so the order of
    // the two calls matters.
    pauseNoteRoom->addWidget(new KeptPlace(pauseNote, pauseNoteRoom));
    pauseNoteRoom->addWidget(pauseNote);
    column->addWidget(pauseNoteRoom);
    error = new ErrorLine(root);
    column->addWidget(error);
    auto* controlRow = new QHBoxLayout;
    controls.emplace(root, controlRow, inputs, true);
    column->addLayout(controlRow);
    transcriptHolder = new QWidget(root);
    transcriptBox = new QVBoxLayout(transcriptHolder);
    transcriptBox->setContentsMargins(0, 0, 0, 0);
    column->addWidget(transcriptHolder);
    column->addStretch(1);
  }

  void show(const HeroCaptureInputs& inputs, const CaptureColors& colors) {
    dot->set(!inputs.paused, colors.recording);
    setTextOnce(state, HeroCapturePanel::stateWord(inputs));
    elapsed->showTime(inputs.elapsedMs);
    // The recording's title replaces "This device" when it has one. With the source "Microphone",
    // the title "Standup" gives "Microphone · Standup", and a missing or empty title gives
    // "Microphone · This device".
    const QString line = inputs.recordingTitle && !inputs.recordingTitle->isEmpty()
                             ? inputs.sourceLabel + QStringLiteral(" \u00b7 ") + *inputs.recordingTitle
                             : inputs.sourceLabel + QStringLiteral(" \u00b7 This device");
    if (source->text() != line) source->setText(line);
    // No status here, as this view has a label of its own for the state. The full-height view has
    // none and passes the state word instead.
    saved->showSaved(inputs.savedDurationMs, std::nullopt, colors);
    statuses->place(inputs.sourceStatuses);
    pauseNoteRoom->setCurrentIndex(inputs.paused ? 1 : 0);
    error->showFailure(inputs.failureCode);
    controls->show(inputs);
    // A fixed height keeps a growing transcript from stretching the scrolled column: 190 while the
    // inputs hold no marker, 250 once they hold one or more.
    transcriptHolder->setFixedHeight(inputs.markers.empty() ? 190 : 250);
  }
};

struct HeroCapturePanel::Saved {
  QWidget* root;
  std::optional<Heading> heading;
  SavedAudio* saved;
  Slot* statuses;
  ErrorLine* error;
  Slot* editor;
  QWidget* plain;
  QLabel* title;

  Saved(QWidget* parent, const HeroCaptureInputs* inputs) : root(new QWidget(parent)) {
    root->setObjectName(QStringLiteral("savedView"));
    QVBoxLayout* column = columnOf(root, 0, 12);
    heading.emplace(root, column, &inputs->onClose);
    saved = new SavedAudio(false, root);
    column->addWidget(saved);
    statuses = new Slot(root);
    column->addWidget(statuses);
    // Without an editor: the title, then the error line, then the way on.
    plain = new QWidget(root);
    QVBoxLayout* plainColumn = columnOf(plain, 0, 12);
    plainColumn->addWidget(mutedLabel(QStringLiteral("Title"), plain));
    title = new QLabel(plain);
    title->setObjectName(QStringLiteral("savedTitle"));
    title->setProperty("captureRole", QStringLiteral("well"));
    title->setWordWrap(true);
    plainColumn->addWidget(title);
    // Made without a place in a layout. show() puts it in the outer column or in the plain one,
    // depending on whether there is an editor.
    error = new ErrorLine(root);
    column->addWidget(plain);
    editor = new Slot(root);
    column->addWidget(editor);
    auto* next = new QLabel(QStringLiteral("Open your note to play the saved audio, transcribe it or create notes."),
                            plain);
    next->setWordWrap(true);
    plainColumn->addWidget(next);
    auto* buttons = new QHBoxLayout;
    auto* close = themedButton(QStringLiteral("Close"), "outlined", plain);
    QObject::connect(close, &QPushButton::clicked, plain, [inputs] { call(inputs->onClose); });
    buttons->addWidget(close);
    auto* open = themedButton(QStringLiteral("Open note"), "filled", plain);
    open->setObjectName(QStringLiteral("openNote"));
    QObject::connect(open, &QPushButton::clicked, plain, [inputs] { call(inputs->onOpenLast); });
    buttons->addWidget(open);
    buttons->addStretch(1);
    plainColumn->addLayout(buttons);
    column->addStretch(1);
  }

  void show(const HeroCaptureInputs& inputs, const CaptureColors& colors) {
    // Two separate signs of failure: the last recording's own state, or a failure code in the
    // inputs. Either one changes the heading.
    const bool failed = (inputs.lastCapture && inputs.lastCapture->state() == QLatin1String("failed")) ||
                        inputs.failureCode.has_value();
    heading->show(failed ? QStringLiteral("Recording needs attention") : QStringLiteral("Saved"), inputs);
    // Named by its heading for the turns it holds the focus with no control
    // shown (the editor comes a redraw later).
    root->setAccessibleName(heading->title->text());
    saved->showSaved(inputs.savedDurationMs, std::nullopt, colors);
    statuses->place(inputs.sourceStatuses);
    const bool withEditor = inputs.savedEditor != nullptr;
    plain->setVisible(!withEditor);
    editor->place(inputs.savedEditor);
    // The error line sits above the editor, or under the title.
    auto* column = static_cast<QVBoxLayout*>(root->layout());
    auto* plainColumn = static_cast<QVBoxLayout*>(plain->layout());
    // Inserting the line into one column takes it out of the other and changes its parent. The
    // indexOf() tests limit that to redraws where the editor came or went. The move comes before
    // showFailure(), because a change of parent hides a widget and showFailure() sets the
    // visibility anew.
    if (withEditor && column->indexOf(error) < 0) {
      column->insertWidget(column->indexOf(editor), error);
    } else if (!withEditor && plainColumn->indexOf(error) < 0) {
      // Index 0 is the "Title" caption and 1 the title itself, so 2 puts the error before the hint
      // and the buttons. A widget added above them in the constructor would shift this number.
      plainColumn->insertWidget(2, error);
    }
    error->showFailure(inputs.failureCode);
    if (inputs.lastCapture) setTextOnce(title, inputs.lastCapture->title());
    // Found by the object name set in the constructor, so the two strings must stay the same. If
    // the name isn't found, the button simply keeps its state.
    if (auto* open = plain->findChild<QPushButton*>(QStringLiteral("openNote")))
      open->setEnabled(static_cast<bool>(inputs.onOpenLast));
  }
};

struct HeroCapturePanel::FullHeight {
  QWidget* root;
  StateDot* dot;
  ElapsedLabel* elapsed;
  QPushButton* stop;
  SavedAudio* saved;
  ErrorLine* error;
  QVBoxLayout* transcriptBox;
  std::optional<Controls> controls;

  FullHeight(QWidget* parent, const HeroCaptureInputs* inputs) : root(new QWidget(parent)) {
    root->setObjectName(QStringLiteral("fullHeightView"));
    root->setProperty("captureRole", QStringLiteral("ground"));
    // Makes the widget paint the background that the style sheet gives it.
    root->setAttribute(Qt::WA_StyledBackground);
    QVBoxLayout* column = columnOf(root, 16, 12);
    auto* timer = new QFrame(root);
    timer->setProperty("captureRole", QStringLiteral("timerCard"));
    QVBoxLayout* timerColumn = columnOf(timer, 16, 6);
    auto* timerRow = new QHBoxLayout;
    dot = new StateDot(timer);
    timerRow->addWidget(dot);
    elapsed = new ElapsedLabel(26, timer);
    timerRow->addWidget(elapsed, 1);
    stop = iconButton(kStop, Icon::stop, "record", timer);
    stop->setProperty("captureRole", QStringLiteral("record"));
    stop->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    QObject::connect(stop, &QPushButton::clicked, timer, [inputs] { call(inputs->onStop); });
    timerRow->addWidget(stop);
    timerColumn->addLayout(timerRow);
    saved = new SavedAudio(true, timer);
    timerColumn->addWidget(saved);
    column->addWidget(timer);
    error = new ErrorLine(root);
    column->addWidget(error);
    transcriptBox = new QVBoxLayout;
    // The stretch gives the transcript the height that the timer and the controls leave, unlike
    // the card's recording view, where its height is fixed.
    column->addLayout(transcriptBox, 1);
    auto* controlsCard = new QFrame(root);
    controlsCard->setProperty("captureRole", QStringLiteral("controlsCard"));
    auto* controlRow = new QHBoxLayout(controlsCard);
    controlRow->setContentsMargins(12, 8, 12, 8);
    // No Stop here: the timer card above has it already.
    controls.emplace(controlsCard, controlRow, inputs, false);
    column->addWidget(controlsCard);
  }

  void show(const HeroCaptureInputs& inputs, const CaptureColors& colors) {
    dot->set(!inputs.paused, colors.recording);
    elapsed->showTime(inputs.elapsedMs);
    enableKeepingFocus(stop, !inputs.stopping);
    saved->showSaved(inputs.savedDurationMs, HeroCapturePanel::stateWord(inputs), colors);
    error->showFailure(inputs.failureCode);
    controls->show(inputs);
  }
};

HeroCapturePanel::HeroCapturePanel(HeroCaptureInputs inputs, QWidget* parent)
    : QWidget(parent), inputs_(std::move(inputs)) {
  setObjectName(QStringLiteral("heroCapturePanel"));
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(0, 0, 0, 0);
  column_->setSpacing(0);
  card_ = new QFrame(this);
  card_->setObjectName(QStringLiteral("heroCaptureCard"));
  card_->setProperty("role", QStringLiteral("card"));
  auto* cardLayout = new QVBoxLayout(card_);
  cardLayout->setContentsMargins(0, 0, 0, 0);
  scroll_ = new QScrollArea(card_);
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* content = new QWidget;
  content->setProperty("surface", QStringLiteral("none"));
  cardColumn_ = columnOf(content, 20, 0);
  scroll_->setWidget(content);
  cardLayout->addWidget(scroll_, 1);
  footer_ = new QWidget(card_);
  footer_->setObjectName(QStringLiteral("heroCaptureActions"));
  footer_->setProperty("surface", QStringLiteral("none"));
  // The layout made here is the one that the view before a recording casts to and adds its buttons
  // to. The smaller top margin, 8 against 20, keeps the buttons close to the scrolled part above.
  columnOf(footer_, 20, 12)->setContentsMargins(20, 8, 20, 20);
  footer_->hide();
  cardLayout->addWidget(footer_);
  column_->addWidget(card_, 1, Qt::AlignHCenter);
  // A hidden child of the panel until refresh() first adds it to a view's box. From then on it
  // stays in the box that had it last.
  transcript_ = new CaptureTranscript(this);
  transcript_->hide();
  // Comes after the widgets are made: applyColors() passes the colours to the transcript, and
  // refresh() needs the card, the footer and the layouts.
  colors_ = CaptureColors::around(this);
  applyColors();
  refresh();
}

// Defined here, where the view structs are complete types, since the unique_ptr members need that
// to delete them.
HeroCapturePanel::~HeroCapturePanel() = default;

// Replaces the inputs as a whole; nothing of the former ones carries over. Assigning into the same
// member keeps its address, which the views' buttons hold.
void HeroCapturePanel::setInputs(HeroCaptureInputs inputs) {
  inputs_ = std::move(inputs);
  refresh();
}

// Full height needs both a running recording and no desktop. Without a recording, the card is used
// off the desktop too.
HeroCapturePanel::Layout HeroCapturePanel::layoutFor(const HeroCaptureInputs& inputs) {
  return !inputs.desktop && inputs.active ? Layout::fullHeight : Layout::card;
}

// The order of the tests matters. A running recording wins over an older one in lastCapture. While
// a new one starts and isn't active yet, the view before a recording stays, even with a
// lastCapture, so that the start button can show the progress.
HeroCapturePanel::View HeroCapturePanel::viewFor(const HeroCaptureInputs& inputs) {
  if (layoutFor(inputs) == Layout::fullHeight) return View::fullHeight;
  if (inputs.active) return View::recording;
  if (!inputs.lastCapture || inputs.starting) return View::preRecord;
  return View::saved;
}

// The first match wins: a paused recording that is being stopped reads as saving, not as paused.
QString HeroCapturePanel::stateWord(const HeroCaptureInputs& inputs) {
  if (inputs.stopping) return kSavingRecording;
  if (inputs.starting) return kStartingRecording;
  if (inputs.paused) return kPaused;
  return kRecording;
}

// Visibility is judged relative to the panel, so the card is returned even while the panel itself
// is hidden. Null means the full-height view has taken its place.
QWidget* HeroCapturePanel::card() const { return card_->isVisibleTo(this) ? card_ : nullptr; }

// Looks in the view of the last refresh(), which has built it. Null when that view shows no
// failure; the panel's own visibility doesn't count.
QLabel* HeroCapturePanel::errorLine() const {
  ErrorLine* line = nullptr;
  switch (shown_) {
    case View::preRecord:
      line = preRecord_->error;
      break;
    case View::recording:
      line = recording_->error;
      break;
    case View::saved:
      line = saved_->error;
      break;
    case View::fullHeight:
      line = fullHeight_->error;
      break;
  }
  return line && line->isVisibleTo(this) ? line : nullptr;
}

QSize HeroCapturePanel::sizeHint() const {
  if (shown_ == View::fullHeight) return QWidget::sizeHint();
  // As high as the space offered; unbounded, the window height less 40.
  const QWidget* window = this->window();
  // A panel that is itself the window must not take its hint from its own height. A window 700
  // high gives 660; one of 40 or less gives nothing usable, and the screen decides, or 600 without
  // a screen.
  int height = window && window != this ? window->height() - 40 : 0;
  if (height <= 0) {
    const QScreen* screen = this->screen();
    height = screen ? screen->availableGeometry().height() - 40 : 600;
  }
  // The lower bound covers small windows: a height of 180 less 40 would be 140, and becomes 160.
  return {cardWidth(inputs_.desktop), std::max(160, height)};
}

void HeroCapturePanel::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::ParentChange || event->type() == QEvent::StyleChange ||
      event->type() == QEvent::PaletteChange) {
    const CaptureColors now = CaptureColors::around(this);
    if (now.dark != colors_.dark) {
      // Stored before applyColors(), because setting the style sheet raises a style change that
      // arrives here again. By then the two dark values agree, and the chain ends.
      colors_ = now;
      applyColors();
      refresh();
    }
  }
}

void HeroCapturePanel::applyColors() {
  setStyleSheet(captureSheet(colors_));
  transcript_->setColors(colors_);
}

// Builds the view at its first request and returns the same root afterwards, so a view keeps its
// widgets while another is shown. The full-height view goes beside the card in the panel's own
// column, the other three into the card's scrolled content. Hiding the views that aren't wanted is
// left to refresh().
QWidget* HeroCapturePanel::cardContent(View view) {
  switch (view) {
    case View::preRecord:
      if (!preRecord_) {
        preRecord_ = std::make_unique<PreRecord>(scroll_->widget(), footer_, &inputs_);
        cardColumn_->addWidget(preRecord_->root);
      }
      return preRecord_->root;
    case View::recording:
      if (!recording_) {
        recording_ = std::make_unique<Recording>(scroll_->widget(), &inputs_);
        cardColumn_->addWidget(recording_->root);
      }
      return recording_->root;
    case View::saved:
      if (!saved_) {
        saved_ = std::make_unique<Saved>(scroll_->widget(), &inputs_);
        cardColumn_->addWidget(saved_->root);
      }
      return saved_->root;
    case View::fullHeight:
      if (!fullHeight_) {
        fullHeight_ = std::make_unique<FullHeight>(this, &inputs_);
        column_->addWidget(fullHeight_->root, 1);
      }
      return fullHeight_->root;
  }
  return nullptr;
}

// True when a control has taken the focus. False covers two cases: nothing is visible, and the
// focus stays untouched, or the view has no control and holds the focus itself.
bool HeroCapturePanel::focusFirstAction() {
  QWidget* view = cardContent(shown_);
  if (!isVisible() || !view->isVisible()) return false;
  // No control of the view before waits for the focus to come back.
  keptFocus().clear();
  // The card's view, then the actions under it (the start of a recording).
  QList<QWidget*> order = readingOrder(view);
  // The footer lies outside the view's widget, so its controls have to be added; after the view's,
  // to match their order on screen.
  if (footer_->isVisible()) order += readingOrder(footer_);
  if (order.isEmpty()) {
    // A view with no control keeps the focus in the panel all the same.
    view->setFocus(Qt::OtherFocusReason);
    return false;
  }
  order.front()->setFocus(Qt::OtherFocusReason);
  return true;
}

// To be called while the view before a recording is visible; otherwise it does nothing. It takes
// the focus off the controls and sets awaited_, which refresh() reads to keep the focus in the
// panel until the recording view is there.
void HeroCapturePanel::holdFocusForRecording() {
  QWidget* view = cardContent(shown_);
  if (shown_ != View::preRecord || !view->isVisible()) return;
  keptFocus().clear();
  view->setFocus(Qt::OtherFocusReason);
  awaited_ = View::recording;
}

void HeroCapturePanel::refresh() {
  // A view that goes would pass the focus on out of the panel: the view
  // shown in its place takes it.
  const bool hadFocus = isAncestorOf(QApplication::focusWidget());
  const View before = shown_;
  const View view = viewFor(inputs_);
  QWidget* shown = cardContent(view);
  // Covers just the views built so far, as the others have no widget to hide.
  for (QWidget* other : {preRecord_ ? preRecord_->root : nullptr, recording_ ? recording_->root : nullptr,
                         saved_ ? saved_->root : nullptr, fullHeight_ ? fullHeight_->root : nullptr}) {
    if (!other || other == shown) continue;
    // The panel holds the focus of a view that goes, which would pass it
    // on to the next control, behind the panel.
    if (other->isAncestorOf(QApplication::focusWidget())) setFocus(Qt::OtherFocusReason);
    other->hide();
  }
  shown_ = view;
  footer_->setVisible(view == View::preRecord);
  const bool fullHeight = view == View::fullHeight;
  card_->setVisible(!fullHeight);
  if (!fullHeight) {
    card_->setFixedWidth(cardWidth(inputs_.desktop));
    const bool raised = inputs_.desktop;
    // Acts when the shadow has to come or go, so that ordinary redraws don't build a new effect.
    // The card owns its effect, and setting another or null deletes the old one.
    if (raised != (card_->graphicsEffect() != nullptr)) {
      if (raised) {
        auto* shadow = new QGraphicsDropShadowEffect(card_);
        shadow->setBlurRadius(24);
        shadow->setOffset(0, 6);
        shadow->setColor(QColor(0, 0, 0, 60));
        card_->setGraphicsEffect(shadow);
      } else {
        card_->setGraphicsEffect(nullptr);
      }
    }
  }
  // cardContent() above has built the struct for this view, so the pointers used here are set.
  switch (view) {
    case View::preRecord:
      preRecord_->show(inputs_, colors_);
      break;
    case View::recording:
      recording_->show(inputs_, colors_);
      break;
    case View::saved:
      saved_->show(inputs_, colors_);
      break;
    case View::fullHeight:
      fullHeight_->show(inputs_, colors_);
      break;
  }
  // The transcript goes with the view that shows it.
  QVBoxLayout* box = view == View::recording ? recording_->transcriptBox
                     : fullHeight                ? fullHeight_->transcriptBox
                                                 : nullptr;
  if (box) {
    // Adding the transcript to one view's box takes it out of the other's, so the same widget and
    // its state move along. The test skips this when it is already in place.
    if (box->indexOf(transcript_) < 0) box->addWidget(transcript_);
    CaptureTranscriptModel::Content content;
    content.segments = inputs_.liveSegments;
    for (const core::json::Value& marker : inputs_.markers) {
      if (CaptureTranscriptModel::markerVisible(marker)) content.markers.push_back(marker);
    }
    content.paused = inputs_.paused;
    content.status = inputs_.liveStatus;
    content.translation = inputs_.liveTranslation;
    transcript_->showContent(std::move(content), !fullHeight, inputs_.onTurnOffPreview, inputs_.liveTranslationControls);
    transcript_->setVisible(true);
  } else {
    transcript_->hide();
  }
  // Comes after the filling, so a view that was hidden doesn't appear with its former contents.
  shown->show();
  // Read again, because hiding and showing views can move the focus. hadFocus keeps the answer
  // from before those steps.
  QWidget* focused = QApplication::focusWidget();
  // A recording that starts, or stops, passes through the view before a
  // recording: the focus waits in the panel, on no control, for the view
  // it goes to.
  if (hadFocus && inputs_.stopping) awaited_ = View::saved;
  // The views that count as being on the way. For a start it is the one before a recording; for a
  // stop it is also the recording view, which still shows while the audio is saved.
  const bool between = view == View::preRecord || (view == View::recording && awaited_ == View::saved);
  // The wait ends when the awaited view arrives, when the focus had left the panel, or on a
  // failure. A start runs so: awaited_ is recording, the view before a recording keeps it, then
  // the recording view isn't between, awaited_ is reset, and the code below gives the focus to the
  // first control.
  if (!awaited_ || !hadFocus || !between || inputs_.failureCode) awaited_.reset();
  if (awaited_) {
    // Leaves the focus alone if it already rests in the panel on a widget with no focus policy, as
    // it does after the first redraw of a wait. This keeps repeated redraws from setting it again
    // and again.
    if (!focused || !isAncestorOf(focused) || focused->focusPolicy() != Qt::NoFocus) {
      keptFocus().clear();
      shown->setFocus(Qt::OtherFocusReason);
    }
    return;
  }
  // The focus held by the view itself (its controls were not there yet)
  // goes to its first control once it has one.
  const bool held = focused && focused->focusPolicy() == Qt::NoFocus && !keptFocus().place().focused();
  // Moves the focus if the panel had it and the view changed, the focus slipped out, or a view
  // without controls was holding it. An ordinary redraw, such as a new elapsed time, meets none of
  // these and leaves the focus on the user's control.
  if (hadFocus && (view != before || !isAncestorOf(focused) || held)) focusFirstAction();
}

}  // namespace zelvan::ui

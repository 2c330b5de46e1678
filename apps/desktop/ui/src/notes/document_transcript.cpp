#include "notes/document_transcript.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <utility>

#include "engine/lifetime.h"
#include "engine/waits.h"
#include "notes/workspace_shell.h"
#include "search/search_service.h"
#include "translation/translation_widgets.h"
#include "widgets/accessible_roles.h"
#include "widgets/controls.h"
#include "widgets/elided_text.h"
#include "widgets/icons.h"
#include "widgets/input_policy.h"
#include "widgets/row_keys.h"

namespace zelvan::ui {

namespace {

using core::json::Value;

constexpr auto kFindDelay = std::chrono::milliseconds(250);
constexpr std::int64_t kFindLimit = 100;
constexpr int kBarHeight = 48;
constexpr int kTurnRadius = 16;
constexpr int kPlaySize = 44;
constexpr qsizetype kAdvancesKept = 50'000;

const Value& memberOf(const Value& map, std::string_view key) {
  static const Value none;
  const Value* found = map.is_object() ? map.find(key) : nullptr;
  return found ? *found : none;
}

QString stringOf(const Value& value) {
  return value.is_string() ? QString::fromStdString(value.as_string()) : QString();
}

std::optional<QString> revisionOf(const std::optional<Record>& transcript) {
  if (!transcript) return std::nullopt;
  const Value& id = memberOf(memberOf(*transcript, "revision"), "id");
  if (!id.is_string()) return std::nullopt;
  return stringOf(id);
}

// The segment's key part: its id, else its start time in ms.
QString segmentKey(const Value& segment) {
  const Value& id = memberOf(segment, "id");
  if (id.is_string() && !id.as_string().empty()) return stringOf(id);
  return QString::number(memberOf(segment, "start_ms").to_i64().value_or(0));
}

QToolButton* raisedIconButton(Icon icon, const QString& tip, QWidget* parent) {
  QToolButton* button = iconButton(icon, tip, parent);
  button->setAutoRaise(true);
  return button;
}

QLabel* smallLine(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setWordWrap(true);
  QFont font = label->font();
  font.setPixelSize(12);
  label->setFont(font);
  return label;
}

// A rounded box, filled with the highlight's container colour when it
// holds the cited passage.
class TurnBox final : public QFrame {
 public:
  TurnBox(bool focused, QWidget* parent) : QFrame(parent), focused_(focused) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    if (!focused_) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = palette().color(QPalette::Highlight);
    fill.setAlphaF(0.18);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(QRectF(rect()), kTurnRadius, kTurnRadius);
  }

 private:
  bool focused_;
};

// As tall as the viewport it follows, so that the turns above it can stand
// at the top of the view.
class ViewportSpacer final : public QWidget {
 public:
  ViewportSpacer(QWidget* viewport, QWidget* parent) : QWidget(parent), viewport_(viewport) {
    setFixedHeight(viewport->height());
    viewport->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == viewport_ && event->type() == QEvent::Resize) setFixedHeight(viewport_->height());
    return false;
  }

 private:
  QWidget* viewport_;
};

}  // namespace

// The turns of one recording as one tall column: only the turns near the
// scroll area's viewport exist as widgets, made when they come near and
// dropped when they go far. Rows take an estimated height until their
// widget has measured itself. The column's height changes only between
// turns of the event loop: a resize or a scroll places the widgets at the
// heights known, and the rows they show are measured on the next turn, as
// a height that changed inside the scroll area's own resize would resize
// it again, without end. The heights measured at a width are kept for it,
// as the scroll bar coming and going moves between two widths.
class DocumentTranscript::TurnColumn final : public QWidget {
 public:
  using Maker = std::function<QWidget*(std::size_t index, QWidget* parent)>;
  using Estimate = std::function<int(std::size_t index, int width)>;

  TurnColumn(std::size_t count, Maker make, Estimate estimate, QScrollArea* scroll, QWidget* parent)
      : QWidget(parent), count_(count), make_(std::move(make)), estimate_(std::move(estimate)), scroll_(scroll) {
    setObjectName(QStringLiteral("transcriptTurns"));
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    connect(scroll->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { place(); });
    connect(scroll->verticalScrollBar(), &QScrollBar::rangeChanged, this, [this] { place(); });
    // A list of all its turns, made or not, that Tab enters once and Up and
    // Down move along.
    const auto rows = [self = QPointer<TurnColumn>(this)] { return self ? self->rowWidgets() : QList<QWidget*>(); };
    announceAsItemList(this, rows);
    keys_ = new RowKeys(this, rows, [this](int index) { return reach(std::size_t(index)); });
  }

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override { return at(width).offsets.back(); }
  QSize sizeHint() const override {
    const int width = this->width() > 0 ? this->width() : scroll_ ? scroll_->viewport()->width() : 0;
    return {width, heightForWidth(width)};
  }
  // The top of a row at the current width.
  int top(std::size_t index) const { return at(width()).offsets[index]; }
  QWidget* widgetAt(std::size_t index) const {
    const auto found = shown_.find(index);
    return found == shown_.end() ? nullptr : found->second.data();
  }

  // Makes the widgets of the rows near the viewport at the heights known,
  // drops the others, and has the new ones measured on the next turn.
  void place() {
    // A body on its way out is no longer in the viewport, which may have
    // gone before it.
    QWidget* viewport = scroll_ ? scroll_->viewport() : nullptr;
    if (count_ == 0 || width() <= 0 || !viewport || !viewport->isAncestorOf(this)) return;
    const int width = this->width();
    const Rows& rows = at(width);
    const int visibleTop = mapFrom(viewport, QPoint(0, 0)).y();
    const int margin = std::max(200, viewport->height());
    const int from = visibleTop - margin;
    const int to = visibleTop + viewport->height() + margin;
    const std::vector<int>& offsets = rows.offsets;
    const auto first = static_cast<std::size_t>(
        std::max<std::ptrdiff_t>(0, std::upper_bound(offsets.begin(), offsets.end(), from) - offsets.begin() - 1));
    for (std::size_t i = first; i < count_ && offsets[i] < to; ++i) {
      if (widgetAt(i)) continue;
      shown_[i] = make_(i, this);
      measureLater();
    }
    if (width != measuredWidth_) measureLater();
    // The row that has the keyboard stays, as a list keeps its current row
    // while it scrolls away from it.
    const QWidget* focused = QApplication::focusWidget();
    for (auto it = shown_.begin(); it != shown_.end();) {
      QWidget* widget = it->second;
      const std::size_t i = it->first;
      const bool away = offsets[i + 1] <= from || offsets[i] >= to;
      if (!widget || (away && !(focused && (focused == widget || widget->isAncestorOf(focused))))) {
        if (widget) {
          widget->hide();
          widget->deleteLater();
        }
        it = shown_.erase(it);
        continue;
      }
      widget->setGeometry(0, offsets[i], width, rows.heights[i]);
      widget->show();
      ++it;
    }
    if (keys_) keys_->update();
  }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QWidget::resizeEvent(event);
    place();
  }
  void moveEvent(QMoveEvent* event) override {
    QWidget::moveEvent(event);
    place();
  }
  // Page Up and Page Down on a turn's control scroll a page and move the
  // keyboard with it, to the first or the last turn whole in view; Home and
  // End go to the first and the last turn, made as they come into view.
  void keyPressEvent(QKeyEvent* event) override {
    const int key = event->key();
    const bool paging =
        key == Qt::Key_PageUp || key == Qt::Key_PageDown || key == Qt::Key_Home || key == Qt::Key_End;
    QWidget* focused = QApplication::focusWidget();
    const std::optional<std::size_t> from = rowHolding(focused);
    if (!paging || event->modifiers() != Qt::NoModifier || !from || !scroll_) {
      QWidget::keyPressEvent(event);
      return;
    }
    event->accept();
    std::size_t target = key == Qt::Key_Home ? 0 : count_ - 1;
    if (key == Qt::Key_PageUp || key == Qt::Key_PageDown) {
      const bool up = key == Qt::Key_PageUp;
      QScrollBar* bar = scroll_->verticalScrollBar();
      bar->setValue(bar->value() + (up ? -bar->pageStep() : bar->pageStep()));
      const std::vector<int>& offsets = at(width()).offsets;
      const int top = mapFrom(scroll_->viewport(), QPoint(0, 0)).y();
      const int bottom = top + scroll_->viewport()->height();
      std::optional<std::size_t> whole;
      for (std::size_t i = 0; i < count_ && offsets[i] < bottom; ++i) {
        if (offsets[i] < top || offsets[i + 1] > bottom) continue;
        whole = i;
        if (up) break;
      }
      // None whole in view (a turn taller than the view): the next one.
      target = whole ? *whole : up ? (*from > 0 ? *from - 1 : 0) : std::min(*from + 1, count_ - 1);
    }
    focusRow(target, focused->objectName());
  }

 private:
  // The row whose widget holds `widget`.
  std::optional<std::size_t> rowHolding(const QWidget* widget) const {
    for (const auto& [i, shown] : shown_) {
      if (widget && shown && shown->isAncestorOf(widget)) return i;
    }
    return std::nullopt;
  }
  // The widget of each row, null where not made.
  QList<QWidget*> rowWidgets() const {
    QList<QWidget*> rows(qsizetype(count_), nullptr);
    for (const auto& [i, shown] : shown_) rows[qsizetype(i)] = shown.data();
    return rows;
  }
  // Brings row `index` into view, made, and gives its widget.
  QWidget* reach(std::size_t index) {
    const Rows& rows = at(width());
    revealInScrollAreas(this, QRect(0, rows.offsets[index], width(), rows.heights[index]), 0);
    place();
    return widgetAt(index);
  }
  // Brings row `index` into view, made, and gives the focus to its control
  // of that object name.
  void focusRow(std::size_t index, const QString& control) {
    QWidget* row = reach(index);
    QWidget* same = row ? row->findChild<QWidget*>(control) : nullptr;
    if (same) same->setFocus(Qt::OtherFocusReason);
  }

 private:
  // The heights of the rows at one width, and their tops with the total
  // height last.
  struct Rows {
    std::vector<int> heights;
    std::vector<int> offsets;
  };
  static constexpr std::size_t kWidthsKept = 4;

  const Rows& at(int width) const {
    auto found = widths_.find(width);
    if (found == widths_.end()) {
      if (widths_.size() >= kWidthsKept) widths_.clear();
      Rows rows;
      rows.heights.resize(count_);
      for (std::size_t i = 0; i < count_; ++i) rows.heights[i] = estimate_(i, width);
      sum(rows);
      found = widths_.emplace(width, std::move(rows)).first;
    }
    return found->second;
  }
  static void sum(Rows& rows) {
    rows.offsets.assign(rows.heights.size() + 1, 0);
    for (std::size_t i = 0; i < rows.heights.size(); ++i) rows.offsets[i + 1] = rows.offsets[i] + rows.heights[i];
  }

  void measureLater() {
    if (std::exchange(measuring_, true)) return;
    QTimer::singleShot(0, this, [this] { measure(); });
  }
  // The rows shown take the heights their widgets ask for at the current
  // width and at the others kept, as the scroll bar moves between two
  // widths within one layout; the column's new height reaches the layout on
  // a later turn, and the rows it brings near are measured on the turn
  // after.
  void measure() {
    measuring_ = false;
    const int width = this->width();
    if (width <= 0) return;
    at(width);
    measuredWidth_ = width;
    bool changed = false;
    for (auto& [kept, rows] : widths_) {
      bool changedHere = false;
      for (const auto& [i, widget] : shown_) {
        if (!widget) continue;
        const int measured = widget->hasHeightForWidth() ? widget->heightForWidth(kept) : widget->sizeHint().height();
        if (measured > 0 && measured != rows.heights[i]) {
          rows.heights[i] = measured;
          changedHere = true;
        }
      }
      if (changedHere) sum(rows);
      changed = changed || changedHere;
    }
    if (!changed) return;
    updateGeometry();
    place();
  }

  std::size_t count_;
  Maker make_;
  Estimate estimate_;
  QPointer<QScrollArea> scroll_;
  mutable std::map<int, Rows> widths_;
  std::map<std::size_t, QPointer<QWidget>> shown_;
  bool measuring_ = false;
  // The width the rows shown were last measured at.
  int measuredWidth_ = -1;
  RowKeys* keys_ = nullptr;
};

namespace {

// Swaps `slot` for `next` in its layout; the old widget goes with the next
// turn, as it may be the sender of the signal that led here.
void replaceIn(QLayout* layout, QWidget*& slot, QWidget* next) {
  if (slot) {
    delete layout->replaceWidget(slot, next);
    slot->hide();
    slot->deleteLater();
  } else {
    layout->addWidget(next);
  }
  slot = next;
}

}  // namespace

DocumentTranscript::DocumentTranscript(DocumentTranscriptInputs inputs, const WorkspaceShell& shell, QWidget* parent)
    : QWidget(parent), inputs_(std::move(inputs)), shell_(shell) {
  setObjectName(QStringLiteral("documentTranscript"));
  setAccessibleName(QStringLiteral("Transcript"));
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(0, 0, 0, 0);
  column_->setSpacing(0);
  field_ = new QLineEdit(this);
  field_->setPlaceholderText(QStringLiteral("Find in transcript"));
  field_->setAccessibleName(QStringLiteral("Find in transcript"));
  field_->setClearButtonEnabled(true);
  addSearchIcon(field_);
  connect(field_, &QLineEdit::textChanged, this, &DocumentTranscript::changeQuery);
  qtDebounce_ = new QTimer(this);
  qtDebounce_->setSingleShot(true);
  qtDebounce_->setInterval(kFindDelay);
  connect(qtDebounce_, &QTimer::timeout, this, [this] { runDetached(runSearch()); });
  build();
  runDetached(loadSpeakerLabels());
}

DocumentTranscript::~DocumentTranscript() {
  stopDebounce();
  ++searchGeneration_;
  ++labelsGeneration_;
  if (!query_.isEmpty() && inputs_.search) inputs_.search->cancelQuery();
}

QString DocumentTranscript::signature() const {
  QStringList pairs;
  for (const Note& recording : inputs_.recordings) {
    pairs << recording.id() + u':' + QString::number(recording.version());
  }
  return pairs.join(u'|');
}

void DocumentTranscript::setInputs(DocumentTranscriptInputs inputs) {
  const QString before = signature();
  const DocumentTranscriptInputs previous = std::exchange(inputs_, std::move(inputs));
  const bool newSource = previous.source != inputs_.source;
  const bool newRecordings = before != signature();
  const bool reload = previous.backend != inputs_.backend || previous.changeCounter != inputs_.changeCounter ||
                      newSource || newRecordings;
  // A renamed recording keeps its version: its title row is drawn again.
  const auto titles = [](const std::vector<Note>& recordings) {
    QStringList out;
    for (const Note& recording : recordings) out << recording.title();
    return out;
  };
  const bool retitled = titles(previous.recordings) != titles(inputs_.recordings);
  if (newSource) {
    showCurrent_ = false;
    newSource_ = true;
    const QSignalBlocker quiet(field_);
    field_->clear();
    changeQuery(QString());
  } else if (!query_.isEmpty() && (previous.search != inputs_.search || newRecordings)) {
    changeQuery(field_->text());
  }
  // A new revision alone (the notebook changed elsewhere, a recording
  // ended) reads the speakers again and keeps what is drawn while they are
  // the same: a screen reader keeps its place in the turns.
  const bool revisionOnly = reload && previous.backend == inputs_.backend && !newSource && !newRecordings;
  if (reload) {
    if (!revisionOnly) speakerLabels_.clear();
    runDetached(loadSpeakerLabels(revisionOnly));
  }
  // The host rebuilds often; the turns are drawn again only when what they
  // show may have changed.
  if ((reload && !revisionOnly) || retitled || previous.search != inputs_.search ||
      bool(previous.hideAction) != bool(inputs_.hideAction)) {
    build();
  }
}

// The derived values.

namespace {

const Note* sourceNoteOf(const DocumentTranscriptInputs& inputs) {
  if (!inputs.source) return nullptr;
  const Value& id = memberOf(*inputs.source, "recording_id");
  if (!id.is_string()) return nullptr;
  const QString wanted = stringOf(id);
  for (const Note& recording : inputs.recordings) {
    if (recording.id() == wanted) return &recording;
  }
  return nullptr;
}

bool isSourceRecording(const DocumentTranscriptInputs& inputs, const Note& recording) {
  return inputs.source && memberOf(*inputs.source, "recording_id") == Value(recording.id().toStdString());
}

}  // namespace

bool DocumentTranscript::savedVersion() const {
  const Note* note = sourceNoteOf(inputs_);
  if (!note) return false;
  const Value& revision = memberOf(*inputs_.source, "transcript_revision_id");
  if (!revision.is_string()) return false;
  return revisionOf(note->latestTranscript()) != stringOf(revision);
}

QString DocumentTranscript::sourceStatus() const {
  if (showCurrent_) return QStringLiteral("Current transcript");
  const Note* note = sourceNoteOf(inputs_);
  if (!note || !note->segmentForSource(*inputs_.source)) return QStringLiteral("Source unavailable");
  if (savedVersion()) return QStringLiteral("Saved source version");
  return QStringLiteral("Source passage");
}

bool DocumentTranscript::canSearch() const {
  if (showingTranslation(this)) return false;
  if (savedVersion()) return showCurrent_;
  return true;
}

std::optional<QString> DocumentTranscript::transcriptRevision(const Note& recording) const {
  if (!showCurrent_ && isSourceRecording(inputs_, recording)) {
    const Value& revision = memberOf(*inputs_.source, "transcript_revision_id");
    if (!revision.is_string()) return std::nullopt;
    return stringOf(revision);
  }
  return revisionOf(recording.latestTranscript());
}

Records DocumentTranscript::turns(const Note& recording) const {
  if (!showCurrent_ && isSourceRecording(inputs_, recording)) {
    return recording.transcriptForSource(*inputs_.source).value_or(Records{});
  }
  return recording.segments();
}

std::optional<Record> DocumentTranscript::focusedPassage(const Note& recording) const {
  if (!inputs_.source || (showCurrent_ && savedVersion())) return std::nullopt;
  return recording.segmentForSource(*inputs_.source);
}

namespace {

bool samePassage(const std::optional<Record>& passage, const Value& segment) {
  return passage && memberOf(*passage, "id") == memberOf(segment, "id") &&
         memberOf(*passage, "start_ms") == memberOf(segment, "start_ms");
}

}  // namespace

bool DocumentTranscript::matches(const Note& recording, const Value& segment, bool byEngine) const {
  if (query_.isEmpty()) return true;
  if (byEngine) {
    const Value id(recording.id().toStdString());
    return std::any_of(engineHits_->begin(), engineHits_->end(), [&](const Value& hit) {
      return memberOf(hit, "source_id") == id && memberOf(hit, "anchor") == memberOf(segment, "id") &&
             memberOf(hit, "start_ms") == memberOf(segment, "start_ms");
    });
  }
  const QString text = stringOf(memberOf(segment, "text"));
  return translatedText(this, text).toLower().contains(query_) || text.toLower().contains(query_);
}

// Speaker labels.

QStringList DocumentTranscript::speakerNames(const Note& recording, const Value& segment) const {
  const auto labels = speakerLabels_.find(recording.id());
  const Value& id = memberOf(segment, "id");
  if (labels == speakerLabels_.end() || !id.is_string()) return {};
  const auto names = labels->second.find(id.as_string());
  return names == labels->second.end() ? QStringList() : names->second;
}

namespace {

// A reply's "transcript_speakers" by segment id: the names of each segment
// (a list, or one name).
std::map<std::string, QStringList> namesBySegment(const Value& speakers) {
  std::map<std::string, QStringList> out;
  if (!speakers.is_object()) return out;
  for (const core::json::Member& entry : speakers.as_object()) {
    QStringList names;
    if (entry.value.is_string() && !entry.value.as_string().empty()) names << stringOf(entry.value);
    if (entry.value.is_array()) {
      for (const Value& name : entry.value.as_array()) {
        if (name.is_string() && !name.as_string().empty()) names << stringOf(name);
      }
    }
    if (!names.isEmpty()) out.emplace(entry.name, std::move(names));
  }
  return out;
}

Value speakersRequest(const QString& recording, const QString& revision) {
  Value command = Value::object();
  command.set("action", "list");
  command.set("id", recording.toStdString());
  command.set("transcript_revision_id", revision.toStdString());
  Value request = Value::object();
  request.set("op", "speakers");
  request.set("command", std::move(command));
  return request;
}

}  // namespace

QCoro::Task<> DocumentTranscript::loadSpeakerLabels(bool keepIfSame) {
  const std::uint64_t generation = ++labelsGeneration_;
  const Lifetime life(this, [this, generation] { return labelsGeneration_ == generation; });
  const std::shared_ptr<NotebookApi> backend = inputs_.backend;
  const std::vector<Note> recordings = inputs_.recordings;
  std::map<QString, std::map<std::string, QStringList>> labels;
  bool failed = false;
  if (!backend) co_return;
  for (const Note& recording : recordings) {
    const std::optional<QString> revision = transcriptRevision(recording);
    if (!revision) continue;
    std::optional<Value> reply;
    try {
      reply = co_await backend->call(speakersRequest(recording.id(), *revision));
    } catch (...) {
      failed = true;
    }
    life.check();
    if (reply) labels[recording.id()] = namesBySegment(memberOf(*reply, "transcript_speakers"));
  }
  if (keepIfSame && labels == speakerLabels_ && failed == labelsFailed_) co_return;
  speakerLabels_ = std::move(labels);
  labelsFailed_ = failed;
  build();
}

// Find.

void DocumentTranscript::stopDebounce() {
  if (debounce_ && inputs_.clock) inputs_.clock->stop(*debounce_);
  debounce_.reset();
  qtDebounce_->stop();
}

void DocumentTranscript::changeQuery(const QString& text) {
  stopDebounce();
  ++searchGeneration_;
  if (!query_.isEmpty() && inputs_.search) inputs_.search->cancelQuery();
  query_ = text.trimmed().toLower();
  engineHits_.reset();
  nextOffset_.reset();
  snapshot_.reset();
  statusMessage_.reset();
  searching_ = false;
  build();
  if (query_.isEmpty() || !canSearch()) return;
  if (inputs_.clock) {
    const QPointer<DocumentTranscript> self(this);
    debounce_ = inputs_.clock->oneShot(kFindDelay, [self] {
      if (!self) return;
      self->debounce_.reset();
      runDetached(self->runSearch());
    });
  } else {
    qtDebounce_->start();
  }
}

struct DocumentTranscript::Reply {
  // Applies an exact-word page of the search `generation` over `base`.
  static LocalSearchService::LexicalSink lexical(QPointer<DocumentTranscript> view, std::uint64_t generation,
                                                std::vector<Value> base) {
    return [view, generation, base](const Value& page) {
      if (view) view->applyReply(generation, base, page);
    };
  }
};

void DocumentTranscript::applyReply(std::uint64_t generation, const std::vector<Value>& base, const Value& reply) {
  if (searchGeneration_ != generation) return;
  std::vector<Value> hits = base;
  const Value& page = memberOf(reply, "hits");
  if (page.is_array()) {
    for (const Value& hit : page.as_array()) {
      if (hit.is_object()) hits.push_back(hit);
    }
  }
  engineHits_ = std::move(hits);
  nextOffset_ = memberOf(reply, "next_offset").to_i64();
  const Value& snapshot = memberOf(reply, "snapshot");
  snapshot_ = snapshot.is_string() ? std::optional<QString>(stringOf(snapshot)) : std::nullopt;
  build();
}

namespace {

Value findFilter(const QString& documentId) {
  Value kinds = Value::array();
  kinds.push("transcript");
  Value filter = Value::object();
  filter.set("document_id", documentId.toStdString());
  filter.set("scope", "all");
  filter.set("kinds", std::move(kinds));
  return filter;
}

}  // namespace

QCoro::Task<> DocumentTranscript::runSearch(bool more) {
  if (!canSearch() || query_.isEmpty() || !inputs_.search) co_return;
  const std::uint64_t generation = ++searchGeneration_;
  const Lifetime life(this, [this, generation] { return searchGeneration_ == generation; });
  std::vector<Value> base;
  if (more && engineHits_) base = *engineHits_;
  searching_ = true;
  statusMessage_.reset();
  build();
  const std::int64_t offset = more ? nextOffset_.value_or(0) : 0;
  const std::optional<QString> snapshot = more ? snapshot_ : std::nullopt;
  LocalSearchService::LexicalSink sink;
  if (!snapshot) sink = Reply::lexical(this, generation, base);
  std::optional<Value> reply;
  // Through the tie: a search that a newer key overtook ends here as work
  // cancelled, whether the service answered or failed it.
  try {
    reply = co_await life(inputs_.search->query(query_, findFilter(inputs_.documentId), offset, snapshot, kFindLimit,
                                                std::move(sink)));
  } catch (...) {
    logCaught();
  }
  life.check();
  if (!reply) {
    engineHits_.reset();
    statusMessage_ = QStringLiteral("Meaning search unavailable · showing exact words");
  } else if (memberOf(*reply, "reset") == Value(true)) {
    snapshot_.reset();
    // A first page is never reset: the restart would ask the same again.
    if (snapshot) {
      co_await runSearch();
      co_return;
    }
  } else {
    applyReply(generation, base, *reply);
  }
  searching_ = false;
  build();
}

void DocumentTranscript::toggleVersion() {
  showCurrent_ = !showCurrent_;
  speakerLabels_.clear();
  runDetached(loadSpeakerLabels());
  const QSignalBlocker quiet(field_);
  field_->clear();
  changeQuery(QString());
}

void DocumentTranscript::setSearchOpen(bool open) {
  searchOpen_ = open;
  if (!open) {
    const QSignalBlocker quiet(field_);
    field_->clear();
    field_->clearFocus();
    changeQuery(QString());
    return;
  }
  build();
  field_->setFocus();
}

// The screen.

void DocumentTranscript::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (wide_ != shell_.desktop(*this)) build();
}

bool DocumentTranscript::event(QEvent* event) {
  if (event->type() == QEvent::ParentChange || event->type() == QEvent::Show) followLanguage();
  return QWidget::event(event);
}

// A translation shown or hidden changes what the find matches and how
// long the turns are: the view is drawn again.
void DocumentTranscript::followLanguage() {
  followContentLanguage(*this, language_, [this] { build(); });
}

void DocumentTranscript::buildSkeleton(bool wide) {
  wide_ = wide;
  field_->setParent(this);
  clearLayout(column_, field_);
  top_ = nullptr;
  status_ = nullptr;
  scroll_ = nullptr;
  barLayout_ = nullptr;
  barStatus_ = nullptr;

  if (wide) {
    top_ = new QWidget(this);
    column_->addWidget(top_);
    auto* fieldRow = new QWidget(this);
    auto* row = new QHBoxLayout(fieldRow);
    row->setContentsMargins(16, 4, 16, 4);
    row->addWidget(field_);
    column_->addWidget(fieldRow);
  } else {
    auto* bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("mobile-transcript-tools"));
    bar->setFixedHeight(kBarHeight);
    barLayout_ = new QHBoxLayout(bar);
    barLayout_->setContentsMargins(8, 0, 4, 0);
    barLayout_->addWidget(field_, 1);
    barStatus_ = new ElidedText(QString(), 1, bar);
    barLayout_->addWidget(barStatus_, 1);
    top_ = new QWidget(bar);
    barLayout_->addWidget(top_);
    column_->addWidget(bar);
  }
  field_->show();
  status_ = new QWidget(this);
  column_->addWidget(status_);
  scroll_ = new QScrollArea(this);
  scroll_->setObjectName(QStringLiteral("transcriptScroll"));
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  // The highlighted turn holds its place while turns come and go around
  // it; the user's scrolling moves that place.
  connect(scroll_->verticalScrollBar(), &QScrollBar::rangeChanged, this, [this] { placeScroll(); });
  connect(scroll_->verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int value) {
    if (placing_ || !scroll_->widget()) return;
    if (focusColumn_) {
      focusOffset_ = value - focusTop();
    } else {
      keptOffset_ = value;
    }
  });
  column_->addWidget(scroll_, 1);
}

void DocumentTranscript::build() {
  const bool wide = shell_.desktop(*this);
  if (wide_ != wide) buildSkeleton(wide);
  if (wide) {
    replaceIn(column_, top_, header(true));
  } else {
    const QString status = inputs_.source ? sourceStatus() : QString();
    barStatus_->setText(status);
    barStatus_->setAccessibleName(status);
    barStatus_->setVisible(!searchOpen_);
    field_->setVisible(searchOpen_);
    replaceIn(barLayout_, top_, header(false));
  }
  replaceIn(column_, status_, statusLine());

  if (!focusColumn_) keptOffset_ = scroll_->verticalScrollBar()->value();
  if (std::exchange(newSource_, false)) {
    focusOffset_ = 0;
    keptOffset_ = 0;
  }
  // The highlighted passage that has the keyboard keeps it in the new body,
  // rather than hand it on to whatever follows the transcript meanwhile.
  QWidget* turn = focusedTurn();
  const bool passageFocused = turn && turn->isAncestorOf(QApplication::focusWidget());
  if (passageFocused) QApplication::focusWidget()->clearFocus();
  QWidget* old = scroll_->takeWidget();
  scroll_->setWidget(body(!wide));
  if (old) old->deleteLater();
  // Placed once the new body has been laid out.
  QTimer::singleShot(0, this, [this, passageFocused] {
    if (!scroll_) return;
    placeScroll();
    // Unless another control (the recording panel) has taken it since.
    QWidget* now = QApplication::focusWidget();
    if (passageFocused && (!now || isAncestorOf(now))) focusPassage();
  });
}

int DocumentTranscript::focusTop() const {
  return focusColumn_->mapTo(scroll_->widget(), QPoint(0, 0)).y() + focusColumn_->top(focusIndex_);
}

QWidget* DocumentTranscript::focusedTurn() const {
  return focusColumn_ ? focusColumn_->widgetAt(focusIndex_) : nullptr;
}

bool DocumentTranscript::focusPassage() {
  if (!focusColumn_ || !isVisible()) return false;
  placeScroll();
  QWidget* turn = focusedTurn();
  auto* play = turn ? turn->findChild<QToolButton*>(QStringLiteral("playTurn")) : nullptr;
  if (!play || !play->isVisible()) return false;
  play->setFocus(Qt::OtherFocusReason);
  return true;
}

DocumentTranscript::TurnColumn::Maker DocumentTranscript::turnMaker(std::shared_ptr<const Note> recording,
                                                                    std::shared_ptr<const Records> segments,
                                                                    std::optional<std::size_t> focus) {
  return [this, recording, segments, focus](std::size_t index, QWidget* parent) {
    return turn(recording, (*segments)[index], focus == index, parent);
  };
}

// A turn's height from its fonts: the play button beside the speaker line
// and the text's lines, with the turn's margins. The lines come from the
// text's one-line advance, measured once, so that any width costs no text
// layout; a turn's widget is measured once it is shown.
DocumentTranscript::TurnColumn::Estimate DocumentTranscript::turnEstimate(const std::shared_ptr<const Note>& recording,
                                                                          std::shared_ptr<const Records> segments) {
  std::unique_ptr<QWidget> sample(turn(recording, segments->front(), false, nullptr));
  auto* play = sample->findChild<QToolButton*>(QStringLiteral("playTurn"));
  const int playHeight = play->sizeHint().expandedTo(play->minimumSize()).height();
  const int fixedWidth = 8 + 12 + 8 + play->sizeHint().expandedTo(play->minimumSize()).width();
  const QFontMetrics text(shell_.readingFont(*this));
  QFont small = font();
  small.setPixelSize(12);
  const int speakerHeight = QFontMetrics(small).height() + 2;
  struct Row {
    int advance;
    bool named;
  };
  auto rows = std::make_shared<std::vector<Row>>();
  rows->reserve(segments->size());
  // Kept across redraws, as every key in the find field draws the turns
  // again; the reading font is the same for all.
  if (advances_.size() > kAdvancesKept) advances_.clear();
  for (const Value& segment : *segments) {
    const QString shown = translatedText(this, stringOf(memberOf(segment, "text")));
    auto advance = advances_.find(shown);
    if (advance == advances_.end()) advance = advances_.insert(shown, text.horizontalAdvance(shown));
    rows->push_back({*advance, !speakerNames(*recording, segment).isEmpty()});
  }
  const int lineHeight = text.lineSpacing();
  return [rows, lineHeight, playHeight, fixedWidth, speakerHeight](std::size_t index, int width) {
    const Row& row = (*rows)[index];
    const int room = std::max(1, width - fixedWidth);
    const int lines = std::max(1, (row.advance + room - 1) / room);
    return 12 + std::max(playHeight, (row.named ? speakerHeight : 0) + lines * lineHeight);
  };
}

void DocumentTranscript::placeScroll() {
  if (!scroll_->widget()) return;
  placing_ = true;
  scroll_->widget()->layout()->activate();
  QScrollBar* bar = scroll_->verticalScrollBar();
  bar->setValue(focusColumn_ ? focusTop() + focusOffset_ : keptOffset_);
  placing_ = false;
}

QWidget* DocumentTranscript::header(bool wide) {
  auto* box = new QWidget;
  if (!wide) {
    // The bar's buttons.
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    QToolButton* find = searchOpen_ ? raisedIconButton(Icon::close, QStringLiteral("Close transcript search"), box)
                                    : raisedIconButton(Icon::search, QStringLiteral("Find in transcript"), box);
    connect(find, &QToolButton::clicked, this, [this] { setSearchOpen(!searchOpen_); });
    row->addWidget(find);
    if (!searchOpen_ && savedVersion()) {
      QToolButton* versions = raisedIconButton(Icon::history, QStringLiteral("Transcript version"), box);
      versions->setPopupMode(QToolButton::InstantPopup);
      auto* menu = new QMenu(versions);
      QAction* entry = menu->addAction(showCurrent_ ? QStringLiteral("Show saved source version")
                                                    : QStringLiteral("Show current transcript"));
      entry->setData(QStringLiteral("version"));
      connect(entry, &QAction::triggered, this, [this] { toggleVersion(); });
      versions->setMenu(menu);
      row->addWidget(versions);
    }
    if (!searchOpen_ && inputs_.recordings.size() == 1) {
      QToolButton* tools = raisedIconButton(Icon::tune, QStringLiteral("Recording and transcript tools"), box);
      const Note recording = inputs_.recordings.front();
      connect(tools, &QToolButton::clicked, this, [this, recording] {
        if (inputs_.toolsAction) inputs_.toolsAction(recording);
      });
      row->addWidget(tools);
    }
    return box;
  }
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(16, 12, 8, 4);
  auto* row = new QHBoxLayout;
  auto* title = new QLabel(QStringLiteral("Transcript"), box);
  QFont titleFont = title->font();
  titleFont.setBold(true);
  titleFont.setPointSizeF(titleFont.pointSizeF() * 1.2);
  title->setFont(titleFont);
  auto* texts = new QVBoxLayout;
  texts->addWidget(title);
  if (inputs_.source) {
    auto* status = smallLine(sourceStatus(), box);
    status->setObjectName(QStringLiteral("transcriptSourceStatus"));
    texts->addWidget(status);
  }
  row->addLayout(texts, 1);
  if (inputs_.hideAction) {
    QToolButton* hide = raisedIconButton(Icon::back, QStringLiteral("Hide transcript"), box);
    hide->setObjectName(QStringLiteral("hide-transcript-panel"));
    connect(hide, &QToolButton::clicked, this, [this] {
      if (inputs_.hideAction) inputs_.hideAction();
    });
    row->addWidget(hide, 0, Qt::AlignTop);
  }
  column->addLayout(row);
  if (savedVersion()) {
    QPushButton* version = flatButton(
        showCurrent_ ? QStringLiteral("Show saved source version") : QStringLiteral("Show current transcript"), box);
    connect(version, &QPushButton::clicked, this, [this] { toggleVersion(); });
    column->addWidget(version, 0, Qt::AlignLeft);
  }
  return box;
}

QWidget* DocumentTranscript::statusLine() {
  auto* box = new QWidget;
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(16, 0, 16, 0);
  if (query_.isEmpty()) {
    box->hide();
    return box;
  }
  if (searching_) {
    auto* progress = new QProgressBar(box);
    progress->setRange(0, 0);
    progress->setFixedHeight(3);
    progress->setTextVisible(false);
    progress->setAccessibleName(QStringLiteral("Searching"));
    column->addWidget(progress);
  }
  QString text;
  if (statusMessage_) {
    text = *statusMessage_;
  } else if (savedVersion() && !showCurrent_) {
    text = QStringLiteral("Saved transcript version · exact words");
  } else if (inputs_.search) {
    text = inputs_.search->meaningStatus();
  }
  auto* line = smallLine(text, box);
  line->setObjectName(QStringLiteral("transcriptSearchStatus"));
  column->addWidget(line);
  return box;
}

QWidget* DocumentTranscript::body(bool compact) {
  auto* page = new QWidget;
  page->setObjectName(QStringLiteral("transcriptBody"));
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(16, 8, 16, 16);
  column->setSpacing(4);
  focusColumn_ = nullptr;

  if (labelsFailed_) {
    QPushButton* retry = flatButton(QStringLiteral("Speaker labels unavailable · retry"), page);
    connect(retry, &QPushButton::clicked, this, [this] { runDetached(loadSpeakerLabels()); });
    column->addWidget(retry, 0, Qt::AlignLeft);
  }
  if (inputs_.recordings.empty()) {
    column->addWidget(smallLine(QStringLiteral("Add a voice recording to see its transcript here."), page));
  }
  int matched = 0;
  const bool byEngine = engineHits_ && canSearch();
  for (const Note& recording : inputs_.recordings) {
    if (!compact || inputs_.recordings.size() >= 2) {
      auto* row = new QHBoxLayout;
      auto* title = new QLabel(recording.title(), page);
      title->setObjectName(QStringLiteral("recordingTitle"));
      QFont font = title->font();
      font.setBold(true);
      title->setFont(font);
      row->addWidget(title, 1);
      QToolButton* tools = raisedIconButton(Icon::tune, QStringLiteral("Recording and transcript tools"), page);
      connect(tools, &QToolButton::clicked, this, [this, recording] {
        if (inputs_.toolsAction) inputs_.toolsAction(recording);
      });
      row->addWidget(tools);
      column->addLayout(row);
    }
    if (!showCurrent_ && isSourceRecording(inputs_, recording) && !recording.segmentForSource(*inputs_.source)) {
      column->addWidget(smallLine(QStringLiteral("The saved source passage is unavailable."), page));
      continue;
    }
    const Records shown = turns(recording);
    if (shown.empty()) {
      column->addWidget(smallLine(QStringLiteral("Audio is saved. Create a transcript to read it here."), page));
      QPushButton* open = flatButton(QStringLiteral("Open transcription tools"), page);
      connect(open, &QPushButton::clicked, this, [this, recording] {
        if (inputs_.toolsAction) inputs_.toolsAction(recording);
      });
      column->addWidget(open, 0, Qt::AlignLeft);
      continue;
    }
    auto matching = std::make_shared<Records>();
    std::optional<std::size_t> focus;
    const std::optional<Record> passage = focusedPassage(recording);
    for (const Value& segment : shown) {
      if (!matches(recording, segment, byEngine)) continue;
      if (samePassage(passage, segment)) focus = matching->size();
      matching->push_back(segment);
    }
    if (matching->empty()) continue;
    matched += static_cast<int>(matching->size());
    const auto shared = std::make_shared<const Note>(recording);
    auto* turns = new TurnColumn(matching->size(), turnMaker(shared, matching, focus), turnEstimate(shared, matching),
                                 scroll_, page);
    turns->setAccessibleName(recording.title());
    if (focus) {
      focusColumn_ = turns;
      focusIndex_ = *focus;
    }
    column->addWidget(turns);
  }
  if (!query_.isEmpty() && matched == 0 && !searching_) {
    column->addWidget(smallLine(QStringLiteral("No matching passages in this transcript."), page));
  }
  if (nextOffset_) {
    QPushButton* more = flatButton(QStringLiteral("More matching passages"), page);
    more->setEnabled(!searching_);
    connect(more, &QPushButton::clicked, this, [this] { runDetached(runSearch(true)); });
    column->addWidget(more, 0, Qt::AlignLeft);
  }
  column->addStretch(1);
  // Room below the last turns, so that a highlighted passage near the end
  // can still stand at the top.
  if (focusColumn_) column->addWidget(new ViewportSpacer(scroll_->viewport(), page));
  return page;
}

QWidget* DocumentTranscript::turn(const std::shared_ptr<const Note>& recording, const Value& segment, bool focused,
                                  QWidget* parent) {
  auto* box = new TurnBox(focused, parent);
  const QString key = recording->id() + u'-' + segmentKey(segment);
  box->setObjectName((focused ? QStringLiteral("source-highlight-") : QStringLiteral("turn-")) + key);
  // A row of its recording's list of turns, named by what was said.
  box->setAccessibleName(stringOf(memberOf(segment, "text")));
  announceAsListItem(box);
  auto* row = new QHBoxLayout(box);
  row->setContentsMargins(8, 6, 12, 6);
  row->setSpacing(8);

  const std::int64_t start = memberOf(segment, "start_ms").to_i64().value_or(0);
  auto* play = new QToolButton(box);
  play->setObjectName(QStringLiteral("playTurn"));
  setThemedIcon(play, Icon::play);
  play->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  play->setText(formatTime(start));
  // Named by the time it shows; what pressing it does and the turn's text,
  // whole, are its description, so that the rows' buttons read apart.
  play->setAccessibleName(play->text());
  play->setToolTip(QStringLiteral("Play from ") + play->text());
  describeRow(play, play->toolTip(), stringOf(memberOf(segment, "text")));
  play->setAutoRaise(true);
  QFont mono(QStringLiteral("IBMPlexMono"));
  mono.setPixelSize(12);
  play->setFont(mono);
  play->setMinimumSize(kPlaySize, kPlaySize);
  // Its icon and time show whole beside any text.
  play->setSizePolicy(QSizePolicy::Fixed, play->sizePolicy().verticalPolicy());
  connect(play, &QToolButton::clicked, this, [this, recording, start] {
    if (inputs_.playAction) inputs_.playAction(*recording, start);
  });
  row->addWidget(play, 0, Qt::AlignTop);

  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  const QStringList names = speakerNames(*recording, segment);
  if (!names.isEmpty()) {
    auto* speakers = smallLine(names.join(QStringLiteral(" / ")), box);
    speakers->setObjectName(QStringLiteral("turnSpeakers"));
    texts->addWidget(speakers);
  }
  auto* text = new ContentText(stringOf(memberOf(segment, "text")), true, box);
  text->setObjectName(QStringLiteral("turnText"));
  text->setWordWrap(true);
  text->setFont(shell_.readingFont(*this));
  texts->addWidget(text);
  row->addLayout(texts, 1);
  return box;
}

}  // namespace zelvan::ui

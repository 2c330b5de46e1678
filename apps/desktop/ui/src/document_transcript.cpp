/*
 * Shows the transcripts of a document's recordings as a scrolling column of turns, with find,
 * speaker names, play buttons and a switch between the revision a source cites and the current
 * one. Changes are stored in members and end in build(), which makes the header, status line and
 * body anew; the scroll area stays until the layout turns wide or narrow, and the find field stays
 * throughout. Typing passes from changeQuery() through a delay to runSearch(), whose pages land in
 * applyReply(). Searches and label loads are coroutines that can outlive the widget, so each
 * checks a QPointer and a generation number before it touches members.
 */
#include "document_transcript.h"

#include <QHBoxLayout>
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

#include "controller_services.h"
#include "documents_workspace.h"
#include "translation_widgets.h"

namespace zelvan::ui {

namespace {

using core::json::Value;

// Each edit restarts the wait: keystrokes at 0, 100 and 200 ms lead to one search at about 450 ms.
constexpr auto kFindDelay = std::chrono::milliseconds(250);
// The most hits asked for in one page; further pages come through the "More matching passages"
// button.
constexpr std::int64_t kFindLimit = 100;
constexpr int kBarHeight = 48;
constexpr int kTurnRadius = 16;
constexpr int kPlaySize = 44;

// A missing key and a map that is not an object both give a shared null, so lookups can be nested
// without checks between them. The result otherwise points into the map, which must outlive it.
const Value& memberOf(const Value& map, std::string_view key) {
  static const Value none;
  const Value* found = map.is_object() ? map.find(key) : nullptr;
  return found ? *found : none;
}

QString stringOf(const Value& value) {
  return value.is_string() ? QString::fromStdString(value.as_string()) : QString();
}

// No transcript and a revision without a string id both give nullopt, which callers treat as
// having no revision to compare or ask for.
std::optional<QString> revisionOf(const std::optional<Record>& transcript) {
  if (!transcript) return std::nullopt;
  const Value& id = memberOf(memberOf(*transcript, "revision"), "id");
  if (!id.is_string()) return std::nullopt;
  return stringOf(id);
}

// The segment's key part: its id, else its start time in ms.
QString segmentKey(const Value& segment) {
  // A segment with id "s7" gives "s7"; one without an id that starts at 4200 ms gives "4200"; one
  // with neither gives "0".
  const Value& id = memberOf(segment, "id");
  if (id.is_string() && !id.as_string().empty()) return stringOf(id);
  return QString::number(memberOf(segment, "start_ms").to_i64().value_or(0));
}

// Starts a coroutine from plain code. A QCoro task runs at once up to its first suspension and
// goes on after the Task is dropped, but what it throws reaches no caller, so the coroutines
// handle their own request failures.
void launchStep(QCoro::Task<> task) { (void)task; }

QPushButton* flatButton(const QString& text, QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  // Inside a dialog, an auto-default button could be pressed by the Enter key meant for the find
  // field.
  button->setAutoDefault(false);
  button->setFlat(true);
  return button;
}

QToolButton* iconButton(const char* icon, const QString& tip, QWidget* parent) {
  auto* button = new QToolButton(parent);
  button->setIcon(QIcon::fromTheme(QString::fromLatin1(icon)));
  button->setToolTip(tip);
  // The button shows only an icon, so the tip doubles as the name that screen readers announce.
  button->setAccessibleName(tip);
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
    // Read from the palette on each paint, so a change of theme shows without rebuilding the turn.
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
    // The spacer is made anew with each body. Qt removes the filter when the spacer is destroyed,
    // so old ones don't pile up on the viewport.
    viewport->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == viewport_ && event->type() == QEvent::Resize) setFixedHeight(viewport_->height());
    // The event is only observed; returning true would keep the viewport from handling its own
    // resize.
    return false;
  }

 private:
  QWidget* viewport_;
};

// Swaps `slot` for `next` in its layout; the old widget goes with the next
// turn, as it may be the sender of the signal that led here.
void replaceIn(QLayout* layout, QWidget*& slot, QWidget* next) {
  if (slot) {
    // replaceWidget() hands back the layout item of the old widget, which the caller owns.
    // Deleting the item leaves the widget itself alive for the lines below.
    delete layout->replaceWidget(slot, next);
    // Until the event loop deletes it, the old widget is still a child of the panel and would be
    // drawn over the new one.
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
  field_->addAction(QIcon::fromTheme(QStringLiteral("edit-find")), QLineEdit::LeadingPosition);
  connect(field_, &QLineEdit::textChanged, this, &DocumentTranscript::changeQuery);
  // Used when the inputs bring no clock. It must exist before changeQuery() can run, as
  // stopDebounce() uses it unconditionally.
  qtDebounce_ = new QTimer(this);
  qtDebounce_->setSingleShot(true);
  qtDebounce_->setInterval(kFindDelay);
  connect(qtDebounce_, &QTimer::timeout, this, [this] { launchStep(runSearch()); });
  // The turns are shown first without names; loadSpeakerLabels() builds again once its replies are
  // in.
  build();
  launchStep(loadSpeakerLabels());
}

DocumentTranscript::~DocumentTranscript() {
  stopDebounce();
  // The generations move before the query is cancelled. Should the cancel resume a waiting search
  // at once, its QPointer is still set here, and only the stale number makes it return.
  ++searchGeneration_;
  ++labelsGeneration_;
  if (!query_.isEmpty() && inputs_.search) inputs_.search->cancelQuery();
}

// Recordings "a" at version 3 and "b" at version 1 give "a:3|b:1", so an added, removed, reordered
// or edited recording changes the text.
QString DocumentTranscript::signature() const {
  QStringList pairs;
  for (const Note& recording : inputs_.recordings) {
    pairs << recording.id() + u':' + QString::number(recording.version());
  }
  return pairs.join(u'|');
}

void DocumentTranscript::setInputs(DocumentTranscriptInputs inputs) {
  // Taken before the exchange, because signature() reads inputs_.
  const QString before = signature();
  const DocumentTranscriptInputs previous = std::exchange(inputs_, std::move(inputs));
  const bool newSource = previous.source != inputs_.source;
  const bool newRecordings = before != signature();
  const bool reload = previous.backend != inputs_.backend || previous.changeCounter != inputs_.changeCounter ||
                      newSource || newRecordings;
  if (newSource) {
    showCurrent_ = false;
    // Set before changeQuery(), whose build() consumes the flag and puts the scroll offsets back
    // to zero.
    newSource_ = true;
    // The signal is blocked and changeQuery() called by hand, as clearing a field that is already
    // empty emits nothing and the search state must be reset either way.
    const QSignalBlocker quiet(field_);
    field_->clear();
    changeQuery(QString());
  } else if (!query_.isEmpty() && (previous.search != inputs_.search || newRecordings)) {
    // The hits belong to the old search service or the old recordings, so the same text is
    // searched again.
    changeQuery(field_->text());
  }
  if (reload) {
    // Emptied before the reload, so that names from another revision don't stand beside the turns
    // while the requests run.
    speakerLabels_.clear();
    launchStep(loadSpeakerLabels());
  }
  build();
}

// The derived values.

namespace {

// Finds the recording that the source cites. The pointer leads into inputs.recordings and lasts
// only as long as that list is unchanged; null means no source, no usable id, or a recording that
// is no longer listed.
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

// True when the source cites a revision other than the recording's latest, such as "r1" when the
// latest is "r2". It stays true while the current transcript is on show, so callers that care
// about what is displayed test showCurrent_ as well.
bool DocumentTranscript::savedVersion() const {
  const Note* note = sourceNoteOf(inputs_);
  if (!note) return false;
  const Value& revision = memberOf(*inputs_.source, "transcript_revision_id");
  if (!revision.is_string()) return false;
  // A recording without a latest revision gives nullopt, which differs from every string, so the
  // cited revision then counts as a saved one.
  return revisionOf(note->latestTranscript()) != stringOf(revision);
}

QString DocumentTranscript::sourceStatus() const {
  if (showCurrent_) return QStringLiteral("Current transcript");
  const Note* note = sourceNoteOf(inputs_);
  // Tested before the version, so a passage that can't be found is reported as unavailable even
  // when its revision is an old one.
  if (!note || !note->segmentForSource(*inputs_.source)) return QStringLiteral("Source unavailable");
  if (savedVersion()) return QStringLiteral("Saved source version");
  return QStringLiteral("Source passage");
}

// Tells whether the engine may answer the find. When it may not, because a translation or the
// saved version is on show, matchesSegment() compares the text of the turns instead, so the field
// still filters.
bool DocumentTranscript::canSearch() const {
  if (showingTranslation(this)) return false;
  if (savedVersion()) return showCurrent_;
  return true;
}

// Gives the revision whose turns are on show, so that speaker names are requested for the same
// one. With nullopt the recording is left out of the label requests.
std::optional<QString> DocumentTranscript::transcriptRevision(const Note& recording) const {
  if (!showCurrent_ && isSourceRecording(inputs_, recording)) {
    const Value& revision = memberOf(*inputs_.source, "transcript_revision_id");
    if (!revision.is_string()) return std::nullopt;
    return stringOf(revision);
  }
  return revisionOf(recording.latestTranscript());
}

// Must choose between saved and current by the same test as transcriptRevision(), or names would
// be looked up for turns of another revision.
Records DocumentTranscript::turns(const Note& recording) const {
  if (!showCurrent_ && isSourceRecording(inputs_, recording)) {
    return recording.transcriptForSource(*inputs_.source).value_or(Records{});
  }
  return recording.segments();
}

bool DocumentTranscript::isFocused(const Note& recording, const Value& segment) const {
  if (!inputs_.source) return false;
  // The turns on show then come from a revision the source doesn't cite, so none of them is
  // marked.
  if (showCurrent_ && savedVersion()) return false;
  const std::optional<Record> passage = recording.segmentForSource(*inputs_.source);
  // Both id and start time must agree, so that segments without an id are still told apart by
  // their start.
  return passage && memberOf(*passage, "id") == memberOf(segment, "id") &&
         memberOf(*passage, "start_ms") == memberOf(segment, "start_ms");
}

bool DocumentTranscript::matchesSegment(const Note& recording, const Value& segment) const {
  if (query_.isEmpty()) return true;
  // Engine hits decide once there are any results, even an empty list, which hides every turn.
  // Before the first reply engineHits_ has no value, and the text comparison below gives an
  // instant filter.
  if (engineHits_ && canSearch()) {
    const Value id(recording.id().toStdString());
    return std::any_of(engineHits_->begin(), engineHits_->end(), [&](const Value& hit) {
      return memberOf(hit, "source_id") == id && memberOf(hit, "anchor") == memberOf(segment, "id") &&
             memberOf(hit, "start_ms") == memberOf(segment, "start_ms");
    });
  }
  const QString text = stringOf(memberOf(segment, "text"));
  // The query was trimmed and lowercased by changeQuery(): " Budget " is kept as "budget" and
  // finds "The Budget plan". The original text counts too, so a word can be found while its
  // translation is on show.
  return translatedText(this, text).toLower().contains(query_) || text.toLower().contains(query_);
}

// Speaker labels.

std::vector<QString> DocumentTranscript::speakerNames(const Note& recording, const Value& segment) const {
  std::vector<QString> names;
  const auto labels = speakerLabels_.find(recording.id());
  if (labels == speakerLabels_.end()) return names;
  const Value& entry = memberOf(labels->second, memberOf(segment, "id").is_string()
                                                    ? std::string_view(memberOf(segment, "id").as_string())
                                                    : std::string_view());
  if (entry.is_string() && !entry.as_string().empty()) names.push_back(stringOf(entry));
  // An entry may be one name or a list of names. A list of "A" and "B" gives two names, which
  // turn() shows as "A / B".
  if (entry.is_array()) {
    for (const Value& name : entry.as_array()) {
      if (name.is_string() && !name.as_string().empty()) names.push_back(stringOf(name));
    }
  }
  return names;
}

namespace {

// The revision goes along with the recording because the reply is looked up by segment id, which
// has to match the turns on show.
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

QCoro::Task<> DocumentTranscript::loadSpeakerLabels() {
  // A later call raises the number, and this one then returns at its next check without storing
  // anything.
  const std::uint64_t generation = ++labelsGeneration_;
  const QPointer<DocumentTranscript> self(this);
  // The backend and the recordings are copied, since setInputs() may replace inputs_ while a
  // request is awaited.
  const std::shared_ptr<NotebookApi> backend = inputs_.backend;
  const std::vector<Note> recordings = inputs_.recordings;
  std::map<QString, Value> labels;
  bool failed = false;
  if (!backend) co_return;
  for (const Note& recording : recordings) {
    const std::optional<QString> revision = transcriptRevision(recording);
    if (!revision) continue;
    std::optional<Value> reply;
    try {
      reply = co_await backend->call(speakersRequest(recording.id(), *revision));
    } catch (...) {
      // One failed recording doesn't stop the others; the flag only makes body() offer a retry.
      failed = true;
    }
    // The pointer is tested first, as labelsGeneration_ is itself a member and can't be read once
    // the widget is gone.
    if (!self || labelsGeneration_ != generation) co_return;
    if (reply) labels[recording.id()] = memberOf(*reply, "transcript_speakers");
  }
  // Stored in one step after the last reply, so a load that is overtaken leaves no partial set
  // behind.
  speakerLabels_ = std::move(labels);
  labelsFailed_ = failed;
  build();
}

// Find.

void DocumentTranscript::stopDebounce() {
  // Stops whichever timer is in use and forgets the handle, so it is harmless to call when nothing
  // is pending.
  if (debounce_ && inputs_.clock) inputs_.clock->stop(*debounce_);
  debounce_.reset();
  qtDebounce_->stop();
}

// Each change of the query goes through here: older searches are invalidated, their results
// dropped, the panel rebuilt with the text filter, and an engine search scheduled if one is
// allowed.
void DocumentTranscript::changeQuery(const QString& text) {
  stopDebounce();
  // Raised before the cancel, so that a search which ends because of it finds itself outdated and
  // reports no failure.
  ++searchGeneration_;
  // Still tests the old query; an empty one has no search to cancel.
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
    // The clock isn't a child of the widget, so its callback may come after the widget is gone.
    const QPointer<DocumentTranscript> self(this);
    debounce_ = inputs_.clock->oneShot(kFindDelay, [self] {
      if (!self) return;
      // The shot has been spent; without this, stopDebounce() would later stop a handle that has
      // already fired.
      self->debounce_.reset();
      launchStep(self->runSearch());
    });
  } else {
    qtDebounce_->start();
  }
}

struct DocumentTranscript::Reply {
  // Applies an exact-word page of the search `generation` over `base`.
  static LocalSearchService::LexicalSink lexical(QPointer<DocumentTranscript> view, std::uint64_t generation,
                                                std::vector<Value> base) {
    // Everything is captured by value, because the page may arrive after the frame that made the
    // sink has moved on.
    return [view, generation, base](const Value& page) {
      if (view) view->applyReply(generation, base, page);
    };
  }
};

// Can run twice for one search, first with the exact-word page and then with the final reply. Each
// run starts from the same base, so the second replaces the first: with 100 earlier hits, a page
// of 20 gives 120 and a final page of 35 gives 135, not 155.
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
  // Without a number here there is no next page, and body() leaves out the button for more
  // passages.
  nextOffset_ = memberOf(reply, "next_offset").to_i64();
  const Value& snapshot = memberOf(reply, "snapshot");
  snapshot_ = snapshot.is_string() ? std::optional<QString>(stringOf(snapshot)) : std::nullopt;
  build();
}

namespace {

// Hits are limited to transcripts of this document; matchesSegment() then assigns them to turns by
// recording, segment id and start time.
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
  // Checked again here, since the version, the translation or the query may have changed while the
  // delay ran.
  if (!canSearch() || query_.isEmpty() || !inputs_.search) co_return;
  const std::uint64_t generation = ++searchGeneration_;
  const QPointer<DocumentTranscript> self(this);
  std::vector<Value> base;
  // The earlier hits stay on show while the next page loads, and both replies are added to this
  // copy.
  if (more && engineHits_) base = *engineHits_;
  searching_ = true;
  statusMessage_.reset();
  build();
  const std::int64_t offset = more ? nextOffset_.value_or(0) : 0;
  // A local copy, because the member may change during the await and the reset case below must
  // know what this request was sent with.
  const std::optional<QString> snapshot = more ? snapshot_ : std::nullopt;
  LocalSearchService::LexicalSink sink;
  // A request that continues a snapshot gets no sink, so its hits arrive only with the final
  // reply.
  if (!snapshot) sink = Reply::lexical(self, generation, base);
  std::optional<Value> reply;
  try {
    reply = co_await inputs_.search->query(query_, findFilter(inputs_.documentId), offset, snapshot, kFindLimit,
                                           std::move(sink));
  } catch (...) {
  }
  // Everything after the await touches members, so a destroyed widget or a newer search ends the
  // coroutine here.
  if (!self || searchGeneration_ != generation) co_return;
  if (!reply) {
    // Without engine hits, matchesSegment() goes back to comparing text, which is what the message
    // tells the user.
    engineHits_.reset();
    statusMessage_ = QStringLiteral("Meaning search unavailable · showing exact words");
  } else if (memberOf(*reply, "reset") == Value(true)) {
    // The snapshot no longer serves, so the pages gathered from it can't be continued and the
    // search starts over at offset 0.
    snapshot_.reset();
    // A first page is never reset: the restart would ask the same again.
    if (snapshot) {
      // The inner run takes a new generation, clears searching_ and builds on its own. Returning
      // at once also avoids touching members, as the widget may have gone during this await.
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
  // Flipped first, because the label request and the rebuild below both read it to choose the
  // revision.
  showCurrent_ = !showCurrent_;
  speakerLabels_.clear();
  launchStep(loadSpeakerLabels());
  const QSignalBlocker quiet(field_);
  field_->clear();
  // Clears the find, as hits of one revision don't fit the turns of the other, and rebuilds the
  // panel.
  changeQuery(QString());
}

void DocumentTranscript::setSearchOpen(bool open) {
  searchOpen_ = open;
  if (!open) {
    const QSignalBlocker quiet(field_);
    field_->clear();
    field_->clearFocus();
    // Closing drops the query as well, and changeQuery() already builds, so there is no build() on
    // this path.
    changeQuery(QString());
    return;
  }
  // In the narrow layout build() makes the field visible, which has to happen before it is given
  // the focus.
  build();
  field_->setFocus();
}

// The screen.

void DocumentTranscript::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // Only a change between wide and narrow needs new widgets; the layouts handle other sizes
  // themselves.
  if (wide_ != shell_.desktop(*this)) build();
}

void DocumentTranscript::buildSkeleton(bool wide) {
  wide_ = wide;
  // The field outlives every skeleton. Left inside the old row or bar, it would be deleted along
  // with it.
  field_->setParent(this);
  while (QLayoutItem* item = column_->takeAt(0)) {
    if (item->widget() && item->widget() != field_) {
      item->widget()->hide();
      item->widget()->deleteLater();
    }
    // Deleting a layout item doesn't delete its widget, which is why the widget is disposed of
    // separately above.
    delete item;
  }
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
  // Changing a widget's parent hides it. In the narrow layout build() then sets the visibility by
  // searchOpen_.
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
  // Remembers the place the user scrolled to. With the highlighted turn at 800 and the view at 860
  // the offset is 60; if new turns above push it to 1000, placeScroll() goes to 1060.
  connect(scroll_->verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int value) {
    if (placing_ || !scroll_->widget()) return;
    if (focusedTurn_) {
      focusOffset_ = value - focusTop();
    } else {
      keptOffset_ = value;
    }
  });
  column_->addWidget(scroll_, 1);
}

// Rebuilds what depends on the state and keeps the reading position. It makes new widgets on each
// call, so no pointer to a header button or a turn may be kept across it.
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

  // Read before the body is taken out, which changes the scroll range. With a highlighted turn,
  // focusOffset_ is already up to date.
  if (!focusedTurn_) keptOffset_ = scroll_->verticalScrollBar()->value();
  // Comes after the line above, so that a new source starts at its passage and not at the old
  // position.
  if (std::exchange(newSource_, false)) {
    focusOffset_ = 0;
    keptOffset_ = 0;
  }
  // setWidget() would delete the old body at once, although a button in it may have sent the
  // signal that led here. Taking it out first allows a delayed deletion.
  QWidget* old = scroll_->takeWidget();
  scroll_->setWidget(body(!wide));
  if (old) old->deleteLater();
  const QPointer<DocumentTranscript> self(this);
  // Placed once the new body has been laid out.
  QTimer::singleShot(0, this, [self] {
    if (self && self->scroll_) self->placeScroll();
  });
}

int DocumentTranscript::focusTop() const {
  // Needs a highlighted turn that lies inside the current body; callers test focusedTurn_ first.
  return focusedTurn_->mapTo(scroll_->widget(), QPoint(0, 0)).y();
}

void DocumentTranscript::placeScroll() {
  // Between two bodies there is nothing to place, and focusedTurn_ may still point into the old
  // one.
  if (!scroll_->widget()) return;
  placing_ = true;
  // Forces pending layout work, so that focusTop() reads the turn's final position.
  scroll_->widget()->layout()->activate();
  QScrollBar* bar = scroll_->verticalScrollBar();
  // The bar clamps the value to its range. If the range is still too short, the next rangeChanged
  // brings another attempt, and placing_ keeps the clamped value from overwriting the remembered
  // offset.
  bar->setValue(focusedTurn_ ? focusTop() + focusOffset_ : keptOffset_);
  placing_ = false;
}

QWidget* DocumentTranscript::header(bool wide) {
  auto* box = new QWidget;
  if (!wide) {
    // The bar's buttons.
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    QToolButton* find = searchOpen_ ? iconButton("window-close", QStringLiteral("Close transcript search"), box)
                                    : iconButton("edit-find", QStringLiteral("Find in transcript"), box);
    connect(find, &QToolButton::clicked, this, [this] { setSearchOpen(!searchOpen_); });
    row->addWidget(find);
    if (!searchOpen_ && savedVersion()) {
      QToolButton* versions = iconButton("document-open-recent", QStringLiteral("Transcript version"), box);
      versions->setPopupMode(QToolButton::InstantPopup);
      auto* menu = new QMenu(versions);
      QAction* entry = menu->addAction(showCurrent_ ? QStringLiteral("Show saved source version")
                                                    : QStringLiteral("Show current transcript"));
      entry->setData(QStringLiteral("version"));
      connect(entry, &QAction::triggered, this, [this] { toggleVersion(); });
      versions->setMenu(menu);
      row->addWidget(versions);
    }
    // A narrow body has no title row for a single recording, so its tools button stands in the
    // bar. With two or more, each has its own row in body().
    if (!searchOpen_ && inputs_.recordings.size() == 1) {
      QToolButton* tools = iconButton("configure", QStringLiteral("Recording and transcript tools"), box);
      const Note recording = inputs_.recordings.front();
      // The recording is copied into the handler, while the action is read from inputs_ at the
      // click, so a replaced action takes effect.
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
  // The button exists only if there is an action when the header is built; the handler tests
  // again, as setInputs() may have removed it since.
  if (inputs_.hideAction) {
    QToolButton* hide = iconButton("go-previous", QStringLiteral("Hide transcript"), box);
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
    // A hidden box is still returned, because replaceIn() needs a widget to hold the slot in the
    // layout.
    box->hide();
    return box;
  }
  if (searching_) {
    auto* progress = new QProgressBar(box);
    // An empty range makes Qt show a busy indicator without a percentage.
    progress->setRange(0, 0);
    progress->setFixedHeight(3);
    progress->setTextVisible(false);
    progress->setAccessibleName(QStringLiteral("Searching"));
    column->addWidget(progress);
  }
  QString text;
  // A failure message comes first, then the note that a saved version is matched by text only, and
  // last the search service's own status.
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
  // The old turns go with the old body. The pointer stays null if the cited turn isn't shown, for
  // example when the find filters it out, and placeScroll() then uses keptOffset_.
  focusedTurn_ = nullptr;

  if (labelsFailed_) {
    QPushButton* retry = flatButton(QStringLiteral("Speaker labels unavailable · retry"), page);
    connect(retry, &QPushButton::clicked, this, [this] { launchStep(loadSpeakerLabels()); });
    column->addWidget(retry, 0, Qt::AlignLeft);
  }
  if (inputs_.recordings.empty()) {
    column->addWidget(smallLine(QStringLiteral("Add a voice recording to see its transcript here."), page));
  }
  int matched = 0;
  for (const Note& recording : inputs_.recordings) {
    if (!compact || inputs_.recordings.size() >= 2) {
      auto* row = new QHBoxLayout;
      auto* title = new QLabel(recording.title(), page);
      title->setObjectName(QStringLiteral("recordingTitle"));
      QFont font = title->font();
      font.setBold(true);
      title->setFont(font);
      row->addWidget(title, 1);
      QToolButton* tools = iconButton("configure", QStringLiteral("Recording and transcript tools"), page);
      connect(tools, &QToolButton::clicked, this, [this, recording] {
        if (inputs_.toolsAction) inputs_.toolsAction(recording);
      });
      row->addWidget(tools);
      column->addLayout(row);
    }
    // Without the cited passage the recording's turns are left out altogether; the switch to the
    // current transcript brings them back.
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
    for (const Value& segment : shown) {
      if (!matchesSegment(recording, segment)) continue;
      const bool focused = isFocused(recording, segment);
      QWidget* box = turn(recording, segment, focused, page);
      if (focused) focusedTurn_ = box;
      column->addWidget(box);
      ++matched;
    }
  }
  // Counted over all recordings, and held back while a search runs, as its reply may still bring
  // matches.
  if (!query_.isEmpty() && matched == 0 && !searching_) {
    column->addWidget(smallLine(QStringLiteral("No matching passages in this transcript."), page));
  }
  if (nextOffset_) {
    QPushButton* more = flatButton(QStringLiteral("More matching passages"), page);
    // Disabled during a search, so that a second click can't ask for the same page again.
    more->setEnabled(!searching_);
    connect(more, &QPushButton::clicked, this, [this] { launchStep(runSearch(true)); });
    column->addWidget(more, 0, Qt::AlignLeft);
  }
  column->addStretch(1);
  // Room below the last turns, so that a highlighted passage near the end
  // can still stand at the top.
  if (focusedTurn_) column->addWidget(new ViewportSpacer(scroll_->viewport(), page));
  return page;
}

QWidget* DocumentTranscript::turn(const Note& recording, const Value& segment, bool focused, QWidget* parent) {
  auto* box = new TurnBox(focused, parent);
  const QString key = recording.id() + u'-' + segmentKey(segment);
  // The name carries the highlight state and the segment's key: recording "r1" with segment "s7"
  // gives "turn-r1-s7", or "source-highlight-r1-s7" when cited.
  box->setObjectName((focused ? QStringLiteral("source-highlight-") : QStringLiteral("turn-")) + key);
  auto* row = new QHBoxLayout(box);
  row->setContentsMargins(8, 6, 12, 6);
  row->setSpacing(8);

  // A segment without a start time plays from the beginning of the recording.
  const std::int64_t start = memberOf(segment, "start_ms").to_i64().value_or(0);
  auto* play = new QToolButton(box);
  play->setObjectName(QStringLiteral("playTurn"));
  play->setIcon(QIcon::fromTheme(QStringLiteral("media-playback-start")));
  play->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  play->setText(formatTime(start));
  // The visible text is only a time, so the accessible name adds what the button does.
  play->setAccessibleName(QStringLiteral("Play from ") + formatTime(start));
  play->setToolTip(play->accessibleName());
  play->setAutoRaise(true);
  QFont mono(QStringLiteral("IBMPlexMono"));
  mono.setPixelSize(12);
  play->setFont(mono);
  play->setMinimumSize(kPlaySize, kPlaySize);
  // Keeps its own copy of the recording and start time, so the click doesn't depend on the list or
  // the segment this turn was built from.
  connect(play, &QToolButton::clicked, this, [this, recording, start] {
    if (inputs_.playAction) inputs_.playAction(recording, start);
  });
  row->addWidget(play, 0, Qt::AlignTop);

  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  const std::vector<QString> names = speakerNames(recording, segment);
  if (!names.empty()) {
    QStringList joined(names.begin(), names.end());
    auto* speakers = smallLine(joined.join(QStringLiteral(" / ")), box);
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

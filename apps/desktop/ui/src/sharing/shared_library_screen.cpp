/*
 * Lists the notes and notebooks other accounts have shared with this one and opens each as a page
 * in a stack above the list. The list and an opened item are fetched through the sharing command;
 * the answer becomes a page that shows a notebook overview or a note. A note plays its media
 * through a reader that exists only while contextAllowed() holds, and releaseMedia() takes it
 * away. Account and membership changes reach screens and pages through listeners. Coroutines carry
 * a generation number or a lifetime, so an answer that arrives too late changes nothing.
 */
#include "sharing/shared_library_screen.h"

#include <QApplication>
#include <QEvent>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <limits>
#include <utility>

#include "attachments/file_dialogs.h"
#include "engine/lifetime.h"
#include "engine/platform_signals.h"
#include "engine/storage_failure.h"
#include "engine/waits.h"
#include "notes/notebook_overview_screen.h"
#include "sharing/shared_media.h"
#include "sharing/shared_media_card.h"
#include "sharing/sharing_client.h"
#include "sharing/sharing_memberships.h"
#include "translation/translation_widgets.h"
#include "widgets/controls.h"
#include "widgets/icons.h"

namespace zelvan::ui {

using Value = core::json::Value;

namespace {

// Gives a shared absent value when the input is no map or lacks the key, so lookups can be nested
// without a check at each step. Otherwise the reference points into the given value: a caller that
// passes a temporary has to copy the result in the same statement.
const Value& sharedMember(const Value& value, std::string_view key) {
  static const Value absent;
  const Value* found = value.is_object() ? value.find(key) : nullptr;
  return found != nullptr ? *found : absent;
}

// Anything but a string becomes an empty text, so a malformed field shows as nothing and does not
// fail.
QString sharedText(const Value& value) {
  return value.is_string() ? QString::fromStdString(value.as_string()) : QString();
}

std::string sharedUtf8(const Value& value, std::string_view key) {
  const Value& found = sharedMember(value, key);
  return found.is_string() ? found.as_string() : std::string();
}

// The maps of a list, each copied; nothing for anything else.
std::vector<Value> sharedMaps(const Value& list) {
  std::vector<Value> maps;
  if (!list.is_array()) return maps;
  for (const Value& entry : list.as_array()) {
    if (entry.is_object()) maps.push_back(entry);
  }
  return maps;
}

// Keeps the order and drops entries that are not maps, so readers of the list can rely on its
// shape.
Value sharedMapList(const Value& list) {
  Value out = Value::array();
  for (Value& entry : sharedMaps(list)) out.push(std::move(entry));
  return out;
}

// A text of another account, shown literally.
QLabel* plainLabel(const QString& text, const char* style, QWidget* parent) {
  QLabel* label = style != nullptr ? styledLabel(text, style, parent) : wrappedLabel(text, nullptr, parent);
  // Without this a QLabel guesses the format, and a title that looks like HTML would be rendered
  // as markup.
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setOpenExternalLinks(false);
  // The name does not follow later setText() calls. Code that changes such a label has to set the
  // accessible name as well, as redraw() does.
  label->setAccessibleName(text);
  return label;
}

// Shows or hides a widget only when that changes anything: showing a
// widget that was never hidden would lay out all it holds at once, before
// its window has a size.
void showIf(QWidget* widget, bool shown) {
  // isHidden() is also true for a widget that was never shown, so the attribute is needed to tell
  // that case from an explicit hide. For an untouched widget hidden is false: showIf(true) does
  // nothing, while showIf(false) hides it.
  const bool hidden = widget->testAttribute(Qt::WA_WState_ExplicitShowHide) && widget->isHidden();
  // shown equal to hidden means that the present state is the opposite of the wanted one.
  if (shown == hidden) widget->setVisible(shown);
}

QLabel* centredNotice(const QString& text, QWidget* parent) {
  QLabel* label = plainLabel(text, nullptr, parent);
  label->setAlignment(Qt::AlignCenter);
  return label;
}

// The page has no parent yet; the layout it is added to takes it over. The two stretches keep the
// notice in the vertical middle.
QWidget* noticePage(const QString& title, const QString& text) {
  auto* page = new QWidget;
  auto* column = new QVBoxLayout(page);
  column->addWidget(plainLabel(title, "title", page));
  column->addStretch(1);
  column->addWidget(centredNotice(text, page));
  column->addStretch(1);
  return page;
}

// Wraps the command as {op: "sharing", command: ...}. The command is taken by value because a
// coroutine may outlive its caller's variables; the backend is held by reference and has to last
// until the reply.
QCoro::Task<Value> sharingCommand(NotebookApi& backend, Value command) {
  Value request = Value::object();
  request.set("op", "sharing");
  request.set("command", std::move(command));
  Value reply = co_await backend.call(std::move(request));
  co_return reply;
}

// An item is addressed by its owner and its document id together. Both come from the item itself,
// so an answer to "get" can be used to ask again, as refreshMedia() does.
Value getCommand(const Value& item) {
  Value command = Value::object();
  command.set("action", "get");
  command.set("owner_account", sharedUtf8(item, "owner_account"));
  command.set("document_id", sharedUtf8(sharedMember(item, "document"), "id"));
  return command;
}

// The translation surface of a shared note or notebook: its own entries,
// none read or asked for.
TranslationSurface::Inputs sharedSurface(const char* scope, const Value& document) {
  TranslationSurface::Inputs surface;
  surface.scope = QString::fromLatin1(scope);
  surface.scopeId = sharedText(sharedMember(document, "id"));
  surface.sharedEntries = sharedMapList(sharedMember(document, "translations"));
  return surface;
}

// A draft list's heading: the key with its first letter in upper case.
QString draftHeading(const char* key) {
  QString heading = QString::fromLatin1(key);
  // Needs a key that is not empty; "summary" becomes "Summary".
  heading[0] = heading[0].toUpper();
  return heading;
}

}  // namespace

// The check a reply must pass before it is listed, opened or put in place of the current item. It
// covers the fields that address and title an item; media, blocks and recordings are optional and
// are checked where they are read.
bool isSharedItem(const Value& value) {
  if (!value.is_object()) return false;
  const Value& document = sharedMember(value, "document");
  return document.is_object() && sharedMember(document, "id").is_string() &&
         sharedMember(document, "title").is_string() && sharedMember(value, "share_id").is_string() &&
         sharedMember(value, "owner_account").is_string();
}

// --- The change signal ---

SharedChangeSignal::SharedChangeSignal(SharingDevices& devices, SharingMemberships& memberships, QObject* parent)
    : ChangeSignal(parent),
      devices_(devices),
      memberships_(memberships),
      devicesLife_(devices.sharingLife()),
      membershipsLife_(memberships.life()) {
  // Two sources become one signal: a listener need not know whether the devices or the memberships
  // changed, and has to ask both again.
  devicesListener_ = devices_.sharingChanges().addListener([this] { emit changed(); });
  membershipsListener_ = memberships_.addListener([this] { emit changed(); });
}

SharedChangeSignal::~SharedChangeSignal() {
  // Either source may be gone before this object. The life taken at construction tells whether
  // there is still something to remove the listener from.
  if (devicesLife_) devices_.sharingChanges().removeListener(devicesListener_);
  if (membershipsLife_) memberships_.removeListener(membershipsListener_);
}

// --- The shared note ---

SharedNoteScreen::SharedNoteScreen(SharedNoteInputs inputs, QWidget* parent)
    : QWidget(parent), inputs_(std::move(inputs)), currentItem_(inputs_.item) {
  setObjectName(QStringLiteral("sharedNote"));
  // Remembers account, device and endpoint as they are at opening. contextAllowed() compares
  // against this, so a later change of any of the three stops the media.
  binding_ = currentBinding();

  auto* root = new QVBoxLayout(this);
  auto* bar = new QHBoxLayout;
  title_ = plainLabel(kTitle, "title", this);
  bar->addWidget(title_, 1);
  sharedWith_ = flatIconButton(Icon::people, kSharedWith, this);
  connect(sharedWith_, &QPushButton::clicked, this, [this] {
    if (inputs_.reviewAccess) inputs_.reviewAccess(shareId(), sharedText(sharedMember(document(), "id")));
  });
  bar->addWidget(sharedWith_);
  root->addLayout(bar);
  notice_ = centredNotice(QString(), this);
  root->addWidget(notice_, 1);

  // The note: a scrolling list inside the note's translation surface.
  auto* scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  QWidget* list = new QWidget;
  list->setProperty("surface", QStringLiteral("none"));
  scroll->setWidget(list);
  column_ = new QVBoxLayout(list);
  owner_ = plainLabel(QString(), nullptr, list);
  column_->addWidget(owner_);
  media_ = new QWidget(list);
  auto* media = new QVBoxLayout(media_);
  media->setContentsMargins(0, 0, 0, 0);
  media->addWidget(plainLabel(kMediaIncluded, nullptr, media_));
  paused_ = plainLabel(kMediaPaused, nullptr, media_);
  media->addWidget(paused_);
  progress_ = new QProgressBar(media_);
  // An empty range makes the bar show activity without a percentage.
  progress_->setRange(0, 0);
  progress_->setAccessibleName(QStringLiteral("Loading audio and files"));
  media->addWidget(progress_);
  message_ = plainLabel(QString(), nullptr, media_);
  media->addWidget(message_);
  refresh_ = themedButton(kRefresh, "outlined", media_);
  refresh_->setAccessibleName(kRefresh);
  setThemedIcon(refresh_, Icon::refresh);
  connect(refresh_, &QPushButton::clicked, this, [this] { runDetached(refreshMedia()); });
  media->addWidget(refresh_, 0, Qt::AlignLeft);
  empty_ = plainLabel(kNoMedia, nullptr, media_);
  media->addWidget(empty_);
  cardColumn_ = new QVBoxLayout;
  media->addLayout(cardColumn_);
  column_->addWidget(media_);
  notShared_ = plainLabel(kNotShared, nullptr, list);
  column_->addWidget(notShared_);
  column_->addWidget(divider(Qt::Horizontal, list));
  // The stretch has to be the last item before buildContent() runs, because addContent() inserts
  // just ahead of it.
  column_->addStretch(1);
  buildContent();

  // Without a clock there is no translation surface, and the scroll area itself becomes the body.
  // refreshMedia() therefore casts body_ before it hands over new translations.
  if (inputs_.clock != nullptr) {
    body_ = new TranslationSurface(sharedSurface("document", document()), scroll, *inputs_.clock, this);
  } else {
    scroll->setParent(this);
    body_ = scroll;
  }
  root->addWidget(body_, 1);

  // Start: the notices, the connection and the memberships.
  if (inputs_.lifecycle != nullptr) {
    connect(inputs_.lifecycle, &LifecycleSource::changed, this, &SharedNoteScreen::lifecycleChanged);
  }
  if (inputs_.memoryWarnings != nullptr) {
    connect(inputs_.memoryWarnings, &MemoryWarnings::warning, this, &SharedNoteScreen::memoryPressure);
  }
  if (inputs_.devices != nullptr) {
    devicesLife_ = inputs_.devices->sharingLife();
    devicesListener_ = inputs_.devices->sharingChanges().addListener([this] { authorizationChanged(); });
  }
  if (inputs_.memberships != nullptr) {
    membershipsLife_ = inputs_.memberships->life();
    membershipsListener_ = inputs_.memberships->addListener([this] { authorizationChanged(); });
  }
  redraw();
  // The forced first run: pageCurrent_ may already equal the answer, and without the flag the
  // media would then not start.
  followPage(true);
}

SharedNoteScreen::~SharedNoteScreen() {
  // The opener's services may have gone first (the lifecycle and memory
  // sources disconnect by themselves).
  if (devicesLife_) inputs_.devices->sharingChanges().removeListener(devicesListener_);
  if (membershipsLife_) inputs_.memberships->removeListener(membershipsListener_);
  // Set before the release, so lifetimes that are still held elsewhere test false from this point
  // on.
  disposed_ = true;
  releaseMedia();
}

// Returns an empty map when the item has no document, so lookups in it find nothing rather than
// fail. The reference points into currentItem_ and must not be kept across an assignment to it.
const Value& SharedNoteScreen::document() const {
  static const Value none = Value::object();
  const Value& document = sharedMember(currentItem_, "document");
  return document.is_object() ? document : none;
}

QString SharedNoteScreen::shareId() const { return sharedText(sharedMember(currentItem_, "share_id")); }

// Joins the three parts with slashes, as in account/device/endpoint. A missing part leaves an
// empty place, so signing out changes the text too.
QString SharedNoteScreen::currentBinding() const {
  if (inputs_.devices == nullptr) return QString();
  const Value status = inputs_.devices->status();
  return sharedText(sharedMember(status, "account_id")) + u'/' + sharedText(sharedMember(status, "device_id")) + u'/' +
         inputs_.devices->endpointId();
}

// The single gate for media. Starting, playing a moment, copying and the reader's own permission
// all ask it, at the time of use and not once at opening. Absent devices or memberships mean no,
// as do another account, a changed binding, a recording in progress and an ended share.
bool SharedNoteScreen::contextAllowed() const {
  if (!shown() || !pageCurrent_ || !workAvailable_ || memoryPressure_) return false;
  SharingDevices* devices = inputs_.devices;
  if (devices == nullptr || !devices->signedIn()) return false;
  const Value account = sharedMember(devices->status(), "account_id");
  if (!account.is_string() || sharedText(account) != inputs_.accountId) return false;
  if (currentBinding() != binding_) return false;
  if (!devices->foreground() || devices->capturing()) return false;
  return inputs_.memberships != nullptr && !inputs_.memberships->ended(shareId());
}

void SharedNoteScreen::pageChanged() { followPage(false); }

// Acts on changes of the page's state. Losing the top place releases the media; getting it back
// starts them again, unless a reader exists or is on its way. Without a pageCurrent callback the
// page counts as current.
void SharedNoteScreen::followPage(bool starting) {
  if (!shown()) return;
  const bool current = !inputs_.pageCurrent || inputs_.pageCurrent();
  if (!starting && current == pageCurrent_) return;
  pageCurrent_ = current;
  if (!contextAllowed()) {
    releaseMedia();
    redraw();
  } else if (!reader_ && !starting_) {
    runDetached(startMedia());
  }
}

// Releases media but never starts them. After a lost permission they return when the page becomes
// current again or when the user refreshes.
void SharedNoteScreen::authorizationChanged() {
  if (!shown()) return;
  if (!contextAllowed()) releaseMedia();
  redraw();
}

void SharedNoteScreen::lifecycleChanged(LifecycleState state) {
  // Stored first, since contextAllowed() reads it in the call that follows.
  workAvailable_ = notebookWorkAvailable(state, Platform::linuxDesktop);
  authorizationChanged();
}

void SharedNoteScreen::memoryPressure() {
  if (!shown()) return;
  // Stays set, and so keeps contextAllowed() false, until refreshMedia() clears it. Coming back to
  // the page is not enough.
  memoryPressure_ = true;
  mediaMessage_ = kMemoryLow;
  releaseMedia();
  redraw();
}

void SharedNoteScreen::releaseMedia() {
  // Ends what was begun under the old number: a start still loading, a pending refresh and the
  // permission given to the reader.
  ++mediaGeneration_;
  starting_ = false;
  // Moved out before anything else happens, so code that runs during the release finds no reader.
  std::shared_ptr<SharedMediaReader> reader = std::move(reader_);
  reader_.reset();
  if (!reader) return;
  // Cut off before the close, so that changes the closing reader reports redraw neither this
  // screen nor its cards.
  disconnect(reader.get(), nullptr, this, nullptr);
  std::vector<QPointer<SharedMediaCard>> cards;
  for (SharedMediaCard* card : cards_) {
    disconnect(reader.get(), nullptr, card, nullptr);
    card->hide();
    // The cards were made with a reference to the reader, so they are only hidden now and deleted
    // after its close has ended. QPointer covers the case that the screen deletes them first.
    cards.emplace_back(card);
  }
  cards_.clear();
  // Emptied with the cards. Otherwise a new reader with the same version and sources would give
  // equal keys, and redrawMedia() would make no cards.
  cardKeys_.clear();
  runDetached(closeReader(std::move(reader), std::move(cards)));
}

// Works on its parameters alone, because it may still be running when the screen is gone. A close
// that throws is logged, and the cards are deleted all the same.
QCoro::Task<> SharedNoteScreen::closeReader(std::shared_ptr<SharedMediaReader> reader,
                                            std::vector<QPointer<SharedMediaCard>> cards) {
  try {
    co_await reader->close();
  } catch (...) {
    logCaught();
  }
  for (const QPointer<SharedMediaCard>& card : cards) {
    if (card) card->deleteLater();
  }
}

QCoro::Task<> SharedNoteScreen::startMedia() {
  const Value document = Value(this->document());
  const Value& shared = sharedMember(document, "media_shared");
  // Media start only for a literal true in media_shared, and never beside a reader or a start that
  // already exists.
  if (!contextAllowed() || !shared.is_bool() || !shared.as_bool() || starting_ || reader_) co_return;
  const std::uint64_t generation = ++mediaGeneration_;
  // Set before the redraw, so the progress bar appears while the reader is not made yet, and a
  // second call returns early.
  starting_ = true;
  redraw();
  const Lifetime life = mediaLife(generation);
  // The reader stays alive until its load has ended, whoever releases it.
  std::shared_ptr<SharedMediaReader> made;
  bool failed = false;
  try {
    co_await runStartMedia(&made, generation);
  } catch (...) {
    failed = true;
  }
  // The media were released or the screen went away meanwhile. Whoever did that has already set
  // the state, so nothing is touched.
  if (!life) co_return;
  if (failed) mediaMessage_ = SharedMediaUnavailable::kText;
  starting_ = false;
  redraw();
}

// True for one generation of one living screen. Say a start runs as 3 and a release makes the
// counter 4: the life for 3 is over for good, as the counter only goes up.
Lifetime SharedNoteScreen::mediaLife(std::uint64_t generation) const {
  return Lifetime(this, [this, generation] { return !disposed_ && mediaGeneration_ == generation; });
}

SharedMediaReader::Permission SharedNoteScreen::mediaPermission(std::uint64_t generation) const {
  // The life is tested first, so contextAllowed() is not called on a screen that has gone. The
  // reader gets a function and not a fixed answer, because permission can end during its work.
  return [this, life = mediaLife(generation)] { return life && contextAllowed(); };
}

QCoro::Task<> SharedNoteScreen::runStartMedia(std::shared_ptr<SharedMediaReader>* made, std::uint64_t generation) {
  if (!contextAllowed() || mediaGeneration_ != generation) co_return;
  const Value document = Value(this->document());
  const std::optional<std::int64_t> version = sharedMember(document, "media_version").to_i64();
  // A version that is missing, not an integer or beyond 64 bits cannot identify the media. The
  // exception ends in startMedia(), which shows the unavailable text.
  if (!sharedMember(document, "media_version").is_integer() || !version) throw SharedMediaUnavailable();
  const Lifetime life = mediaLife(generation);
  *made = std::make_shared<SharedMediaReader>(mediaPermission(generation), *inputs_.backend,
                                              sharedText(sharedMember(document, "id")),
                                              sharedMapList(sharedMember(document, "media_sources")),
                                              inputs_.playback, inputs_.scratchFolder, shareId(), *version);
  // Published before loading, so redraws can show its progress and releaseMedia() can close it
  // halfway.
  reader_ = *made;
  connect(reader_.get(), &SharedMediaReader::changed, this, &SharedNoteScreen::redraw);
  mediaMessage_.reset();
  // Holds the reader across the suspension, since a release empties reader_ in the meantime.
  const std::shared_ptr<SharedMediaReader> reader = *made;
  co_await life(reader->load());
  // The moment the note was opened at is played once. It counts as used only when an action was
  // found, so a start that found no playable audio leaves it for the next one.
  if (!contextAllowed() || initialUsed_ || !inputs_.initialSource) co_return;
  const Value initial = *inputs_.initialSource;
  const std::optional<std::int64_t> start = sharedMember(initial, "start_ms").to_i64();
  if (!start) co_return;
  const std::function<void()> action = timestampPlayback(initial, *start);
  if (!action) co_return;
  initialUsed_ = true;
  action();
}

// Begins from nothing: media released, memory warning forgotten. It then fetches the item again,
// because the share's content and media version may have changed, and rebuilds the note before
// starting new media.
QCoro::Task<> SharedNoteScreen::refreshMedia() {
  releaseMedia();
  memoryPressure_ = false;
  redraw();
  if (!contextAllowed()) co_return;
  // Taken after the release, so it belongs to the new generation. A further release or refresh
  // ends it, and this run then reports nothing.
  const Lifetime life = mediaLife(mediaGeneration_);
  NotebookApi& backend = *inputs_.backend;
  bool failed = false;
  try {
    const Value command = getCommand(currentItem_);
    const Value reply = co_await life(sharingCommand(backend, command));
    if (!contextAllowed()) co_return;
    // Checked before currentItem_ is replaced, so a malformed reply leaves the note that is on
    // screen in place.
    if (!isSharedItem(reply)) throw SharedMediaUnavailable();
    currentItem_ = reply;
    mediaMessage_.reset();
    if (auto* surface = qobject_cast<TranslationSurface*>(body_)) {
      surface->setInputs(sharedSurface("document", document()));
    }
    buildContent();
    redraw();
    // Raises the generation when it starts, which ends the life above. That is harmless, as
    // startMedia() catches and shows its own failures; the code below reports those of the fetch.
    co_await startMedia();
  } catch (...) {
    failed = true;
  }
  if (failed && life) {
    mediaMessage_ = SharedMediaUnavailable::kText;
    redraw();
  }
}

// Matches a recording to an audio source by its exact id. Without a reader or a string id there is
// none, so time buttons stay disabled until the sources are known.
std::optional<SharedMediaSource> SharedNoteScreen::sourceFor(const Value& recording) const {
  if (!reader_) return std::nullopt;
  const Value& id = sharedMember(recording, "recording_id");
  if (!id.is_string()) return std::nullopt;
  const QString recordingId = sharedText(id);
  for (const SharedMediaSource& source : reader_->sources()) {
    if (source.audio() && source.sourceId == recordingId) return source;
  }
  return std::nullopt;
}

// The first millisecond that is no longer playable, or nothing when the source is absent,
// unavailable or not timed.
std::optional<std::uint64_t> SharedNoteScreen::playableEnd(const Value& recording) const {
  const std::optional<SharedMediaSource> source = sourceFor(recording);
  if (!source || !source->available() || !source->timed) return std::nullopt;
  // 32 bytes a millisecond, rounded up: a moment starts inside the audio
  // when it lies below this, which needs no product of the other account's
  // number.
  const std::uint64_t bytes = source->outputBytes();
  // 32,000 bytes give 1000, so 999 is the last start allowed. 32,001 bytes give 1001, and a start
  // at 1000 still has one byte to play.
  return bytes / 32 + (bytes % 32 != 0 ? 1 : 0);
}

// Returns an empty function when the moment cannot be played, so callers test the result before
// they call it.
std::function<void()> SharedNoteScreen::timestampPlayback(const Value& recording, std::int64_t ms) {
  const std::optional<std::uint64_t> endMs = playableEnd(recording);
  // The sign is tested ahead of the cast, which would turn a negative start into a huge unsigned
  // number.
  if (!endMs || ms < 0 || std::uint64_t(ms) >= *endMs) return {};
  const std::optional<SharedMediaSource> source = sourceFor(recording);
  const QPointer<SharedNoteScreen> self(this);
  // The source is copied and the screen held weakly, because the action can run after the reader
  // has changed or the screen has gone.
  const SharedMediaSource chosen = *source;
  return [self, chosen, ms] {
    if (self) runDetached(self->playSource(chosen, ms));
  };
}

// The local pointer keeps the reader alive while it plays. The life asks only whether the screen
// still exists, not for the generation, so a failure is shown even if the media were released
// meanwhile.
QCoro::Task<> SharedNoteScreen::playSource(SharedMediaSource source, std::optional<std::int64_t> seekMs) {
  const std::shared_ptr<SharedMediaReader> reader = reader_;
  const Lifetime life(this, [this] { return !disposed_; });
  bool failed = !reader;
  if (reader) {
    try {
      co_await reader->play(std::move(source), seekMs);
    } catch (...) {
      failed = true;
    }
  }
  if (failed && life) {
    mediaMessage_ = SharedMediaUnavailable::kText;
    redraw();
  }
}

// --- What the note screen shows ---

void SharedNoteScreen::buildContent() {
  // Dropped together with the buttons they describe, since redrawMedia() goes through this list
  // and enables each entry.
  timeButtons_.clear();
  for (const QPointer<QWidget>& old : content_) {
    if (!old) continue;
    column_->removeWidget(old);
    // Hidden at once because deleteLater() waits for the event loop; old and new content would
    // otherwise be visible together.
    old->hide();
    old->deleteLater();
  }
  content_.clear();
  QWidget* owner = column_->parentWidget();
  const Value& document = this->document();
  for (const Value& block : sharedMaps(sharedMember(document, "blocks"))) {
    addContent(new ContentText(sharedText(sharedMember(block, "text")), true, owner));
  }
  for (const Value& recording : sharedMaps(sharedMember(document, "recordings"))) addRecording(recording);
}

// Straight into the list before its closing stretch: a nested column would
// lay out every text once more.
void SharedNoteScreen::addContent(QWidget* widget, Qt::Alignment alignment) {
  // The last index is the stretch. At first the column holds owner line, media, notice, divider
  // and stretch, so the first text goes in at index 4 and the stretch moves to 5. Content thus
  // keeps the order of the calls.
  column_->insertWidget(column_->count() - 1, widget, 0, alignment);
  content_.emplace_back(widget);
}

// Adds the recording's notes, then its draft lists, then the transcript. A part that is missing or
// has the wrong type is left out, and a list without entries gets no heading.
void SharedNoteScreen::addRecording(const Value& recording) {
  QWidget* owner = column_->parentWidget();
  const Value& body = sharedMember(sharedMember(recording, "notes"), "body_markdown");
  if (body.is_string()) addContent(new ContentText(sharedText(body), true, owner));
  const Value& draft = sharedMember(sharedMember(recording, "generated"), "draft");
  // The order of the keys is the order on screen; other keys of the draft are not shown.
  for (const char* key : {"summary", "decisions", "actions", "questions", "outline", "unstructured"}) {
    const Value& list = sharedMember(draft, key);
    if (!list.is_array() || list.as_array().empty()) continue;
    addContent(plainLabel(draftHeading(key), "title", owner));
    for (const Value& item : sharedMaps(list)) {
      // The key's presence decides: "task" is read only if the item has no "text" at all, not if
      // its text is empty.
      const Value* text = item.find("text");
      addContent(new ContentText(sharedText(text != nullptr ? *text : sharedMember(item, "task")), true, owner));
      for (const Value& child : sharedMaps(sharedMember(item, "children"))) {
        auto* indented = new ContentText(sharedText(sharedMember(child, "text")), true, owner);
        indented->setIndent(24);
        addContent(indented);
      }
    }
  }
  const Value& segments = sharedMember(sharedMember(recording, "transcript"), "segments");
  if (!segments.is_array() || segments.as_array().empty()) return;
  addContent(plainLabel(kTranscript, "title", owner));
  // One copy serves the buttons of this recording. Its address also marks them as belonging
  // together, which redrawMedia() uses to work out the audio's end once per recording.
  const auto shared = std::make_shared<const Value>(recording);
  for (const Value& segment : sharedMaps(segments)) {
    const Value& start = sharedMember(segment, "start_ms");
    // A segment without an integer start still shows its text, just without a button.
    if (start.is_integer()) {
      // A start beyond the 64-bit range is as far as it can be: never inside
      // the audio.
      const core::json::Integer& value = start.as_integer();
      // Either limit is refused later: the lowest value as negative, the highest because it lies
      // above any end that playableEnd() can return.
      const std::int64_t ms = start.to_i64().value_or(value.negative ? std::numeric_limits<std::int64_t>::min()
                                                                     : std::numeric_limits<std::int64_t>::max());
      QPushButton* button = themedButton(SharedMediaCard::clockText(std::chrono::milliseconds(ms)), "text", owner);
      button->setAccessibleName(button->text());
      // The action is worked out at the click and not now, as the reader may not be loaded yet or
      // may be replaced by then.
      connect(button, &QPushButton::clicked, this, [this, shared, ms] {
        const std::function<void()> action = timestampPlayback(*shared, ms);
        if (action) action();
      });
      addContent(button, Qt::AlignLeft);
      timeButtons_.push_back(TimeButton{button, shared, ms});
    }
    addContent(new ContentText(sharedText(sharedMember(segment, "text")), true, owner));
  }
}

// Decides first whether the note may be shown at all. An ended share or another account leaves
// just the title and a notice, and the early return skips the media. If both apply, the notice
// says that the share has ended.
void SharedNoteScreen::redraw() {
  if (!shown()) return;
  const bool ended = inputs_.memberships != nullptr && inputs_.memberships->ended(shareId());
  const Value status = inputs_.devices != nullptr ? inputs_.devices->status() : Value::object();
  // Without devices the status is an empty map, so the account reads as empty and counts as
  // another one unless accountId is empty too.
  const bool otherAccount = sharedText(sharedMember(status, "account_id")) != inputs_.accountId;
  if (ended || otherAccount) {
    title_->setText(kTitle);
    title_->setAccessibleName(kTitle);
    notice_->setText(ended ? kEnded : kAccountChanged);
    notice_->setAccessibleName(notice_->text());
    showIf(notice_, true);
    showIf(sharedWith_, false);
    showIf(body_, false);
    return;
  }
  showIf(notice_, false);
  const Value& document = this->document();
  const Value& title = sharedMember(document, "title");
  title_->setText(title.is_string() ? sharedText(title) : kTitle);
  title_->setAccessibleName(title_->text());
  showIf(sharedWith_, true);
  showIf(body_, true);
  const QString owner = QStringLiteral("Shared by ") +
                        (inputs_.memberships != nullptr ? inputs_.memberships->ownerLabel(shareId())
                                                        : SharingMemberships::kAnotherAccount) +
                        kReadOnly;
  owner_->setText(owner);
  owner_->setAccessibleName(owner);
  redrawMedia();
}

// Brings the media part in line with the reader and the permission. It runs on each change the
// reader reports, so it has to leave existing cards alone when the sources are the same.
void SharedNoteScreen::redrawMedia() {
  const Value& shared = sharedMember(document(), "media_shared");
  const bool mediaShared = shared.is_bool() && shared.as_bool();
  showIf(media_, mediaShared);
  showIf(notShared_, !mediaShared);
  const bool allowed = contextAllowed();
  showIf(paused_, !allowed);
  showIf(progress_, starting_ || (reader_ && reader_->loading()));
  // The screen's own message goes before the reader's error.
  std::optional<QString> message = mediaMessage_;
  if (!message && reader_) message = reader_->errorText();
  message_->setText(message.value_or(QString()));
  message_->setAccessibleName(message_->text());
  showIf(message_, message.has_value());
  const bool signedIn = inputs_.devices != nullptr && inputs_.devices->signedIn();
  // signedIn is false without devices, so the pointer is not followed in that case.
  refresh_->setEnabled(signedIn && !inputs_.devices->capturing());
  // "No media" is claimed only after a load has finished without an error; before that an empty
  // list proves nothing.
  showIf(empty_, reader_ && !reader_->loading() && reader_->sources().empty() && !reader_->errorText());

  // One card per source; a new media version makes new cards.
  std::vector<QString> keys;
  if (reader_) {
    const QString version = QString::number(sharedMember(document(), "media_version").to_i64().value_or(0));
    // A key joins version and source, as in "3/" followed by the source's key. When the version
    // goes to 4 each key differs, so the cards are made anew even for the same sources.
    for (const SharedMediaSource& source : reader_->sources()) keys.push_back(version + u'/' + source.key());
  }
  // Compared in order, so a changed sequence rebuilds the cards too. Without a reader the list is
  // empty and any cards left are removed.
  if (keys != cardKeys_) {
    for (SharedMediaCard* card : cards_) {
      card->hide();
      card->deleteLater();
    }
    cards_.clear();
    cardKeys_ = keys;
    if (reader_) {
      const std::shared_ptr<SharedMediaReader> reader = reader_;
      FileDialogs& dialogs = inputs_.fileDialogs != nullptr ? *inputs_.fileDialogs : FileDialogs::standard();
      const QPointer<SharedNoteScreen> self(this);
      for (const SharedMediaSource& source : reader_->sources()) {
        auto play = [self, source] {
          if (self) runDetached(self->playSource(source));
        };
        // Asked when a copy is wanted, not when the card is made. Copies need the media permission
        // and a device that is not set to keep content on it.
        auto copyAllowed = [self] {
          return self && self->contextAllowed() && self->inputs_.devices != nullptr &&
                 !self->inputs_.devices->keepOnDevice();
        };
        auto* card = new SharedMediaCard(*reader, source, std::move(play), std::move(copyAllowed), dialogs, media_);
        cardColumn_->addWidget(card);
        cards_.push_back(card);
      }
    }
  }
  // The buttons of one recording follow each other.
  const Value* recording = nullptr;
  std::optional<std::uint64_t> endMs;
  for (const TimeButton& time : timeButtons_) {
    // Compares addresses, not contents. Starting from null makes the first button compute its end.
    if (time.recording.get() != recording) {
      recording = time.recording.get();
      endMs = playableEnd(*recording);
    }
    // The same bounds as in timestampPlayback(), so a button is enabled just when its click would
    // find an action.
    time.button->setEnabled(endMs && time.ms >= 0 && std::uint64_t(time.ms) < *endMs);
  }
}

// --- The shared library ---

// One page above the list: what it took at opening, and its content as it
// now stands.
class SharedLibraryScreen::Page final : public QWidget {
 public:
  Page(SharedLibraryScreen& screen, Value answer, std::optional<Value> initialSource, QString accountId,
       std::uint64_t epoch)
      : screen_(screen),
        answer_(std::move(answer)),
        initialSource_(std::move(initialSource)),
        accountId_(std::move(accountId)),
        epoch_(epoch),
        notebook_(sharedMember(sharedMember(answer_, "document"), "notebook_overview").is_object()) {
    setObjectName(notebook_ ? QStringLiteral("sharedNotebookPage") : QStringLiteral("sharedNotePage"));
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(0, 0, 0, 0);
    QPushButton* back = flatIconButton(Icon::back, QStringLiteral("Back"), this);
    // back() deletes the page through the event loop, so this button outlives its own click.
    connect(back, &QPushButton::clicked, &screen, [&screen] { screen.back(); });
    auto* bar = new QHBoxLayout;
    bar->setContentsMargins(pageSides(this));
    bar->addWidget(back, 0, Qt::AlignLeft);
    column_->addLayout(bar);
    signal_ = new SharedChangeSignal(*screen.inputs_.devices, *screen.inputs_.memberships, this);
    connect(signal_, &SharedChangeSignal::changed, this, [this] { build(); });
  }

  // Chooses between content, account notice and ended notice, and rebuilds only when the choice
  // changes. Answers that leave it as it is return early, which keeps a note's reader and scroll
  // position through unrelated changes.
  void build() {
    const SharedLibraryScreenInputs& in = screen_.inputs_;
    const Value account = sharedMember(in.devices->status(), "account_id");
    const QString shareId = sharedText(sharedMember(answer_, "share_id"));
    Kind kind = Kind::content;
    // The epoch catches an account that went away and came back: the id is equal again, but the
    // page belongs to the earlier stay. The status is compared as well, because this page may hear
    // of a change before the screen has raised its epoch.
    if (screen_.accountEpoch_ != epoch_ || !account.is_string() || sharedText(account) != accountId_) {
      kind = Kind::accountChanged;
    } else if (in.memberships->ended(shareId)) {
      kind = Kind::ended;
    }
    if (content_ && kind == kind_) return;
    kind_ = kind;
    if (content_) {
      column_->removeWidget(content_);
      content_->hide();
      content_->deleteLater();
    }
    const QString title = notebook_ ? SharedLibraryScreen::kNotebookTitle : SharedNoteScreen::kTitle;
    QWidget* made = nullptr;
    if (kind == Kind::accountChanged) {
      made = noticePage(title, SharedLibraryScreen::kAccountChanged);
    } else if (kind == Kind::ended) {
      made = noticePage(title, SharedNoteScreen::kEnded);
    } else if (notebook_) {
      made = overview();
    } else {
      made = note();
    }
    // The page sits in the screen's stack: its translation surfaces find,
    // and follow, the host above the screen.
    content_ = made;
    column_->addWidget(content_, 1);
  }

  void pageChanged() {
    if (note_) note_->pageChanged();
  }

 private:
  enum class Kind { content, accountChanged, ended };

  // Builds the notebook from the answer at hand. Opening one of its notes goes back to the screen,
  // which looks the document up in its own list; export is refused for shared notebooks.
  QWidget* overview() {
    const SharedLibraryScreenInputs& in = screen_.inputs_;
    const Value document = sharedMember(answer_, "document");
    NotebookOverviewScreenInputs inputs;
    inputs.backend = in.backend;
    inputs.clock = in.clock;
    inputs.notebookId = sharedText(sharedMember(document, "id"));
    inputs.ownerAccount = sharedText(sharedMember(answer_, "owner_account"));
    inputs.sharedOverview = sharedMember(document, "notebook_overview");
    inputs.changes = signal_;
    const QPointer<SharedLibraryScreen> screen(&screen_);
    inputs.onOpen = [screen](QString documentId, std::optional<Value> source) {
      if (screen) screen->openNote(documentId, std::move(source));
    };
    inputs.exportAllowed = [] { return false; };
    auto* view = new NotebookOverviewScreen(std::move(inputs));
    if (in.clock == nullptr) return view;
    return new TranslationSurface(sharedSurface("notebook", document), view, *in.clock);
  }

  QWidget* note() {
    const SharedLibraryScreenInputs& in = screen_.inputs_;
    SharedNoteInputs inputs;
    inputs.backend = in.backend.get();
    inputs.scratchFolder = in.scratchFolder;
    inputs.playback = in.playback;
    inputs.item = answer_;
    inputs.initialSource = initialSource_;
    inputs.devices = in.devices;
    inputs.memberships = in.memberships;
    inputs.reviewAccess = in.openShare;
    inputs.openSharing = in.openSharing;
    inputs.accountId = accountId_;
    inputs.fileDialogs = in.fileDialogs;
    inputs.clock = in.clock;
    inputs.lifecycle = in.lifecycle;
    inputs.memoryWarnings = in.memoryWarnings;
    const QPointer<SharedLibraryScreen> screen(&screen_);
    const QPointer<QWidget> page(this);
    // Both are held weakly, since the note may ask while its page or the screen is being taken
    // down. Either one missing means not current.
    inputs.pageCurrent = [screen, page] { return screen && page && screen->pageCurrent(page); };
    note_ = new SharedNoteScreen(std::move(inputs));
    return note_;
  }

  SharedLibraryScreen& screen_;
  Value answer_;
  std::optional<Value> initialSource_;
  QString accountId_;
  std::uint64_t epoch_;
  // Initialised from answer_, so it has to be declared after it.
  bool notebook_;
  SharedChangeSignal* signal_ = nullptr;
  QVBoxLayout* column_ = nullptr;
  QWidget* content_ = nullptr;
  Kind kind_ = Kind::content;
  // Cleared by itself when build() replaces the note with a notice, so pageChanged() then does
  // nothing.
  QPointer<SharedNoteScreen> note_;
};

SharedLibraryScreen::SharedLibraryScreen(SharedLibraryScreenInputs inputs, QWidget* parent)
    : QWidget(parent), inputs_(std::move(inputs)) {
  setObjectName(QStringLiteral("sharedLibrary"));
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  stack_ = new QStackedWidget(this);
  root->addWidget(stack_);

  auto* list = new QWidget;
  auto* column = new QVBoxLayout(list);
  auto* bar = new QHBoxLayout;
  bar->addWidget(plainLabel(kTitle, "headline", list), 1);
  refresh_ = flatIconButton(Icon::refresh, kRefresh, list);
  connect(refresh_, &QPushButton::clicked, this, [this] { runDetached(load()); });
  bar->addWidget(refresh_);
  column->addLayout(bar);
  column->addWidget(plainLabel(kIntroduction, nullptr, list));
  progress_ = new QProgressBar(list);
  progress_->setRange(0, 0);
  progress_->setAccessibleName(QStringLiteral("Loading shared notes"));
  column->addWidget(progress_);
  errorLabel_ = plainLabel(QString(), nullptr, list);
  column->addWidget(errorLabel_);
  emptyLabel_ = plainLabel(kEmpty, nullptr, list);
  column->addWidget(emptyLabel_);
  auto* scroll = new QWidget(list);
  rows_ = scrollingColumn(scroll);
  rows_->addStretch(1);
  column->addWidget(scroll, 1);
  // The list is index 0 of the stack for as long as the screen lives; pages sit above it from
  // index 1.
  stack_->addWidget(list);

  const Value account = sharedMember(inputs_.devices->status(), "account_id");
  // Read before the listeners are added, so changed() has the right account to compare with.
  if (account.is_string()) accountId_ = sharedText(account);
  devicesLife_ = inputs_.devices->sharingLife();
  membershipsLife_ = inputs_.memberships->life();
  devicesListener_ = inputs_.devices->sharingChanges().addListener([this] { changed(); });
  membershipsListener_ = inputs_.memberships->addListener([this] { membershipsChanged(); });
  // Watches the whole application, because a dialog that covers this screen is a window of its own
  // and sends its events elsewhere.
  qApp->installEventFilter(this);
  redraw();
  runDetached(load());
}

SharedLibraryScreen::~SharedLibraryScreen() {
  disposed_ = true;
  ++loadGeneration_;
  qApp->removeEventFilter(this);
  if (devicesLife_) inputs_.devices->sharingChanges().removeListener(devicesListener_);
  if (membershipsLife_) inputs_.memberships->removeListener(membershipsListener_);
  // The pages go first: their screens release their media.
  while (stack_->count() > 1) delete stack_->widget(stack_->count() - 1);
}

QCoro::Task<> SharedLibraryScreen::load() {
  // Supersedes an earlier load. It also drops an open() still waiting for its answer, as that
  // holds the previous number.
  const std::uint64_t generation = ++loadGeneration_;
  loading_ = true;
  error_.reset();
  redraw();
  const Lifetime life(this, [this, generation] { return current(generation); });
  try {
    Value list = Value::object();
    list.set("action", "list");
    const Value reply = co_await life(sharingCommand(*inputs_.backend, std::move(list)));
    std::vector<Value> items;
    for (Value& entry : sharedMaps(sharedMember(reply, "documents"))) {
      if (isSharedItem(entry)) items.push_back(std::move(entry));
    }
    // Replaced in one step after the reply was read, so a failed refresh keeps the rows that were
    // there and adds the error.
    items_ = std::move(items);
  } catch (...) {
    if (life) error_ = kListFailed;
  }
  // A superseded load must not clear the progress bar, which by now belongs to its successor.
  if (life) {
    loading_ = false;
    redraw();
  }
}

QCoro::Task<> SharedLibraryScreen::open(Value item, std::optional<Value> initialSource) {
  const std::uint64_t generation = loadGeneration_;
  // Account and epoch are taken before the wait, so the page is tied to the account that asked for
  // it and not to one that signed in meanwhile.
  const std::optional<QString> account = accountId_;
  const std::uint64_t epoch = accountEpoch_;
  const Lifetime life(this, [this, generation] { return current(generation); });
  bool failed = false;
  try {
    const Value command = getCommand(item);
    const Value answer = co_await life(sharingCommand(*inputs_.backend, command));
    if (!isSharedItem(answer)) throw SharedMediaUnavailable();
    auto* page = new Page(*this, answer, std::move(initialSource), account.value_or(QString()), epoch);
    push(page);
  } catch (...) {
    failed = true;
  }
  if (failed && life) {
    error_ = kOpenFailed;
    redraw();
  }
}

void SharedLibraryScreen::push(Page* page) {
  stack_->addWidget(page);
  // Built after it joined the stack but before it is on top, so a new note finds itself not
  // current and holds its media back. pagesChanged() then tells it that it is, and the media
  // start.
  page->build();
  stack_->setCurrentWidget(page);
  pagesChanged();
}

void SharedLibraryScreen::back() {
  // The list itself is never removed.
  if (stack_->count() <= 1) return;
  QWidget* top = stack_->widget(stack_->count() - 1);
  stack_->removeWidget(top);
  top->hide();
  // Deleted later, since the call usually comes from a button on this very page.
  top->deleteLater();
  stack_->setCurrentIndex(stack_->count() - 1);
  // The page underneath becomes current again and restarts its media.
  pagesChanged();
}

std::vector<QWidget*> SharedLibraryScreen::pages() const {
  std::vector<QWidget*> out;
  for (int index = 1; index < stack_->count(); ++index) out.push_back(stack_->widget(index));
  return out;
}

QWidget* SharedLibraryScreen::topPage() const { return stack_->count() > 1 ? stack_->currentWidget() : nullptr; }

bool SharedLibraryScreen::pageCurrent(const QWidget* page) const {
  if (disposed_ || stack_->currentWidget() != page) return false;
  // A dialog or another page opened over this screen's window. A file
  // dialog is no such page: only the page on top opens one (a card's save
  // of a copy), and that work needs the media it is saving.
  const QWidget* modal = QApplication::activeModalWidget();
  // A modal window that contains this screen does not cover it, hence the comparison with
  // window().
  return modal == nullptr || modal == window() || qobject_cast<const QFileDialog*>(modal) != nullptr;
}

void SharedLibraryScreen::pagesChanged() {
  // The cast holds because push() is what adds widgets above the list, and it takes a Page.
  for (QWidget* widget : pages()) static_cast<Page*>(widget)->pageChanged();
}

bool SharedLibraryScreen::eventFilter(QObject* watched, QEvent* event) {
  const QEvent::Type type = event->type();
  // The cheap tests come first, as the filter sees the events of the whole application. With no
  // page open there is nobody to tell.
  if ((type == QEvent::Show || type == QEvent::Hide) && watched->isWidgetType() &&
      static_cast<QWidget*>(watched)->isWindow() && !pageCheckScheduled_ && stack_->count() > 1) {
    // Windows come and go: the pages ask again once this turn is over.
    pageCheckScheduled_ = true;
    nextTurn(this, [this] {
      // Cleared before the pages are told, so a window they open or close in response can schedule
      // a check of its own. Until then further events of the same turn share this one.
      pageCheckScheduled_ = false;
      pagesChanged();
    });
  }
  return QWidget::eventFilter(watched, event);
}

// Finds the document in the loaded list and opens the first match. An id that is not listed, such
// as one whose share was not in the last reply, does nothing.
void SharedLibraryScreen::openNote(const QString& documentId, std::optional<Value> source) {
  for (const Value& item : items_) {
    if (sharedText(sharedMember(sharedMember(item, "document"), "id")) == documentId) {
      runDetached(open(item, std::move(source)));
      return;
    }
  }
}

// Reacts to a change of account and ignores other device changes. Signing out counts, as no
// account differs from any account.
void SharedLibraryScreen::changed() {
  if (disposed_) return;
  const Value account = sharedMember(inputs_.devices->status(), "account_id");
  const std::optional<QString> now = account.is_string() ? std::optional<QString>(sharedText(account)) : std::nullopt;
  if (now == accountId_) return;
  // Ends loads and openings begun for the old account, so their answers cannot fill the new
  // account's list. The epoch does the same for pages that are already open.
  ++loadGeneration_;
  ++accountEpoch_;
  accountId_ = now;
  items_.clear();
  error_.reset();
  // The load just ended will not reset this itself. No new one begins here, so the list stays
  // empty until the next refresh.
  loading_ = false;
  redraw();
  // The pages hear the same change and switch to the account text.
}

void SharedLibraryScreen::membershipsChanged() {
  // The items stay as loaded; only the names and the ended shares among them can differ, so the
  // rows are enough.
  if (!disposed_) redrawRows();
}

void SharedLibraryScreen::redraw() {
  refresh_->setEnabled(!loading_);
  showIf(progress_, loading_);
  errorLabel_->setText(error_.value_or(QString()));
  errorLabel_->setAccessibleName(errorLabel_->text());
  showIf(errorLabel_, error_.has_value());
  showIf(emptyLabel_, !loading_ && items_.empty());
  redrawRows();
}

void SharedLibraryScreen::redrawRows() {
  // Takes the closing stretch away as well, which is why it is added again after the last row.
  clearLayout(rows_);
  QWidget* owner = rows_->parentWidget();
  for (const Value& item : items_) {
    const QString shareId = sharedText(sharedMember(item, "share_id"));
    // Left out of the rows but kept in items_, so a row returns if its share is no longer reported
    // as ended.
    if (inputs_.memberships->ended(shareId)) continue;
    const QString title = sharedText(sharedMember(sharedMember(item, "document"), "title"));
    const QString subtitle =
        QStringLiteral("Shared by ") + inputs_.memberships->ownerLabel(shareId) + SharedNoteScreen::kReadOnly;
    QPushButton* row = pageRow(Icon::people, title, subtitle, owner);
    // The title and the owner's name come from another account, so the row's labels must not
    // interpret them as markup.
    for (QLabel* label : row->findChildren<QLabel*>()) label->setTextFormat(Qt::PlainText);
    // A copy of its own, because a reload or a change of account replaces items_ while the row's
    // click handler still exists.
    const Value copy = item;
    connect(row, &QPushButton::clicked, this, [this, copy] { runDetached(open(copy)); });
    rows_->addWidget(row);
  }
  rows_->addStretch(1);
}

}  // namespace zelvan::ui

/*
 * Runs searches against the search service and shows the hits as cards under a set of filters. A
 * typing pause, Enter, a filter choice or a changed index revision leads to run(), whose replies
 * go through apply() into results_ and on to build(), which redraws from the members. Replies
 * carry the number of their run, and apply() and fail() drop those whose number no longer equals
 * runs_. The cards on screen are described by shown_, cards_ and more_ together, and resultFocus_
 * carries the keyboard across a rebuild. Service and clock are bare pointers that may be null.
 */
#include "search/search_screen.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>
#include <QToolButton>
#include <QVBoxLayout>

#include <set>
#include <vector>
#include <stdexcept>
#include <utility>

#include "engine/change_notifier.h"
#include "engine/lifetime.h"
#include "engine/storage_failure.h"
#include "engine/waits.h"
#include "search/search_service.h"
#include "translation/translation_widgets.h"
#include "widgets/accessible_roles.h"
#include "widgets/controls.h"
#include "widgets/icons.h"
#include "widgets/input_policy.h"
#include "widgets/row_keys.h"

namespace zelvan::ui {

namespace {

using core::json::Value;

struct SearchKind {
  const char* value;
  const char* label;
};

// The filter chips, in the order they show. The value goes to the service in "kinds", except
// "all", which filter() leaves out.
constexpr SearchKind kSearchKinds[] = {
    {"all", "All"},         {"text", "Notes"},  {"transcript", "Transcript"}, {"summary", "Summary"},
    {"task", "Tasks"},      {"file", "Files"},  {"mind_map", "Mind map"},     {"speaker", "Speakers"},
};

// Labels for the kind a hit reports. This list is apart from the chips because its labels are
// singular and because hits can be of kinds no chip offers, such as "title" and "personal".
constexpr SearchKind kSearchHitKinds[] = {
    {"mind_map", "Mind map"}, {"speaker", "Speaker"},         {"title", "Title"}, {"text", "Note"},
    {"transcript", "Transcript"}, {"summary", "Summary"}, {"personal", "Personal note"}, {"task", "Task"},
    {"file", "File"},
};

// Returns a reference in every case: into the record, or to a static null value when the key is
// missing or the record is not an object. The record must therefore outlive the result, which is
// why callers keep a reply or status in a named local first.
const Value& searchField(const Value& record, std::string_view key) {
  static const Value none;
  const Value* found = record.is_object() ? record.find(key) : nullptr;
  return found ? *found : none;
}

QString searchText(const Value& record, std::string_view key) {
  const Value& value = searchField(record, key);
  return value.is_string() ? QString::fromStdString(value.as_string()) : QString();
}

QString searchKindLabel(const Value& hit) {
  const QString kind = searchText(hit, "kind");
  for (const SearchKind& known : kSearchHitKinds) {
    if (kind == QLatin1String(known.value)) return QString::fromLatin1(known.label);
  }
  // A kind missing from the table still gets a label, so the card's line never starts empty.
  return QStringLiteral("Note");
}

constexpr int kHitLines = 4;

// "m:ss" of a time in a recording.
QString searchHitTime(std::int64_t ms) {
  // 187500 ms is 187 whole seconds, so 187 % 60 = 7 and 187500 / 60000 = 3 give "3:07". Minutes
  // are not carried into hours: 3725000 ms reads "62:05".
  const std::int64_t seconds = (ms / 1000) % 60;
  return QStringLiteral("%1:%2").arg(ms / 60000).arg(seconds, 2, 10, QLatin1Char('0'));
}

// One hit per note; hits without a note, one per source.
QString searchHitKey(const Value& hit) {
  const Value& document = searchField(hit, "document_id");
  if (document.is_string()) return QString::fromStdString(document.as_string());
  // A task without a note gets a key such as "task:T1", so the same source arriving twice still
  // collapses into one card.
  return searchText(hit, "source_kind") + QLatin1Char(':') + searchText(hit, "source_id");
}

// A null, missing or non-integer "next_offset" means there is no next page. This decides whether
// "More results" and "More devices" are shown.
std::optional<std::int64_t> searchOffset(const Value& reply) {
  const Value& next = searchField(reply, "next_offset");
  return next.is_integer() ? next.to_i64() : std::nullopt;
}

}  // namespace

SearchScreen::SearchScreen(SearchScreenInputs inputs, QWidget* parent) : QWidget(parent), inputs_(std::move(inputs)) {
  setAccessibleName(QStringLiteral("Search"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  // The width chooses the layout; the wide one's controls must not hold
  // the screen wide.
  column->setSizeConstraint(QLayout::SetNoConstraint);
  auto* top = new QWidget(this);
  top_ = new QVBoxLayout(top);
  heading_ = styledLabel(QStringLiteral("Search"), "headline", top);
  top_->addWidget(heading_);
  auto* fieldRow = new QHBoxLayout;
  field_ = new QLineEdit(top);
  setFieldLabel(field_, QStringLiteral("Search your notes"), QStringLiteral("Words, thoughts, transcripts…"));
  addSearchIcon(field_);
  // textEdited fires for the user's edits but not for setText(), so text set by code starts no
  // search by itself.
  connect(field_, &QLineEdit::textEdited, this, [this] { typed(); });
  connect(field_, &QLineEdit::returnPressed, this, [this] { runDetached(run()); });
  fieldRow->addWidget(field_, 1);
  filtersButton_ = iconButton(Icon::tune, QStringLiteral("Filters"), top);
  filtersButton_->setObjectName(QStringLiteral("search-mobile-filters"));
  filtersButton_->setMinimumSize(48, 48);
  filtersButton_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  connect(filtersButton_, &QToolButton::clicked, this, [this] { showFilters(); });
  fieldRow->addWidget(filtersButton_);
  top_->addLayout(fieldRow);
  controls_ = new QVBoxLayout;
  controls_->setContentsMargins(0, 0, 0, 0);
  top_->addLayout(controls_);
  column->addWidget(top);
  progress_ = new QProgressBar(this);
  // An empty range makes the bar show endless activity rather than a percentage.
  progress_->setRange(0, 0);
  progress_->setFixedHeight(3);
  progress_->setTextVisible(false);
  progress_->setAccessibleName(QStringLiteral("Searching"));
  column->addWidget(progress_);
  viewport_ = new QWidget(this);
  viewport_->setObjectName(QStringLiteral("search-results-viewport"));
  list_ = scrollingColumn(viewport_);
  list_->setContentsMargins(24, 8, 24, 24);
  column->addWidget(viewport_, 1);

  // The revision known at the start is read before listening, so that a first notice repeating it
  // does not count as an index change. build() comes after every widget exists, since it uses them
  // all.
  readRevision();
  listen();
  build();
  runDetached(loadDevices());
}

SearchScreen::~SearchScreen() {
  stopTimers();
  // Raising the number before cancelling makes any page or failure that the cancelled query still
  // delivers stale.
  ++runs_;
  listening_.reset();
  if (inputs_.search) inputs_.search->cancelQuery();
  // The sheet's destroyed handler writes sheetBody_. Deleting the sheet here runs it while the
  // members still exist; left to the QWidget destructor, it would run after they are gone.
  if (sheet_) delete sheet_;
}

void SearchScreen::listen() {
  listening_ = inputs_.search ? ListenerGuard(*inputs_.search, [this] { searchChanged(); }) : ListenerGuard();
}

void SearchScreen::update(SearchScreenInputs inputs) {
  const bool wasActive = inputs_.active;
  LocalSearchService* previous = inputs_.search;
  inputs_ = std::move(inputs);
  // Being hidden drops the running search. Its reply will be stale and so cannot clear busy_,
  // hence the reset here, and the pending mark makes the search run again once the screen is
  // active.
  if (wasActive && !inputs_.active) {
    stopTimers();
    ++runs_;
    if (inputs_.search) inputs_.search->cancelQuery();
    busy_ = false;
    if (hasQuery()) refreshPending_ = true;
  }
  if (previous != inputs_.search) {
    if (previous) previous->cancelQuery();
    listen();
    ++runs_;
    busy_ = false;
    // A snapshot and a revision belong to the service that gave them, so neither is carried over
    // to the new one. The old hits stay on screen until the pending refresh answers.
    snapshot_.reset();
    revision_.reset();
    readRevision();
    if (hasQuery()) refreshPending_ = true;
    queueIndexRefresh();
  }
  if (!wasActive && inputs_.active) queueIndexRefresh();
  build();
}

void SearchScreen::readRevision() {
  if (!inputs_.search) return;
  const Value status = inputs_.search->status();
  const Value& revision = searchField(status, "index_revision");
  if (revision.is_string()) revision_ = QString::fromStdString(revision.as_string());
}

bool SearchScreen::hasQuery() const { return !field_->text().trimmed().isEmpty(); }

// Builds the request from the current choices, leaving out those set to "all". With notebook B and
// the Files chip it is {"group_documents":true,"notebook_id":"B","kinds":["file"]}. The device
// value "unknown" is no endpoint id and becomes the "unknown_source" flag instead.
Value SearchScreen::filter() const {
  Value filter = Value::object();
  filter.set("group_documents", true);
  if (inputs_.notebookId) filter.set("notebook_id", inputs_.notebookId->toStdString());
  if (kind_ != QLatin1String("all")) {
    Value kinds = Value::array();
    kinds.push(kind_.toStdString());
    filter.set("kinds", std::move(kinds));
  }
  if (device_ == QLatin1String("unknown")) {
    filter.set("unknown_source", true);
  } else if (device_ != QLatin1String("all")) {
    filter.set("source_endpoint_id", device_.toStdString());
  }
  return filter;
}

// Counts kind and device, so the result is 0 to 2. The notebook scope and "Match meaning" are not
// part of it.
int SearchScreen::filterCount() const {
  return (kind_ != QLatin1String("all") ? 1 : 0) + (device_ != QLatin1String("all") ? 1 : 0);
}

void SearchScreen::stopTimers() {
  if (!inputs_.clock) return;
  if (typingTimer_) inputs_.clock->stop(*typingTimer_);
  if (refreshTimer_) inputs_.clock->stop(*refreshTimer_);
  typingTimer_.reset();
  refreshTimer_.reset();
}

// Makes the callback for pages that arrive before the final reply. Each such page is joined to the
// same unchanged base, so a later page replaces an earlier one instead of piling up behind it. The
// QPointer lets a page arriving after the screen has gone do nothing.
std::function<void(const Value&)> SearchScreen::lexicalSink(QPointer<SearchScreen> screen, std::uint64_t run,
                                                            std::shared_ptr<const Records> base) {
  return [screen, run, base](const Value& page) {
    if (screen) screen->apply(run, *base, page);
  };
}

QCoro::Task<> SearchScreen::run(bool more) {
  // A search starting now covers whatever the timers were waiting to do, so both are stopped and
  // the pending refresh is cleared. An index change during the search marks it pending again.
  stopTimers();
  refreshPending_ = false;
  const std::uint64_t number = ++runs_;
  // The base is a copy of the shown hits for a next page and empty for a new search. It is shared
  // because the sink and this coroutine both need it for as long as the query lasts.
  auto base = std::make_shared<Records>();
  if (more) *base = results_;
  busy_ = true;
  error_.reset();
  build();
  const Lifetime life(this);
  LocalSearchService* search = inputs_.search;
  const QString text = field_->text();
  Value request = filter();
  std::int64_t offset = 0;
  std::optional<QString> snapshot;
  if (more) {
    // The next page is asked for with the offset and snapshot of the last applied reply, for
    // instance 40 and "S1". A new search sends 0 and no snapshot.
    offset = nextOffset_.value_or(0);
    snapshot = snapshot_;
  }
  std::function<void(const Value&)> sink = lexicalSink(this, number, base);
  try {
    // Thrown inside the try so that a missing service ends like any other failure, with busy_
    // cleared and the general message shown.
    if (!search) throw std::runtime_error("no search service");
    const Value reply = co_await life(
        search->query(text, std::move(request), offset, std::move(snapshot), kPageSize, std::move(sink)));
    // The screen may have moved on during the wait. A newer run or a keystroke has then changed
    // runs_, and this reply, a reset included, is ignored.
    if (runs_ == number) {
      const Value& reset = searchField(reply, "reset");
      if (reset.is_bool() && reset.as_bool()) {
        snapshot_.reset();
        // On a reset the reply's hits are not applied. The nested run takes a new number and
        // starts from offset 0 with an empty base, so old pages are not mixed with new ones.
        co_await run(false);
      } else {
        runDetached(loadDevices());
        apply(number, *base, reply);
      }
    }
  } catch (const StorageFailure& failure) {
    // A query cancelled by typing or hiding also ends up here, but fail() ignores it because runs_
    // was raised beforehand.
    if (life) fail(number, failure.message());
  } catch (...) {
    if (life) fail(number, QStringLiteral("Search is temporarily unavailable. Your notes are retained."));
  }
  // While busy_ was set, queueIndexRefresh() turned index changes away and left them pending. This
  // is where they get their timer.
  if (life) queueIndexRefresh();
}

// Replaces the results with base plus page. The first hit of a key wins: a base of N1 and one hit
// without a note, followed by a page of N1 and N2, gives three cards with N2 last. Offset and
// snapshot are replaced too, even by nothing, so they match the newest page.
void SearchScreen::apply(std::uint64_t run, const Records& base, const Value& reply) {
  if (runs_ != run) return;
  Records combined = base;
  const Value& hits = searchField(reply, "hits");
  if (hits.is_array()) combined.insert(combined.end(), hits.as_array().begin(), hits.as_array().end());
  Records kept;
  std::set<QString> seen;
  for (Value& hit : combined) {
    if (seen.insert(searchHitKey(hit)).second) kept.push_back(std::move(hit));
  }
  results_ = std::move(kept);
  nextOffset_ = searchOffset(reply);
  const Value& snapshot = searchField(reply, "snapshot");
  snapshot_ = snapshot.is_string() ? std::optional<QString>(QString::fromStdString(snapshot.as_string())) : std::nullopt;
  busy_ = false;
  build();
}

// Leaves results_ and the paging state alone, so the cards stay beneath the message and "More
// results" can be pressed again.
void SearchScreen::fail(std::uint64_t run, const QString& message) {
  if (runs_ != run) return;
  busy_ = false;
  error_ = message;
  build();
}

// Makes the running search stale at once and restarts the pause from this key. With "bud" at 0 ms
// and "get" at 200 ms, a single query for "budget" goes out 250 ms after the last letter. The
// results stay, but the next page is forgotten because it belongs to the old text.
void SearchScreen::typed() {
  if (typingTimer_ && inputs_.clock) inputs_.clock->stop(*typingTimer_);
  typingTimer_.reset();
  ++runs_;
  if (inputs_.search) inputs_.search->cancelQuery();
  busy_ = false;
  nextOffset_.reset();
  snapshot_.reset();
  build();
  if (!inputs_.clock) return;
  const QPointer<SearchScreen> self(this);
  typingTimer_ = inputs_.clock->oneShot(kTypingPause, [self] {
    if (!self) return;
    // Cleared before run(), whose stopTimers() would otherwise stop a timer that has already
    // fired.
    self->typingTimer_.reset();
    runDetached(self->run());
  });
}

void SearchScreen::chooseKind(const QString& kind) {
  kind_ = kind;
  ++filterRevision_;
  runDetached(run());
}

void SearchScreen::chooseDevice(const QString& device) {
  // An index without item data turns into an empty string, which is no device choice.
  if (device.isEmpty()) return;
  device_ = device;
  ++filterRevision_;
  runDetached(run());
}

void SearchScreen::chooseMatchMeaning(bool on) {
  // The choice is kept by the service and is not part of filter(). The search below starts without
  // waiting for this task to finish.
  if (inputs_.search) runDetached(inputs_.search->setMatchMeaning(on));
  ++filterRevision_;
  runDetached(run());
}

void SearchScreen::searchChanged() {
  if (!inputs_.search) return;
  const Value status = inputs_.search->status();
  const Value& revision = searchField(status, "index_revision");
  if (revision.is_string() && revision_ != QString::fromStdString(revision.as_string())) {
    revision_ = QString::fromStdString(revision.as_string());
    if (hasQuery()) refreshPending_ = true;
  }
  // Called even when the revision is unchanged, because the notice may mean that the service now
  // allows a search that was held back.
  queueIndexRefresh();
  // A notice that changes nothing shown (the index at work) keeps the
  // controls, and the focus on them.
  if (shownService_ == serviceShown()) return;
  buildControls();
  ++filterRevision_;
}

// The values filterControls() takes from the service, compared by searchChanged() to decide on a
// rebuild. Anything more the controls show of the service has to be added here, or its changes
// would not appear.
std::tuple<bool, bool, QString> SearchScreen::serviceShown() const {
  if (!inputs_.search) return {false, false, QString()};
  const bool ready = inputs_.search->semanticReady();
  return {ready, ready && inputs_.search->searchMatchMeaning(), inputs_.search->meaningStatus()};
}

void SearchScreen::queueIndexRefresh() {
  // A timer already running is left alone, so notices at 0 and 200 ms lead to one search at 350
  // ms, and a steady stream of them cannot put it off. When turned away here, refreshPending_
  // stays set for a later call.
  if (!inputs_.active || !refreshPending_ || busy_ || !inputs_.search || !inputs_.search->allowed() ||
      refreshTimer_ || !inputs_.clock) {
    return;
  }
  const QPointer<SearchScreen> self(this);
  refreshTimer_ = inputs_.clock->oneShot(kIndexPause, [self] {
    if (self) self->indexRefreshDue();
  });
}

void SearchScreen::indexRefreshDue() {
  refreshTimer_.reset();
  // The conditions are checked again because the screen may have been hidden, the query emptied or
  // a search started during the pause.
  if (inputs_.active && !busy_ && inputs_.search && inputs_.search->allowed() && hasQuery()) runDetached(run());
}

QCoro::Task<> SearchScreen::loadDevices(bool more) {
  // One load at a time: a call during another is dropped, not queued, since two replies would both
  // change devices_ and devicesNext_.
  if (loadingDevices_ || !inputs_.search) co_return;
  loadingDevices_ = true;
  const Lifetime life(this);
  Value request = Value::object();
  if (inputs_.notebookId) request.set("notebook_id", inputs_.notebookId->toStdString());
  std::int64_t offset = 0;
  if (more) offset = devicesNext_.value_or(0);
  try {
    const Value reply = co_await life(inputs_.search->sourceDevices(std::move(request), offset));
    // The old list is cleared only once the reply is here, so a failed load leaves the choice as
    // it was.
    if (!more) devices_.clear();
    const Value& devices = searchField(reply, "devices");
    if (devices.is_array()) devices_.insert(devices_.end(), devices.as_array().begin(), devices.as_array().end());
    devicesNext_ = searchOffset(reply);
    buildControls();
    ++filterRevision_;
  } catch (const StorageFailure& failure) {
    // The device choice keeps what it had; the line says why it did not change.
    if (life && failure.code() != StorageFailure::cancelled().code()) {
      error_ = failure.message();
      buildControls();
    }
  } catch (...) {
    logCaught();
  }
  if (life) loadingDevices_ = false;
}

void SearchScreen::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  const bool wide = event->size().width() >= kWideWidth;
  // Rebuilds only when the width crosses 600: going from 900 to 700 keeps the controls and the
  // focus on them, going from 700 to 400 does not.
  if (wide_ != wide) build();
}

void SearchScreen::build() {
  progress_->setVisible(busy_);
  buildControls();
  buildResults();
}

// Returns a new box without a parent, which the caller's layout takes over. In the wide layout and
// in an open sheet two boxes can exist at once, so choices live in the members and not in the
// widgets.
QWidget* SearchScreen::filterControls() {
  auto* box = new QWidget;
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  // The chips run in rows 8 apart, wrapping at the screen's width.
  auto* chips = new FlowLayout(nullptr, 8);
  if (inputs_.notebookId) {
    QPushButton* scoped = choiceChip(QStringLiteral("This notebook"), box);
    scoped->setChecked(true);
    scoped->setEnabled(false);
    chips->addWidget(scoped);
  }
  for (const SearchKind& kind : kSearchKinds) {
    QPushButton* chip = choiceChip(QString::fromLatin1(kind.label), box);
    announceAsChoice(chip);
    chip->setChecked(kind_ == QLatin1String(kind.value));
    const QString value = QString::fromLatin1(kind.value);
    // Connected after setChecked(), so that showing the present choice does not start a search.
    connect(chip, &QPushButton::toggled, this, [this, value] { chooseKind(value); });
    chips->addWidget(chip);
  }
  column->addLayout(chips);

  auto* deviceRow = new QHBoxLayout;
  auto* devicesLabel = new QLabel(QStringLiteral("Note created on"), box);
  deviceRow->addWidget(devicesLabel);
  auto* devices = new QComboBox(box);
  devicesLabel->setBuddy(devices);
  devices->setObjectName(QStringLiteral("searchDevices"));
  devices->setAccessibleName(QStringLiteral("Note created on"));
  devices->addItem(QStringLiteral("All devices"), QStringLiteral("all"));
  devices->addItem(QStringLiteral("Unknown source"), QStringLiteral("unknown"));
  for (const Value& device : devices_) {
    const Value& endpoint = searchField(device, "endpoint_id");
    // A device without an id cannot be filtered by and is skipped. For E1 "Laptop", an unnamed E2
    // and a name without id, the box holds four entries: the two fixed ones, "Laptop" and "Other
    // device".
    if (!endpoint.is_string()) continue;
    const QString name = searchText(device, "name");
    devices->addItem(name.isEmpty() ? QStringLiteral("Other device") : name, QString::fromStdString(endpoint.as_string()));
  }
  // Every successful search loads the first page of devices again, which may lack the chosen one.
  // Adding it keeps findData() below from returning -1, which would leave the box blank while the
  // filter still applies.
  if (devices->findData(device_) < 0) devices->addItem(QStringLiteral("Selected device"), device_);
  devices->setCurrentIndex(devices->findData(device_));
  connect(devices, &QComboBox::activated, this,
          [this, devices](int index) { chooseDevice(devices->itemData(index).toString()); });
  deviceRow->addWidget(devices, 1);
  if (devicesNext_) {
    QPushButton* more = themedButton(QStringLiteral("More devices"), "text", box);
    connect(more, &QPushButton::clicked, this, [this] { runDetached(loadDevices(true)); });
    deviceRow->addWidget(more);
  }
  column->addLayout(deviceRow);

  auto* meaning = new QCheckBox(QStringLiteral("Match meaning"), box);
  meaning->setAccessibleName(QStringLiteral("Match meaning"));
  const bool ready = inputs_.search && inputs_.search->semanticReady();
  meaning->setChecked(ready && inputs_.search->searchMatchMeaning());
  meaning->setEnabled(ready);
  connect(meaning, &QCheckBox::toggled, this, [this](bool on) { chooseMatchMeaning(on); });
  column->addWidget(meaning);
  column->addWidget(styledLabel(QStringLiteral("English-focused · processed on this device"), "small", box));
  if (inputs_.search) {
    QLabel* status = styledLabel(inputs_.search->meaningStatus(), "small", box);
    status->setObjectName(QStringLiteral("searchMeaningStatus"));
    column->addWidget(status);
  }
  return box;
}

void SearchScreen::buildControls() {
  // Set before anything reads *wide_, which has no value until the first build.
  wide_ = width() >= kWideWidth;
  shownService_ = serviceShown();
  clearLayout(controls_);
  QWidget* owner = controls_->parentWidget();
  heading_->setVisible(*wide_);
  filtersButton_->setVisible(!*wide_);
  const int count = filterCount();
  const QString label = count == 0 ? QStringLiteral("Filters") : QStringLiteral("Filters (%1)").arg(count);
  filtersButton_->setText(label);
  filtersButton_->setToolTip(label);
  filtersButton_->setAccessibleName(label);
  if (*wide_) {
    top_->setContentsMargins(24, 24, 24, 8);
    controls_->addWidget(filterControls());
  } else {
    top_->setContentsMargins(12, 12, 12, 8);
    if (inputs_.notebookId) {
      QPushButton* scoped = choiceChip(QStringLiteral("This notebook"), owner);
      scoped->setChecked(true);
      scoped->setEnabled(false);
      controls_->addWidget(scoped, 0, Qt::AlignLeft);
    }
  }
  if (error_) {
    QLabel* error = wrappedLabel(*error_, nullptr, owner);
    error->setObjectName(QStringLiteral("searchError"));
    setStyleRole(error, "tone", QStringLiteral("error"));
    controls_->addWidget(error);
  }
  // An open sheet is refilled along with the main controls, so a choice made in it shows there at
  // once.
  if (sheet_ && sheetBody_) {
    clearLayout(sheetBody_);
    sheetBody_->addWidget(filterControls());
    sheetBody_->addStretch(1);
  }
}

QPushButton* SearchScreen::card(const Value& hit) {
  QString title = searchText(hit, "title");
  if (title.isEmpty()) title = QStringLiteral("Untitled note");
  QString line = searchKindLabel(hit);
  const Value& start = searchField(hit, "start_ms");
  if (inputs_.notebookId && start.is_integer()) line += QStringLiteral(" · ") + searchHitTime(*start.to_i64());
  line += QStringLiteral(" · ") + searchText(hit, "snippet").simplified();
  // At most four lines, the last cut with an ellipsis.
  auto* lineLabel = new ElidedLabel(line);
  lineLabel->setProperty("textStyle", QStringLiteral("small"));
  lineLabel->setMaxLines(kHitLines);
  lineLabel->setObjectName(QStringLiteral("searchHitLine"));
  // A long title ends in an ellipsis before the card's "›".
  auto* titleLabel = new ElidedLabel(title);
  titleLabel->setProperty("textStyle", QStringLiteral("title"));
  titleLabel->setObjectName(QStringLiteral("searchHitTitle"));
  QPushButton* entry = forwardEntry(title + QStringLiteral(", ") + line, {titleLabel, lineLabel});
  entry->setObjectName(QStringLiteral("searchHit"));
  setRowColumn(entry, "searchHit");
  // A hit without a note (a task of none) opens nothing, yet is read and
  // reached by Tab as every other.
  if (searchField(hit, "document_id").is_string()) {
    // The hit is captured by value, so the card opens the record it was built from even after
    // results_ is replaced, while onOpenHit is looked up at the click and follows update().
    connect(entry, &QPushButton::clicked, this, [this, hit] {
      if (inputs_.onOpenHit) inputs_.onOpenHit(hit);
    });
  }
  return entry;
}

// Keeps the cards if whole records and notebook are equal, not just the keys: a changed snippet
// needs a new card, and the notebook decides whether times show. Otherwise it notes where the
// keyboard was, rebuilds, and gives it back through focusResult().
void SearchScreen::buildResults() {
  // The same hits keep their cards while a letter is typed (which forgets
  // the next page until the new answer) and while a refresh finds them
  // again: only "More results" comes or goes.
  if (!results_.empty() && shown_ && shown_->hits == results_ && shown_->notebookId == inputs_.notebookId) {
    if (shown_->more != nextOffset_.has_value()) placeMore();
    if (more_ && busy_ && more_->hasFocus()) {
      // Disabled while the next page comes, "More results" would hand the
      // keyboard on along the window: it goes to the first new card.
      resultFocus_ = ResultFocus{std::nullopt, cards_.size()};
      more_->clearFocus();
    }
    if (more_) more_->setEnabled(!busy_);
    if (!busy_) focusResult();
    return;
  }
  // The keyboard on a card goes to the same hit's new card, else to the
  // card in its place, rather than on along the window as the old one hides.
  if (QWidget* focused = QApplication::focusWidget(); focused && viewport_->isAncestorOf(focused)) {
    // Stands for "More results" unless the loop finds the focused card. With A and B shown and B
    // focused, the key finds B again in row 2 of C, A, B. If B is gone, its row 1 picks the card
    // now there.
    resultFocus_ = ResultFocus{std::nullopt, cards_.size()};
    for (std::size_t row = 0; row < cards_.size() && shown_; ++row) {
      if (cards_[row] == focused) resultFocus_ = ResultFocus{searchHitKey(shown_->hits[row]), row};
    }
    focused->clearFocus();
  }
  shown_.reset();
  cards_.clear();
  more_ = nullptr;
  clearLayout(list_);
  QWidget* body = list_->parentWidget();
  if (results_.empty()) {
    const QString text = field_->text().isEmpty()
                             ? QStringLiteral("Find a thought across your notes, transcripts and tasks.")
                             : QStringLiteral("No matching results on this device.");
    list_->addStretch(1);
    QLabel* empty = wrappedLabel(text, nullptr, body);
    empty->setAlignment(Qt::AlignCenter);
    list_->addWidget(empty);
    list_->addStretch(1);
    focusResult();
    return;
  }
  // The cards are one list to a screen reader: its count, and the card the
  // keys are on.
  auto* hits = new QWidget(body);
  hits->setObjectName(QStringLiteral("searchHits"));
  hits->setAccessibleName(QStringLiteral("Search results"));
  announceAsList(hits);
  auto* rows = new QVBoxLayout(hits);
  rows->setContentsMargins(0, 0, 0, 0);
  rows->setSpacing(list_->spacing());
  for (const Value& hit : results_) {
    QPushButton* entry = card(hit);
    entry->setParent(hits);
    announceAsListRow(entry);
    rows->addWidget(entry);
    cards_.emplace_back(entry);
  }
  // Tab enters the list once, at its current card; Up and Down move along.
  (new RowKeys(hits, [this] {
    QList<QWidget*> rows;
    for (const QPointer<QPushButton>& card : cards_) rows << card.data();
    return rows;
  }))->update();
  list_->addWidget(hits);
  list_->addStretch(1);
  shown_ = ShownHits{results_, inputs_.notebookId, false};
  placeMore();
  if (!busy_) focusResult();
}

// "More results" after the last card while there is a next page; the
// keyboard on it when it goes is on the last card.
void SearchScreen::placeMore() {
  // Needs shown_ to be set, so buildResults() fills it before calling.
  shown_->more = nextOffset_.has_value();
  if (nextOffset_ && !more_) {
    more_ = themedButton(QStringLiteral("More results"), "text", list_->parentWidget());
    more_->setEnabled(!busy_);
    connect(more_, &QPushButton::clicked, this, [this] { runDetached(run(true)); });
    // The list holds the hits at 0 and the stretch at 1, so index 1 puts the button between them.
    list_->insertWidget(1, more_, 0, Qt::AlignLeft);
  } else if (!nextOffset_ && more_) {
    // Focus moves before the button hides, because Qt would otherwise pass it to the next widget
    // in the window.
    if (more_->hasFocus() && !cards_.empty()) cards_.back()->setFocus(Qt::OtherFocusReason);
    more_->hide();
    more_->deleteLater();
    more_ = nullptr;
  }
}

// Where the keyboard was taken from the results while they changed: the same
// hit, else the card in its row, else "More results", else the last card;
// the field when no card is left. Only while nothing else has taken it.
void SearchScreen::focusResult() {
  // Taken out even if it is not used below, so an old wish cannot pull the keyboard back at a
  // later rebuild.
  const std::optional<ResultFocus> wanted = std::exchange(resultFocus_, std::nullopt);
  if (!wanted || QApplication::focusWidget()) return;
  QWidget* target = nullptr;
  for (std::size_t row = 0; row < cards_.size() && wanted->hit; ++row) {
    // cards_ and shown_->hits have the same order and length, so one row number serves both.
    if (searchHitKey(shown_->hits[row]) == *wanted->hit) target = cards_[row];
  }
  if (!target && wanted->row < cards_.size()) target = cards_[wanted->row];
  if (!target && more_ && more_->isEnabled()) target = more_;
  if (!target && !cards_.empty()) target = cards_.back();
  (target ? target : field_)->setFocus(Qt::OtherFocusReason);
}

void SearchScreen::showFilters() {
  if (QWidget* focused = focusWidget()) focused->clearFocus();
  if (sheet_) {
    sheet_->raise();
    return;
  }
  auto* sheet = new QDialog(this);
  sheet->setWindowTitle(QStringLiteral("Search filters"));
  sheet->setAccessibleName(QStringLiteral("Search filters"));
  sheet->setProperty("role", QStringLiteral("bottomSheet"));
  // Closing deletes the dialog, which empties sheet_, so the next press builds a new one rather
  // than raising a closed one.
  sheet->setAttribute(Qt::WA_DeleteOnClose);
  auto* column = new QVBoxLayout(sheet);
  auto* header = new QHBoxLayout;
  header->addWidget(styledLabel(QStringLiteral("Search filters"), "title", sheet), 1);
  QPushButton* done = themedButton(QStringLiteral("Done"), "text", sheet);
  connect(done, &QPushButton::clicked, sheet, &QDialog::accept);
  header->addWidget(done);
  column->addLayout(header);
  auto* scrolled = new QWidget(sheet);
  sheetBody_ = scrollingColumn(scrolled);
  column->addWidget(scrolled, 1);
  const QScreen* screen = this->screen();
  if (screen) sheet->setMaximumHeight(screen->availableGeometry().height() * 4 / 5);
  sheet_ = sheet;
  // sheetBody_ is a plain pointer into the sheet and, unlike sheet_, does not clear itself.
  connect(sheet, &QObject::destroyed, this, [this] { sheetBody_ = nullptr; });
  // Fills the sheet, so it has to follow the setting of both sheet_ and sheetBody_.
  buildControls();
  sheet->open();
}

}  // namespace zelvan::ui

/*
 * Shows a notebook's overview as a title bar above six tabs, for its owner or for a reader it is
 * shared with. One record, data_, feeds the drawing: refresh() reads it from the engine or
 * reshapes a shared document into the same members, then calls redraw(). That compares a snapshot
 * of the drawing state with the last one, marks the pages dirty when something differs and
 * rebuilds just the page that shows; a page drawn later catches up in showTab(). Generating,
 * editing, the version list and the update preference are coroutines that check the screen's
 * lifetime after waiting and lead back to refresh(), so the screen shows what is stored rather
 * than what was asked for.
 */
#include "notes/notebook_overview_screen.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QCheckBox>
#include <QDateTime>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QSet>
#include <QStackedWidget>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include <chrono>
#include <exception>
#include <utility>

#include "attachments/file_dialogs.h"
#include "engine/engine_record.h"
#include "engine/lifetime.h"
#include "engine/storage_failure.h"
#include "engine/waits.h"
#include "exports/note_export_sheet.h"
#include "library/notebook_map_api.h"
#include "library/notebook_overview.h"
#include "library/overview_versions.h"
#include "mind_maps/mind_map_view.h"
#include "notes/note_output_view.h"
#include "notes/workspace_shell.h"
#include "search/search_screen.h"
#include "tasks/tasks_board.h"
#include "translation/translation_widgets.h"
#include "widgets/accessible_roles.h"
#include "widgets/controls.h"
#include "widgets/fitted_scroll_area.h"
#include "widgets/icons.h"
#include "widgets/note_text_editor.h"

namespace zelvan::ui {

namespace {

using core::json::Value;

const QString kReadFailed = QStringLiteral("Could not read the notebook overview.");
const QString kGenerationFailed = QStringLiteral("The overview was not completed. Saved versions are retained.");
const QString kPreferenceFailed = QStringLiteral("Could not save this preference.");
// Thrown as the message of a StorageFailure, so refresh() shows this text instead of the general
// kReadFailed.
const QString kShareEnded = QStringLiteral("This shared overview is no longer available.");
const QString kNoOverview = QStringLiteral("Create a notebook overview to bring these notes together.");

// A chip's label: it asks for its whole text on one line, as a button's
// text does, and wraps only when it gets less room than that.
class ChipLabel final : public QLabel {
 public:
  // Plain text is set because a QLabel otherwise guesses the format, and a note title that looks
  // like markup would be drawn as markup.
  ChipLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
    setProperty("textStyle", QStringLiteral("label"));
  }
  // Measures the text as a single line, since a word-wrapping QLabel would by itself suggest a
  // narrower block of several lines. With a text 120 pixels wide and no margins the result is 121
  // wide, and the height is the one that belongs to that width.
  QSize sizeHint() const override {
    const QMargins margins = contentsMargins();
    const int width = fontMetrics().horizontalAdvance(text()) + margins.left() + margins.right() + 2 * margin() + 1;
    return {width, heightForWidth(width)};
  }
};

// The position in this array is the tab's number. The tab buttons take their ids from it, the
// pages are stacked in the same order and sectionLabel() indexes it with the enumerators, so a new
// order here has to be matched there.
const std::array<QString, NotebookOverviewScreen::tabCount> kTabNames = {
    QStringLiteral("Overview"),  QStringLiteral("Mind map"),       QStringLiteral("To-dos"),
    QStringLiteral("Decisions"), QStringLiteral("Open questions"), QStringLiteral("Notes")};

// Gives a reference even when the key is missing, which lets lookups be chained without a test at
// each step. The reference points into `record` or to the one static value, so the record has to
// live as long as the result is used.
const Value& overviewMember(const Value& record, std::string_view key) {
  static const Value none;
  const Value* found = recordMember(record, key);
  return found ? *found : none;
}

QString overviewText(const Value& value) {
  return value.is_string() ? QString::fromStdString(value.as_string()) : QString();
}

// A count that is missing or not an integer reads as 0, so the texts built from it need no case of
// their own.
std::int64_t overviewCount(const Value& record, std::string_view key) {
  return overviewMember(record, key).to_i64().value_or(0);
}

// Maps a key of the draft to the name of its tab, so heading and tab read the same: "actions"
// gives "To-dos". An unknown key is shown as it is.
QString sectionLabel(const QString& key) {
  if (key == QLatin1String("summary")) return kTabNames[NotebookOverviewScreen::overviewTab];
  if (key == QLatin1String("decisions")) return kTabNames[NotebookOverviewScreen::decisionsTab];
  if (key == QLatin1String("questions")) return kTabNames[NotebookOverviewScreen::questionsTab];
  if (key == QLatin1String("actions")) return kTabNames[NotebookOverviewScreen::todosTab];
  return key;
}

// The word used in the editor's title: "summary" becomes "Edit overview", while "decisions" stays
// "Edit decisions".
QString sectionWord(const QString& key) {
  return key == QLatin1String("summary") ? QStringLiteral("overview") : key;
}

// The source record an item's answer names, if any.
std::optional<Value> answerSource(const Value& output, const Value& item) {
  // The item holds just a key; the record itself is in the output's "sources". A key that finds no
  // object there gives no answer, and sectionItem() then labels the question "Open" although the
  // member exists.
  const Value& key = overviewMember(item, "answer_source");
  if (!key.is_string()) return std::nullopt;
  const Value& source = overviewMember(overviewMember(output, "sources"), key.as_string());
  if (!source.is_object()) return std::nullopt;
  return source;
}

// The two strings are taken by value because the coroutine's frame must keep them while it waits.
// The backend is held by reference and has to outlive the call.
QCoro::Task<Value> readSharedOverview(NotebookApi& backend, QString ownerAccount, QString id) {
  Value command = Value::object();
  command.set("action", "get");
  command.set("owner_account", ownerAccount.toStdString());
  command.set("document_id", id.toStdString());
  Value request = Value::object();
  request.set("op", "sharing");
  request.set("command", std::move(command));
  const Value reply = co_await backend.call(std::move(request));
  const Value& shared = overviewMember(overviewMember(reply, "document"), "notebook_overview");
  // A reply without an overview object is treated as the end of the sharing. As an exception it
  // takes the same path as a failed request, and refresh() then empties the screen.
  if (!shared.is_object()) throw StorageFailure(QStringLiteral("sharing_ended"), kShareEnded);
  // The shared document is rebuilt in the shape of the owner's record, so the drawing code reads
  // both alike: the draft's title becomes the notebook's name and the "inputs" become the notes.
  // Members such as "stale" and "auto_update" are left out, as they are read just for the owner's
  // controls.
  Value notebook = Value::object();
  notebook.set("name", overviewMember(overviewMember(shared, "draft"), "title"));
  Value data = Value::object();
  data.set("notebook", std::move(notebook));
  data.set("output", shared);
  data.set("notes", overviewMember(shared, "inputs"));
  data.set("omissions", overviewMember(shared, "omissions"));
  co_return data;
}

// The corrected section: its paragraphs against the items as received.
QCoro::Task<> saveCorrection(NotebookOverview overview, QString revisionId, QString section, Value before,
                             QString text) {
  // For two paragraphs in the decisions the patch becomes {"decisions": {"before": [items as
  // received], "value": ["First", "Second"]}}. The values are plain strings, while "before" keeps
  // the whole item records.
  Value value = Value::array();
  for (const QString& paragraph : NoteOutputView::paragraphs(text)) value.push(paragraph.toStdString());
  Value change = Value::object();
  change.set("before", std::move(before));
  change.set("value", std::move(value));
  Value patch = Value::object();
  patch.set(section.toStdString(), std::move(change));
  co_await overview.edit(std::move(revisionId), std::move(patch));
}

// The returned function is an ordinary lambda that calls a coroutine, not a coroutine itself. A
// coroutine lambda would reach its captures through the lambda object, which may be gone while the
// save still waits; here the values are copied into the frame of saveCorrection(). They are not
// moved out, so a repeated save sends the same revision and the same "before".
NoteTextEditor::Save correctionSaver(NotebookOverview overview, QString revisionId, QString section, Value before) {
  return [overview, revisionId, section, before](QString text) {
    return saveCorrection(overview, revisionId, section, before, std::move(text));
  };
}

// Exporting is refused when the host gave no answer.
std::function<bool()> exportPermission(std::function<bool()> allowed) {
  // Calling an empty std::function throws, hence the test before the call. The host is asked each
  // time the result is called, so a permission that changes while the export sheet is open is
  // noticed.
  return [allowed] { return allowed && allowed(); };
}

QLabel* smallLabel(const QString& text, QWidget* parent) { return wrappedLabel(text, "small", parent); }

}  // namespace

// Minutes and seconds with two digits each, fractions cut off. 75000 ms gives "01:15". Minutes do
// not roll over into hours: 3725000 ms is 62 whole minutes and 5 seconds, shown as "62:05".
QString overviewChipTime(std::int64_t startMs) {
  const std::int64_t minutes = startMs / 60000;
  const std::int64_t seconds = (startMs / 1000) % 60;
  return QStringLiteral("%1:%2").arg(minutes, 2, 10, QLatin1Char('0')).arg(seconds, 2, 10, QLatin1Char('0'));
}

// The date in the reader's own time zone, which near midnight can differ from the UTC date. A null
// pointer or a value that is no integer gives an empty string.
QString overviewDate(const Value* unixMs) {
  const std::optional<std::int64_t> ms = unixMs ? unixMs->to_i64() : std::nullopt;
  if (!ms) return QString();
  return QDateTime::fromMSecsSinceEpoch(*ms).toLocalTime().toString(QStringLiteral("yyyy-MM-dd"));
}

// Resolves an item's evidence keys to source records, one for each note, in the order of the
// evidence. With s1 and s2 from note A and s3 from note B, the evidence [s1, s2, s3] gives s1 and
// s3: the first source of a note stands for it, and its passage is the one the chip opens. Keys
// that are no strings or find no object are passed over.
std::vector<Value> overviewSources(const Value& output, const Value& item) {
  std::vector<Value> found;
  const Value& sources = overviewMember(output, "sources");
  const Value& evidence = overviewMember(item, "evidence");
  if (!evidence.is_array()) return found;
  QSet<QString> notes;
  for (const Value& key : evidence.as_array()) {
    if (!key.is_string()) continue;
    const Value& source = overviewMember(sources, key.as_string());
    if (!source.is_object()) continue;
    const QString note = overviewText(overviewMember(source, "document_id"));
    if (notes.contains(note)) continue;
    notes.insert(note);
    found.push_back(source);
  }
  return found;
}

// Builds the fixed frame once: bar, tabs, spinner, count line and one empty host for each tab.
// What depends on the data is put into these by redraw() and redrawPage(), so the members they use
// have to exist before the calls at the end.
NotebookOverviewScreen::NotebookOverviewScreen(NotebookOverviewScreenInputs inputs, QWidget* parent)
    : QWidget(parent), inputs_(std::move(inputs)) {
  setObjectName(QStringLiteral("notebookOverviewScreen"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  stack_ = new QStackedWidget(this);
  outer->addWidget(stack_);
  main_ = new QWidget(stack_);
  stack_->addWidget(main_);
  auto* column = new QVBoxLayout(main_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  auto* bar = new QWidget(main_);
  bar->setFixedHeight(kBarHeight);
  bar_ = new QVBoxLayout(bar);
  bar_->setContentsMargins(0, 0, 0, 0);
  column->addWidget(bar);

  // The tabs scroll sideways where the pane is narrower than them, their
  // scroll bar below them rather than over them.
  auto* tabScroll = new FittedScrollArea(main_);
  tabScroll->setMinimumHeight(kTabsHeight);
  tabScroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* tabRow = new WholeRow(tabScroll);
  tabRow->setAccessibleName(QStringLiteral("Notebook sections"));
  announceAsPageTabList(tabRow);
  auto* tabLayout = new QHBoxLayout(tabRow);
  tabs_ = new QButtonGroup(this);
  tabs_->setExclusive(true);
  for (int tab = 0; tab < tabCount; ++tab) {
    auto* button = new QToolButton(tabRow);
    button->setText(kTabNames[tab]);
    button->setAccessibleName(kTabNames[tab]);
    button->setCheckable(true);
    button->setAutoRaise(true);
    // Checked before idToggled is connected below. Otherwise showTab() would run here, while
    // pages_ is not built yet.
    button->setChecked(tab == overviewTab);
    announceAsPageTab(button);
    tabs_->addButton(button, tab);
    tabLayout->addWidget(button);
  }
  tabLayout->addStretch(1);
  tabScroll->setWidget(tabRow);
  column->addWidget(tabScroll);
  // An exclusive group reports a switch twice, once for the tab that goes off and once for the one
  // that goes on; the page follows the second.
  connect(tabs_, &QButtonGroup::idToggled, this, [this](int tab, bool on) {
    if (on) showTab(static_cast<Tab>(tab));
  });

  spinner_ = new QProgressBar(main_);
  // An empty range makes the bar a busy indicator without a percentage.
  spinner_->setRange(0, 0);
  spinner_->setAccessibleName(QStringLiteral("Loading the notebook overview"));
  column->addWidget(spinner_, 1);
  countLine_ = new QLabel(main_);
  countLine_->setContentsMargins(16, 4, 16, 4);
  column->addWidget(countLine_);
  pages_ = new QStackedWidget(main_);
  // Hosts are added in tab order, so a tab's number is also its index in pages_. They start dirty
  // because nothing is in them yet.
  for (int tab = 0; tab < tabCount; ++tab) {
    auto* host = new QWidget(pages_);
    auto* layout = new QVBoxLayout(host);
    layout->setContentsMargins(0, 0, 0, 0);
    pageHosts_[tab] = host;
    pageDirty_[tab] = true;
    pages_->addWidget(host);
  }
  column->addWidget(pages_, 1);

  if (inputs_.changes) connect(inputs_.changes.data(), &ChangeSignal::changed, this, &NotebookOverviewScreen::changed);
  // Set before the first redraw(), since shown() copies wide_ into the snapshot and resizeEvent()
  // compares with it.
  wide_ = desktop();
  followLanguage();
  redraw();
  runDetached(refresh());
}

// Raising the counter makes a refresh that still waits for its reply outdated. The merge timer
// belongs to the clock, not to this widget, so it has to be stopped by hand.
NotebookOverviewScreen::~NotebookOverviewScreen() {
  ++counter_;
  if (timer_ && inputs_.clock) inputs_.clock->stop(*timer_);
}

// Takes new inputs from the host. The tick is compared before inputs_ is overwritten, and a
// changed tick asks for a new read; other changes just redraw. The signal is connected again only
// when it is another object, so one change does not arrive twice.
void NotebookOverviewScreen::setInputs(NotebookOverviewScreenInputs inputs) {
  const bool reload = inputs.refreshTick != inputs_.refreshTick;
  if (inputs_.changes != inputs.changes) {
    if (inputs_.changes) disconnect(inputs_.changes.data(), nullptr, this, nullptr);
    if (inputs.changes) connect(inputs.changes.data(), &ChangeSignal::changed, this, &NotebookOverviewScreen::changed);
  }
  inputs_ = std::move(inputs);
  redraw();
  if (reload) runDetached(refresh());
}

// Made at the first call and then kept, so it is bound to the backend, clock and notebook id of
// that moment. Backend and clock are dereferenced without a test and must be set by then.
NotebookOverview& NotebookOverviewScreen::api() {
  if (!api_) api_ = std::make_unique<NotebookOverview>(*inputs_.backend, *inputs_.clock, inputs_.notebookId);
  return *api_;
}

// Kept apart from the views: mindMapPage() replaces the view for a new revision but hands it this
// same interface, which carries the collapsed branches over.
NotebookMapApi& NotebookOverviewScreen::mapApi() {
  if (!mapApi_) mapApi_ = std::make_unique<NotebookMapApi>(api(), inputs_.ownerAccount);
  return *mapApi_;
}

MindMapView* NotebookOverviewScreen::mindMap() const { return mindMap_; }

TasksBoard* NotebookOverviewScreen::board() const { return board_; }

bool NotebookOverviewScreen::current(int counter) const { return counter == counter_; }

// True while a generation runs here or the host reports that it is busy or recording; a callback
// that is not set counts as no. The drawing uses it to disable buttons, and the actions test it
// again when they start, because the state may have changed since the buttons were drawn.
bool NotebookOverviewScreen::blocked() const {
  return generating_ || (inputs_.busy && inputs_.busy()) || (inputs_.recording && inputs_.recording());
}

// The overview itself, or nothing while none has been created or read. It is a copy, so a caller
// can keep it across a wait even when refresh() replaces data_ in the meantime.
std::optional<Value> NotebookOverviewScreen::output() const {
  const Value& out = overviewMember(data_, "output");
  if (!out.is_object()) return std::nullopt;
  return out;
}

// Copies the object members of an array and drops the others, so the counts shown are counts of
// usable records. A null pointer or something other than an array gives an empty list.
std::vector<Value> NotebookOverviewScreen::rows(const Value* value) {
  std::vector<Value> out;
  if (!value || !value->is_array()) return out;
  for (const Value& member : value->as_array()) {
    if (member.is_object()) out.push_back(member);
  }
  return out;
}

// To-dos may carry their wording in "task" instead of "text". A missing or null "text" falls back
// to it; an empty string counts as present and is kept.
QString NotebookOverviewScreen::itemText(const Value& item) {
  const Value* text = recordMember(item, "text");
  if (!text || text->is_null()) text = recordMember(item, "task");
  return text ? overviewText(*text) : QString();
}

// Reads the record again and draws it; the newest call wins. If a call with counter 5 is still
// waiting when another one starts with 6, current(5) turns false and the late reply is dropped,
// even if it arrives last. Failures do not leave this method, they end in error_.
QCoro::Task<> NotebookOverviewScreen::refresh() {
  const int counter = ++counter_;
  const Lifetime life(this, [this, counter] { return current(counter); });
  // Noted before the wait, so the result is handled in the mode it was asked for even if
  // setInputs() changes the mode meanwhile.
  const bool sharedMode = shared();
  // The frame holds no owner of the engine access: its owner outlives the
  // screen, and a held reference would keep a request that never answers
  // alive with it.
  NotebookOverview overview = api();
  std::optional<Value> record;
  QString failure;
  try {
    if (sharedMode) {
      record = co_await life(readSharedOverview(*inputs_.backend, inputs_.ownerAccount.value_or(QString()),
                                                inputs_.notebookId));
    } else {
      record = co_await life(overview.get());
    }
  } catch (const StorageFailure& storage) {
    failure = storage.message();
  } catch (...) {
    failure = kReadFailed;
  }
  // The screen may be gone or a newer read may have started. Up to here the handlers above write
  // just to locals of the frame; members may be touched only after this test.
  if (!life) co_return;
  loading_ = false;
  if (record) {
    // An unchanged record leaves dataDrawn_ alone, so redraw() can keep the widgets that stand
    // instead of building them again.
    if (*record != data_) {
      data_ = std::move(*record);
      dataDrawn_ = false;
    }
    error_.reset();
  } else {
    // After a failed read a shared overview is taken off the screen, while the owner's last data
    // stays visible with the error above it.
    if (sharedMode && data_ != Value::object()) {
      data_ = Value::object();
      dataDrawn_ = false;
    }
    error_ = failure;
  }
  redraw();
}

// Redraws at once, because the signal may mean that blocked() or another host state has changed,
// but delays the read. The first change starts the timer and those that follow while it runs are
// covered by the same read. A running timer is not restarted, so a steady stream of changes cannot
// put the read off for good.
void NotebookOverviewScreen::changed() {
  redraw();
  if (blocked() || timer_ || !inputs_.clock) return;
  // The clock holds the callback, so it gets a guarded pointer instead of `this`.
  const QPointer<NotebookOverviewScreen> self(this);
  timer_ = inputs_.clock->oneShot(std::chrono::milliseconds(kMergeMs), [self] {
    if (!self) return;
    // Cleared before the read starts, so a change that arrives during the read can start the next
    // timer.
    self->timer_.reset();
    runDetached(self->refresh());
  });
}

// generating_ is set before the first wait. From then on blocked() is true, which disables the
// buttons and turns away a second call.
QCoro::Task<> NotebookOverviewScreen::generate() {
  if (shared() || !inputs_.onGenerate || blocked()) co_return;
  const Lifetime life(this);
  generating_ = true;
  error_.reset();
  redraw();
  std::optional<QString> failure;
  try {
    co_await life(inputs_.onGenerate(inputs_.notebookId));
    // Runs while generating_ is still set, so the controls stay disabled until the new overview
    // has been read.
    co_await refresh();
  } catch (const StorageFailure& storage) {
    failure = storage.message();
  } catch (...) {
    failure = kGenerationFailed;
  }
  if (!life) co_return;
  // A failed read inside refresh() has already been put into error_ and leaves `failure` empty;
  // assigning without the test would erase that message.
  if (failure) error_ = failure;
  generating_ = false;
  redraw();
}

// Opens a section's items as one text, paragraphs divided by a blank line. The revision and the
// items are taken from the copy in `out`, so the correction refers to the version the user saw,
// even if data_ changes while the editor is open. An answer that is empty or false causes no new
// read.
QCoro::Task<> NotebookOverviewScreen::edit(QString section) {
  const std::optional<Value> out = output();
  if (!out || shared() || blocked()) co_return;
  const Lifetime life(this);
  const Value* found = recordMember(overviewMember(*out, "draft"), section.toStdString());
  const Value before = found ? *found : Value::array();
  QStringList texts;
  for (const Value& item : rows(&before)) texts << itemText(item);
  const QString revision = overviewText(overviewMember(*out, "id"));
  NoteTextEditor::Save save = correctionSaver(api(), revision, section, before);
  const QString title = QStringLiteral("Edit ") + sectionWord(section);
  const std::optional<bool> answer =
      co_await life(NoteTextEditor::ask(this, title, texts.join(QStringLiteral("\n\n")), true, std::move(save)));
  if (answer == true) co_await refresh();
}

// Hands over the revision selected now and reads again whatever the dialog returned, since the
// selection may be a different one afterwards.
QCoro::Task<> NotebookOverviewScreen::versions() {
  if (shared() || !output() || blocked()) co_return;
  const Lifetime life(this);
  const std::optional<QString> selected = optionalRecordText(data_, "selected_revision_id");
  co_await life(OverviewVersions::ask(this, api(), selected));
  co_await refresh();
}

// The notebook id travels in documentId, and the `overview` flag tells that it is not a note's. No
// lifetime guard is needed, because nothing of the screen is used after the wait.
QCoro::Task<> NotebookOverviewScreen::exportOverview() {
  if (shared() || !output() || blocked()) co_return;
  NoteExportInputs in;
  in.backend = inputs_.backend.get();
  in.clock = inputs_.clock;
  if (inputs_.fileDialogs) in.dialogs = inputs_.fileDialogs;
  in.documentId = inputs_.notebookId;
  in.overview = true;
  in.allowed = exportPermission(inputs_.exportAllowed);
  co_await showNoteExport(window(), std::move(in));
}

// The check box has already changed when this runs, but data_ has not. Success is therefore
// confirmed by a new read and not by setting the value here.
QCoro::Task<> NotebookOverviewScreen::setAutoUpdate(bool enabled) {
  const Lifetime life(this);
  std::optional<QString> failure;
  try {
    NotebookOverview overview = api();
    co_await life(overview.setAutoUpdate(enabled));
  } catch (const StorageFailure& storage) {
    failure = storage.message();
  } catch (...) {
    failure = kPreferenceFailed;
  }
  if (!life) co_return;
  if (failure) {
    error_ = failure;
    // The check box shows the stored value again, also after a failure
    // with the same text.
    redrawAll();
    co_return;
  }
  co_await refresh();
}

// Puts the search over the whole screen as a second page of stack_. A set searchPage_ means that
// it is open already, so a second call does nothing.
void NotebookOverviewScreen::openSearch() {
  if (shared() || !inputs_.search || searchPage_) return;
  searchPage_ = new QWidget(stack_);
  auto* column = new QVBoxLayout(searchPage_);
  column->setContentsMargins(0, 0, 0, 0);
  auto* bar = new QHBoxLayout;
  QToolButton* back = iconButton(Icon::back, QStringLiteral("Back to the notebook"), searchPage_);
  // The button that sends this signal is a child of the page, so the page must not be deleted on
  // the spot. deleteLater() waits until the click has been handled, and clearing the pointer lets
  // the search be opened again.
  connect(back, &QToolButton::clicked, this, [this] {
    stack_->setCurrentWidget(main_);
    searchPage_->hide();
    searchPage_->deleteLater();
    searchPage_ = nullptr;
  });
  bar->addWidget(back);
  auto* name = new ElidedLabel(overviewText(overviewMember(overviewMember(data_, "notebook"), "name")), searchPage_);
  bar->addWidget(name, 1);
  column->addLayout(bar);
  SearchScreenInputs in;
  in.search = inputs_.search;
  in.clock = inputs_.clock;
  in.notebookId = inputs_.notebookId;
  in.active = true;
  const std::function<void(QString, std::optional<Value>)> open = inputs_.onOpen;
  in.onOpenHit = [open](const Value& hit) {
    if (open) open(overviewText(overviewMember(hit, "document_id")), hit);
  };
  column->addWidget(new SearchScreen(std::move(in), searchPage_), 1);
  stack_->addWidget(searchPage_);
  stack_->setCurrentWidget(searchPage_);
}

// Can be called from code as well as by the tab buttons. Checking the button emits idToggled,
// which calls this method once more; by then the button is checked, so it goes no deeper. The
// index is set before the page is drawn because redrawPage() skips a page that does not show.
void NotebookOverviewScreen::showTab(Tab tab) {
  if (QAbstractButton* button = tabs_->button(tab)) button->setChecked(true);
  pages_->setCurrentIndex(tab);
  redrawPage(tab);
}

// Scales a distance by the shell's spacing. The drawing code also uses gap(1) < 1 as its test for
// compact spacing.
qreal NotebookOverviewScreen::gap(qreal value) const {
  return (inputs_.shell ? *inputs_.shell : WorkspaceShell::plain()).gap(*this, value);
}

bool NotebookOverviewScreen::desktop() const {
  return (inputs_.shell ? *inputs_.shell : WorkspaceShell::plain()).desktop(*this);
}

bool NotebookOverviewScreen::event(QEvent* event) {
  if (event->type() == QEvent::ParentChange) followLanguage();
  return QWidget::event(event);
}

// A change of language is not part of the Shown snapshot, so redraw() alone would find nothing to
// do; redrawAll() forces it.
void NotebookOverviewScreen::followLanguage() {
  followContentLanguage(*this, language_, [this] { redrawAll(); });
}

// Rebuilds only when the width crosses the border between the narrow and the desktop layout.
// Within one layout the widgets adapt by themselves.
void NotebookOverviewScreen::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (desktop() == wide_) return;
  wide_ = desktop();
  redraw();
}

// Drawing.

NotebookOverviewScreen::Shown NotebookOverviewScreen::shown() const {
  // Collects what the drawing depends on besides data_. A new input that changes the look has to
  // be added here, or redraw() will take the screen for up to date. Callbacks enter just as
  // present or absent, since functions cannot be compared.
  const WorkspaceShell& shell = inputs_.shell ? *inputs_.shell : WorkspaceShell::plain();
  Shown now;
  now.loading = loading_;
  now.generating = generating_;
  now.error = error_;
  now.blocked = blocked();
  now.recording = inputs_.recording && inputs_.recording();
  if (inputs_.processingDescription) now.processing = inputs_.processingDescription();
  now.wide = wide_;
  now.gap = shell.gap(*this, 1);
  now.reading = shell.readingFont(*this);
  now.back = bool(inputs_.onBack);
  now.search = inputs_.search != nullptr;
  now.generate = bool(inputs_.onGenerate);
  now.choice = bool(inputs_.processingChoice);
  return now;
}

// Without a last snapshot the comparison in redraw() cannot succeed, so title bar and pages are
// built again even when the state is the same.
void NotebookOverviewScreen::redrawAll() {
  drawn_.reset();
  redraw();
}

void NotebookOverviewScreen::redraw() {
  Shown now = shown();
  // Nothing visible has changed, so the widgets stay, and with them scroll position and focus. The
  // host's processing selector is not covered by the snapshot and is still brought up to date.
  if (dataDrawn_ && drawn_ == now) {
    followChoice();
    return;
  }
  drawn_ = std::move(now);
  dataDrawn_ = true;
  drawTitleBar();
  spinner_->setVisible(loading_);
  countLine_->setVisible(!loading_);
  pages_->setVisible(!loading_);
  const std::vector<Value> notes = rows(recordMember(data_, "notes"));
  // For three notes and a newest note called Budget the line reads "3 notes · Overview updated
  // after Budget"; one note gives "1 note". Without an overview the second half is left out.
  QString count = QString::number(notes.size()) +
                  (notes.size() == 1 ? QStringLiteral(" note") : QStringLiteral(" notes"));
  if (const std::optional<Value> out = output())
    count += QStringLiteral(" · Overview updated after ") + overviewText(overviewMember(*out, "after_title"));
  countLine_->setText(count);
  // The pages are all out of date now, but just the current one is built; the others wait until
  // showTab() reaches them.
  pageDirty_.fill(true);
  redrawPage(pages_->currentIndex());
}

// Rebuilt as a whole on each redraw that finds a change. A shared overview gets neither search,
// versions nor export, and the last two also need an overview to work on.
void NotebookOverviewScreen::drawTitleBar() {
  clearLayout(bar_);
  auto* row = new QHBoxLayout;
  QWidget* owner = bar_->parentWidget();
  row->setContentsMargins(pageSides(owner));
  if (inputs_.onBack) {
    QToolButton* back = iconButton(Icon::back, QStringLiteral("Back to library"), owner);
    const std::function<void()> onBack = inputs_.onBack;
    connect(back, &QToolButton::clicked, this, [onBack] { onBack(); });
    row->addWidget(back);
  }
  auto* title = new QVBoxLayout;
  auto* kicker = new QLabel(QStringLiteral("NOTEBOOK"), owner);
  QFont kickerFont = kicker->font();
  kickerFont.setBold(true);
  kickerFont.setLetterSpacing(QFont::AbsoluteSpacing, 1.2);
  kickerFont.setPointSizeF(kickerFont.pointSizeF() * 0.8);
  kicker->setFont(kickerFont);
  title->addWidget(kicker);
  const Value& name = overviewMember(overviewMember(data_, "notebook"), "name");
  auto* heading = new ElidedLabel(name.is_string() ? overviewText(name) : QStringLiteral("Notebook"), owner);
  QFont headingFont = heading->font();
  headingFont.setBold(true);
  headingFont.setPointSizeF(headingFont.pointSizeF() * 1.5);
  heading->setFont(headingFont);
  title->addWidget(heading);
  row->addLayout(title, 1);
  if (!shared()) {
    if (inputs_.search) {
      QToolButton* search = iconButton(Icon::search, QStringLiteral("Search this notebook"), owner);
      connect(search, &QToolButton::clicked, this, [this] { openSearch(); });
      row->addWidget(search);
    }
    if (output()) {
      QToolButton* history = iconButton(Icon::history, QStringLiteral("Overview versions"), owner);
      history->setEnabled(!blocked());
      connect(history, &QToolButton::clicked, this, [this] { runDetached(versions()); });
      row->addWidget(history);
      QToolButton* save = iconButton(Icon::download, QStringLiteral("Export overview"), owner);
      save->setEnabled(!blocked());
      connect(save, &QToolButton::clicked, this, [this] { runDetached(exportOverview()); });
      row->addWidget(save);
    }
  }
  bar_->addLayout(row);
}

// Brings one page up to date. The index can be -1, which a QStackedWidget reports when it has no
// current page.
void NotebookOverviewScreen::redrawPage(int tab) {
  if (tab < 0 || tab >= tabCount) return;
  QWidget* host = pageHosts_[tab];
  auto* layout = static_cast<QVBoxLayout*>(host->layout());
  // Pages are drawn when they show: none while the first read runs.
  if (loading_ || !host->isVisibleTo(pages_)) return;
  // The map and the board are long-lived and decide themselves what has changed, so they are asked
  // even when the page is not dirty. A null page means that what is in the layout stays.
  if (tab == mindMapTab) {
    QWidget* page = mindMapPage();
    if (page) {
      clearLayout(layout, page);
      layout->addWidget(page);
    }
    pageDirty_[tab] = false;
    return;
  }
  // The task board is for the owner. For a shared overview this tab falls through to the plain
  // list of "actions" below.
  if (tab == todosTab && !shared()) {
    QWidget* page = todosPage();
    if (layout->count() == 0) layout->addWidget(page);
    pageDirty_[tab] = false;
    return;
  }
  if (!pageDirty_[tab]) return;
  pageDirty_[tab] = false;
  clearLayout(layout);
  switch (tab) {
    case overviewTab: layout->addWidget(section(QStringLiteral("summary"), host)); break;
    case todosTab: layout->addWidget(section(QStringLiteral("actions"), host)); break;
    case decisionsTab: layout->addWidget(section(QStringLiteral("decisions"), host)); break;
    case questionsTab: layout->addWidget(section(QStringLiteral("questions"), host)); break;
    case notesTab: layout->addWidget(notesPage(host)); break;
    default: break;
  }
}

// Returns the widget to put into the tab, or null when the present one can stay. The same revision
// keeps its view, and with it the user's position, and is just told whether a recording runs.
QWidget* NotebookOverviewScreen::mindMapPage() {
  const std::optional<Value> out = output();
  const bool capture = inputs_.recording && inputs_.recording();
  const std::optional<QString> revision =
      out ? std::optional<QString>(overviewText(overviewMember(*out, "id"))) : std::nullopt;
  if (mindMap_ && revision && revision == mapRevision_) {
    mindMap_->setCaptureActive(capture);
    return nullptr;
  }
  // The message that there is no overview is already in place and need not be built again.
  if (!mindMap_ && !revision && pageHosts_[mindMapTab]->layout()->count() > 0) return nullptr;
  mapRevision_ = revision;
  if (!out) {
    // Forgets the view only; redrawPage() takes it out of the layout when it puts the message in.
    mindMap_.clear();
    auto* empty = wrappedLabel(QStringLiteral("Create an overview to see its mind map."), nullptr, nullptr);
    empty->setAlignment(Qt::AlignCenter);
    return empty;
  }
  // A new revision gets a new view; the collapsed branches stay with the
  // map interface.
  MindMapViewInputs in;
  in.documentId = inputs_.notebookId;
  in.overviewMode = true;
  in.captureActive = capture;
  const std::function<void(QString, std::optional<Value>)> open = inputs_.onOpen;
  in.onOpenSource = [open](const Value& source) {
    if (open) open(overviewText(overviewMember(source, "document_id")), source);
  };
  in.onPlaySource = in.onOpenSource;
  // Created without a parent; it gets one when redrawPage() adds it to the layout of the tab's
  // host.
  mindMap_ = new MindMapView(mapApi(), *inputs_.clock, std::move(in));
  return mindMap_;
}

// The board is created once and then kept, so a redraw does not disturb it. Later calls pass on
// just the pause during a recording, and only when it has changed.
QWidget* NotebookOverviewScreen::todosPage() {
  const bool paused = inputs_.recording && inputs_.recording();
  if (board_) {
    if (paused != boardPaused_) {
      boardPaused_ = paused;
      // Starts from the inputs the board has now and alters one member, so the others keep their
      // values.
      TasksBoardInputs in = board_->state().inputs();
      in.paused = paused;
      board_->setInputs(std::move(in));
    }
    return board_;
  }
  TasksBoardInputs in;
  in.backend = inputs_.backend;
  in.clock = inputs_.clock;
  in.notebookId = inputs_.notebookId;
  in.notebookName = overviewText(overviewMember(overviewMember(data_, "notebook"), "name"));
  in.active = true;
  in.revision = 0;
  in.paused = paused;
  boardPaused_ = paused;
  const std::function<void(QString, std::optional<Value>)> open = inputs_.onOpen;
  in.onOpenNote = [open](QString id) {
    if (open) open(std::move(id), std::nullopt);
  };
  in.onOpenSource = [open](Value source) {
    if (open) open(overviewText(overviewMember(source, "document_id")), source);
  };
  in.onPlaySource = in.onOpenSource;
  board_ = new TasksBoard(std::move(in));
  return board_;
}

// Lists the notes in the order of the record. Each entry keeps its own copy of the id, so a click
// does not depend on data_ still holding that note.
QWidget* NotebookOverviewScreen::notesPage(QWidget* parent) {
  auto* holder = new QWidget(parent);
  QVBoxLayout* column = scrollingColumn(holder);
  for (const Value& note : rows(recordMember(data_, "notes"))) {
    const QString title = overviewText(overviewMember(note, "title"));
    auto* name = new ContentText(title.isEmpty() ? QStringLiteral("Note") : title, false);
    auto* date = styledLabel(overviewDate(recordMember(note, "created_at_unix_ms")), "small");
    QPushButton* entry = forwardEntry(name->text(), {name, date}, column->parentWidget());
    const QString id = overviewText(overviewMember(note, "document_id"));
    const std::function<void(QString, std::optional<Value>)> open = inputs_.onOpen;
    connect(entry, &QPushButton::clicked, this, [open, id] {
      if (open) open(id, std::nullopt);
    });
    column->addWidget(entry);
  }
  column->addStretch(1);
  return holder;
}

// Builds the scrolling page of one section of the draft; the summary page also carries the
// controls card. It is made anew each time, so nothing the user changes may be kept in its
// widgets.
QWidget* NotebookOverviewScreen::section(const QString& key, QWidget* parent) {
  const std::optional<Value> out = output();
  const bool compact = gap(1) < 1;
  auto* scroll = new QScrollArea(parent);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  auto* body = new QWidget(scroll);
  auto* row = new QHBoxLayout(body);
  const int start = desktop() ? static_cast<int>(gap(28)) : 16;
  row->setContentsMargins(start, static_cast<int>(gap(24)), start, 32);
  // The text stops growing at kColumnWidth to keep its lines readable; the stretch after it takes
  // up what is left of a wide pane.
  auto* text = new QWidget(body);
  text->setMaximumWidth(kColumnWidth);
  text->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  row->addWidget(text, 1);
  row->addStretch(0);
  auto* column = new QVBoxLayout(text);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  scroll->setWidget(body);

  if (key == QLatin1String("summary")) {
    // The owner always gets the card. For a shared overview it appears only when it has something
    // to tell: an error, notes that were left out, or the changes since an earlier version.
    const bool card = !shared() || error_ || !rows(recordMember(data_, "omissions")).empty() ||
                      (out && !overviewMember(*out, "parent_revision_id").is_null());
    if (card) {
      column->addWidget(controlsCard(out));
      column->addSpacing(static_cast<int>(gap(24)));
    }
  }

  auto* heading = new QHBoxLayout;
  heading->addWidget(styledLabel(sectionLabel(key), "headline", text), 1);
  if (!shared() && out) {
    QPushButton* edit = themedButton(QStringLiteral("Edit"), "text", text);
    setThemedIcon(edit, Icon::pencil);
    edit->setEnabled(!blocked());
    // `this->` is required, because the local button of the same name hides the method.
    connect(edit, &QPushButton::clicked, this, [this, key] { runDetached(this->edit(key)); });
    heading->addWidget(edit);
  }
  column->addLayout(heading);
  column->addSpacing(static_cast<int>(gap(16)));

  // Without an overview the list is empty, so the loop below, which dereferences `out`, runs only
  // when there is one.
  const std::vector<Value> items =
      out ? rows(recordMember(overviewMember(*out, "draft"), key.toStdString())) : std::vector<Value>();
  if (items.empty()) {
    // Tells a notebook without an overview from a version whose section is empty; the latter
    // reads, for example, "No decisions in this version."
    const QString empty = !out ? kNoOverview
                               : QStringLiteral("No ") +
                                     (key == QLatin1String("summary") ? QStringLiteral("summary") : key) +
                                     QStringLiteral(" in this version.");
    column->addWidget(wrappedLabel(empty, nullptr, text));
  }
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) column->addSpacing(compact ? 24 : 32);
    sectionItem(column, key, items[i], *out);
  }
  column->addStretch(1);
  return scroll;
}

void NotebookOverviewScreen::sectionItem(QVBoxLayout* column, const QString& key, const Value& item,
                                         const Value& output) {
  const bool compact = gap(1) < 1;
  QWidget* widget = column->parentWidget();
  auto* text = new ContentText(itemText(item), true, widget);
  text->setFont((inputs_.shell ? *inputs_.shell : WorkspaceShell::plain()).readingFont(*this));
  column->addWidget(text);

  // Such an item rests on the notes as a whole rather than on a passage. Its evidence chips
  // therefore show no time and open the note without a place in it.
  const bool inputsScoped = overviewText(overviewMember(item, "source_scope")) == QLatin1String("notebook_inputs");
  const std::vector<Value> cited = overviewSources(output, item);
  const std::optional<Value> answer = answerSource(output, item);
  const bool actions = key == QLatin1String("actions");
  const bool questions = key == QLatin1String("questions");
  // The distance is added just when a line or chip follows the text; otherwise it would add to the
  // gap that section() puts between items.
  if (actions || questions || inputsScoped || !cited.empty() || recordMember(item, "answer_source"))
    column->addSpacing(compact ? 9 : 12);
  if (actions) {
    const QString owner = overviewText(overviewMember(item, "owner"));
    const QString due = overviewText(overviewMember(item, "due_date"));
    column->addWidget(smallLabel(QStringLiteral("Owner: ") + (owner.isEmpty() ? QStringLiteral("Unassigned") : owner) +
                                     QStringLiteral(" · Due: ") + (due.isEmpty() ? QStringLiteral("No date") : due),
                                 widget));
  }
  if (inputsScoped)
    column->addWidget(smallLabel(QStringLiteral("Input notes · no specific passage matched"), widget));
  if (questions) {
    column->addWidget(smallLabel(
        answer ? QStringLiteral("Answered in ") + overviewText(overviewMember(*answer, "title")) +
                     QStringLiteral(" · ") + overviewDate(recordMember(*answer, "created_at_unix_ms"))
               : QStringLiteral("Open"),
        widget));
  }
  // A question counts as answered when its answer's source was found. That source gets a chip
  // after the evidence, with its time even if the item itself rests on whole notes.
  if (cited.empty() && !answer) return;
  auto* chips = new QWidget(widget);
  auto* row = new FlowLayout(chips, 8);
  for (const Value& source : cited) row->addWidget(sourceChip(source, inputsScoped, chips));
  if (answer) row->addWidget(sourceChip(*answer, false, chips));
  column->addSpacing(8);
  column->addWidget(chips);
}

// A title "Budget" whose first passage starts at 75000 ms gives "Budget · 01:15". Without a
// passage or a start time the title stands alone, as it does for a chip that stands for a whole
// note.
QWidget* NotebookOverviewScreen::sourceChip(const Value& source, bool contextOnly, QWidget* parent) {
  QString label = translatedText(this, overviewText(overviewMember(source, "title")));
  if (!contextOnly) {
    const Value& passages = overviewMember(source, "passages");
    const Value* first = passages.is_array() && !passages.as_array().empty() ? &passages.as_array().front() : nullptr;
    const std::optional<std::int64_t> start =
        first ? overviewMember(*first, "start_ms").to_i64() : std::optional<std::int64_t>();
    if (start) label += QStringLiteral(" · ") + overviewChipTime(*start);
  }
  // The whole label shows, wrapped within the row when a long title needs
  // more than the row's width, so the passage's time is never cut off.
  QPushButton* chip = laidOutButton(parent);
  chip->setObjectName(QStringLiteral("sourceChip"));
  chip->setProperty("kind", QStringLiteral("text"));
  chip->setCursor(Qt::PointingHandCursor);
  chip->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
  // The text sits in a child label and not in the button itself, so a screen reader needs it set
  // here.
  chip->setAccessibleName(label);
  auto* line = new QHBoxLayout(chip);
  auto* icon = new QLabel(chip);
  setThemedIcon(icon, Icon::link, chip->style()->pixelMetric(QStyle::PM_ButtonIconSize));
  line->addWidget(icon, 0, Qt::AlignTop);
  QLabel* text = new ChipLabel(label, chip);
  line->addWidget(text, 1);
  // Clicks on the icon or the text go through to the button below them.
  for (QLabel* part : {icon, text}) part->setAttribute(Qt::WA_TransparentForMouseEvents);
  // A copy, because `source` refers to a local of sectionItem() that is gone when the chip is
  // clicked.
  const Value copy = source;
  connect(chip, &QToolButton::clicked, this, [this, copy, contextOnly] {
    if (!contextOnly) {
      openSource(copy);
    } else if (inputs_.onOpen) {
      inputs_.onOpen(overviewText(overviewMember(copy, "document_id")), std::nullopt);
    }
  });
  return chip;
}

// Opens the note at the first passage of the source. The note's id is written into the passage, so
// the passage alone tells where it belongs; without a usable passage the note opens with no place
// given.
void NotebookOverviewScreen::openSource(const Value& source) {
  const Value& id = overviewMember(source, "document_id");
  if (!id.is_string() || !inputs_.onOpen) return;
  const Value& passages = overviewMember(source, "passages");
  std::optional<Value> passage;
  if (passages.is_array() && !passages.as_array().empty() && passages.as_array().front().is_object()) {
    passage = passages.as_array().front();
    passage->set("document_id", id);
  }
  inputs_.onOpen(overviewText(id), std::move(passage));
}

// Offers the host its present selector while the card stays as it is. Getting the same widget or
// none back means that nothing needs to change; another one takes its place in the card.
void NotebookOverviewScreen::followChoice() {
  if (!choice_ || !inputs_.processingChoice) return;
  QWidget* card = choice_->parentWidget();
  QWidget* again = inputs_.processingChoice(card, choice_);
  if (!again || again == choice_) return;
  // replaceWidget() returns the layout item of the old widget and leaves it to the caller, hence
  // the delete. The widget itself is not deleted by this and is released in the next two steps.
  delete card->layout()->replaceWidget(choice_, again);
  choice_->hide();
  choice_->deleteLater();
  choice_ = again;
}

// Has no parent at first; section() gives it one by adding it to its column. Error, omissions and
// changes are shown to a reader too, while the buttons, the selector and the preference are the
// owner's.
QWidget* NotebookOverviewScreen::controlsCard(const std::optional<Value>& output) {
  auto* card = new QFrame;
  card->setObjectName(QStringLiteral("overviewControls"));
  card->setFrameShape(QFrame::StyledPanel);
  auto* column = new QVBoxLayout(card);
  const int margin = static_cast<int>(gap(16));
  column->setContentsMargins(margin, margin, margin, margin);
  column->setSpacing(static_cast<int>(gap(8)));
  if (error_) {
    QLabel* error = wrappedLabel(*error_, nullptr, card);
    setStyleRole(error, "tone", QStringLiteral("error"));
    column->addWidget(error);
  }
  const std::int64_t notes = static_cast<std::int64_t>(rows(recordMember(data_, "notes")).size());
  const std::int64_t omissions = static_cast<std::int64_t>(rows(recordMember(data_, "omissions")).size());
  if (!shared()) {
    auto* row = new QHBoxLayout;
    QPushButton* create =
        themedButton(output ? QStringLiteral("Update overview") : QStringLiteral("Create notebook overview"), "filled",
                     card);
    setThemedIcon(create, Icon::sparkle);
    // Equal counts mean that no note can contribute: with 4 notes and 4 omissions there is nothing
    // to read yet, and an empty notebook, 0 and 0, is covered as well.
    create->setEnabled(!blocked() && inputs_.onGenerate && notes != omissions);
    connect(create, &QPushButton::clicked, this, [this] { runDetached(generate()); });
    row->addWidget(create);
    if (recordFlag(data_, "stale")) {
      // A stale overview can have no new notes, when existing ones were edited or removed; a count
      // below 1 therefore gets the general wording.
      const std::int64_t added = overviewCount(data_, "new_notes");
      const QString text = added < 1 ? QStringLiteral("Notes changed since this overview")
                                     : QString::number(added) + QStringLiteral(" new notes since this overview");
      QLabel* chip = styledLabel(text, "label", card);
      chip->setObjectName(QStringLiteral("staleChip"));
      row->addWidget(chip);
    }
    row->addStretch(1);
    column->addLayout(row);
    if (inputs_.processingChoice) {
      // Null asks for a new selector, since the card is new. followChoice() later passes the one
      // kept here.
      choice_ = inputs_.processingChoice(card, nullptr);
      if (choice_) column->addWidget(choice_);
    }
    // With a selector the place of processing can be seen there, so this line is needed only
    // during a generation or when the host offers no selector. With 5 notes, 2 of them omitted, it
    // reads "Reading 3 notes on this device" if the host names no other place.
    if (generating_ || !inputs_.processingChoice) {
      const std::optional<QString> where =
          inputs_.processingDescription ? inputs_.processingDescription() : std::optional<QString>();
      column->addWidget(smallLabel(
          generating_ ? QStringLiteral("Reading ") + QString::number(notes - omissions) + QStringLiteral(" notes on ") +
                            where.value_or(QStringLiteral("this device"))
                      : QStringLiteral("Process on: ") + where.value_or(QStringLiteral("This device · installed model")),
          card));
    }
  }
  if (omissions > 0) {
    column->addWidget(smallLabel(QString::number(omissions) + QStringLiteral(" notes not generated yet · Generate them first"),
                                 card));
  }
  // A first version has no parent to compare with. The last placeholder is the plural ending: "1
  // question answered", "2 questions answered".
  if (output && !overviewMember(*output, "parent_revision_id").is_null()) {
    const Value& changes = overviewMember(*output, "changes");
    const std::int64_t answered = overviewCount(changes, "questions_answered");
    column->addWidget(smallLabel(QStringLiteral("Since last version: +%1 topics · %2 to-dos added · %3 to-dos done · "
                                                "%4 question%5 answered")
                                     .arg(overviewCount(changes, "topics_added"))
                                     .arg(overviewCount(changes, "tasks_added"))
                                     .arg(overviewCount(changes, "tasks_done"))
                                     .arg(answered)
                                     .arg(answered == 1 ? QString() : QStringLiteral("s")),
                                 card));
  }
  if (!shared()) {
    auto* automatic = new WrappingCheckBox(QStringLiteral("Automatically update when a note is generated"), card);
    // The stored value is set before the signal is connected, so drawing the card does not itself
    // save the preference.
    automatic->setChecked(recordFlag(data_, "auto_update"));
    automatic->setEnabled(!blocked());
    connect(automatic, &QCheckBox::toggled, this, [this](bool on) { runDetached(setAutoUpdate(on)); });
    column->addWidget(automatic);
  }
  return card;
}

}  // namespace zelvan::ui

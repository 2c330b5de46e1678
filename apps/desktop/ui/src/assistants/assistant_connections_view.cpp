/*
 * Shows which AI assistants may read the notebook and lets the user connect, change, pause or
 * disconnect them. The view loads grants and connection states from the Assistants service into
 * its fields and draws a card per client from them; a change or a closed dialog is followed by
 * another load. The modal dialog keeps a draft of scope and permissions and saves it in a fixed
 * order: create the grant, connect the client, enable the grant, and clean up if a step fails.
 * Both are coroutine driven, so after a wait they check that their object is still there before
 * touching it.
 */
#include "assistants/assistant_connections_view.h"

#include <QCheckBox>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <exception>
#include <utility>

#include "assistants/assistants_interface.h"
#include "engine/lifetime.h"
#include "engine/storage_failure.h"
#include "engine/waits.h"
#include "widgets/controls.h"
#include "widgets/icons.h"
#include "widgets/theme.h"

namespace zelvan::ui {

using core::json::Value;

namespace {

const QString kConnectionFailed = QStringLiteral("The connection could not be updated. Please try again.");

// Null for a missing key and also for a value that is not an object, so the helpers below need no
// check of their own. The pointer leads into the map and lives no longer than it.
const Value* assistantMember(const Value& map, std::string_view key) {
  return map.is_object() ? map.find(key) : nullptr;
}

// A missing member or one of another type reads as false, so an incomplete grant shows as having
// fewer rights, never more.
bool assistantFlag(const Value& map, std::string_view key) {
  const Value* member = assistantMember(map, key);
  return member && member->is_bool() && member->as_bool();
}

QString assistantText(const Value& map, std::string_view key) {
  const Value* member = assistantMember(map, key);
  return member && member->is_string() ? QString::fromStdString(member->as_string()) : QString();
}

// Gives a shared empty object when the member is missing, so lookups can be chained. Otherwise the
// reference points into the map, so do not keep the result of a call on a temporary.
const Value& assistantObject(const Value& map, std::string_view key) {
  static const Value empty = Value::object();
  const Value* member = assistantMember(map, key);
  return member && member->is_object() ? *member : empty;
}

// Entries that are not strings are skipped. A grant without a list of ids, such as one for all
// notes, gives an empty list.
QStringList scopeIds(const Value& grant) {
  QStringList ids;
  const Value* list = assistantMember(assistantObject(grant, "scope"), "ids");
  if (list && list->is_array()) {
    for (const Value& id : list->as_array()) {
      if (id.is_string()) ids << QString::fromStdString(id.as_string());
    }
  }
  return ids;
}

// The failure's sentence, or the general one for anything else.
QString failureText(const std::exception_ptr& failure) {
  // An exception_ptr can be examined only by throwing it again. A StorageFailure carries a
  // sentence meant for the user; the text of other exceptions is not shown.
  try {
    std::rethrow_exception(failure);
  } catch (const StorageFailure& storage) {
    return storage.message();
  } catch (...) {
    return kConnectionFailed;
  }
}

QPushButton* assistantButton(const QString& text, const char* kind, bool enabled, QWidget* parent) {
  QPushButton* button = themedButton(text, kind, parent);
  button->setAccessibleName(text);
  button->setEnabled(enabled);
  return button;
}

// The state is set before the caller connects the toggled signal, so building a form does not run
// the handlers.
QCheckBox* assistantOption(const QString& text, bool checked, QWidget* parent) {
  auto* box = new ElidedCheckBox(text, parent);
  box->setChecked(checked);
  return box;
}

// Fails as a paused setup once the dialog is gone, else as it says.
void ensureStillAllowed(const QPointer<AssistantAccessDialog>& dialog) {
  // A free function on a guarded pointer, because after a wait the dialog may already be deleted
  // and a member call on it would be invalid.
  if (!dialog) throw StorageFailure(QStringLiteral("paused"), AssistantAccessDialog::kPaused);
  dialog->ensureAllowed();
}

}  // namespace

namespace assistant_labels {

// A grant is tied to its client by nothing but its name, which must equal the display name
// exactly; save() creates grants under that same name. Without a match the view gives the grant a
// card of its own.
std::optional<AssistantClient> clientOf(const Value& grant) {
  const QString name = assistantText(grant, "name");
  for (const AssistantClient client : kAssistantClients) {
    if (name == assistantClientDisplayName(client)) return client;
  }
  return std::nullopt;
}

// A null status means that the connection was not checked, which differs from checked and not
// connected. Whether access is paused is mentioned for a connected client; without a connection
// that line alone is shown.
QString stateLine(const Value& grant, const AssistantConnectionStatus* status) {
  const bool enabled = assistantFlag(grant, "enabled");
  if (!status) {
    return QStringLiteral("Access ") + (enabled ? QStringLiteral("enabled") : QStringLiteral("paused")) +
           QStringLiteral(" · connection not verified");
  }
  if (!status->connected) return QStringLiteral("Connection not configured");
  return enabled ? QStringLiteral("Configured") : QStringLiteral("Configured · access paused");
}

// Anything but all_notes is treated as a selection and counted. One id with no further rights
// gives "1 selected note · Read access", and no id gives "0 selected notes".
QString accessLine(const Value& grant) {
  const Value& scope = assistantObject(grant, "scope");
  QString scopeText;
  if (assistantText(scope, "kind") == u"all_notes") {
    scopeText = QStringLiteral("All notes");
  } else {
    const qsizetype count = scopeIds(grant).size();
    scopeText = QString::number(count) + QStringLiteral(" selected ") +
                (count == 1 ? QStringLiteral("note") : QStringLiteral("notes"));
  }
  const Value& permissions = assistantObject(grant, "permissions");
  // The right to create notes includes task edits, so it has to be tested first; otherwise such a
  // grant would be described by the smaller right.
  const QString access = assistantFlag(permissions, "create_notes") ? QStringLiteral("Read, task edits and new notes")
                         : assistantFlag(permissions, "write")      ? QStringLiteral("Read and task edits")
                                                                    : QStringLiteral("Read access");
  return scopeText + QStringLiteral(" · ") + access;
}

}  // namespace assistant_labels

// The draft starts from the existing grant, or from the defaults of the fields when there is none.
// grant_ is copied from inputs_, because the parameter has been moved from by then.
AssistantAccessDialog::AssistantAccessDialog(AssistantAccessInputs inputs, QWidget* parent)
    : ResultDialog(parent), inputs_(std::move(inputs)), grant_(inputs_.grant) {
  setModal(true);
  setObjectName(QStringLiteral("assistantAccess"));
  // Records whose permission the dialog was opened under. ensureAllowed() compares with it later,
  // so a save stops if the identity changes while the dialog is open.
  if (inputs_.identity) permissionContext_ = inputs_.identity();
  if (grant_) {
    allNotes_ = assistantText(assistantObject(*grant_, "scope"), "kind") == u"all_notes";
    selected_ = scopeIds(*grant_);
    const Value& permissions = assistantObject(*grant_, "permissions");
    transcript_ = assistantFlag(permissions, "transcript");
    personal_ = assistantFlag(permissions, "personal");
    createNotes_ = assistantFlag(permissions, "create_notes");
    // Restores the rule that creating notes implies writing, even for a grant that has the first
    // flag without the second.
    write_ = assistantFlag(permissions, "write") || createNotes_;
  }
  auto* outer = new QVBoxLayout(this);
  // The content has a layout of its own, so render() can empty and refill it while the outer
  // layout stays.
  body_ = new QVBoxLayout;
  outer->addLayout(body_);
  setFixedWidth(520);
  if (inputs_.changes) connect(inputs_.changes, &IntegrationChanges::changed, this, [this] { render(); });
  // Drawn once before the notes arrive, so the dialog opens with its title and buttons instead of
  // blank.
  render();
  runDetached(loadNotes());
}

// Without a callback nothing restricts the dialog, so it counts as allowed.
bool AssistantAccessDialog::allowedNow() const { return !inputs_.allowed || inputs_.allowed(); }

// Called between the steps of a save. A closed dialog, a request to cancel, a pause and a changed
// identity all end in the same paused failure; save() then decides what to undo.
void AssistantAccessDialog::ensureAllowed() const {
  const bool same = !inputs_.identity || inputs_.identity() == permissionContext_;
  if (closed() || cancelRequested_ || !allowedNow() || !same) {
    throw StorageFailure(QStringLiteral("paused"), kPaused);
  }
}

QCoro::Task<Records> AssistantAccessDialog::readNotes() {
  const Lifetime life(this, [this] { return !closed(); });
  // Dropping the old list shows the progress bar and also blocks saving, since canSave() needs
  // loaded notes.
  notes_.reset();
  notesFailed_ = false;
  render();
  std::optional<Records> read;
  std::exception_ptr failure;
  try {
    // The exception is caught and kept so that the dialog can show the failure first; it is passed
    // on to the caller at the end.
    read = co_await inputs_.readNotes();
  } catch (...) {
    failure = std::current_exception();
  }
  // The dialog may have been closed or deleted during the wait. The fields are touched only if it
  // was not, while the caller gets the result either way.
  if (life) {
    if (read) {
      notes_ = *read;
    } else {
      notesFailed_ = true;
    }
    render();
  }
  if (failure) std::rethrow_exception(failure);
  co_return Records(std::move(*read));
}

// The failure is already on the screen with a Retry button, so here it is logged and goes no
// further.
QCoro::Task<> AssistantAccessDialog::loadNotes() {
  try {
    co_await readNotes();
  } catch (...) {
    logCaught();
  }
}

// For all notes the ids are left out even if some are ticked underneath. selected_ keeps them, so
// unticking "All current and future notes" brings the former choice back.
Value AssistantAccessDialog::scope() const {
  Value scope = Value::object();
  if (allNotes_) {
    scope.set("kind", "all_notes");
    return scope;
  }
  scope.set("kind", "documents");
  Value ids = Value::array();
  for (const QString& id : selected_) ids.push(id.toStdString());
  scope.set("ids", std::move(ids));
  return scope;
}

// Reading is always granted, and writing is set whenever notes may be created, so the service
// never receives create_notes without write.
Value AssistantAccessDialog::permissions() const {
  Value permissions = Value::object();
  permissions.set("read", true);
  permissions.set("transcript", transcript_);
  permissions.set("personal", personal_);
  permissions.set("write", write_ || createNotes_);
  permissions.set("create_notes", createNotes_);
  return permissions;
}

// Saving needs the loaded notes and a choice. With no single note selected, only access to all
// notes can be saved, which is also the one choice in an empty notebook.
bool AssistantAccessDialog::canSave() const {
  return !saving_ && notes_ && allowedNow() && (allNotes_ || !selected_.isEmpty());
}

// This setter and the next keep one rule: creating notes requires writing. Turning writing off
// therefore also turns creating off.
void AssistantAccessDialog::setWrite(bool on) {
  write_ = on;
  if (!on) createNotes_ = false;
  refresh();
}

// Turning creating on turns writing on. Turning it off leaves writing as it is, because that right
// also stands alone.
void AssistantAccessDialog::setCreateNotes(bool on) {
  createNotes_ = on;
  if (on) write_ = true;
  refresh();
}

QCoro::Task<> AssistantAccessDialog::save() {
  if (saving_ || !notes_ || !allowedNow() || !inputs_.assistants) co_return;
  // From here on the coroutine works with local copies and this guarded pointer, since the dialog
  // can be deleted during each wait below.
  QPointer<AssistantAccessDialog> self(this);
  Assistants* service = inputs_.assistants;
  const AssistantClient client = inputs_.client;
  saving_ = true;
  cancelRequested_ = false;
  message_.reset();
  render();
  // The draft is read once before the first wait, so the grant and the later update carry the same
  // rights.
  const Value scope = this->scope();
  const Value permissions = this->permissions();
  std::optional<QString> made;
  bool changed = false;
  bool enabling = false;
  QString closing;
  std::exception_ptr failure;
  try {
    ensureStillAllowed(self);
    QString id;
    if (grant_) {
      id = assistantText(*grant_, "id");
    } else {
      const QString name = assistantClientDisplayName(client);
      // A new grant is needed first because the client is connected under its id. An existing
      // grant keeps its id, and its new rights are not sent until the update below.
      const Value grant = co_await service->grant(name, permissions, scope);
      id = assistantText(grant, "id");
      // Noted before the next check can throw. Otherwise a cancel at this moment would leave a
      // grant that the cleanup does not know about.
      made = id;
    }
    ensureStillAllowed(self);
    const AssistantConnectionResult connected = co_await service->connectClient(client, id);
    changed = connected.changed;
    // An answer without a connection is no exception by itself. It is turned into one so that it
    // takes the same way through the cleanup, with the service's own sentence as the message.
    if (!connected.connected) throw StorageFailure(QStringLiteral("connection_unavailable"), connected.message);
    ensureStillAllowed(self);
    // Set before the call and not after it: if the update throws, it is unknown whether access was
    // switched on, and the cleanup has to assume that it was.
    enabling = true;
    co_await service->update(id, true, permissions, scope);
    // Catches a cancel that came during the update. The grant is enabled by then, so the cleanup
    // takes it back.
    ensureStillAllowed(self);
    closing = connected.message;
  } catch (...) {
    failure = std::current_exception();
  }
  // A coroutine cannot wait inside a catch block, so the failure is carried out of it and the
  // cleanup runs from here.
  if (!failure) {
    if (self) finishWith(closing);
    co_return;
  }
  QString message = failureText(failure);
  co_await cleanUp(self, service, client, made, changed, enabling, std::move(message));
}

// All arguments are taken by value, so they stay valid in the coroutine even if the dialog is
// deleted while it waits. The dialog is reached through self and checked again after each wait.
QCoro::Task<> AssistantAccessDialog::cleanUp(QPointer<AssistantAccessDialog> self, Assistants* service,
                                             AssistantClient client, std::optional<QString> made, bool changed,
                                             bool enabling, QString message) {
  bool failed = false;
  try {
    // A grant made by this save is revoked as a whole, even if the dialog is gone.
    if (made) {
      co_await service->revoke(*made);
    } else if ((changed || enabling) && self && self->grant_) {
      const QString id = assistantText(*self->grant_, "id");
      co_await service->disconnectClient(client, id);
      // The old grant is no longer used, so the title changes from Manage to Connect and the next
      // attempt creates a new grant.
      if (self) self->grant_.reset();
    }
  } catch (...) {
    failed = true;
  }
  // The first failure stays the main message, and the failed cleanup is added behind it.
  if (failed) message += kCleanupFailed;
  if (!self || self->closed()) co_return;
  // A cancel closes the dialog once everything is undone. If the cleanup failed, the dialog stays
  // open so that the user can read about it.
  if (self->cancelRequested_ && !failed) {
    self->finishWith(kCancelled);
    co_return;
  }
  // Releases the form for another attempt, with the draft as the user left it.
  self->saving_ = false;
  self->message_ = std::move(message);
  self->render();
}

void AssistantAccessDialog::render() {
  if (closed()) return;
  setWindowTitle((grant_ ? QStringLiteral("Manage ") : QStringLiteral("Connect ")) +
                 assistantClientDisplayName(inputs_.client));
  setAccessibleName(windowTitle());
  // These lists and pointers refer to widgets that clearLayout() is about to remove. They are
  // emptied first so that refresh() cannot reach a dead box, also when this drawing creates no
  // form.
  options_.clear();
  noteBoxes_.clear();
  writeBox_ = createBox_ = nullptr;
  cancelButton_ = connectButton_ = nullptr;
  clearLayout(body_);

  body_->addWidget(styledLabel(windowTitle(), "title", this));
  // Three states: failed with a retry, still loading, or loaded with the form. The buttons below
  // are drawn in each of them.
  if (!notes_) {
    if (notesFailed_) {
      body_->addWidget(wrappedLabel(QStringLiteral("Notes could not be loaded. Access has not changed."), nullptr, this));
      QPushButton* retry = assistantButton(QStringLiteral("Retry"), "text", true, this);
      connect(retry, &QPushButton::clicked, this, [this] { runDetached(loadNotes()); });
      body_->addWidget(retry);
    } else {
      auto* progress = new QProgressBar(this);
      // A range from 0 to 0 makes Qt show a busy bar without a percentage.
      progress->setRange(0, 0);
      progress->setAccessibleName(QStringLiteral("Loading notes"));
      body_->addWidget(progress);
    }
  } else {
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFixedHeight(360);
    auto* form = new QWidget;
    auto* column = new QVBoxLayout(form);
    column->addWidget(wrappedLabel(QStringLiteral("Choose the notes this assistant can read. Note text, summaries, "
                                                  "decisions, actions, questions, tasks and file names are included."),
                                   nullptr, form));
    QCheckBox* transcript = assistantOption(QStringLiteral("Include transcripts"), transcript_, form);
    // No refresh here or for personal notes, as no other control depends on these two choices.
    connect(transcript, &QCheckBox::toggled, this, [this](bool on) { transcript_ = on; });
    QCheckBox* personal = assistantOption(QStringLiteral("Include personal notes"), personal_, form);
    connect(personal, &QCheckBox::toggled, this, [this](bool on) { personal_ = on; });
    QCheckBox* write = writeBox_ = assistantOption(QStringLiteral("Allow creating and updating tasks"), write_, form);
    connect(write, &QCheckBox::toggled, this, [this](bool on) { setWrite(on); });
    QCheckBox* create = createBox_ = assistantOption(QStringLiteral("Allow creating new notes"), createNotes_, form);
    create->setAccessibleDescription(QStringLiteral("Includes creating and updating tasks."));
    connect(create, &QCheckBox::toggled, this, [this](bool on) { setCreateNotes(on); });
    // options_ gathers the boxes that a running save locks. The boxes for single notes are kept
    // apart, because they are also locked while all notes are chosen.
    for (QCheckBox* box : {transcript, personal, write, create}) {
      column->addWidget(box);
      options_.push_back(box);
    }
    column->addWidget(styledLabel(QStringLiteral("Includes creating and updating tasks."), "caption", form));
    column->addWidget(divider(Qt::Horizontal, form));
    QCheckBox* all = assistantOption(QStringLiteral("All current and future notes"), allNotes_, form);
    connect(all, &QCheckBox::toggled, this, [this](bool on) {
      allNotes_ = on;
      refresh();
    });
    column->addWidget(all);
    options_.push_back(all);
    for (const Value& note : *notes_) {
      const QString id = assistantText(note, "id");
      QCheckBox* box = assistantOption(assistantText(note, "title"), allNotes_ || selected_.contains(id), form);
      // The id is captured by value, since the list of notes may be replaced while the box still
      // exists.
      connect(box, &QCheckBox::toggled, this, [this, id](bool on) {
        // While all notes are chosen, the ticks are only a display of that choice and must not get
        // into the selection.
        if (allNotes_) return;
        // Removing first and then adding keeps each id in the list at most once, however often the
        // box is switched.
        selected_.removeAll(id);
        if (on) selected_ << id;
        refresh();
      });
      column->addWidget(box);
      noteBoxes_.emplace_back(box, id);
    }
    if (notes_->empty()) {
      column->addWidget(wrappedLabel(QStringLiteral("There are no notes yet. You can choose access to future notes."),
                                     nullptr, form));
    }
    column->addStretch(1);
    scroll->setWidget(form);
    body_->addWidget(scroll);
  }

  const std::optional<QString> reason = inputs_.pausedReason ? inputs_.pausedReason() : std::nullopt;
  QHBoxLayout* actions = dialogActionRow(reason, message_, this);
  cancelButton_ = themedButton(QStringLiteral("Cancel"), "text", this);
  connect(cancelButton_, &QPushButton::clicked, this, [this] { cancel(); });
  actions->addWidget(cancelButton_);
  connectButton_ = themedButton(QStringLiteral("Connect"), "filled", this);
  connect(connectButton_, &QPushButton::clicked, this, [this] { runDetached(save()); });
  actions->addWidget(connectButton_);
  body_->addLayout(actions);
  // The boxes were built enabled; this last step applies a running save, the lock on single notes
  // and the state of the buttons.
  refresh();
}

// Brings the existing controls in line with the fields without rebuilding them, so the scroll
// position and the focus survive a click on a box.
void AssistantAccessDialog::refresh() {
  if (connectButton_) {
    connectButton_->setText(saving_ ? QStringLiteral("Connecting…") : QStringLiteral("Connect"));
    connectButton_->setAccessibleName(connectButton_->text());
    connectButton_->setEnabled(canSave());
  }
  if (cancelButton_) {
    const bool cancelling = saving_ && cancelRequested_;
    // After a request to cancel, the button stays locked until the running step returns, as the
    // save notices the request between its steps.
    cancelButton_->setText(cancelling ? QStringLiteral("Cancelling…") : QStringLiteral("Cancel"));
    cancelButton_->setAccessibleName(cancelButton_->text());
    cancelButton_->setEnabled(!cancelling);
  }
  for (QCheckBox* box : options_) box->setEnabled(!saving_);
  setCheckedQuietly(writeBox_, write_);
  setCheckedQuietly(createBox_, createNotes_);
  // With all notes chosen, every row is ticked and locked. When that is switched off, the rows go
  // back to the ids in selected_.
  for (const auto& [box, id] : noteBoxes_) {
    setCheckedQuietly(box, allNotes_ || selected_.contains(id));
    box->setEnabled(!saving_ && !allNotes_);
  }
}

AssistantConnectionsView::AssistantConnectionsView(AssistantConnectionsInputs inputs, QWidget* parent)
    : QWidget(parent), inputs_(std::move(inputs)) {
  setObjectName(QStringLiteral("assistantConnections"));
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(0, 0, 0, 0);
  if (inputs_.view.changes) {
    connect(inputs_.view.changes, &IntegrationChanges::changed, this, [this] { sourceChanged(); });
  }
  // Coming back to the application loads the states again, so a client's settings that were edited
  // in another program meanwhile show up without a click.
  if (auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    connect(application, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
      if (state == Qt::ApplicationActive) foreground();
    });
  }
  render();
  runDetached(load());
}

// Both values end the work that is still waiting: reload() finds its condition false and stops,
// and a late render() returns at once.
AssistantConnectionsView::~AssistantConnectionsView() {
  gone_ = true;
  ++generation_;
}

bool AssistantConnectionsView::allowed() const { return !inputs_.view.available || inputs_.view.available(); }

void AssistantConnectionsView::sourceChanged() {
  // Rebuilding the cards on each notice would take the buttons from under
  // the user's pointer.
  if (connectionSourceState(inputs_.view) != shownSource_) render();
}

// Skipped during a change or an open dialog, since both end with a load of their own.
void AssistantConnectionsView::foreground() {
  if (!busy_ && !dialogOpen_) runDetached(load());
}

// A load started by the user or by the application clears an old error. change() calls
// reload(false) instead, so that its own error stays readable.
QCoro::Task<> AssistantConnectionsView::load() { return reload(true); }

QCoro::Task<> AssistantConnectionsView::reload(bool clearError) {
  // Only the newest reload may write its result. If one starts with 5 and another follows with 6,
  // the first finds 5 != 6 after its wait and stops, so older data cannot cover newer data.
  const std::uint64_t generation = ++generation_;
  const Lifetime life(this, [this, generation] { return !gone_ && generation == generation_; });
  Assistants* service = inputs_.assistants;
  if (!service) {
    loading_ = false;
    render();
    co_return;
  }
  // Everything is gathered in local variables and put into the fields together at the end, so a
  // failure halfway leaves the former cards complete.
  std::vector<Value> grants;
  std::map<AssistantClient, AssistantConnectionStatus> clientStatuses;
  std::map<QString, AssistantConnectionStatus> grantStatuses;
  std::exception_ptr failure;
  try {
    const Value listed = co_await service->list();
    const Value* list = assistantMember(listed, "grants");
    if (list && list->is_array()) {
      for (const Value& grant : list->as_array()) {
        if (grant.is_object()) grants.push_back(grant);
      }
    }
    // One status per client without a grant id, for the cards of clients that have no grant yet.
    for (const AssistantClient client : kAssistantClients) {
      const AssistantConnectionStatus status = co_await service->connectionStatus(client);
      clientStatuses.insert_or_assign(client, status);
    }
    for (const Value& grant : grants) {
      // A grant whose name matches no client has nothing to ask for. It stays without a status and
      // is shown as not verified.
      const std::optional<AssistantClient> client = assistant_labels::clientOf(grant);
      if (!client) continue;
      const QString id = assistantText(grant, "id");
      const std::optional<QString> grantId = id;
      const AssistantConnectionStatus status = co_await service->connectionStatus(*client, grantId);
      grantStatuses.insert_or_assign(id, status);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Must come before the first access to a field, because the view may be gone. A reload that was
  // overtaken by a newer one ends here too.
  if (!life) co_return;
  loading_ = false;
  if (failure) {
    error_ = failureText(failure);
  } else {
    grants_ = std::move(grants);
    clientStatuses_ = std::move(clientStatuses);
    grantStatuses_ = std::move(grantStatuses);
    if (clearError) error_.reset();
  }
  render();
}

// Runs one change at a time; a second click is dropped while one runs or a dialog is open. The
// action is taken by value, so it lives in the coroutine for as long as it runs.
QCoro::Task<> AssistantConnectionsView::change(Action action) {
  if (busy_ || dialogOpen_) co_return;
  const Lifetime life(this, [this] { return !gone_; });
  busy_ = true;
  error_.reset();
  notice_.reset();
  // Shows the progress bar and locks the buttons before the action starts.
  render();
  std::optional<QString> done;
  std::exception_ptr failure;
  try {
    done = co_await action();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!life) co_return;
  // The outcome shows at once: while a recording runs the grants cannot be
  // listed, and the reload waits until it ends.
  if (failure) {
    error_ = failureText(failure);
  } else {
    notice_ = done;
  }
  // Released before the reload, so the cards can be used again even if the listing takes long.
  busy_ = false;
  render();
  co_await reload(false);
}

// Applies the change to the list already on the screen, so the cards are right before the next
// reload arrives. An unknown id changes nothing.
void AssistantConnectionsView::showGrantChange(const QString& id, bool removed) {
  for (auto grant = grants_.begin(); grant != grants_.end(); ++grant) {
    if (assistantText(*grant, "id") != id) continue;
    if (removed) {
      grants_.erase(grant);
    } else {
      grant->set("enabled", false);
    }
    // Leaves at once: after the erase the loop's iterator is no longer valid.
    return;
  }
}

QCoro::Task<QString> AssistantConnectionsView::pauseAction(Value grant) {
  Assistants* service = inputs_.assistants;
  const Value permissions = assistantObject(grant, "permissions");
  const Value scope = assistantObject(grant, "scope");
  const QString id = assistantText(grant, "id");
  const Lifetime life(this);
  // The update takes the whole state of a grant, so the present rights and scope are sent along
  // unchanged and just the enabled flag becomes false.
  co_await service->update(id, false, permissions, scope);
  if (life) showGrantChange(id, false);
  co_return QStringLiteral("Assistant access paused.");
}

QCoro::Task<QString> AssistantConnectionsView::disconnectAction(Value grant) {
  Assistants* service = inputs_.assistants;
  const QString id = assistantText(grant, "id");
  const std::optional<AssistantClient> client = assistant_labels::clientOf(grant);
  const Lifetime life(this);
  // Without a known client there are no client settings to change, so revoking the grant is the
  // whole job.
  if (!client) {
    co_await service->revoke(id);
    if (life) showGrantChange(id, true);
    co_return QStringLiteral("Assistant access disconnected.");
  }
  const AssistantConnectionResult result = co_await service->disconnectClient(*client, id);
  // The card disappears even if the service kept an entry the user had edited; the returned
  // message tells the user about that.
  if (life) showGrantChange(id, true);
  co_return QString(result.message);
}

AssistantAccessInputs AssistantConnectionsView::dialogInputs(AssistantClient client, std::optional<Value> grant) {
  AssistantAccessInputs inputs;
  inputs.assistants = inputs_.assistants;
  inputs.client = client;
  inputs.grant = std::move(grant);
  inputs.readNotes = inputs_.view.listDocuments;
  inputs.changes = inputs_.view.changes;
  inputs.pausedReason = inputs_.view.pausedReason;
  inputs.identity = inputs_.view.identity;
  QPointer<AssistantConnectionsView> self(this);
  // The dialog asks this during its save, possibly while the view is being destroyed. The guarded
  // pointer and gone_ turn both cases into a plain no.
  inputs.allowed = [self] { return self && !self->gone_ && self->allowed(); };
  return inputs;
}

QCoro::Task<> AssistantConnectionsView::connectClient(AssistantClient client, std::optional<Value> grant) {
  // Checked again here because the click may come from a card drawn before the source was paused.
  if (busy_ || dialogOpen_ || !allowed() || !inputs_.assistants) co_return;
  const Lifetime life(this, [this] { return !gone_; });
  dialogOpen_ = true;
  render();
  // The dialog is a child of the view and can be deleted with it during the wait, so it is held by
  // a guarded pointer and tested before its result is read.
  QPointer<AssistantAccessDialog> dialog = new AssistantAccessDialog(dialogInputs(client, std::move(grant)), this);
  dialog_ = dialog;
  dialog->open();
  co_await whenFinished(dialog);
  std::optional<QString> result;
  if (dialog) {
    result = dialog->result();
    dialog->deleteLater();
  }
  if (!life) co_return;
  dialogOpen_ = false;
  // A dialog closed without a result also clears the previous notice, which no longer fits.
  notice_ = std::move(result);
  render();
  co_await load();
}

// Pause and Disconnect depend only on no other action running, so access can be taken back while
// the notebook is paused. Connect and Manage also need the permission of the source and a client
// that is supported and available.
void AssistantConnectionsView::grantActions(QVBoxLayout* lines, QWidget* card, const Value& grant) {
  const QString id = assistantText(grant, "id");
  const auto found = grantStatuses_.find(id);
  const AssistantConnectionStatus* status = found == grantStatuses_.end() ? nullptr : &found->second;
  const bool enabled = assistantFlag(grant, "enabled");
  const bool free = !busy_ && !dialogOpen_;
  lines->addWidget(wrappedLabel(assistant_labels::stateLine(grant, status), nullptr, card));
  lines->addWidget(wrappedLabel(assistant_labels::accessLine(grant), nullptr, card));
  if (status) lines->addWidget(wrappedLabel(status->message, nullptr, card));
  auto* buttons = new QHBoxLayout;
  if (const std::optional<AssistantClient> client = assistant_labels::clientOf(grant)) {
    const bool connected = status && status->connected;
    const bool usable = status && status->supported && status->available;
    QPushButton* manage = assistantButton(connected ? QStringLiteral("Manage access") : QStringLiteral("Connect"),
                                          "tonal", free && allowed() && usable, card);
    connect(manage, &QPushButton::clicked, this,
            [this, client = *client, grant] { runDetached(connectClient(client, grant)); });
    buttons->addWidget(manage);
  }
  if (enabled) {
    QPushButton* pause = assistantButton(QStringLiteral("Pause access"), "text", free, card);
    connect(pause, &QPushButton::clicked, this,
            [this, grant] { runDetached(change([this, grant] { return pauseAction(grant); })); });
    buttons->addWidget(pause);
  }
  QPushButton* disconnect = assistantButton(QStringLiteral("Disconnect"), "text", free, card);
  connect(disconnect, &QPushButton::clicked, this,
          [this, grant] { runDetached(change([this, grant] { return disconnectAction(grant); })); });
  buttons->addWidget(disconnect);
  buttons->addStretch(1);
  lines->addLayout(buttons);
}

void AssistantConnectionsView::render() {
  if (gone_) return;
  // The focus is noted before the widgets are removed and given back by comeBack() at the end, so
  // a rebuild does not throw keyboard users out of their place.
  focus_.leave();
  // Remembers which state of the source this drawing shows; sourceChanged() rebuilds only when the
  // state differs from it.
  shownSource_ = connectionSourceState(inputs_.view);
  clearLayout(column_);
  column_->addWidget(styledLabel(QStringLiteral("AI assistants"), "title", this));
  if (inputs_.view.pausedReason) {
    if (std::optional<QString> reason = inputs_.view.pausedReason()) column_->addWidget(wrappedLabel(*reason, nullptr, this));
  }
  if (loading_ || busy_) {
    auto* progress = new QProgressBar(this);
    progress->setRange(0, 0);
    progress->setAccessibleName(QStringLiteral("Loading assistant connections"));
    column_->addWidget(progress);
  }
  if (notice_) column_->addWidget(wrappedLabel(*notice_, nullptr, this));
  const bool free = !busy_ && !dialogOpen_;
  const int inset = static_cast<int>(workspaceGap(this, 12));
  // Returns the frame together with its layout, because new labels and buttons need the frame as
  // parent and the layout for their place.
  const auto newCard = [this, inset](const QString& title) {
    auto* card = new QFrame(this);
    setStyleRole(card, "surface", "card");
    auto* lines = new QVBoxLayout(card);
    lines->setContentsMargins(inset, inset, inset, inset);
    auto* heading = new QHBoxLayout;
    auto* icon = new QLabel(card);
    setThemedIcon(icon, Icon::sparkle, 20);
    heading->addWidget(icon);
    heading->addWidget(styledLabel(title, "title", card), 1);
    lines->addLayout(heading);
    column_->addWidget(card);
    return std::pair<QFrame*, QVBoxLayout*>(card, lines);
  };
  for (const AssistantClient client : kAssistantClients) {
    const QString name = assistantClientDisplayName(client);
    auto [card, lines] = newCard(name);
    if (client == AssistantClient::codex) {
      lines->addWidget(wrappedLabel(QStringLiteral("For local Work and Codex chats on this computer. ChatGPT web and "
                                                   "cloud chats require a separate connection."),
                                    nullptr, card));
    }
    bool owned = false;
    for (const Value& grant : grants_) {
      // A grant without a known client gives an empty optional, which equals no client, so it is
      // passed over here and drawn in the loop further down.
      if (assistant_labels::clientOf(grant) != client) continue;
      owned = true;
      lines->addWidget(divider(Qt::Horizontal, card));
      grantActions(lines, card, grant);
    }
    // A client with grants has its buttons in the sections above, one section per grant. The plain
    // Connect button below is for clients that have none.
    if (owned) continue;
    const auto found = clientStatuses_.find(client);
    const AssistantConnectionStatus* status = found == clientStatuses_.end() ? nullptr : &found->second;
    if (status && !status->message.isEmpty()) lines->addWidget(wrappedLabel(status->message, nullptr, card));
    // Before the first load there is no status, so the button stays locked until the client is
    // known to be supported and available.
    const bool usable = status && status->supported && status->available;
    QPushButton* connectButton =
        assistantButton(QStringLiteral("Connect ") + name, "tonal", !loading_ && free && allowed() && usable, card);
    connect(connectButton, &QPushButton::clicked, this, [this, client] { runDetached(connectClient(client)); });
    lines->addWidget(connectButton, 0, Qt::AlignLeft);
  }
  // Grants under a name that matches no client would otherwise be invisible. Their cards offer
  // Disconnect, and Pause while enabled, but no Connect.
  for (const Value& grant : grants_) {
    if (assistant_labels::clientOf(grant)) continue;
    auto [card, lines] = newCard(assistantText(grant, "name"));
    grantActions(lines, card, grant);
  }
  if (error_) {
    QLabel* error = wrappedLabel(*error_, nullptr, this);
    setStyleRole(error, "tone", "error");
    column_->addWidget(error);
  }
  QPushButton* check = assistantButton(QStringLiteral("Check connections"), "text", free && !loading_, this);
  setThemedIcon(check, Icon::refresh);
  connect(check, &QPushButton::clicked, this, [this] { runDetached(load()); });
  column_->addWidget(check, 0, Qt::AlignLeft);
  focus_.comeBack();
}

}  // namespace zelvan::ui

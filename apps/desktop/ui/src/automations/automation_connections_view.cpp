/*
 * Draws the automations panel and the two dialogs it opens, the editor of one rule and the
 * delivery history. Each of the three keeps its state in members and rebuilds its widgets from
 * them in render(). What the user does runs as a coroutine on the shared WebhookAutomations
 * service; after a wait it checks that its widget is still there before it stores a result and
 * draws again. Flags such as busy_, saving_ and dialogOpen_ keep actions from overlapping, and
 * generation counters let a newer load replace an older one. The label helpers at the top turn the
 * engine's JSON into the words shown.
 */
#include "automations/automation_connections_view.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QFrame>
#include <QLocale>
#include <QMessageBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>
#include <string>

#include "automations/automation_destinations.h"
#include "automations/automation_service.h"
#include "automations/webhook_automations.h"
#include "engine/lifetime.h"
#include "engine/medium_date.h"
#include "engine/storage_failure.h"
#include "engine/waits.h"
#include "widgets/controls.h"
#include "widgets/flow_layout.h"
#include "widgets/icons.h"
#include "widgets/theme.h"

namespace zelvan::ui {

namespace {

// The text member of an object; none when absent or not a text.
std::optional<QString> memberText(const core::json::Value& map, std::string_view key) {
  // find() is called on objects only. An empty text is still a text, so the defaults that callers
  // add with value_or() apply to a missing member but not to "".
  const core::json::Value* member = map.is_object() ? map.find(key) : nullptr;
  if (!member || !member->is_string()) return std::nullopt;
  return QString::fromStdString(member->as_string());
}

}  // namespace

namespace automation_labels {

using core::json::Value;

// The keys are stored in a rule's "trigger" and the texts are shown for them. The editor's list
// has the same order, and its first entry is what the list shows for a key it does not know.
const Label kTriggers[3] = {
    {"transcript_ready", "Transcript ready"},
    {"summary_ready", "Summary ready"},
    {"action_items_ready", "Action items ready"},
};

// The keys go into a rule's "sections". Each entry gives one check box in the editor, in this
// order, and the text used for that field on the panel and in the history.
const Label kFields[10] = {
    {"text", "My text"},           {"summary", "Summary"},
    {"actions", "Action items"},   {"decisions", "Decisions"},
    {"questions", "Open questions"}, {"transcript", "Transcript"},
    {"personal", "Personal notes"}, {"tasks", "Task board"},
    {"attachment_list", "File list"}, {"mind_map", "Mind map"},
};

namespace {

// The size is deduced from the table, so one function serves tables of different lengths. A null
// key, one that is not a text and one missing from the table all give the fallback; keys must
// match exactly, case included.
template <std::size_t N>
QString labelOf(const Label (&table)[N], const Value* key, const char* fallback) {
  if (key && key->is_string()) {
    for (const Label& label : table) {
      if (key->as_string() == label.key) return QString::fromUtf8(label.text);
    }
  }
  return QString::fromUtf8(fallback);
}

// The pointer leads into `map`, so it must not be kept longer than that value lives.
const Value* memberOf(const Value& map, std::string_view key) {
  return map.is_object() ? map.find(key) : nullptr;
}

bool textIs(const Value& map, std::string_view key, std::string_view text) {
  const Value* member = memberOf(map, key);
  return member && member->is_string() && member->as_string() == text;
}

}  // namespace

QString triggerLabel(const Value* trigger) { return labelOf(kTriggers, trigger, "Ready content"); }

QString fieldLabel(const Value& field) { return labelOf(kFields, &field, "Selected field"); }

// An unknown field still gets a place: ["summary","x"] gives "Summary, Selected field". A missing
// list gives an empty text.
QString fieldLabels(const Value* fields) {
  QStringList labels;
  if (fields && fields->is_array()) {
    for (const Value& field : fields->as_array()) labels << fieldLabel(field);
  }
  return labels.join(QStringLiteral(", "));
}

// Returns a copy, and an empty object when the rule has no usable "config", so callers can look up
// members without checking for it first.
Value config(const Value& rule) {
  const Value* member = memberOf(rule, "config");
  return member && member->is_object() ? *member : Value::object();
}

// Works on a rule, its configuration or a delivery alike, since all of them may carry
// "destination_kind".
bool folder(const Value& map) { return textIs(map, "destination_kind", "folder"); }

QString ruleName(const Value& rule) {
  return memberText(config(rule), "name").value_or(QStringLiteral("Automation"));
}

// The kind may stand on the rule or in its configuration, so both are asked. A webhook gets a
// fixed text, and no name or address of it is shown.
QString destination(const Value& rule) {
  if (folder(rule) || folder(config(rule))) {
    return memberText(rule, "destination_name").value_or(QStringLiteral("Selected folder"));
  }
  return QStringLiteral("Connected webhook");
}

QString scopeLabel(const Value& rule) {
  // Kept in a variable because `scope` and `ids` point into it; with a temporary they would dangle
  // after this statement. One id gives "1 selected note", while a missing list gives "0 selected
  // notes".
  const Value configuration = config(rule);
  const Value* scope = memberOf(configuration, "scope");
  if (scope && textIs(*scope, "kind", "all_notes")) return QStringLiteral("All current and future notes");
  const Value* ids = scope ? memberOf(*scope, "ids") : nullptr;
  const qsizetype count = ids && ids->is_array() ? static_cast<qsizetype>(ids->as_array().size()) : 0;
  return QString::number(count) + QStringLiteral(" selected ") +
         (count == 1 ? QStringLiteral("note") : QStringLiteral("notes"));
}

// "delivered" is handled apart from the table because its words depend on the destination: a
// folder holds a saved file, while a webhook has merely received the content. A state missing from
// the table reads "Waiting".
QString deliveryState(const Value& delivery) {
  const std::optional<QString> state = memberText(delivery, "state");
  if (state == u"delivered") {
    return folder(delivery) ? QStringLiteral("Saved to folder") : QStringLiteral("Received by destination");
  }
  static const Label states[] = {
      {"queued", "Waiting to deliver"}, {"sending", "Delivering"}, {"retry", "Retry scheduled"},
      {"needs_attention", "Needs attention"}, {"cancelled", "Cancelled"},
  };
  return labelOf(states, memberOf(delivery, "state"), "Waiting");
}

// Shows the message of the two known failure types and one general sentence for anything else, so
// the text of an unexpected exception does not reach the user. The null check comes first because
// rethrowing a null exception_ptr is undefined.
QString failure(std::exception_ptr error) {
  const QString otherwise = QStringLiteral("This change could not finish. Please try again.");
  if (!error) return otherwise;
  try {
    std::rethrow_exception(error);
  } catch (const StorageFailure& failure) {
    return failure.message();
  } catch (const AutomationFolderAccessException& failure) {
    return failure.toString();
  } catch (...) {
    return otherwise;
  }
}

// Opens the question without blocking and returns at once. The caller waits for it to finish and
// then asks answeredYes(). The box deletes itself after it finishes, so callers hold it in a
// QPointer.
QMessageBox* automationQuestion(QWidget* parent, const QString& title, const QString& text, const QString& no,
                                const QString& yes) {
  auto* box = new QMessageBox(QMessageBox::NoIcon, title, text, QMessageBox::NoButton, parent);
  box->setWindowTitle(title);
  QPushButton* keep = box->addButton(no, QMessageBox::RejectRole);
  QPushButton* go = box->addButton(yes, QMessageBox::AcceptRole);
  keep->setAccessibleName(no);
  go->setAccessibleName(yes);
  setStyleRole(go, "kind", "filled");
  QObject::connect(box, &QDialog::finished, box, &QObject::deleteLater);
  box->open();
  return box;
}

// A box that is gone or was closed without a button counts as no; only the button with the accept
// role is a yes.
bool answeredYes(const QMessageBox* box) {
  return box && box->clickedButton() && box->buttonRole(box->clickedButton()) == QMessageBox::AcceptRole;
}

}  // namespace automation_labels

}  // namespace zelvan::ui

namespace zelvan::ui {

namespace {

using core::json::Value;

const QString kSetupPaused = QStringLiteral("Automation setup paused. No delivery was enabled.");

bool editorFlag(const Value& map, std::string_view key) {
  const Value* member = map.is_object() ? map.find(key) : nullptr;
  return member && member->is_bool() && member->as_bool();
}

// Entries that are not texts are skipped, and a missing list gives an empty one.
QStringList editorTexts(const Value* list) {
  QStringList texts;
  if (list && list->is_array()) {
    for (const Value& item : list->as_array()) {
      if (item.is_string()) texts << QString::fromStdString(item.as_string());
    }
  }
  return texts;
}

std::optional<std::int64_t> editorRevision(const Value& rule) {
  const Value* revision = rule.is_object() ? rule.find("revision") : nullptr;
  return revision ? revision->to_i64() : std::nullopt;
}

QString editorRuleId(const Value& rule) {
  return memberText(automation_labels::config(rule), "id").value_or(QString());
}

Value ruleTextList(const QStringList& texts) {
  Value list = Value::array();
  for (const QString& text : texts) list.push(text.toStdString());
  return list;
}

// Removing first keeps a text from being listed twice. A ticked text goes to the end, so the order
// is that of ticking: with "summary" and "actions", clearing and ticking "summary" again gives
// "actions", "summary".
void toggleText(QStringList& texts, const QString& text, bool on) {
  texts.removeAll(text);
  if (on) texts << text;
}

QCheckBox* namedCheckBox(const QString& text, bool checked, QWidget* parent) {
  auto* box = new ElidedCheckBox(text, parent);
  box->setChecked(checked);
  return box;
}

}  // namespace

// Opens on an existing rule or, without one, on a new rule with defaults. Members are filled from
// the configuration first, then render() draws from them, and readNotes() fetches the list without
// which the form is not shown.
AutomationEditor::AutomationEditor(AutomationScreenInputs inputs, std::optional<Value> rule, bool webhook,
                                   QWidget* parent)
    : ResultDialog(parent), inputs_(std::move(inputs)), webhook_(webhook), rule_(std::move(rule)) {
  setModal(true);
  // The identity at opening. permitted() compares the current one with it, so an editor opened
  // under one identity cannot save under another.
  if (inputs_.identity) permissionContext_ = inputs_.identity();
  const Value config = rule_ ? automation_labels::config(*rule_) : Value::object();
  name_ = new QLineEdit(this);
  // QLineEdit cuts longer text to this length, also text set from a stored rule.
  name_->setMaxLength(80);
  name_->setAccessibleName(QStringLiteral("Name"));
  name_->setPlaceholderText(QStringLiteral("Name"));
  name_->setText(memberText(config, "name").value_or(webhook ? QStringLiteral("Webhook automation")
                                                             : QStringLiteral("Automatic note export")));
  url_ = new QLineEdit(this);
  url_->setAccessibleName(QStringLiteral("Webhook URL"));
  url_->setPlaceholderText(QStringLiteral("Webhook URL"));
  url_->setEchoMode(QLineEdit::Password);
  token_ = new QLineEdit(this);
  token_->setAccessibleName(QStringLiteral("Bearer token (optional)"));
  token_->setPlaceholderText(QStringLiteral("Bearer token (optional)"));
  token_->setEchoMode(QLineEdit::Password);
  // Name and URL decide whether saving is possible, so typing in them updates the buttons. The
  // token is optional and needs no such connection.
  connect(name_, &QLineEdit::textChanged, this, [this] { refresh(); });
  connect(url_, &QLineEdit::textChanged, this, [this] { refresh(); });

  trigger_ = memberText(config, "trigger").value_or(trigger_);
  format_ = memberText(config, "format").value_or(format_);
  enable_ = rule_ && editorFlag(*rule_, "enabled");
  const Value* scope = config.find("scope");
  allNotes_ = scope && memberText(*scope, "kind") == u"all_notes";
  noteIds_ = editorTexts(scope && scope->is_object() ? scope->find("ids") : nullptr);
  const Value* sections = config.find("sections");
  // A rule without "sections" starts with the summary. A rule with an empty list keeps it empty,
  // and then saving stays off until a field is ticked.
  fields_ = sections ? editorTexts(sections) : QStringList{QStringLiteral("summary")};
  timestamps_ = editorFlag(config, "timestamps");
  speakers_ = editorFlag(config, "speakers");
  sourceLinks_ = editorFlag(config, "source_links");

  auto* outer = new QVBoxLayout(this);
  body_ = new QVBoxLayout;
  outer->addLayout(body_, 1);
  setMinimumSize(540, 510);
  if (inputs_.changes) connect(inputs_.changes, &IntegrationChanges::changed, this, [this] { sourceChanged(); });
  render();
  runDetached(readNotes());
}

// An existing rule keeps its kind, read from its configuration; webhook_ counts for a new rule
// only. That is why the panel can open any existing rule with webhook set to false.
bool AutomationEditor::isFolder() const {
  if (rule_) return automation_labels::folder(automation_labels::config(*rule_));
  return !webhook_;
}

// Callbacks that were not supplied count as consent. The answer can change while a coroutine
// waits, so save() and choose() ask again after their waits.
bool AutomationEditor::permitted() const {
  if (closed() || cancelRequested_) return false;
  if (inputs_.permitted && !inputs_.permitted()) return false;
  return !inputs_.identity || inputs_.identity() == permissionContext_;
}

// The throwing form of permitted(), for save(): the exception leads into the same path that undoes
// a half-finished save.
void AutomationEditor::check() const {
  if (!permitted()) throw StorageFailure(QStringLiteral("paused"), kSetupPaused);
}

// Also run by the Retry button, so it clears the earlier failure and draws the progress bar first.
// An empty list is still an answer: it sets notes_ and shows the form, while a failure leaves
// notes_ unset and shows Retry.
QCoro::Task<> AutomationEditor::readNotes() {
  const Lifetime life(this, [this] { return !closed(); });
  notesFailed_ = false;
  render();
  std::optional<Records> read;
  try {
    read = co_await inputs_.readNotes();
  } catch (...) {
    logCaught();
  }
  if (!life) co_return;
  if (read) {
    notes_ = std::move(read);
  } else {
    notesFailed_ = true;
  }
  render();
}

void AutomationEditor::setTrigger(const QString& trigger) {
  trigger_ = trigger;
  // A new rule follows its trigger, so picking "transcript_ready" selects the transcript field.
  // Once the user has ticked or cleared a field, or when an existing rule is edited, the selection
  // is left alone.
  if (!rule_ && !fieldsTouched_) {
    if (trigger == u"transcript_ready") {
      fields_ = {QStringLiteral("transcript")};
    } else if (trigger == u"action_items_ready") {
      fields_ = {QStringLiteral("actions")};
    } else {
      fields_ = {QStringLiteral("summary")};
    }
  }
  render();
}

// Builds the configuration from the form. "id" is written only for an existing rule, which tells
// an update from a new rule. The URL, the token and the enabled switch are not part of it; save()
// passes those on separately.
Value AutomationEditor::configuration() const {
  Value config = Value::object();
  if (rule_) {
    if (auto id = memberText(automation_labels::config(*rule_), "id")) config.append("id", id->toStdString());
  }
  config.append("name", name_->text().trimmed().toStdString());
  config.append("trigger", trigger_.toStdString());
  Value scope = Value::object();
  if (allNotes_) {
    scope.append("kind", "all_notes");
  } else {
    scope.append("kind", "documents");
    scope.append("ids", ruleTextList(noteIds_));
  }
  config.append("scope", std::move(scope));
  config.append("sections", ruleTextList(fields_));
  config.append("timestamps", timestamps_);
  config.append("speakers", speakers_);
  config.append("source_links", sourceLinks_);
  config.append("destination_kind", isFolder() ? "folder" : "webhook");
  // The format choice is offered for folders only; a webhook is written as "json" whatever format_
  // holds.
  config.append("format", isFolder() ? format_.toStdString() : std::string("json"));
  return config;
}

// Tells whether the Save button may be pressed. A new rule needs a folder or a URL, while an
// existing one already has its destination. A name of blanks alone counts as empty.
bool AutomationEditor::canSave() const {
  if (saving_ || choosing_ || !notes_ || !permitted()) return false;
  if (name_->text().trimmed().isEmpty() || fields_.isEmpty()) return false;
  if (!allNotes_ && noteIds_.isEmpty()) return false;
  if (!rule_ && isFolder() && !folder_) return false;
  if (!rule_ && !isFolder() && url_->text().trimmed().isEmpty()) return false;
  return true;
}

// Updates the existing widgets without rebuilding them, so it can run on each keystroke. The
// button pointers are null until render() has made the buttons, which is why they are tested here.
void AutomationEditor::refresh() {
  if (saveButton_) {
    saveButton_->setEnabled(canSave());
    saveButton_->setText(saving_ ? QStringLiteral("Saving…") : QStringLiteral("Save automation"));
    saveButton_->setAccessibleName(saveButton_->text());
  }
  if (cancelButton_) {
    // A cancelled save still has to be undone, so the button stays off and reads "Cancelling…"
    // until that is done.
    const bool cancelling = saving_ && cancelRequested_;
    cancelButton_->setEnabled(!cancelling);
    cancelButton_->setText(cancelling ? QStringLiteral("Cancelling…") : QStringLiteral("Cancel"));
    cancelButton_->setAccessibleName(cancelButton_->text());
  }
  if (folderButton_) folderButton_->setEnabled(!saving_ && !choosing_ && permitted());
  for (QWidget* control : controls_) control->setEnabled(!saving_);
  // The note boxes have their own list because they are also switched off while all notes are
  // chosen.
  for (QCheckBox* box : noteBoxes_) box->setEnabled(!saving_ && !allNotes_);
}

std::optional<QString> AutomationEditor::pauseNotice() const {
  return inputs_.pauseNotice ? inputs_.pauseNotice() : std::nullopt;
}

void AutomationEditor::sourceChanged() {
  // The notebook tells of every part it saves: the form is drawn anew only
  // for a new notice, so that the controls stay under the person's pointer
  // and keyboard; what may be done now is shown on the controls as they are.
  if (pauseNotice() != shownNotice_) {
    render();
  } else {
    refresh();
  }
}

// Rebuilds the dialog in one of three forms: progress bar while the notes load, message with Retry
// after a failure, or the full form. The action row is added in each of them, so Cancel is there
// from the start.
void AutomationEditor::render() {
  if (closed()) return;
  setWindowTitle(rule_ ? QStringLiteral("Edit automation")
                       : isFolder() ? QStringLiteral("Folder automation") : QStringLiteral("Webhook automation"));
  // These lists and the button pointers refer to widgets of the last drawing. They are emptied
  // before the layout is cleared, so that refresh() cannot reach a widget that is gone.
  controls_.clear();
  noteBoxes_.clear();
  cancelButton_ = saveButton_ = folderButton_ = nullptr;
  // The three text fields live as long as the dialog and keep what was typed. They are moved out
  // of the form before it is cleared, or they would go down with their parent; renderForm() takes
  // back the ones it shows.
  name_->setParent(this);
  url_->setParent(this);
  token_->setParent(this);
  name_->hide();
  url_->hide();
  token_->hide();
  clearLayout(body_);

  if (!notes_) {
    if (notesFailed_) {
      body_->addWidget(wrappedLabel(QStringLiteral("Notes could not be loaded. The automation has not changed."), nullptr, this));
      QPushButton* retry = themedButton(QStringLiteral("Retry"), "text", this);
      retry->setAccessibleName(retry->text());
      connect(retry, &QPushButton::clicked, this, [this] { runDetached(readNotes()); });
      body_->addWidget(retry);
    } else {
      auto* progress = new QProgressBar(this);
      // A range of 0 to 0 makes Qt show a busy bar without a percentage.
      progress->setRange(0, 0);
      progress->setAccessibleName(QStringLiteral("Loading notes"));
      body_->addWidget(progress);
    }
    body_->addStretch(1);
  } else {
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    auto* form = new QWidget;
    auto* column = new QVBoxLayout(form);
    renderForm(column);
    scroll->setWidget(form);
    body_->addWidget(scroll, 1);
  }

  // Kept so that sourceChanged() can tell whether the notice drawn here is still the current one.
  shownNotice_ = pauseNotice();
  QHBoxLayout* actions = dialogActionRow(shownNotice_, error_, this);
  cancelButton_ = themedButton(QStringLiteral("Cancel"), "text", this);
  connect(cancelButton_, &QPushButton::clicked, this, [this] { cancel(); });
  actions->addWidget(cancelButton_);
  saveButton_ = themedButton(QStringLiteral("Save automation"), "filled", this);
  connect(saveButton_, &QPushButton::clicked, this, [this] { runDetached(save()); });
  actions->addWidget(saveButton_);
  body_->addLayout(actions);
  refresh();
}

// Fills the scrolled part from the members. The layout must already sit on its widget, which
// becomes the parent of the controls. Those added to controls_ are switched off during a save, and
// the note boxes go to noteBoxes_ instead.
void AutomationEditor::renderForm(QVBoxLayout* form) {
  QWidget* owner = form->parentWidget();
  name_->setParent(owner);
  name_->show();
  form->addWidget(name_);
  controls_.push_back(name_);
  if (isFolder()) {
    // A folder picked in this dialog comes before the stored one, and a new rule without either
    // shows the prompt.
    QString where = folder_ ? folder_->displayName
                    : rule_ ? automation_labels::destination(*rule_)
                            : QStringLiteral("Choose a destination folder.");
    form->addWidget(wrappedLabel(where, nullptr, owner));
    const QString label = choosing_ ? QStringLiteral("Choosing folder…")
                          : (!rule_ && !folder_) ? QStringLiteral("Choose folder")
                                                 : QStringLiteral("Change folder");
    folderButton_ = themedButton(label, "outlined", owner);
    folderButton_->setAccessibleName(label);
    setThemedIcon(folderButton_, Icon::folder);
    connect(folderButton_, &QPushButton::clicked, this, [this] { runDetached(choose()); });
    form->addWidget(folderButton_);
    form->addWidget(wrappedLabel(QStringLiteral("Creates unencrypted copies of the fields you choose. Files already saved are "
                                 "kept when you pause or remove the automation."), nullptr, owner));
  } else if (!rule_) {
    form->addWidget(wrappedLabel(QStringLiteral("Send selected content directly from this desktop to Zapier or another webhook "
                                 "receiver. In Zapier, use a Catch Hook trigger, then choose your destination app."), nullptr, owner));
    // Shown for a new webhook only. For an existing one the fields stay hidden and empty, and just
    // the notice below is drawn.
    url_->setParent(owner);
    token_->setParent(owner);
    url_->show();
    token_->show();
    form->addWidget(url_);
    form->addWidget(token_);
    controls_.push_back(url_);
    controls_.push_back(token_);
    form->addWidget(wrappedLabel(QStringLiteral("The URL and token stay on this device. Only the fields and notes you select "
                                 "are sent when this automation is enabled."), nullptr, owner));
  } else {
    form->addWidget(wrappedLabel(QStringLiteral("Uses the already connected webhook. Its address and credentials stay private."),
                                 nullptr, owner));
  }
  form->addSpacing(static_cast<int>(workspaceGap(this, 16)));

  auto* when = new QComboBox(owner);
  when->setAccessibleName(QStringLiteral("When"));
  for (const auto& trigger : automation_labels::kTriggers) {
    when->addItem(QString::fromUtf8(trigger.text), QString::fromUtf8(trigger.key));
  }
  // findData() gives -1 for a key that is not in the list; max() turns that into the first entry,
  // so the box is not left blank.
  when->setCurrentIndex(std::max(0, when->findData(trigger_)));
  // `activated` comes only from the user's own choice, so setting the index above does not run
  // setTrigger().
  connect(when, &QComboBox::activated, this, [this, when](int index) { setTrigger(when->itemData(index).toString()); });
  QLabel* whenLabel = styledLabel(QStringLiteral("When"), "label", owner);
  whenLabel->setBuddy(when);
  form->addWidget(whenLabel);
  form->addWidget(when);
  controls_.push_back(when);
  if (isFolder()) {
    auto* format = new QComboBox(owner);
    format->setAccessibleName(QStringLiteral("File format"));
    format->addItem(QStringLiteral("Markdown"), QStringLiteral("markdown"));
    format->addItem(QStringLiteral("JSON"), QStringLiteral("json"));
    format->setCurrentIndex(std::max(0, format->findData(format_)));
    connect(format, &QComboBox::activated, this, [this, format](int index) {
      format_ = format->itemData(index).toString();
    });
    QLabel* formatLabel = styledLabel(QStringLiteral("File format"), "label", owner);
    formatLabel->setBuddy(format);
    form->addWidget(formatLabel);
    form->addWidget(format);
    controls_.push_back(format);
  }

  form->addWidget(divider(Qt::Horizontal, owner));
  form->addWidget(styledLabel(QStringLiteral("Notes"), "title", owner));
  QCheckBox* all = namedCheckBox(QStringLiteral("All current and future notes"), allNotes_, owner);
  connect(all, &QCheckBox::toggled, this, [this](bool on) {
    allNotes_ = on;
    refresh();
  });
  form->addWidget(all);
  controls_.push_back(all);
  if (notes_->empty()) {
    form->addWidget(wrappedLabel(QStringLiteral("No notes yet. You can explicitly select future notes."), nullptr, owner));
  }
  for (const Value& note : *notes_) {
    const QString id = memberText(note, "id").value_or(QString());
    QCheckBox* box = namedCheckBox(memberText(note, "title").value_or(QString()), allNotes_ || noteIds_.contains(id), owner);
    // The id is captured by value because the handler runs long after this loop has ended.
    connect(box, &QCheckBox::toggled, this, [this, id](bool on) {
      toggleText(noteIds_, id, on);
      refresh();
    });
    form->addWidget(box);
    noteBoxes_.push_back(box);
  }

  form->addWidget(divider(Qt::Horizontal, owner));
  form->addWidget(styledLabel(QStringLiteral("Fields to include"), "title", owner));
  for (const auto& field : automation_labels::kFields) {
    const QString key = QString::fromUtf8(field.key);
    QCheckBox* box = namedCheckBox(QString::fromUtf8(field.text), fields_.contains(key), owner);
    connect(box, &QCheckBox::toggled, this, [this, key](bool on) {
      toggleText(fields_, key, on);
      // Set by the user alone: namedCheckBox() sets the tick before this connection is made, so
      // drawing the form does not count as touching it.
      fieldsTouched_ = true;
      refresh();
    });
    form->addWidget(box);
    controls_.push_back(box);
  }
  // Pointers to the members let one loop serve the three switches. The handlers write through
  // them, which holds because the connections end with the editor that owns the members.
  const std::pair<const char*, bool*> includes[] = {
      {"Include timestamps", &timestamps_}, {"Include speaker labels", &speakers_}, {"Include source links", &sourceLinks_}};
  for (const auto& [text, flag] : includes) {
    QCheckBox* box = namedCheckBox(QString::fromUtf8(text), *flag, owner);
    connect(box, &QCheckBox::toggled, this, [flag = flag](bool on) { *flag = on; });
    form->addWidget(box);
    controls_.push_back(box);
  }
  form->addWidget(divider(Qt::Horizontal, owner));
  QCheckBox* enable = namedCheckBox(QStringLiteral("Enable automation"), enable_, owner);
  enable->setProperty("kind", "switch");
  // Kept apart from the configuration: save() stores the rule first and applies this with a call
  // of its own.
  connect(enable, &QCheckBox::toggled, this, [this](bool on) { enable_ = on; });
  form->addWidget(enable);
  controls_.push_back(enable);
  form->addWidget(wrappedLabel(QStringLiteral("Applies to future ready content. Editing cancels pending deliveries for the "
                               "previous settings."), "small", owner));
  form->addStretch(1);
}

// Lets the user pick a folder, with choosing_ blocking a save or a second picker meanwhile.
// Cancelling the picker leaves an earlier choice in place. A folder picked after permission was
// lost is dropped.
QCoro::Task<> AutomationEditor::choose() {
  if (saving_ || choosing_ || !permitted()) co_return;
  const Lifetime life(this, [this] { return !closed(); });
  choosing_ = true;
  error_.reset();
  render();
  try {
    std::optional<AutomationFolder> picked = co_await life(inputs_.service->chooseAutomationFolder());
    if (permitted() && picked) folder_ = std::move(picked);
  } catch (...) {
    if (life) error_ = automation_labels::failure(std::current_exception());
  }
  if (!life) co_return;
  choosing_ = false;
  render();
}

// Unlike the base's, a cancel given while no save runs is marked too: from
// then on the editor is not permitted to start anything.
void AutomationEditor::cancel() {
  // Set before the base acts on the cancel. A running save finds it at its next check() and undoes
  // what it has stored.
  cancelRequested_ = true;
  ResultDialog::cancel();
}

// Stores the rule, then enables it in a second call if asked, and checks after each wait that the
// dialog may still go on. If something fails once the rule is stored, a new rule is removed again
// and an edited one is switched off. The dialog closes on success or after a cancel; otherwise it
// shows the message and stays open.
QCoro::Task<> AutomationEditor::save() {
  if (saving_ || choosing_ || !notes_ || !permitted()) co_return;
  const Lifetime life(this);
  WebhookAutomations& service = *inputs_.service;
  saving_ = true;
  error_.reset();
  refresh();
  // Noted before the waits, because the failure path below may set rule_ and would make a new rule
  // look like an existing one.
  const bool created = !rule_;
  const bool enabling = enable_;
  std::optional<Value> stored;
  QString message;
  try {
    check();
    Value config = configuration();
    std::shared_ptr<const AutomationDestination> destination;
    const QString url = url_->text().trimmed();
    if (!isFolder() && !url.isEmpty() && !rule_) {
      Value map = Value::object();
      map.append("url", url.toStdString());
      // An empty token is left out altogether, not sent as an empty text.
      if (!token_->text().isEmpty()) map.append("bearer", token_->text().toStdString());
      destination = WebhookDestination::fromJson(map);
    }
    const std::optional<std::int64_t> revision = rule_ ? editorRevision(*rule_) : std::nullopt;
    // Three ways to store: a new webhook with its destination, a rule with a folder picked in this
    // dialog, or an existing rule that keeps its destination. The revision names the version that
    // was edited and is absent for a new rule.
    if (destination) {
      stored = co_await service.configure(std::move(config), destination, revision);
    } else if (folder_) {
      AutomationFolder folder = *folder_;
      stored = co_await service.configureFolder(std::move(config), std::move(folder), revision);
    } else {
      stored = co_await service.updateConfiguredRule(std::move(config), revision.value_or(0));
    }
    // A dialog that went away rolls its save back too.
    if (!life) throw StorageFailure(QStringLiteral("paused"), kSetupPaused);
    // Permission, identity or a cancel may have changed while the rule was being stored. Throwing
    // here, with `stored` set, is what starts the undoing below.
    check();
    if (enabling) {
      const QString id = editorRuleId(*stored);
      // The revision that storing returned, not the one the editor was opened with.
      const std::int64_t storedRevision = editorRevision(*stored).value_or(0);
      co_await service.enable(id, true, storedRevision);
      if (!life) throw StorageFailure(QStringLiteral("paused"), kSetupPaused);
      check();
    }
    if (life && !closed()) {
      finishWith(enabling ? QStringLiteral("Automation enabled for future ready content.")
                          : QStringLiteral("Automation saved paused. Enable it when you are ready."));
    }
    co_return;
  } catch (const AutomationConfigurationFailure& failure) {
    // The failure brings the rule along, so the editor goes on with that rule and a second attempt
    // updates it instead of creating another. The enable switch is turned off with it.
    message = failure.message();
    if (life && !closed()) {
      rule_ = failure.rule();
      enable_ = false;
    }
  } catch (...) {
    message = automation_labels::failure(std::current_exception());
  }
  // This stands after the handlers because C++ does not allow co_await inside a catch block.
  // `stored` is empty when the storing call itself threw, and then there is nothing to undo.
  if (stored) {
    const QString id = editorRuleId(*stored);
    const std::int64_t storedRevision = editorRevision(*stored).value_or(0);
    try {
      // A rule made by this save can simply be removed. For an edited one the earlier settings are
      // not kept here, so it is switched off and the new settings stay. The editor then takes over
      // the stored rule, so the next attempt starts from that version.
      if (created) {
        co_await service.remove(id, storedRevision);
      } else {
        co_await service.enable(id, false, storedRevision);
        if (life) {
          rule_ = stored;
          enable_ = false;
        }
        message += QStringLiteral(" Changes were saved paused.");
      }
    } catch (...) {
      // The undoing failed as well, so the state of the rule is unknown and the user is asked to
      // look at it.
      message += QStringLiteral(" Review the automation before enabling it.");
    }
  }
  if (!life || closed()) co_return;
  // After a cancel the dialog closes and passes the message on as its result, which the panel
  // shows as its status.
  if (cancelRequested_) {
    finishWith(message);
    co_return;
  }
  saving_ = false;
  error_ = message;
  render();
}

}  // namespace zelvan::ui

namespace zelvan::ui {

namespace {

// The most cleanup calls made for one click; if more history remains after them, the user is told
// to clear again.
constexpr int kCleanupRounds = 20;

bool listsDelivery(const std::vector<Value>& deliveries, const std::optional<QString>& id) {
  for (const Value& shown : deliveries) {
    if (memberText(shown, "id") == id) return true;
  }
  return false;
}

}  // namespace

// `rules` is the panel's list at the time of opening. retryable() compares deliveries with it, and
// it is not read again while the dialog is open. A change signal only redraws, since it may alter
// the pause notice or what is allowed.
AutomationHistory::AutomationHistory(AutomationScreenInputs inputs, std::vector<Value> rules, QWidget* parent)
    : QDialog(parent), inputs_(std::move(inputs)), rules_(std::move(rules)) {
  setModal(true);
  setWindowTitle(QStringLiteral("Delivery history"));
  setMinimumSize(540, 510);
  body_ = new QVBoxLayout(this);
  if (inputs_.changes) connect(inputs_.changes, &IntegrationChanges::changed, this, [this] { render(); });
  render();
  runDetached(load());
}

// Raising the generation makes loads that are still waiting see themselves as outdated.
AutomationHistory::~AutomationHistory() {
  closed_ = true;
  ++generation_;
}

// accept() and reject() both come through here, so each way of closing marks the dialog before the
// base class reports it finished.
void AutomationHistory::done(int result) {
  closed_ = true;
  ++generation_;
  QDialog::done(result);
}

bool AutomationHistory::allowed() const { return !closed_ && (!inputs_.permitted || inputs_.permitted()); }

// A missing, unreadable or negative time gives an empty text, and the line then ends after the
// separator.
QString AutomationHistory::date(const Value& delivery) {
  const Value* updated = delivery.is_object() ? delivery.find("updated_at_ms") : nullptr;
  const std::optional<std::int64_t> ms = updated ? updated->to_i64() : std::nullopt;
  if (!ms || *ms < 0) return {};
  return mediumDate(*ms, true).value_or(QString());
}

// Turns the error code of a delivery into a sentence. Without an error the result is empty and no
// line is drawn; an unknown code gets a general sentence instead of being shown raw.
QString AutomationHistory::reason(const Value& delivery) {
  const std::optional<QString> error = memberText(delivery, "error");
  if (!error) return {};
  static const automation_labels::Label reasons[] = {
      {"paused", "Delivery is paused by your privacy or recording choice."},
      {"missing_credentials", "The destination connection is unavailable."},
      {"destination_unavailable", "Choose the folder again or reconnect the destination."},
      {"destination_changed", "The exported file was changed. It was not overwritten."},
      {"network", "The destination could not be reached."},
      {"timeout", "The destination could not be reached."},
      {"rule_changed", "The automation was changed."},
      {"rule_removed", "The automation was removed."},
      {"source_changed", "The selected note changed before delivery."},
      {"payload_too_large", "The selected content is too large to deliver."},
  };
  for (const auto& entry : reasons) {
    if (*error == QLatin1String(entry.key)) return QString::fromUtf8(entry.text);
  }
  return QStringLiteral("Review this automation before trying again.");
}

// A delivery can be tried again only while its rule is enabled and unchanged. One made under
// revision 3 gets no Retry button once the rule is at revision 4.
bool AutomationHistory::retryable(const Value& delivery) const {
  const std::optional<QString> state = memberText(delivery, "state");
  if (state != u"retry" && state != u"needs_attention") return false;
  const std::optional<QString> ruleId = memberText(delivery, "rule_id");
  const Value* revision = delivery.find("rule_revision");
  const std::optional<std::int64_t> ruleRevision = revision ? revision->to_i64() : std::nullopt;
  for (const Value& rule : rules_) {
    const Value* enabled = rule.find("enabled");
    const Value* ruleRev = rule.find("revision");
    // ruleRevision is tested by itself because two missing numbers would compare as equal.
    if (memberText(automation_labels::config(rule), "id") == ruleId && enabled && enabled->is_bool() &&
        enabled->as_bool() && ruleRev && ruleRevision && ruleRev->to_i64() == ruleRevision) {
      return true;
    }
  }
  return false;
}

// Reads the newest page and replaces the list, or with `older` appends the page that follows. A
// failure leaves the deliveries already shown in place and adds a message.
QCoro::Task<> AutomationHistory::load(bool older) {
  if (closed_) co_return;
  // Each call takes a new number, which ends the claim of a load still under way. Only the latest
  // one stores its result and clears loading_.
  const std::uint64_t generation = ++generation_;
  const Lifetime life(this, [this, generation] { return !closed_ && generation == generation_; });
  loading_ = true;
  error_.reset();
  render();
  const std::optional<std::int64_t> before = older ? next_ : std::nullopt;
  try {
    Value page = co_await life(inputs_.service->history(before));
    const Value* listed = page.find("deliveries");
    std::vector<Value> deliveries;
    if (listed && listed->is_array()) {
      for (const Value& delivery : listed->as_array()) {
        if (delivery.is_object()) deliveries.push_back(delivery);
      }
    }
    if (older) {
      for (Value& delivery : deliveries) {
        // Deliveries already listed are skipped by id, so pages that overlap give no double cards:
        // with a and b shown, a page of b and c adds c.
        if (!listsDelivery(deliveries_, memberText(delivery, "id"))) deliveries_.push_back(std::move(delivery));
      }
    } else {
      deliveries_ = std::move(deliveries);
    }
    const Value* next = page.find("next");
    next_ = next ? next->to_i64() : std::nullopt;
    // Entries that could not be read are reported next to those that could; the page is still
    // shown.
    const Value* unreadable = page.find("unreadable");
    if (unreadable && unreadable->to_i64().value_or(0) > 0) {
      error_ = QStringLiteral("Some delivery history could not be loaded.");
    }
  } catch (...) {
    if (life) error_ = automation_labels::failure(std::current_exception());
  }
  if (!life) co_return;
  loading_ = false;
  render();
}

// Retrying needs permission, but cancelling does not, so a waiting delivery can be cancelled while
// everything is paused. busy_ keeps the other buttons off until the reload has finished.
QCoro::Task<> AutomationHistory::change(Value delivery, bool retry) {
  if (loading_ || busy_ || (retry && !allowed())) co_return;
  const Lifetime life(this, [this] { return !closed_; });
  busy_ = true;
  render();
  const QString id = memberText(delivery, "id").value_or(QString());
  try {
    if (retry) {
      co_await life(inputs_.service->retry(id));
    } else {
      co_await life(inputs_.service->cancelDelivery(id));
    }
    // Reached only when the change succeeded. load() handles its own failures and keeps them in
    // error_.
    co_await load();
  } catch (...) {
    if (life) error_ = automation_labels::failure(std::current_exception());
  }
  if (!life) co_return;
  busy_ = false;
  render();
}

QCoro::Task<> AutomationHistory::clearCompleted() {
  if (loading_ || busy_ || !allowed()) co_return;
  const Lifetime life(this, [this] { return !closed_; });
  QPointer<QMessageBox> confirm = automation_labels::automationQuestion(
      this, QStringLiteral("Clear completed history?"),
      QStringLiteral("Remove saved and cancelled delivery history. Pending deliveries, source notes and saved files are kept."),
      QStringLiteral("Keep history"), QStringLiteral("Clear completed"));
  co_await life(whenFinished(confirm));
  const bool yes = automation_labels::answeredYes(confirm);
  // Permission is asked again, as it may have gone while the question was open.
  if (!yes || !allowed()) co_return;
  // Taken once, so all rounds send the same limit and the work does not grow with deliveries that
  // finish meanwhile.
  const std::int64_t cutoff = QDateTime::currentMSecsSinceEpoch();
  busy_ = true;
  error_.reset();
  notice_.reset();
  render();
  // Begins as true so that the first round runs. If permission ends the loop early it is still
  // true, and the notice says that history remains.
  bool more = true;
  try {
    for (int round = 0; round < kCleanupRounds && more; ++round) {
      if (!allowed()) break;
      Value reply = co_await inputs_.service->cleanup(cutoff);
      const Value* remains = reply.find("more");
      // A reply without a boolean "more" counts as the end, so a malformed answer cannot keep the
      // loop going.
      more = remains && remains->is_bool() && remains->as_bool();
      co_await life(afterOneTurn());
    }
    notice_ = more ? QStringLiteral("More completed history remains. Clear again to continue.")
                   : QStringLiteral("Completed history cleared. Notes and saved files are kept.");
    co_await load();
  } catch (...) {
    if (life) error_ = automation_labels::failure(std::current_exception());
  }
  if (!life) co_return;
  busy_ = false;
  render();
}

void AutomationHistory::render() {
  if (closed_) return;
  clearLayout(body_);
  if (loading_ || busy_) {
    auto* progress = new QProgressBar(this);
    progress->setRange(0, 0);
    progress->setAccessibleName(QStringLiteral("Loading delivery history"));
    body_->addWidget(progress);
  }
  if (inputs_.pauseNotice) {
    if (auto notice = inputs_.pauseNotice()) body_->addWidget(wrappedLabel(*notice, nullptr, this));
  }
  if (error_) {
    QLabel* error = wrappedLabel(*error_, nullptr, this);
    setStyleRole(error, "tone", "error");
    body_->addWidget(error);
  }
  if (notice_) body_->addWidget(wrappedLabel(*notice_, nullptr, this));

  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  auto* list = new QWidget;
  auto* column = new QVBoxLayout(list);
  const bool idle = !loading_ && !busy_;
  // While loading, an empty list only means that nothing is known yet, so the message waits for
  // the answer.
  if (!loading_ && deliveries_.empty()) {
    column->addWidget(wrappedLabel(QStringLiteral("No deliveries yet. Enabled automations wait for new ready content."),
                                   nullptr, list));
  }
  for (const Value& delivery : deliveries_) {
    auto* card = new QFrame(list);
    setStyleRole(card, "surface", "card");
    auto* lines = new QVBoxLayout(card);
    lines->addWidget(styledLabel(memberText(delivery, "destination_name").value_or(QStringLiteral("Automation")), "title", card));
    lines->addWidget(wrappedLabel(automation_labels::deliveryState(delivery), nullptr, card));
    const Value* event = delivery.find("event");
    const Value* trigger = event && event->is_object() ? event->find("trigger") : nullptr;
    lines->addWidget(wrappedLabel(automation_labels::triggerLabel(trigger) + QStringLiteral(" · ") + date(delivery), nullptr, card));
    const Value* selection = delivery.find("selection");
    const Value* sections = selection && selection->is_object() ? selection->find("sections") : nullptr;
    lines->addWidget(wrappedLabel(QStringLiteral("Fields: ") + automation_labels::fieldLabels(sections), nullptr, card));
    const std::optional<QString> state = memberText(delivery, "state");
    if (state == u"delivered" && !automation_labels::folder(delivery)) {
      lines->addWidget(wrappedLabel(QStringLiteral("The destination received the content. This does not confirm that its "
                                                   "later steps finished."), nullptr, card));
    }
    if (const QString why = reason(delivery); !why.isEmpty()) lines->addWidget(wrappedLabel(why, nullptr, card));
    auto* buttons = new QHBoxLayout;
    if (retryable(delivery)) {
      QPushButton* retry = themedButton(QStringLiteral("Retry now"), "tonal", card);
      retry->setAccessibleName(retry->text());
      retry->setEnabled(idle && allowed());
      // The handler holds its own copy, because a reload may replace deliveries_ before the click.
      connect(retry, &QPushButton::clicked, this, [this, delivery] { runDetached(change(delivery, true)); });
      buttons->addWidget(retry);
    }
    // The states in which a delivery is not over yet; "delivered" and "cancelled" get no button.
    if (state == u"queued" || state == u"sending" || state == u"retry" || state == u"needs_attention") {
      QPushButton* cancel = themedButton(QStringLiteral("Cancel delivery"), "text", card);
      cancel->setAccessibleName(cancel->text());
      cancel->setEnabled(idle);
      connect(cancel, &QPushButton::clicked, this, [this, delivery] { runDetached(change(delivery, false)); });
      buttons->addWidget(cancel);
    }
    buttons->addStretch(1);
    lines->addLayout(buttons);
    column->addWidget(card);
  }
  // Set only when the last page named a place to continue from, so the button goes away at the end
  // of the history.
  if (next_) {
    QPushButton* older = themedButton(QStringLiteral("Load older deliveries"), "text", list);
    older->setAccessibleName(older->text());
    older->setEnabled(idle);
    connect(older, &QPushButton::clicked, this, [this] { runDetached(load(true)); });
    column->addWidget(older);
  }
  column->addStretch(1);
  scroll->setWidget(list);
  body_->addWidget(scroll, 1);

  auto* actions = new QHBoxLayout;
  // Looks at the loaded pages only: completed deliveries further back do not switch the button on
  // until they are loaded.
  const bool completed = std::any_of(deliveries_.begin(), deliveries_.end(), [](const Value& delivery) {
    const std::optional<QString> state = memberText(delivery, "state");
    return state == u"delivered" || state == u"cancelled";
  });
  QPushButton* clear = themedButton(QStringLiteral("Clear completed history"), "text", this);
  clear->setEnabled(idle && allowed() && completed);
  connect(clear, &QPushButton::clicked, this, [this] { runDetached(clearCompleted()); });
  QPushButton* refresh = themedButton(QStringLiteral("Refresh history"), "text", this);
  refresh->setEnabled(idle);
  connect(refresh, &QPushButton::clicked, this, [this] { runDetached(load()); });
  QPushButton* close = themedButton(QStringLiteral("Close"), "filled", this);
  connect(close, &QPushButton::clicked, this, [this] { accept(); });
  for (QPushButton* button : {clear, refresh, close}) {
    button->setAccessibleName(button->text());
    actions->addWidget(button);
  }
  body_->addLayout(actions);
}

}  // namespace zelvan::ui

namespace zelvan::ui {

namespace {

// Entries that are not objects are dropped here, which lets the drawing code look up members of
// each item directly.
std::vector<Value> panelList(const Value& reply, std::string_view key) {
  std::vector<Value> items;
  const Value* listed = reply.is_object() ? reply.find(key) : nullptr;
  if (listed && listed->is_array()) {
    for (const Value& item : listed->as_array()) {
      if (item.is_object()) items.push_back(item);
    }
  }
  return items;
}

// `absent` is the answer for a missing or non-boolean member: "enabled" counts as false without
// one, "destination_available" as true.
bool panelFlag(const Value& map, std::string_view key, bool absent) {
  const Value* member = map.is_object() ? map.find(key) : nullptr;
  return member && member->is_bool() ? member->as_bool() : absent;
}

QPushButton* panelButton(const QString& text, const char* kind, bool enabled, QWidget* parent) {
  QPushButton* button = themedButton(text, kind, parent);
  button->setAccessibleName(text);
  button->setEnabled(enabled);
  return button;
}

}  // namespace

// Two sources keep the panel current. The change signal can only alter notices and permissions, so
// it redraws at most, while the service's listener means that rules or deliveries may differ and
// loads them again.
AutomationConnectionsView::AutomationConnectionsView(AutomationConnectionsInputs inputs, QWidget* parent)
    : QWidget(parent), inputs_(std::move(inputs)) {
  setObjectName(QStringLiteral("automationConnections"));
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(0, 0, 0, 0);
  if (inputs_.view.changes) {
    connect(inputs_.view.changes, &IntegrationChanges::changed, this, [this] { sourceChanged(); });
  }
  if (inputs_.automations) {
    // The listener is a plain function held by the service, which Qt does not disconnect with the
    // widget. It therefore goes through a QPointer, and the destructor takes it off the service.
    QPointer<AutomationConnectionsView> self(this);
    listener_ = inputs_.automations->addListener([self] {
      if (self) self->changed();
    });
  }
  render();
  runDetached(load());
}

AutomationConnectionsView::~AutomationConnectionsView() {
  gone_ = true;
  ++generation_;
  if (inputs_.automations && listener_) inputs_.automations->removeListener(listener_);
}

bool AutomationConnectionsView::allowed() const { return !inputs_.view.available || inputs_.view.available(); }

// Gives a dialog its callbacks. `permitted` ties the dialog to this panel: it turns false when the
// panel is gone, when its service is another one, or when the view no longer allows changes. The
// QPointer is tested first because the dialog may ask late.
AutomationScreenInputs AutomationConnectionsView::screenInputs() {
  AutomationScreenInputs screen;
  screen.service = inputs_.automations;
  screen.readNotes = inputs_.view.listDocuments;
  screen.changes = inputs_.view.changes;
  QPointer<AutomationConnectionsView> self(this);
  WebhookAutomations* service = inputs_.automations;
  screen.permitted = [self, service] {
    return self && !self->gone_ && self->inputs_.automations == service && self->allowed();
  };
  screen.pauseNotice = inputs_.view.pausedReason;
  screen.identity = inputs_.view.identity;
  return screen;
}

// The outside state that a drawing depends on, as one value to compare. shownSource_ holds the one
// last drawn.
AutomationConnectionsView::SourceState AutomationConnectionsView::sourceState() const {
  return {connectionViewState(inputs_.view),
          inputs_.automations ? inputs_.automations->deliveryNotice() : std::nullopt};
}

void AutomationConnectionsView::sourceChanged() {
  if (sourceState() != shownSource_) render();
}

// Skipped while an action or a dialog is under way, as both load again when they end; this also
// ignores the notices that the panel's own changes cause.
void AutomationConnectionsView::changed() {
  if (!loading_ && !busy_ && !dialogOpen_) runDetached(load());
}

// Reads the rules and then the newest deliveries. Without the rules the load ends with an error
// and the old list stays; without the deliveries it goes on with a notice. loading_ is only
// cleared here, so a reload shows no progress bar of its own.
QCoro::Task<> AutomationConnectionsView::load() {
  if (!inputs_.automations) co_return;
  const std::uint64_t generation = ++generation_;
  const Lifetime life(this, [this, generation] { return !gone_ && generation == generation_; });
  WebhookAutomations& service = *inputs_.automations;
  Value listed;
  try {
    listed = co_await life(service.rules());
  } catch (...) {
    if (life) {
      loading_ = false;
      error_ = automation_labels::failure(std::current_exception());
      render();
    }
    co_return;
  }
  std::optional<std::vector<Value>> deliveries;
  try {
    // A failure here is caught separately so that the rules just read are not lost.
    const Value page = co_await service.history(std::nullopt);
    deliveries = panelList(page, "deliveries");
  } catch (...) {
    logCaught();
  }
  if (!life) co_return;
  std::vector<Value> rules = panelList(listed, "rules");
  const std::optional<QString> historyNotice =
      deliveries ? std::nullopt : std::optional<QString>(QStringLiteral("Delivery history is temporarily unavailable."));
  // Without an answer the deliveries shown stay.
  if (!deliveries) deliveries = deliveries_;
  // Counts rules the service could not read; the readable ones are still shown below the message.
  const Value* unreadable = listed.find("unreadable");
  const std::optional<QString> error =
      unreadable && unreadable->to_i64().value_or(0) >= 1
          ? std::optional<QString>(QStringLiteral("Some automations could not be loaded."))
          : std::nullopt;
  // The service tells of every pass it makes: one that changed nothing the
  // panel shows leaves its controls, and the focus on one, as they are.
  if (!loading_ && rules == rules_ && *deliveries == deliveries_ && historyNotice == historyNotice_ &&
      error == error_ && sourceState() == shownSource_)
    co_return;
  rules_ = std::move(rules);
  deliveries_ = std::move(*deliveries);
  historyNotice_ = historyNotice;
  error_ = error;
  loading_ = false;
  render();
}

// Runs one action for enable() and remove(): it blocks the panel, shows the text that the action
// returns or its failure, and reloads the list in either case.
QCoro::Task<> AutomationConnectionsView::change(Action action) {
  if (busy_ || dialogOpen_) co_return;
  const Lifetime life(this, [this] { return !gone_; });
  busy_ = true;
  error_.reset();
  status_.reset();
  render();
  try {
    status_ = co_await life(action());
  } catch (...) {
    if (life) error_ = automation_labels::failure(std::current_exception());
  }
  if (!life) co_return;
  // load() sets error_ to its own outcome, which would wipe out the failure of the action, so that
  // one is kept and put back afterwards.
  const std::optional<QString> remembered = error_;
  co_await life(load());
  busy_ = false;
  if (remembered) error_ = remembered;
  render();
}

// Enabling is checked twice, before the call and after it. If the panel, the service, the
// permission or the identity changed during the wait, the rule is switched off again. Pausing
// needs no permission and is done in one call.
QCoro::Task<QString> AutomationConnectionsView::enableAction(Value rule, bool enabled) {
  if (enabled && !allowed()) co_return QStringLiteral("Automation stays paused.");
  const Lifetime life(this, [this] { return !gone_; });
  WebhookAutomations* service = inputs_.automations;
  // The identity before the wait, for the comparison after it.
  const DeviceIdentity context = inputs_.view.identity ? inputs_.view.identity() : DeviceIdentity{};
  const QString id = memberText(automation_labels::config(rule), "id").value_or(QString());
  const Value* revisionMember = rule.find("revision");
  const std::int64_t revision = revisionMember ? revisionMember->to_i64().value_or(0) : 0;
  co_await service->enable(id, enabled, revision);
  if (!enabled) co_return QStringLiteral("Automation paused.");
  const bool kept = life && inputs_.automations == service && allowed() &&
                    (!inputs_.view.identity || inputs_.view.identity() == context);
  if (kept) co_return QStringLiteral("Automation enabled for future ready content.");
  co_await service->enable(id, false, revision);
  co_return QStringLiteral("Automation stays paused.");
}

// Not a coroutine itself. The action, with its own copy of the rule, moves into change(), whose
// frame keeps it alive while it runs.
QCoro::Task<> AutomationConnectionsView::enable(Value rule, bool enabled) {
  return change([this, rule = std::move(rule), enabled] { return enableAction(rule, enabled); });
}

AutomationConnectionsView::Action AutomationConnectionsView::removing(Value rule) {
  return [this, rule = std::move(rule)] { return removeAction(rule); };
}

QCoro::Task<QString> AutomationConnectionsView::removeAction(Value rule) {
  const QString id = memberText(automation_labels::config(rule), "id").value_or(QString());
  const Value* revisionMember = rule.find("revision");
  const std::int64_t revision = revisionMember ? revisionMember->to_i64().value_or(0) : 0;
  co_await inputs_.automations->remove(id, revision);
  co_return QStringLiteral("Automation removed. Saved files are kept.");
}

// Asks first and leaves the work to change(), which tests busy_ and dialogOpen_ again, as they may
// have changed while the question was open.
QCoro::Task<> AutomationConnectionsView::remove(Value rule) {
  if (busy_ || dialogOpen_) co_return;
  const Lifetime life(this, [this] { return !gone_; });
  WebhookAutomations* service = inputs_.automations;
  const QString text = QStringLiteral("Remove “") + automation_labels::ruleName(rule) +
                       QStringLiteral("” and cancel its pending deliveries? Saved files and delivery history are kept.");
  QPointer<QMessageBox> confirm = automation_labels::automationQuestion(
      this, QStringLiteral("Remove automation?"), text, QStringLiteral("Keep automation"), QStringLiteral("Remove"));
  co_await life(whenFinished(confirm));
  const bool yes = automation_labels::answeredYes(confirm);
  // If the panel was given another service meanwhile, the answer no longer applies to the rule
  // that was shown.
  if (!yes || inputs_.automations != service) co_return;
  Action action = removing(std::move(rule));
  co_await change(std::move(action));
}

// Opens the editor on a rule, or on a new one when none is given; `webhook` matters for a new one
// only. dialogOpen_ holds off other actions and reloads until the dialog has finished, and then
// the list is loaded again.
QCoro::Task<> AutomationConnectionsView::edit(std::optional<Value> rule, bool webhook) {
  if (busy_ || dialogOpen_ || !allowed() || !inputs_.automations) co_return;
  const Lifetime life(this, [this] { return !gone_; });
  dialogOpen_ = true;
  render();
  QPointer<AutomationEditor> editor = new AutomationEditor(screenInputs(), std::move(rule), webhook, this);
  editor->open();
  co_await whenFinished(editor);
  // Read before the editor is deleted. The QPointer is null if the editor went away with the
  // panel, its parent.
  std::optional<QString> result = editor ? editor->result() : std::nullopt;
  if (editor) editor->deleteLater();
  if (!life) co_return;
  status_ = std::move(result);
  dialogOpen_ = false;
  render();
  co_await load();
}

// Needs no permission, so the history can be read while automations are paused; the dialog itself
// limits what may be changed there. It gets a copy of the current rules.
QCoro::Task<> AutomationConnectionsView::history() {
  if (busy_ || dialogOpen_ || !inputs_.automations) co_return;
  const Lifetime life(this, [this] { return !gone_; });
  dialogOpen_ = true;
  render();
  QPointer<AutomationHistory> dialog = new AutomationHistory(screenInputs(), rules_, this);
  dialog->open();
  co_await whenFinished(dialog);
  if (dialog) dialog->deleteLater();
  if (!life) co_return;
  dialogOpen_ = false;
  render();
  co_await load();
}

void AutomationConnectionsView::render() {
  if (gone_) return;
  // Belongs with comeBack() at the end: the controls in between are replaced. A return added
  // between the two would leave the pair incomplete.
  focus_.leave();
  // Recorded at each drawing, so that sourceChanged() and load() can skip one that would show the
  // same.
  shownSource_ = sourceState();
  clearLayout(column_);
  column_->addWidget(styledLabel(QStringLiteral("Automations"), "title", this));
  column_->addSpacing(static_cast<int>(workspaceGap(this, 8)));
  column_->addWidget(wrappedLabel(QStringLiteral("Save selected content to a folder when it is ready. Automations run on "
                                                 "this desktop while quadrel is open."), nullptr, this));
  if (inputs_.view.pausedReason) {
    if (auto notice = inputs_.view.pausedReason()) column_->addWidget(wrappedLabel(*notice, nullptr, this));
  }
  if (loading_ || busy_) {
    auto* progress = new QProgressBar(this);
    progress->setRange(0, 0);
    progress->setAccessibleName(QStringLiteral("Loading automations"));
    column_->addWidget(progress);
  }
  if (status_) column_->addWidget(wrappedLabel(*status_, nullptr, this));
  // `free` means that nothing is running, `may` that changes are allowed. Pause and Remove need
  // only the first, so they still work while automations are paused; Enable, Edit and the two Add
  // buttons need both.
  const bool free = !busy_ && !dialogOpen_;
  const bool may = allowed();
  const int inset = workspaceCompact(this) ? 9 : 12;
  for (const Value& rule : rules_) {
    const Value config = automation_labels::config(rule);
    const bool enabled = panelFlag(rule, "enabled", false);
    // The rule's own kind decides; the configuration is asked only when the rule has none.
    const bool folder = automation_labels::folder(rule) || (!rule.find("destination_kind") && automation_labels::folder(config));
    auto* card = new QFrame(this);
    setStyleRole(card, "surface", "card");
    auto* lines = new QVBoxLayout(card);
    lines->setContentsMargins(inset, inset, inset, inset);
    lines->addWidget(styledLabel(automation_labels::ruleName(rule), "title", card));
    lines->addWidget(wrappedLabel((enabled ? QStringLiteral("Enabled") : QStringLiteral("Paused")) + QStringLiteral(" · ") +
                                      automation_labels::triggerLabel(config.find("trigger")), nullptr, card));
    lines->addWidget(wrappedLabel((folder ? QStringLiteral("Folder") : QStringLiteral("Webhook")) + QStringLiteral(" · ") +
                                      automation_labels::destination(rule), nullptr, card));
    lines->addWidget(wrappedLabel(automation_labels::scopeLabel(rule) + QStringLiteral(" · ") +
                                      automation_labels::fieldLabels(config.find("sections")), nullptr, card));
    const bool available = panelFlag(rule, "destination_available", true);
    if (!available) {
      lines->addWidget(wrappedLabel(folder ? QStringLiteral("Edit this automation and choose its folder again to restore access.")
                                           : QStringLiteral("The connected destination is unavailable."), nullptr, card));
    }
    auto* buttons = new QHBoxLayout;
    QPushButton* toggle = enabled ? panelButton(QStringLiteral("Pause"), "tonal", free, card)
                                  : panelButton(QStringLiteral("Enable"), "tonal", free && may && available, card);
    // Captures the state as drawn, so the click does what the button said even if the rule has
    // changed since.
    connect(toggle, &QPushButton::clicked, this, [this, rule, enabled] { runDetached(enable(rule, !enabled)); });
    QPushButton* editButton = panelButton(QStringLiteral("Edit"), "text", free && may, card);
    // The false has no effect here, because the editor takes the kind from the rule.
    connect(editButton, &QPushButton::clicked, this, [this, rule] { runDetached(edit(rule, false)); });
    QPushButton* removeButton = panelButton(QStringLiteral("Remove"), "text", free, card);
    connect(removeButton, &QPushButton::clicked, this, [this, rule] { runDetached(remove(rule)); });
    for (QPushButton* button : {toggle, editButton, removeButton}) buttons->addWidget(button);
    buttons->addStretch(1);
    lines->addLayout(buttons);
    column_->addWidget(card);
  }
  if (!loading_ && rules_.empty()) column_->addWidget(wrappedLabel(QStringLiteral("No automations yet."), nullptr, this));
  if (error_) {
    QLabel* error = wrappedLabel(*error_, nullptr, this);
    setStyleRole(error, "tone", "error");
    column_->addWidget(error);
  }
  // The actions wrap onto more rows where the panel is narrower than them.
  auto* row = new FlowLayout(nullptr);
  // These buttons also wait for the first load, before which it is not known which rules exist.
  const bool ready = !loading_ && free;
  QPushButton* addFolder = panelButton(QStringLiteral("Add folder automation"), "outlined", ready && may, this);
  setThemedIcon(addFolder, Icon::newFolder);
  connect(addFolder, &QPushButton::clicked, this, [this] { runDetached(edit(std::nullopt, false)); });
  QPushButton* addHook = panelButton(QStringLiteral("Add webhook automation"), "outlined", ready && may, this);
  setThemedIcon(addHook, Icon::webhook);
  connect(addHook, &QPushButton::clicked, this, [this] { runDetached(edit(std::nullopt, true)); });
  QPushButton* historyButton = panelButton(QStringLiteral("Delivery history"), "text", ready, this);
  setThemedIcon(historyButton, Icon::history);
  connect(historyButton, &QPushButton::clicked, this, [this] { runDetached(history()); });
  QPushButton* refresh = panelButton(QString(), "text", ready, this);
  setThemedIcon(refresh, Icon::refresh);
  refresh->setToolTip(QStringLiteral("Refresh automations"));
  refresh->setAccessibleName(refresh->toolTip());
  connect(refresh, &QPushButton::clicked, this, [this] { runDetached(load()); });
  for (QPushButton* button : {addFolder, addHook, historyButton, refresh}) row->addWidget(button);
  column_->addLayout(row);
  if (!deliveries_.empty()) {
    // Takes the first entry as the newest, so this line relies on the order in which the service
    // lists deliveries.
    const Value& latest = deliveries_.front();
    column_->addWidget(wrappedLabel(QStringLiteral("Latest: ") +
                                        memberText(latest, "destination_name").value_or(QStringLiteral("Automation")) +
                                        QStringLiteral(" · ") + automation_labels::deliveryState(latest), nullptr, this));
  }
  if (historyNotice_) column_->addWidget(wrappedLabel(*historyNotice_, nullptr, this));
  if (inputs_.automations) {
    if (auto notice = inputs_.automations->deliveryNotice()) column_->addWidget(wrappedLabel(*notice, nullptr, this));
  }
  focus_.comeBack();
}

}  // namespace zelvan::ui

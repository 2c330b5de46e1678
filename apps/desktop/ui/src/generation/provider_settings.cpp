/*
 * Builds the section once, loads the stored settings into it once, and from then on keeps the
 * screen in step through redraw(), which copies member state to the widgets. Line edits and the
 * options text hold their own drafts, which draftConfig() reads when a check or a save starts.
 * Boxes and drop-downs follow members, so their handlers store the choice before they redraw.
 * Every edit calls invalidateCheck(), whose counter lets a late answer for older inputs be
 * dropped. checkProvider() and save() may resume after the widget is gone, so both test a Lifetime
 * before they touch members again.
 */
#include "generation/provider_settings.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <stdexcept>
#include <utility>

#include "engine/change_signal.h"
#include "engine/lifetime.h"
#include "engine/storage_failure.h"
#include "engine/waits.h"
#include "generation/processing_selector.h"
#include "generation/provider_service.h"
#include "json/parse.h"
#include "json/write.h"
#include "widgets/accessible_roles.h"
#include "widgets/controls.h"

namespace zelvan::ui {

using core::json::Value;

namespace {

// Stands in for a blank model ID during model discovery, so that the list can be loaded before the
// user knows any id. The connection test and save() call draftConfig() without discovery and pass
// a blank field on as it is.
const char* const kPlaceholderModel = "model-discovery";

// JSON indented by two spaces, members in their own order.
QString indentedJson(const Value& value, int depth = 0) {
  // Members are indented one level deeper than the closing bracket: depth 0 gives 2 and 0 spaces,
  // depth 1 gives 4 and 2. The opening bracket gets no indent, since it follows a member name or
  // the caller's own indent.
  const QString inner(2 * (depth + 1), QLatin1Char(' '));
  const QString outer(2 * depth, QLatin1Char(' '));
  if (value.is_object() && !value.as_object().empty()) {
    QStringList members;
    for (const auto& member : value.as_object()) {
      // The name goes through the JSON writer as a string value, which quotes it and escapes what
      // needs escaping.
      members << inner + QString::fromStdString(*core::json::write(Value(member.name))) + ": " +
                     indentedJson(member.value, depth + 1);
    }
    return "{\n" + members.join(",\n") + "\n" + outer + "}";
  }
  if (value.is_array() && !value.as_array().empty()) {
    QStringList items;
    for (const Value& item : value.as_array()) items << inner + indentedJson(item, depth + 1);
    return "[\n" + items.join(",\n") + "\n" + outer + "]";
  }
  // Scalars end here, and so do empty objects and arrays, which therefore stay on one line as {}
  // or []. A value the writer refuses is shown as null.
  return QString::fromStdString(core::json::write(value).value_or("null"));
}

// The fallback covers a record that is no object, a missing member and a member of another type. A
// stored empty string is a string and is returned as it is.
QString textOf(const Value& record, const char* name, const QString& fallback = {}) {
  const Value* field = record.is_object() ? record.find(name) : nullptr;
  return field != nullptr && field->is_string() ? QString::fromStdString(field->as_string()) : fallback;
}

// Like textOf(), for whole numbers: a stored 8192 gives "8192", while a missing or unconvertible
// member gives the fallback. For the output budget that is an empty text, which lets the field's
// placeholder show.
QString integerTextOf(const Value& record, const char* name, const QString& fallback = {}) {
  const Value* field = record.is_object() ? record.find(name) : nullptr;
  const std::optional<std::int64_t> number = field != nullptr ? field->to_i64() : std::nullopt;
  return number ? QString::number(*number) : fallback;
}

// The first entry of the device list with this id.
std::optional<Value> listedDevice(const Value& devices, const QString& id) {
  // A device list that is not an array counts as one without devices.
  if (!devices.is_array()) return std::nullopt;
  for (const Value& device : devices.as_array()) {
    if (textOf(device, "id") == id) return device;
  }
  return std::nullopt;
}

QLabel* guidance(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setWordWrap(true);
  return label;
}

// A field under its label; the field is named by the label.
template <class Field>
Field* labelled(const QString& label, Field* field, QVBoxLayout* layout, QWidget* parent) {
  auto* caption = new QLabel(label, parent);
  caption->setBuddy(field);
  field->setAccessibleName(label);
  layout->addWidget(caption);
  layout->addWidget(field);
  return field;
}

QLineEdit* plainField(const QString& objectName, QWidget* parent) {
  auto* field = new QLineEdit(parent);
  field->setObjectName(objectName);
  // Addresses, model ids and keys are case-sensitive or not words, so an on-screen keyboard must
  // neither capitalise nor complete them. A later setInputMethodHints() replaces these hints
  // unless it adds to them.
  field->setInputMethodHints(Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText);
  return field;
}

}  // namespace

// The order matters: build() creates the widgets that fill() writes to, and redraw() needs both.
// The devices and provider pointers are used without a null check, already during construction, so
// the source must set them and they must outlive the section.
ProviderSettings::ProviderSettings(ProviderSettingsSource source, QWidget* parent)
    : QWidget(parent), source_(std::move(source)) {
  setObjectName(QStringLiteral("providerSettings"));
  build();
  fill();
  connect(source_.changes, &ChangeSignal::changed, this, &ProviderSettings::redraw);
  redraw();
}

// Cancels a running check. Its coroutine then finds its Lifetime over and leaves without touching
// the destroyed members.
ProviderSettings::~ProviderSettings() {
  invalidateCheck();
}

void ProviderSettings::build() {
  auto* layout = new QVBoxLayout(this);
  auto* title = new QLabel(QStringLiteral("Notes processing"), this);
  QFont bold = title->font();
  bold.setBold(true);
  title->setFont(bold);
  layout->addWidget(title);
  layout->addWidget(guidance(QStringLiteral("Whisper transcribes on this device. Choose where notes are generated; "
                                            "device sync is a separate setting."),
                             this));
  chooser_ = new ProcessingSelector(*source_.devices, {}, this);
  chooser_->setObjectName(QStringLiteral("notes-processing"));
  layout->addWidget(chooser_);

  providerPanel_ = new QWidget(this);
  auto* panel = new QVBoxLayout(providerPanel_);
  panel->setContentsMargins(0, 0, 0, 0);
  panel->addWidget(guidance(QString::fromUtf8("Generate sends text to this API; images are sent only if you enable "
                                              "them below. API keys stay in this device\u2019s secure storage. "
                                              "Local-only mode blocks API requests. There is no automatic fallback."),
                            providerPanel_));
  visionBox_ = new QCheckBox(QStringLiteral("Include images"), providerPanel_);
  visionBox_->setObjectName(QStringLiteral("provider-vision"));
  visionBox_->setAccessibleName(visionBox_->text());
  panel->addWidget(visionBox_);
  panel->addWidget(guidance(QStringLiteral("Send images from this document to a provider that supports image "
                                           "understanding. Audio stays on this device. Desktop jobs received from "
                                           "another device send transcripts only."),
                            providerPanel_));
  // The new state is stored before redraw(), because redraw() sets the box from vision_ and would
  // otherwise turn it back. The streaming and key removal boxes work the same way.
  connect(visionBox_, &QCheckBox::toggled, this, [this](bool on) {
    invalidateCheck();
    vision_ = on;
    redraw();
  });

  address_ = labelled(QStringLiteral("API base URL"), plainField(QStringLiteral("provider-address"), providerPanel_),
                      panel, providerPanel_);
  address_->setPlaceholderText(QStringLiteral("http://localhost:8080/v1"));
  // A new address means another endpoint, so everything tied to the old one goes: the loaded
  // models, the typed key and the wish to remove a saved key. Without this a key typed for one
  // endpoint could be sent to the next. textEdited fires for the user's typing only, not for
  // setText() in fill().
  connect(address_, &QLineEdit::textEdited, this, [this]() {
    invalidateCheck(true);
    apiKey_->clear();
    removeKey_ = false;
    redraw();
  });
  model_ = labelled(QStringLiteral("Model ID"), plainField(QStringLiteral("provider-model"), providerPanel_), panel,
                    providerPanel_);
  panel->addWidget(guidance(QStringLiteral("Enter any model ID supported by this endpoint."), providerPanel_));
  // The loaded models stay, since the endpoint is the same. The redraw shows the new id in the
  // chooser and selects it in the picker if it is listed.
  connect(model_, &QLineEdit::textEdited, this, [this]() {
    invalidateCheck();
    redraw();
  });
  loadModels_ = new QPushButton(QStringLiteral("Load models"), providerPanel_);
  loadModels_->setAccessibleName(loadModels_->text());
  panel->addWidget(loadModels_);
  connect(loadModels_, &QPushButton::clicked, this, [this]() { runDetached(checkProvider(true)); });
  picker_ = new ElidedComboBox(providerPanel_);
  picker_->setObjectName(QStringLiteral("provider-model-picker"));
  picker_->setPlaceholderText(QStringLiteral("Choose a loaded model"));
  picker_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  pickerLabel_ = new QLabel(QStringLiteral("Choose a loaded model"), providerPanel_);
  pickerLabel_->setBuddy(picker_);
  picker_->setAccessibleName(pickerLabel_->text());
  panel->addWidget(pickerLabel_);
  panel->addWidget(picker_);
  // The id is read before redraw() empties and refills the picker. setText() does not emit
  // textEdited, so this handler has to void the check and redraw by itself.
  connect(picker_, &QComboBox::activated, this, [this](int index) {
    invalidateCheck();
    model_->setText(picker_->itemText(index));
    redraw();
  });

  apiKey_ = labelled(QStringLiteral("API key (optional)"), plainField(QStringLiteral("provider-key"), providerPanel_),
                     panel, providerPanel_);
  apiKey_->setEchoMode(QLineEdit::Password);
  // Added to the hints that plainField() set, not put in their place.
  apiKey_->setInputMethodHints(apiKey_->inputMethodHints() | Qt::ImhSensitiveData | Qt::ImhHiddenText);
  panel->addWidget(guidance(QString::fromUtf8("Leave blank to keep a key saved for this endpoint. Keys stay in this "
                                              "device\u2019s secure storage."),
                            providerPanel_));
  // The loaded models were fetched with the earlier key, so they are dropped as well.
  connect(apiKey_, &QLineEdit::textEdited, this, [this]() {
    invalidateCheck(true);
    redraw();
  });
  removeKeyBox_ = new QCheckBox(QStringLiteral("Remove the saved API key for this endpoint"), providerPanel_);
  removeKeyBox_->setAccessibleName(removeKeyBox_->text());
  panel->addWidget(removeKeyBox_);
  // The typed key is cleared whichever way the box turns. While it is ticked, redraw() keeps the
  // key field disabled, so a new key and a removal cannot be asked for together.
  connect(removeKeyBox_, &QCheckBox::toggled, this, [this](bool on) {
    invalidateCheck(true);
    removeKey_ = on;
    apiKey_->clear();
    redraw();
  });
  panel->addWidget(guidance(QStringLiteral("Generating notes sends the transcript directly to this provider. Audio "
                                           "stays on this device. Keep notes on this device blocks provider requests."),
                            providerPanel_));
  panel->addWidget(
      guidance(QStringLiteral("Test connection sends only synthetic text, with no notes or images."), providerPanel_));
  auto* checks = new QHBoxLayout;
  test_ = new QPushButton(QStringLiteral("Test connection"), providerPanel_);
  test_->setAccessibleName(test_->text());
  cancel_ = new QPushButton(QStringLiteral("Cancel"), providerPanel_);
  cancel_->setAccessibleName(cancel_->text());
  checks->addWidget(test_);
  checks->addWidget(cancel_);
  checks->addStretch();
  panel->addLayout(checks);
  connect(test_, &QPushButton::clicked, this, [this]() { runDetached(checkProvider(false)); });
  // The message is set after invalidateCheck(), which clears the result. The cancelled check
  // resumes with an outdated generation and so cannot overwrite it.
  connect(cancel_, &QPushButton::clicked, this, [this]() {
    invalidateCheck();
    checkResult_ = QStringLiteral("Provider check cancelled.");
    redraw();
  });
  progress_ = guidance(QString(), providerPanel_);
  result_ = guidance(QString(), providerPanel_);
  panel->addWidget(progress_);
  panel->addWidget(result_);

  compatibility_ = new QToolButton(providerPanel_);
  compatibility_->setText(QStringLiteral("Provider compatibility options"));
  compatibility_->setAccessibleName(compatibility_->text());
  compatibility_->setCheckable(true);
  compatibility_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  compatibility_->setArrowType(Qt::RightArrow);
  panel->addWidget(compatibility_);
  compatibilityPanel_ = new QWidget(providerPanel_);
  auto* options = new QVBoxLayout(compatibilityPanel_);
  options->setContentsMargins(0, 0, 0, 0);
  panel->addWidget(compatibilityPanel_);
  // The open state lives in the button alone; redraw() does not touch it, so the options stay open
  // through edits and checks.
  connect(compatibility_, &QToolButton::toggled, this, [this](bool open) {
    compatibility_->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
    compatibilityPanel_->setVisible(open);
  });
  // The button starts unchecked and emits no toggled signal for that, so the panel has to be
  // hidden here to match it.
  compatibilityPanel_->setVisible(false);
  contextSize_ = labelled(QStringLiteral("Context window (tokens)"),
                          plainField(QStringLiteral("provider-context"), compatibilityPanel_), options,
                          compatibilityPanel_);
  // Replaces the hints from plainField(). A hint only steers on-screen keyboards and other text
  // can still get in, so draftConfig() has to parse the number itself.
  contextSize_->setInputMethodHints(Qt::ImhDigitsOnly);
  outputSize_ = labelled(QStringLiteral("Output budget (tokens)"),
                         plainField(QStringLiteral("provider-output"), compatibilityPanel_), options,
                         compatibilityPanel_);
  outputSize_->setInputMethodHints(Qt::ImhDigitsOnly);
  outputSize_->setPlaceholderText(QStringLiteral("Provider default (includes reasoning)"));
  options->addWidget(guidance(QString::fromUtf8("Leave blank to use the provider\u2019s available output budget. An "
                                                "override includes reasoning as well as the final answer."),
                              compatibilityPanel_));
  for (QLineEdit* number : {contextSize_, outputSize_}) {
    connect(number, &QLineEdit::textEdited, this, [this]() {
      invalidateCheck();
      redraw();
    });
  }
  tokenParameterBox_ = labelled(QStringLiteral("Output limit parameter"), new QComboBox(compatibilityPanel_), options,
                                compatibilityPanel_);
  tokenParameterBox_->setObjectName(QStringLiteral("provider-token-parameter"));
  // The second argument is the item's data: the value that is kept in tokenParameter_, looked up
  // by redraw() and written by draftConfig(). The first is only the text shown.
  tokenParameterBox_->addItem(QStringLiteral("max_tokens (local / compatible APIs)"), QStringLiteral("max_tokens"));
  tokenParameterBox_->addItem(QStringLiteral("max_completion_tokens (OpenAI)"), QStringLiteral("max_completion_tokens"));
  connect(tokenParameterBox_, &QComboBox::activated, this, [this](int index) {
    invalidateCheck();
    tokenParameter_ = tokenParameterBox_->itemData(index).toString();
    redraw();
  });
  authenticationBox_ =
      labelled(QStringLiteral("API key header"), new QComboBox(compatibilityPanel_), options, compatibilityPanel_);
  authenticationBox_->setObjectName(QStringLiteral("provider-authentication"));
  authenticationBox_->addItem(QStringLiteral("Authorization: Bearer"), QStringLiteral("bearer"));
  authenticationBox_->addItem(QStringLiteral("api-key"), QStringLiteral("api-key"));
  // Unlike the output limit parameter, the key header also affects how the model list is asked
  // for, so changing it drops the loaded models.
  connect(authenticationBox_, &QComboBox::activated, this, [this](int index) {
    invalidateCheck(true);
    authentication_ = authenticationBox_->itemData(index).toString();
    redraw();
  });
  streamingBox_ = new QCheckBox(QStringLiteral("Stream and save partial output"), compatibilityPanel_);
  streamingBox_->setObjectName(QStringLiteral("provider-stream"));
  streamingBox_->setAccessibleName(streamingBox_->text());
  options->addWidget(streamingBox_);
  connect(streamingBox_, &QCheckBox::toggled, this, [this](bool on) {
    invalidateCheck();
    streaming_ = on;
    redraw();
  });
  options_ = labelled(QStringLiteral("Additional request options (JSON)"), new QPlainTextEdit(compatibilityPanel_),
                      options, compatibilityPanel_);
  options_->setObjectName(QStringLiteral("provider-options"));
  options_->setInputMethodHints(Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText);
  // Room for three lines at least and eight at most, plus 12 pixels. A line spacing of 16 gives
  // heights from 60 to 140.
  const int line = QFontMetrics(options_->font()).lineSpacing();
  options_->setMinimumHeight(3 * line + 12);
  options_->setMaximumHeight(8 * line + 12);
  options->addWidget(guidance(QStringLiteral("Optional provider settings, such as reasoning or chat template "
                                             "options. Model, input and output budget are managed by the app."),
                              compatibilityPanel_));
  layout->addWidget(providerPanel_);

  save_ = new QPushButton(QStringLiteral("Save processing choice"), this);
  save_->setAccessibleName(save_->text());
  layout->addWidget(save_);
  connect(save_, &QPushButton::clicked, this, [this]() { runDetached(save()); });
  saveLine_ = guidance(QString(), this);
  layout->addWidget(saveLine_);
  layout->addStretch();

  // The controls that are enabled exactly while editable() holds. The chooser, the key field, the
  // two check buttons and Cancel are left out because redraw() gives each of them a rule of its
  // own. A new input without such a rule belongs in this list, or it stays usable during a save.
  editableControls_ = {visionBox_,  address_,          model_,        picker_,  removeKeyBox_,
                       contextSize_, outputSize_,       tokenParameterBox_, authenticationBox_,
                       streamingBox_, options_,         save_,         compatibility_};
}

// Runs once, from the constructor. Later change signals lead to redraw() only, so they never
// replace what the user has typed; stored values are read again when a new section is created.
void ProviderSettings::fill() {
  const Value& settings = source_.settings();
  const Value* stored = settings.is_object() ? settings.find("provider") : nullptr;
  const Value record = stored != nullptr && stored->is_object() ? *stored : Value::object();
  const Value target = source_.devices->processingTarget();
  const Value* kind = target.is_object() ? target.find("kind") : nullptr;
  const Value* peer = target.is_object() ? target.find("peer") : nullptr;
  // A desktop target takes precedence over usesProvider(). selectedEngine_ then holds the id of
  // that desktop, for example "d2" for a peer whose device_id is "d2"; otherwise it holds
  // "provider" or "local".
  if (kind != nullptr && kind->is_string() && kind->as_string() == "desktop") {
    selectedEngine_ = textOf(peer != nullptr ? *peer : Value::object(), "device_id");
  } else {
    selectedEngine_ = source_.usesProvider() ? QStringLiteral("provider") : QStringLiteral("local");
  }
  const Value* stream = record.find("stream");
  // The two flags have opposite defaults: streaming is on unless the record holds an explicit
  // false, and images are off unless it holds an explicit true. A missing or non-boolean member
  // gives the default.
  streaming_ = !(stream != nullptr && stream->is_bool() && !stream->as_bool());
  const Value* vision = record.find("vision");
  vision_ = vision != nullptr && vision->is_bool() && vision->as_bool();
  address_->setText(textOf(record, "base_url"));
  model_->setText(textOf(record, "model"));
  contextSize_->setText(integerTextOf(record, "context_tokens", QStringLiteral("8192")));
  outputSize_->setText(integerTextOf(record, "output_tokens"));
  const Value* options = record.find("options");
  options_->setPlainText(indentedJson(options != nullptr ? *options : Value::object()));
  tokenParameter_ = textOf(record, "token_parameter", QStringLiteral("max_tokens"));
  authentication_ = textOf(record, "authentication", QStringLiteral("bearer"));
  // Edits of the options text void a check (connected once it is filled).
  connect(options_, &QPlainTextEdit::textChanged, this, [this]() {
    invalidateCheck();
    redraw();
  });
}

// False during the section's own save and while the source reports other work.
bool ProviderSettings::editable() const { return !saving_ && !source_.busy(); }

// A check also needs the client to be idle. The same client generates notes, so running() can be
// true without any check from this section.
bool ProviderSettings::checkable() const {
  return editable() && checkingClient_ == nullptr && !source_.provider->running();
}

// Only the choice changes. The provider fields keep their drafts and the loaded models while
// another engine is selected, so switching back restores them.
void ProviderSettings::choose(const QString& value) {
  invalidateCheck();
  selectedEngine_ = value;
  redraw();
}

// Safe to repeat at any time, as it derives everything from members and the current texts and
// leaves the text fields' contents alone. Runs after each edit, at each change signal and around
// checks and saves.
void ProviderSettings::redraw() {
  const bool enabled = selectedEngine_ == "provider";
  const bool edit = editable();
  ProcessingSelectorOptions choice;
  choice.value = selectedEngine_;
  choice.onChanged = [this](const QString& value) { choose(value); };
  choice.enabled = edit;
  // A blank model leaves providerModel unset, and the chooser then shows its set-up wording in
  // place of a model id.
  if (!model_->text().isEmpty()) choice.providerModel = model_->text();
  choice.usesProvider = enabled;
  choice.allowProvider = true;
  chooser_->setInputs(std::move(choice));
  providerPanel_->setVisible(enabled);
  setCheckedQuietly(visionBox_, vision_);
  setCheckedQuietly(streamingBox_, streaming_);
  setCheckedQuietly(removeKeyBox_, removeKey_);
  // findData() gives -1 for a value the box does not list; max() turns that into 0, so the first
  // entry is shown and not an empty box.
  tokenParameterBox_->setCurrentIndex(std::max(0, tokenParameterBox_->findData(tokenParameter_)));
  authenticationBox_->setCurrentIndex(std::max(0, authenticationBox_->findData(authentication_)));
  picker_->clear();
  for (const QString& id : loadedModels_) picker_->addItem(id);
  // findText() gives -1 when the typed id is not among the loaded ones. The picker then has no
  // current entry and shows its placeholder.
  picker_->setCurrentIndex(picker_->findText(model_->text()));
  picker_->setVisible(!loadedModels_.empty());
  pickerLabel_->setVisible(!loadedModels_.empty());
  for (QWidget* control : editableControls_) control->setEnabled(edit);
  apiKey_->setEnabled(edit && !removeKey_);
  loadModels_->setEnabled(checkable());
  test_->setEnabled(checkable());
  // Shown only while this section's check runs, and enabled even when the other controls are not,
  // so that a check can be ended at any time.
  cancel_->setVisible(checkingClient_ != nullptr);
  cancel_->setEnabled(true);
  progress_->setText(checkProgress_.value_or(QString()));
  progress_->setVisible(checkProgress_.has_value());
  showNotice(result_, checkResult_);
  showNotice(saveLine_, saveMessage_);
}

// Raising the generation is what makes a running check's answer stale: a check started as 5 finds
// 6 on its return and leaves the state alone. The pointer is cleared before cancel() is called, so
// code that runs during the cancel already sees no check. `clearModels` is for edits that make the
// loaded list doubtful.
void ProviderSettings::invalidateCheck(bool clearModels) {
  ++checkGeneration_;
  if (checkingClient_ != nullptr) std::exchange(checkingClient_, nullptr)->cancel();
  checkProgress_.reset();
  checkResult_.reset();
  if (clearModels) loadedModels_.clear();
}

// Reads the widgets and members without changing them. Limits on the values themselves are left to
// ProviderConfig::fromJson(), whose failures pass through to the caller.
ProviderConfig ProviderSettings::draftConfig(bool discovery) const {
  Value map = Value::object();
  map.set("base_url", address_->text().toStdString());
  QString model = model_->text();
  if (discovery && model.trimmed().isEmpty()) model = QString::fromLatin1(kPlaceholderModel);
  map.set("model", model.toStdString());
  bool parsed = false;
  const qlonglong context = contextSize_->text().trimmed().toLongLong(&parsed);
  // Text that is not a whole number, blank included, counts as 8192: " 4096 " gives 4096 and "abc"
  // gives 8192. No exception is thrown for this field.
  map.set("context_tokens", parsed ? std::int64_t(context) : std::int64_t{8192});
  const QString output = outputSize_->text().trimmed();
  // A blank budget leaves the member out altogether, which stands for the provider's default.
  // Other text must be a number: "abc" throws.
  if (!output.isEmpty()) {
    const qlonglong tokens = output.toLongLong(&parsed);
    if (!parsed) throw std::invalid_argument("The output budget is not a number.");
    map.set("output_tokens", std::int64_t(tokens));
  }
  map.set("token_parameter", tokenParameter_.toStdString());
  map.set("authentication", authentication_.toStdString());
  map.set("stream", streaming_);
  map.set("vision", vision_);
  const std::string optionsText = options_->toPlainText().toStdString();
  auto options = core::json::parse(optionsText);
  if (!options) throw std::invalid_argument("The request options are not JSON.");
  map.set("options", std::move(*options));
  return ProviderConfig::fromJson(map);
}

QCoro::Task<> ProviderSettings::checkProvider(bool discovery) {
  // Repeats the test behind the buttons' enabled state, since this method is public and can be
  // called without them.
  if (!checkable()) co_return;
  // Kept to recognise on return whether an edit, a cancel, a save or a newer check has come in
  // between.
  const std::uint64_t g = ++checkGeneration_;
  const Lifetime life(this);
  std::optional<QString> shownResult;
  std::vector<QString> ids;
  bool listed = false;
  try {
    const ProviderConfig config = draftConfig(discovery);
    std::optional<QString> key;
    // A wish to remove the key wins over a typed one. Together with readSaved below, the check
    // then runs with no key at all, as requests would after such a save.
    if (!removeKey_ && !apiKey_->text().isEmpty()) key = apiKey_->text();
    ProviderService* client = source_.provider;
    // Set before redraw(), which shows Cancel and disables both check buttons because of it.
    // draftConfig() has already succeeded here, so a malformed draft ends in the catch blocks
    // without a request.
    checkingClient_ = client;
    checkProgress_ = discovery ? QString::fromUtf8("Loading models\u2026") : QString::fromUtf8("Testing connection\u2026");
    checkResult_.reset();
    redraw();
    revealCheckLine(discovery ? loadModels_ : test_);
    const bool readSaved = !removeKey_;
    if (discovery) {
      ids = co_await client->discoverModels(config, key, readSaved);
      listed = true;
    } else {
      shownResult = co_await client->testConnection(config, key, readSaved);
    }
  } catch (const StorageFailure& failure) {
    shownResult = failure.message();
  } catch (...) {
    // Covers the std::invalid_argument of draftConfig() among others, whose own text is not shown.
    shownResult = kCheckFailed;
  }
  // The section may have been destroyed during the await. Up to here only locals and static texts
  // are used; from here on members are.
  if (!life) co_return;
  // A stale check must leave these members alone: they may already hold a cancel message or belong
  // to a newer check, whose client pointer would be lost.
  if (checkGeneration_ == g) {
    if (listed) {
      // Replaced only after a successful discovery, so a failed one keeps the models loaded
      // before.
      loadedModels_ = ids;
      shownResult = ids.empty() ? QStringLiteral("No models returned. Enter a model ID manually.")
                                : QStringLiteral("Models loaded. Choose one or enter a model ID.");
    }
    checkResult_ = shownResult;
    checkingClient_ = nullptr;
    checkProgress_.reset();
  }
  // Needed for a stale check too: the client may still have been running at the redraw after the
  // edit, which left the check buttons disabled.
  redraw();
  if (checkGeneration_ == g) revealCheckLine(discovery ? loadModels_ : test_);
}

// Does nothing when the section is not inside a scroll area. The timer is bound to this widget, so
// a pending call is dropped if the section is destroyed first.
void ProviderSettings::revealCheckLine(QWidget* pressed) {
  // Once laid out: the line below "Test connection" in view, with the
  // pressed button above it when both fit.
  QTimer::singleShot(0, this, [this, pressed] {
    QScrollArea* scroll = nullptr;
    for (QWidget* above = parentWidget(); above && !scroll; above = above->parentWidget())
      scroll = qobject_cast<QScrollArea*>(above);
    QLabel* line = result_->isVisible() ? result_ : progress_;
    if (!scroll || !scroll->widget() || !line->isVisible()) return;
    constexpr int kMargin = 12;
    const QPoint top = pressed->mapTo(scroll->widget(), QPoint(0, 0));
    const QPoint bottom = line->mapTo(scroll->widget(), QPoint(0, line->height()));
    // The line comes second so that it wins when both do not fit. In a view 240 high, a button at
    // 100 and a line ending at 600 leave the view at 372 to 612, with the button out of sight.
    scroll->ensureVisible(top.x(), top.y(), 0, kMargin);
    scroll->ensureVisible(bottom.x(), bottom.y(), 0, kMargin);
  });
}

// saving_ is set before the first redraw, which disables the controls until the outcome is known.
// All failures end as a message, so the flag is reset on every path where the section still
// exists.
QCoro::Task<> ProviderSettings::save() {
  invalidateCheck();
  saving_ = true;
  saveMessage_.reset();
  redraw();
  const Lifetime life(this);
  std::optional<QString> message;
  try {
    if (selectedEngine_ == "local" || selectedEngine_ == "provider") {
      const bool enabled = selectedEngine_ == "provider";
      std::optional<ProviderConfig> config;
      // Built only for the provider, so malformed provider fields do not keep the user from going
      // back to the installed model.
      if (enabled) config = draftConfig();
      std::optional<QString> key;
      if (!apiKey_->text().isEmpty()) key = apiKey_->text();
      const bool remove = enabled && removeKey_;
      co_await source_.saveProvider(config, enabled, key, remove);
      // After a successful save the key leaves the field and the removal is done. A failure skips
      // this and keeps both for another try.
      if (life) {
        apiKey_->clear();
        removeKey_ = false;
      }
      message = enabled ? QStringLiteral("Provider saved. Generate notes to use it.")
                        : QStringLiteral("Notes use the installed model.");
    } else {
      const StorageFailure refused("desktop_target", "Could not select this desktop. Check Devices & privacy.");
      std::optional<Value> device = listedDevice(source_.devices->devices(), selectedEngine_);
      // A desktop that has left the list is refused before the device service is asked, so the
      // stored target stays as it was. A refusal by the service shows the same text.
      if (!device) throw refused;
      const bool selected = co_await source_.devices->selectProcessingDevice(std::move(device));
      if (!selected) throw refused;
      message = QStringLiteral("Notes use the selected desktop.");
    }
  } catch (const StorageFailure& failure) {
    message = failure.message();
  } catch (...) {
    message = kSaveFailed;
  }
  if (!life) co_return;
  saveMessage_ = message;
  saving_ = false;
  redraw();
}

}  // namespace zelvan::ui

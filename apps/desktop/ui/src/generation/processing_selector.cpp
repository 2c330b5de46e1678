/*
 * Offers a combo box for where processing runs: this device, another desktop or a provider.
 * rebuild() derives the rows, the current row and the lines below from the device service and
 * inputs_, and runs again when either changes. A pick goes through choose() to apply(), which
 * passes it to the host's callbacks or to the service. The field shows the state that is held, not
 * the last click, so a rebuild also puts a refused pick back. applying_ covers the awaited part
 * and keeps the field disabled meanwhile.
 */
#include "generation/processing_selector.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <algorithm>
#include <QLabel>
#include <QStandardItemModel>
#include <QVBoxLayout>

#include "engine/json_members.h"
#include "engine/lifetime.h"
#include "engine/waits.h"
#include "generation/processing_decision.h"
#include "generation/processing_selector_inputs.h"
#include "widgets/controls.h"
#include "widgets/icons.h"

namespace zelvan::ui {

using core::json::Value;

namespace {

const QString kDesktopItem = QStringLiteral("Desktop AI \u00b7 ");
const QString kItemSeparator = QStringLiteral(" \u00b7 ");

// A missing member and one that is not a string both give an empty text, which callers here treat
// as no value.
QString selectorText(const Value& map, std::string_view key) {
  const Value* value = recordMember(map, key);
  return value != nullptr && value->is_string() ? QString::fromStdString(value->as_string()) : QString();
}

// The value is stored apart from the label, so a status change in the text does not alter what
// choose() receives. The item has no owner until the model takes it in appendRow().
QStandardItem* choiceItem(const QString& text, const QString& value, bool enabled) {
  auto* item = new QStandardItem(text);
  item->setData(value, ProcessingSelector::kValueRole);
  item->setData(text, Qt::AccessibleTextRole);
  item->setEnabled(enabled);
  return item;
}

}  // namespace

ProcessingSelector::ProcessingSelector(DeviceSyncService& devices, ProcessingSelectorOptions inputs, QWidget* parent)
    : QWidget(parent), devices_(devices), inputs_(std::move(inputs)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* heading = new QHBoxLayout();
  auto* icon = new QLabel(this);
  setThemedIcon(icon, Icon::memory, 20);
  heading->addWidget(icon);
  auto* label = new QLabel(QStringLiteral("Process on"), this);
  label->setAccessibleName(label->text());
  heading->addWidget(label, 1);
  layout->addLayout(heading);
  field_ = new QComboBox(this);
  field_->setAccessibleName(QStringLiteral("Process on"));
  field_->setToolTip(QStringLiteral("Choose This device or Desktop AI"));
  field_->setPlaceholderText(QStringLiteral("Choose This device or Desktop AI"));
  // As wide as its column, however narrow: a long choice (its placeholder
  // too) is cut, never the column widened past its pane.
  field_->setSizePolicy(QSizePolicy::Ignored, field_->sizePolicy().verticalPolicy());
  items_ = new QStandardItemModel(field_);
  field_->setModel(items_);
  label->setBuddy(field_);
  layout->addWidget(field_);
  localModelBox_ = new QVBoxLayout();
  layout->addLayout(localModelBox_);
  privacy_ = wrappedLabel(QString(), nullptr, this);
  layout->addWidget(privacy_);
  error_ = wrappedLabel(QString(), nullptr, this);
  setStyleRole(error_, "tone", QStringLiteral("error"));
  layout->addWidget(error_);
  // `activated` reports the user's picks and not setCurrentIndex(), so moving the row from code
  // does not start a choice.
  connect(field_, &QComboBox::activated, this, [this](int row) {
    if (rebuilding_ || row < 0) return;
    choose(items_->item(row)->data(kValueRole).toString());
  });
  // Registered after the controls are built, because rebuild() uses them.
  listener_ = ListenerGuard(devices_, [this]() { rebuild(); });
  rebuild();
}

void ProcessingSelector::setInputs(ProcessingSelectorOptions inputs) {
  inputs_ = std::move(inputs);
  rebuild();
}

std::optional<QString> ProcessingSelector::selectedDesktop() const {
  const Value target = devices_.processingTarget();
  // A desktop counts as selected only when the target's kind, its peer map and a non-empty device
  // id are all there.
  if (!syncTextIs(recordMember(target, "kind"), "desktop")) return std::nullopt;
  const Value* peer = recordMember(target, "peer");
  if (!syncIsMap(peer)) return std::nullopt;
  const QString id = selectorText(*peer, "device_id");
  if (id.isEmpty()) return std::nullopt;
  return id;
}

// The host's value wins, then the service's desktop, then the engine setting. With the provider in
// use but not on offer there is no value, and the field shows its placeholder.
std::optional<QString> ProcessingSelector::fieldValue() const {
  if (inputs_.value) return inputs_.value;
  if (const std::optional<QString> desktop = selectedDesktop()) return desktop;
  if (!inputs_.usesProvider) return QStringLiteral("local");
  if (inputs_.allowProvider) return QStringLiteral("provider");
  return std::nullopt;
}

// Follows the same order as fieldValue() but has an answer for every state: a provider in use
// without being on offer gives "provider" here, so the local models stay hidden.
QString ProcessingSelector::effectiveChoice() const {
  if (inputs_.value) return *inputs_.value;
  if (const std::optional<QString> desktop = selectedDesktop()) return *desktop;
  return inputs_.usesProvider ? QStringLiteral("provider") : QStringLiteral("local");
}

std::optional<Value> ProcessingSelector::device(const QString& id) const {
  const Value devices = devices_.devices();
  if (!devices.is_array()) return std::nullopt;
  for (const Value& entry : devices.as_array()) {
    // The entry is returned as a copy, since the list it belongs to ends with this function.
    if (selectorText(entry, "id") == id) return entry;
  }
  return std::nullopt;
}

void ProcessingSelector::rebuild() {
  // Makes the activation handlers ignore signals until the rows and the current index agree again.
  rebuilding_ = true;
  std::vector<Choice> choices{{kLocalItem, QStringLiteral("local"), true}};
  const QString own = selectorText(devices_.status(), "device_id");
  const Value devices = devices_.devices();
  std::vector<QString> listed;
  if (devices.is_array()) {
    for (const Value& entry : devices.as_array()) {
      if (!isOtherDesktop(entry, own)) continue;
      const QString id = selectorText(entry, "id");
      const QString name = selectorText(entry, "name");
      // Remembered after the desktop leaves the list, so that a later rebuild can still name it.
      names_[id] = name;
      listed.push_back(id);
      const bool approved = devices_.approved(entry);
      // Only revocation and missing approval disable a row. An offline desktop, or one without an
      // active account, can still be picked, and its label tells the state.
      const bool usable = !syncIsTrue(recordMember(entry, "revoked")) && approved;
      choices.push_back({kDesktopItem + name + kItemSeparator + desktopStatus(devices_.active(), approved, entry), id,
                         usable});
    }
  }
  const auto isListed = [&listed](const QString& id) { return std::find(listed.begin(), listed.end(), id) != listed.end(); };
  const std::optional<QString> selected = selectedDesktop();
  // Gives the service's selected desktop a row even when it is not listed; without it the field
  // would look as if nothing were chosen.
  if (selected && !isListed(*selected)) choices.push_back({kUnavailableItem, *selected, true});
  // A desktop that the host's form still names after it left the list.
  const std::optional<QString> value = fieldValue();
  // If the host still names D2, once listed as "Box", a disabled row "Desktop AI · Box ·
  // Unavailable" keeps the field readable. A value whose name was never seen gets no row, and the
  // count comes first because names_[] would insert an empty entry.
  if (value && *value != QLatin1String("local") && *value != QLatin1String("provider") && !isListed(*value) &&
      value != selected && names_.count(*value) != 0) {
    choices.push_back({kDesktopItem + names_[*value] + kItemSeparator + QStringLiteral("Unavailable"), *value, false});
  }
  if (inputs_.allowProvider) {
    choices.push_back({kProviderItem + inputs_.providerModel.value_or(kSetUp), QStringLiteral("provider"), true});
  }
  showChoices(choices);
  // Stays -1 when there is no value or no row carries it, which shows the placeholder.
  int current = -1;
  for (int row = 0; value && row < items_->rowCount(); ++row) {
    if (items_->item(row)->data(kValueRole).toString() == *value) current = row;
  }
  if (field_->currentIndex() != current) field_->setCurrentIndex(current);
  field_->setEnabled(inputs_.enabled && !devices_.savingProcessingTarget() && !applying_);
  showLocalModels(effectiveChoice() == QLatin1String("local") && !inputs_.localModels.empty());

  QString privacy;
  // The provider's note needs the provider to be on offer, in use and not overridden by a selected
  // desktop. With a desktop selected, keep-on-device takes precedence over a missing account, so
  // only the first of the two is explained when both hold.
  if (inputs_.allowProvider && !selected && inputs_.usesProvider) {
    privacy = devices_.keepOnDevice() ? QStringLiteral("Keep notes on this device is on. Online API requests are blocked.")
                                      : QStringLiteral("Text is sent to your selected API. Audio stays on this device.");
  } else if (selected && (!devices_.active() || devices_.keepOnDevice())) {
    privacy = devices_.keepOnDevice()
                  ? QStringLiteral("Keep-on-device is enabled. Choose This device to process locally.")
                  : QStringLiteral("An active account is required to use your desktop. Local models remain available.");
  }
  showLine(privacy_, privacy);
  // Only the failure of this field's own choice: what a sign-in or a
  // connection left in the service's message belongs where it was tried.
  showLine(error_, devices_.message() == std::optional<QString>(DeviceSyncService::kProcessingTargetFailed)
                       ? DeviceSyncService::kProcessingTargetFailed
                       : QString());
  rebuilding_ = false;
}

// The field's items are replaced only when one of them changes: the panel
// is drawn again on every change of the device list, and new items would
// close an open list and be announced to a screen reader each time.
void ProcessingSelector::showChoices(const std::vector<Choice>& choices) {
  // The sizes are compared first, so the index into `choices` below stays in range.
  bool same = items_->rowCount() == static_cast<int>(choices.size());
  for (int row = 0; same && row < items_->rowCount(); ++row) {
    const QStandardItem* item = items_->item(row);
    const Choice& choice = choices[static_cast<std::size_t>(row)];
    same = item->text() == choice.text && item->data(kValueRole).toString() == choice.value &&
           item->isEnabled() == choice.usable;
  }
  if (same) return;
  items_->clear();
  for (const Choice& choice : choices) items_->appendRow(choiceItem(choice.text, choice.value, choice.usable));
}

// The local model's label, field and note, made when they come into view
// or their choices change; otherwise the same controls with their current
// choice and state.
void ProcessingSelector::showLocalModels(bool shown) {
  std::vector<LocalModelChoice> choices = shown ? inputs_.localModels : std::vector<LocalModelChoice>{};
  // Rebuilt when hidden, not yet built or given other choices; a mere change of the chosen model
  // or the enabled state keeps the controls and an open list.
  if (!shown || !localModelField_ || choices != localModelChoices_) {
    clearLayout(localModelBox_);
    // Cleared along with the layout, so the next call that shows the models builds a new field
    // instead of reusing the old pointer.
    localModelField_ = nullptr;
    localModelChoices_ = std::move(choices);
    if (!shown) return;
    auto* label = new QLabel(QStringLiteral("Local notes model"), this);
    label->setAccessibleName(label->text());
    localModelBox_->addWidget(label);
    localModelField_ = new QComboBox(this);
    localModelField_->setAccessibleName(QStringLiteral("Local notes model"));
    localModelField_->setSizePolicy(QSizePolicy::Ignored, localModelField_->sizePolicy().verticalPolicy());
    for (const LocalModelChoice& choice : localModelChoices_) {
      localModelField_->addItem(choice.label, choice.kind);
      localModelField_->setItemData(localModelField_->count() - 1, choice.label, Qt::AccessibleTextRole);
    }
    label->setBuddy(localModelField_);
    localModelBox_->addWidget(localModelField_);
    QLabel* note = wrappedLabel(QStringLiteral("If Gemma cannot fit, continue with installed Qwen on CPU."), nullptr, this);
    note->setAccessibleName(note->text());
    localModelBox_->addWidget(note);
    // The handler keeps the field it is connected to, independent of what localModelField_ points
    // to later.
    QComboBox* field = localModelField_;
    connect(field, &QComboBox::activated, this, [this, field](int row) {
      if (rebuilding_ || row < 0 || !inputs_.onLocalModel) return;
      inputs_.onLocalModel(field->itemData(row).toString());
    });
  }
  // The hidden case has returned above, so the field exists here. A model that is not among the
  // choices gives -1 and leaves the field without a selection.
  const int chosen = inputs_.localModel ? localModelField_->findData(*inputs_.localModel) : -1;
  if (localModelField_->currentIndex() != chosen) localModelField_->setCurrentIndex(chosen);
  localModelField_->setEnabled(inputs_.enabled && bool(inputs_.onLocalModel));
}

void ProcessingSelector::showLine(QLabel* line, const QString& text) {
  setTextOnce(line, text);
  setAccessibleNameOnce(line, text);
  line->setVisible(!text.isEmpty());
}

void ProcessingSelector::choose(const QString& value) {
  if (value.isEmpty() || applying_ || !inputs_.enabled || devices_.savingProcessingTarget()) {
    // The combo box has already moved to the picked row, so a refused pick needs a rebuild to go
    // back.
    rebuild();
    return;
  }
  runDetached(apply(value));
}

// Takes the value by copy, because the task can outlast the caller's string when it suspends.
QCoro::Task<> ProcessingSelector::apply(QString value) {
  const Lifetime life(this);
  const bool local = value == QLatin1String("local");
  const bool provider = value == QLatin1String("provider");
  std::optional<Value> chosen;
  if (!local && !provider) {
    chosen = device(value);
    // Checked again at the moment of the pick, since the device may have left, been revoked or
    // lost its approval after its row was drawn.
    if (!chosen || syncIsTrue(recordMember(*chosen, "revoked")) || !devices_.approved(*chosen)) {
      rebuild();
      co_return;
    }
  }
  if (inputs_.onChanged) {
    // With onChanged the host holds the choice: the field first returns to the held value and
    // moves when the host passes new inputs. The copy stays intact if the callback calls
    // setInputs(), which replaces inputs_.
    const std::function<void(const QString&)> changed = inputs_.onChanged;
    rebuild();
    changed(value);
    co_return;
  }
  // A provider without a model cannot be selected yet, so the pick opens the set-up, if the host
  // gave one, and the field keeps its former value.
  if (provider && !inputs_.providerModel) {
    const std::function<void()> setUp = inputs_.onSetUpProvider;
    rebuild();
    if (setUp) setUp();
    co_return;
  }
  // Set before the rebuild so that the field is disabled while the selection is awaited; choose()
  // turns further picks away for the same time.
  applying_ = true;
  rebuild();
  DeviceSyncService& devices = devices_;
  try {
    if ((local || provider) && inputs_.onSelectEngine) {
      // The copy lives in the task, so the function outlasts the wait even if setInputs() replaces
      // inputs_ meanwhile.
      const std::function<QCoro::Task<>(bool)> select = inputs_.onSelectEngine;
      co_await select(provider);
    } else if (local || provider) {
      const std::optional<Value> none;
      // Without onSelectEngine, local and provider both pass no device; only a desktop passes its
      // record.
      co_await devices.selectProcessingDevice(none);
    } else {
      co_await devices.selectProcessingDevice(chosen);
    }
  } catch (...) {
    // A failure is logged and goes no further, so the lines below still release the field. The
    // user sees it only if the service's message is the one that rebuild() shows.
    logCaught();
  }
  // The widget may have been deleted during the wait, so this comes before any member is touched
  // again.
  life.check();
  applying_ = false;
  rebuild();
}

}  // namespace zelvan::ui

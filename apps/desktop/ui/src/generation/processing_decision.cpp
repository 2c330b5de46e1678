/*
 * Turns device records and document blocks, held as JSON values, into the choices and facts needed
 * before processing starts. desktopOptions() walks the device list, keeps the records that
 * isOtherDesktop() accepts and labels them through desktopStatus(). documentHasVisualAttachments()
 * scans blocks and stops at the first match. Types are checked before values are read, so records
 * of an unexpected shape are passed over. The toString() functions build on one another up to the
 * text of a whole decision.
 */
#include "generation/processing_decision.h"

#include <QStringList>

#include "engine/json_members.h"

namespace zelvan::ui {

using core::json::Value;

namespace {

QString decisionOptionalText(const std::optional<QString>& text) { return text ? *text : QStringLiteral("null"); }

QString optionsText(const std::vector<DesktopOption>& options) {
  QStringList items;
  for (const DesktopOption& option : options) items.push_back(toString(option));
  return "[" + items.join(", ") + "]";
}

std::optional<QString> decisionText(const Value* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return QString::fromStdString(value->as_string());
}

}  // namespace

QString toString(ProcessingEngine engine) {
  switch (engine) {
    case ProcessingEngine::local:
      return QStringLiteral("ProcessingEngine.local");
    case ProcessingEngine::desktop:
      return QStringLiteral("ProcessingEngine.desktop");
    case ProcessingEngine::provider:
      break;
  }
  // Provider shares this return with values that have no case, so a new engine would read as
  // provider until it gets its own.
  return QStringLiteral("ProcessingEngine.provider");
}

QString toString(ProcessingDecisionKind) { return QStringLiteral("ProcessingDecisionKind.start"); }

QString toString(const DesktopOption& option) {
  return "DesktopOption(" + option.id + ", " + decisionOptionalText(option.name) + ", " + option.status + ")";
}

QString toString(const ProcessingDecision& decision) {
  // Cuts the type's name off: in "ProcessingEngine.local" the dot is at index 16, so the text from
  // 17 on is "local". Without a dot, indexOf gives -1 and the whole text stays.
  const auto name = [](const QString& text) { return text.mid(text.indexOf('.') + 1); };
  const QStringList setup(decision.setup.begin(), decision.setup.end());
  return "ProcessingDecision(" + name(toString(decision.kind)) + ", engine=" + name(toString(decision.engine)) +
         ", reason=" + decisionOptionalText(decision.reason) + ", options=" + optionsText(decision.options) +
         ", preselected=" + (decision.preselected ? toString(*decision.preselected) : QStringLiteral("null")) +
         ", setup=[" + setup.join(", ") + "], estimate=" + decisionOptionalText(decision.estimate) + ")";
}

QString desktopStatus(bool active, bool approved, const Value& device) {
  // The order decides which obstacle is named: revocation, then pairing, then the account, and
  // only then the connection. A revoked device that is online therefore reads "Access revoked".
  if (syncIsTrue(recordMember(device, "revoked"))) return QStringLiteral("Access revoked");
  if (!approved) return QStringLiteral("Pairing required");
  if (!active) return QStringLiteral("Active account required");
  return syncIsTrue(recordMember(device, "online")) ? QStringLiteral("Online") : QStringLiteral("Offline");
}

bool isOtherDesktop(const Value& device, const QString& ownDeviceId) {
  const std::optional<QString> id = decisionText(recordMember(device, "id"));
  if (!id || *id == ownDeviceId) return false;
  const Value* platform = recordMember(device, "platform");
  if (platform == nullptr || platform->is_null()) return false;
  QString name;
  if (platform->is_string()) {
    name = QString::fromStdString(platform->as_string());
  } else if (const std::optional<std::int64_t> number = platform->to_i64()) {
    name = QString::number(*number);
  }
  // Platform spelling varies in case between records: "WINDOWS" and "macOS" both count as
  // desktops.
  name = name.toLower();
  return name == QLatin1String("linux") || name == QLatin1String("macos") || name == QLatin1String("windows");
}

std::vector<DesktopOption> desktopOptions(bool active, const std::function<bool(const Value&)>& approved,
                                          const Value& devices, const QString& ownDeviceId) {
  std::vector<DesktopOption> options;
  if (!devices.is_array()) return options;
  for (const Value& device : devices.as_array()) {
    if (!isOtherDesktop(device, ownDeviceId)) continue;
    DesktopOption option;
    // The dereference relies on isOtherDesktop(), which has already turned away records whose id
    // is missing or not a string.
    option.id = *decisionText(recordMember(device, "id"));
    option.name = decisionText(recordMember(device, "name"));
    option.status = desktopStatus(active, approved(device), device);
    options.push_back(std::move(option));
  }
  return options;
}

bool documentHasVisualAttachments(const Value& document) {
  const Value* blocks = recordMember(document, "blocks");
  if (blocks == nullptr || !blocks->is_array()) return false;
  for (const Value& block : blocks->as_array()) {
    // Entries that are not objects are skipped, and a removed block does not count whatever its
    // kind.
    if (!block.is_object() || syncIsTrue(block.find("removed"))) continue;
    if (syncTextIs(block.find("kind"), "image")) return true;
    if (!syncTextIs(block.find("kind"), "file")) continue;
    const Value* data = block.find("data");
    if (!syncIsMap(data)) continue;
    if (syncTextIs(data->find("media_type"), "application/pdf")) return true;
    // Reached when the media type does not say PDF, so the file's ending decides: "SCAN.PDF"
    // counts, "notes.txt" does not.
    const std::optional<QString> file = decisionText(data->find("file_name"));
    if (file && file->toLower().endsWith(QLatin1String(".pdf"))) return true;
  }
  return false;
}

}  // namespace zelvan::ui

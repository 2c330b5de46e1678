// Where the notes of a recording or a document are made, as the notebook
// controller decides it before processing starts: the engine, the paired
// desktops the user could choose instead, and whether a document carries
// images or PDF files. The operations own no state and do no input or
// output.
#pragma once

#include <QString>

#include <functional>
#include <optional>
#include <vector>

#include "json/value.h"

namespace zelvan::ui {

// Where notes are made.
enum class ProcessingEngine { local, desktop, provider };
enum class ProcessingDecisionKind { start };

// "ProcessingEngine.local" and so on.
QString toString(ProcessingEngine engine);
QString toString(ProcessingDecisionKind kind);

// One paired desktop as a choice: its device id, its name when the device
// record has one, and its availability.
struct DesktopOption {
  QString id;
  std::optional<QString> name;
  QString status;
  bool operator==(const DesktopOption&) const = default;
};
QString toString(const DesktopOption& option);

// How processing goes ahead: the kind, the engine, the desktops to choose
// from, the preselected one, why, the setup steps still needed and an
// estimate. The controller fills only the kind and the engine.
struct ProcessingDecision {
  ProcessingDecisionKind kind = ProcessingDecisionKind::start;
  ProcessingEngine engine = ProcessingEngine::local;
  std::vector<DesktopOption> options;
  std::optional<DesktopOption> preselected;
  std::optional<QString> reason;
  std::vector<QString> setup;
  std::optional<QString> estimate;
};
// "ProcessingDecision(start, engine=local, reason=null, options=[], ...)".
QString toString(const ProcessingDecision& decision);

// The availability of a desktop's device record: "Access revoked",
// "Pairing required", "Online", "Offline" or "Active account required".
QString desktopStatus(bool active, bool approved, const core::json::Value& device);

// Whether a device record is a desktop other than this device.
bool isOtherDesktop(const core::json::Value& device, const QString& ownDeviceId);

// The desktops of `devices` other than this one, with their availability,
// in list order.
std::vector<DesktopOption> desktopOptions(bool active, const std::function<bool(const core::json::Value&)>& approved,
                                          const core::json::Value& devices, const QString& ownDeviceId);

// Whether the document's blocks hold an image or a PDF file that is not
// removed.
bool documentHasVisualAttachments(const core::json::Value& document);

}  // namespace zelvan::ui

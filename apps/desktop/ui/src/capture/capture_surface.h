// The recording state offered to a control of the host platform outside the
// window (a capture surface), and the surface's actions carried back into
// the application, over the method channel "zelvan/capture_surface".
//
// The bridge sends the surface a snapshot of the capture state ("update")
// at most once per batch delay, one call at a time, and only when what the
// surface would show has changed. A platform with no handler for the
// channel (this one) silences the bridge for good after its first update:
// that is normal operation, not an error.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "capture/capture_snapshot.h"
#include "channel/src/clock.h"
#include "channel/src/registry.h"
#include "engine/lifetime.h"
#include "json/value.h"

namespace zelvan::ui {

// The first `limit` Unicode code points of `text` (not UTF-16 units).
QString firstCodePoints(const QString& text, qsizetype limit);

// What the surface is shown: the capture, sent with the saved duration as
// "committed_ms", and the following.
struct CaptureSurfaceState : CaptureSnapshot {
  // The running capture's recording id.
  std::optional<QString> sessionId;
  std::optional<QString> lastNoteTitle;
  std::optional<QString> lastNoteId;
  // The controller's progress text.
  std::optional<QString> jobStatus;
  // The appearance's theme mode name.
  QString theme = QStringLiteral("system");

  // The longest title and status sent, in code points.
  static constexpr qsizetype kLongestText = 128;

  // The snapshot's JSON object, its keys in the surface's order; negative
  // times are sent as 0, the texts cut to 128 code points and a theme other
  // than "light" or "dark" as "system".
  core::json::Value toJson() const;
  // The compact text of toJson(), written without building the object:
  // the bridge compares it on every change of the controller.
  std::string toJsonText() const;
};

class CaptureSurfaceBridge {
 public:
  static constexpr char kChannel[] = "zelvan/capture_surface";
  static constexpr std::chrono::milliseconds kBatchDelay{500};
  static constexpr std::chrono::milliseconds kTimeout{2000};

  using StateProvider = std::function<CaptureSurfaceState()>;
  // Carries out an action of the surface by name ("open", "settings",
  // "open_last", "record", "stop", "pause", "resume", "marker").
  using ActionHandler = std::function<QCoro::Task<>(QString action)>;

  // Calls to the surface go through `platform`; the surface's calls to the
  // application arrive through `incoming`, where the bridge sets itself as
  // the channel's handler. Both registries and the clock must outlive the
  // bridge.
  CaptureSurfaceBridge(channel::Registry& platform, channel::Registry& incoming, channel::Clock& clock,
                       ActionHandler onAction, std::function<void()> onStatusChanged, StateProvider state);
  ~CaptureSurfaceBridge();
  CaptureSurfaceBridge(const CaptureSurfaceBridge&) = delete;
  CaptureSurfaceBridge& operator=(const CaptureSurfaceBridge&) = delete;

  // Takes a snapshot and, when it differs from what the surface has or is
  // being sent, sends it one batch delay later.
  void refresh();
  // Ends the bridge: no more calls in either direction but one "dispose"
  // to the surface, whose outcome is ignored. Later calls do nothing.
  void dispose();

  bool disposed() const { return disposed_; }
  bool unavailable() const { return unavailable_; }
  bool publishing() const { return publishing_; }
  bool performing() const { return performing_; }
  // The last status the surface reported, as JSON; none before one.
  const std::optional<core::json::Value>& status() const { return status_; }

 private:
  void startTimer();
  QCoro::Task<> publish();
  void setStatus(const channel::Value& map);
  void handle(const std::string& method, channel::Value arguments, channel::Reply reply);
  QCoro::Task<> handleAction(QString action, std::optional<std::string> sessionId, channel::Reply reply);
  QCoro::Task<> perform(QString action);

  channel::Registry& platform_;
  channel::Registry& incoming_;
  channel::Clock& clock_;
  ActionHandler onAction_;
  std::function<void()> onStatusChanged_;
  StateProvider state_;
  // Ended when the bridge goes, for the calls still under way.
  LifetimeAnchor life_;

  std::optional<channel::Clock::TimerId> timer_;
  bool disposed_ = false;
  bool publishing_ = false;
  bool performing_ = false;
  bool unavailable_ = false;
  // The snapshot waiting to be sent, with its text.
  struct Pending {
    CaptureSurfaceState state;
    std::string text;
  };
  std::optional<Pending> pending_;
  std::optional<std::string> published_;
  std::optional<std::string> inFlight_;
  std::optional<core::json::Value> status_;
  std::optional<std::string> statusText_;
};

}  // namespace zelvan::ui

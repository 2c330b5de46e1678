// What the controller and the screens ask of device pairing and fleet
// pairing.
#pragma once

#include <optional>

#include "engine/change_notifier.h"
#include "json/value.h"

namespace zelvan::ui {

// Device pairing and fleet pairing.
class Pairing : public ChangeNotifier {
 public:
  virtual void dispose() = 0;
};

// The request of a newly paired device to join the user's fleet.
class FleetPairing : public Pairing {
 public:
  // Not busy, the account active, in the foreground and not capturing.
  virtual bool allowed() const = 0;
  // {"id", "peer", "devices"}, or none.
  virtual std::optional<core::json::Value> pendingOffer() const = 0;
};

}  // namespace zelvan::ui

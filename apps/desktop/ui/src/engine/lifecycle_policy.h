// Whether notebook work and local processing may go on in a state of the
// application's lifecycle. The desktop platforms keep working in every
// state but the detached one; the others only while resumed or inactive.
#pragma once

namespace zelvan::ui {

enum class LifecycleState { resumed, inactive, hidden, paused, detached };
// ("linux" is a predefined macro of GNU C++.)
enum class Platform { linuxDesktop, macos, windows, android, ios, fuchsia };

constexpr bool notebookWorkAvailable(LifecycleState state, Platform platform) {
  const bool desktop = platform == Platform::linuxDesktop || platform == Platform::macos || platform == Platform::windows;
  if (desktop) return state != LifecycleState::detached;
  return state == LifecycleState::resumed || state == LifecycleState::inactive;
}

// Local processing follows the desktop rule whatever the platform.
constexpr bool localProcessingAvailable(LifecycleState state) {
  return notebookWorkAvailable(state, Platform::windows);
}

}  // namespace zelvan::ui

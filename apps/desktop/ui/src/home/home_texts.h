// Every text that the home screen shows or hands on, in one place for the
// screen and its tests.
#pragma once

#include <QString>

namespace zelvan::ui {

struct HomeTexts {
  // The account line of the chrome.
  static inline const QString localNotebook = QStringLiteral("Local notebook");
  static inline const QString accountActive = QStringLiteral("Account active");
  static inline const QString accountUnavailable = QStringLiteral("Account unavailable");
  // The sync line of the chrome.
  static inline const QString keepOnDevice = QStringLiteral("Keep-on-device enabled");
  static inline const QString directSync = QStringLiteral("Direct device sync enabled");
  static inline const QString syncPaused = QStringLiteral("Sync paused by you");
  static inline const QString syncUnavailable = QStringLiteral("Sync and desktop processing unavailable");
  // The working row.
  static inline const QString working = QStringLiteral("Working on this device");
  static inline const QString cancel = QStringLiteral("Cancel");
  // The focused recording view.
  static inline const QString backToNote = QStringLiteral("Back to note");
  // Why heavy work stopped.
  static inline const QString separationBackground =
      QStringLiteral("Voice separation stopped while the app is in the background. The original audio is retained.");
  static inline const QString separationMemory =
      QStringLiteral("Voice separation stopped because memory is low. The original audio is retained.");
  static inline const QString speakersMemory =
      QStringLiteral("Speaker identification stopped because memory is low. Previous labels are retained.");
  // The pause and resume reason of the lifecycle.
  static inline const QString background = QStringLiteral("background");
};

}  // namespace zelvan::ui

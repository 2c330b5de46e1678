// The desktop AI runtime folder beside the program: where it is and what its
// "manifest.json" holds (the runtime variants, one per acceleration backend
// with its GPU probe and its local model server, and the models it knows).
#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <cstdint>
#include <optional>

#include "format_error.h"
#include "json/value.h"

namespace zelvan::ui {

inline constexpr const char* kDesktopAiRootVariable = "QUADREL_DESKTOP_AI_ROOT";
inline constexpr std::int64_t kDesktopManifestMaxBytes = 262144;

class DesktopAiInstaller {
 public:
  // The first of the environment's folder and "desktop_ai" in the
  // program's folder that holds "manifest.json"; nothing when neither does.
  static QCoro::Task<std::optional<QString>> bundledRoot();
  static std::optional<QString> bundledRootBeside(const QString& programFolder);
  // The manifest's top-level object. Throws a FormatError for a file over
  // 262144 bytes (not read), for text that is not JSON, and for a "schema"
  // other than 1 or "models" that is not an array; a std::system_error
  // when the file cannot be read.
  static QCoro::Task<core::json::Value> manifest(QString root);
  static core::json::Value readManifest(const QString& root);
};

// A desktop AI root: the settings' "desktop_ai_root" when it is text, else
// the bundled folder.
QCoro::Task<std::optional<QString>> desktopAiRoot(core::json::Value settings);

}  // namespace zelvan::ui

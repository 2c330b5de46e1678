/*
 * Resolves the running executable's own link to a real path, then offers the neighbouring bridge
 * program, or nothing when either lookup fails.
 */
#include "assistants/assistant_bridge_path.h"

#include <QDir>
#include <QFileInfo>

namespace zelvan::ui {

std::optional<QString> assistantBridge() {
  const QString program = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
  if (program.isEmpty()) return std::nullopt;
  const QString bridge = QFileInfo(program).dir().filePath(QStringLiteral("quadrel_mcp"));
  if (!QFileInfo(bridge).isFile()) return std::nullopt;
  return bridge;
}

}  // namespace zelvan::ui

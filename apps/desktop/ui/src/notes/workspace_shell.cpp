/*
 * Gives the workspace working defaults when no other shell is handed in: spacing, text scale and
 * motion lengths pass through unscaled, and panels are looked up from the view's surroundings.
 */
#include "notes/workspace_shell.h"

#include <QAccessible>

#include "notes/workspace_chrome.h"
#include "widgets/workspace_message.h"

namespace zelvan::ui {

// The shell's rules while the workspace stands alone.

bool WorkspaceShell::desktop(const QWidget& view) const {
  const QWidget* window = view.window();
  const QSize size = window ? window->size() : view.size();
  // Both limits are inclusive and both must hold: 900 by 600 is wide, 900 by 599 is not.
  return size.width() >= 900 && size.height() >= 600;
}

qreal WorkspaceShell::gap(const QWidget&, qreal value) const { return value; }

// Starts from the view's own font, so attributes other than family and size, such as weight, carry
// over.
QFont WorkspaceShell::readingFont(const QWidget& view) const {
  QFont font = view.font();
  font.setFamily(QStringLiteral("IBMPlexSerif"));
  font.setPixelSize(17);
  return font;
}

WorkspacePanels* WorkspaceShell::panels(const QWidget& view) const { return WorkspacePanels::maybeOf(&view); }

QWidget* WorkspaceShell::message(const QString& text, std::function<void()> onDismiss, QWidget* parent) const {
  auto* banner = new WorkspaceMessage(text, std::move(onDismiss), parent);
  banner->setObjectName(QStringLiteral("workspaceMessage"));
  QAccessibleEvent alert(banner, QAccessible::Alert);
  QAccessible::updateAccessibility(&alert);
  return banner;
}

qreal WorkspaceShell::textScale(const QWidget&) const { return 1; }

int WorkspaceShell::motionMs(const QWidget&, int ms) const { return ms; }

// Built on the first call and shared by all callers, which works because the class holds no state.
const WorkspaceShell& WorkspaceShell::plain() {
  static const WorkspaceShell shell;
  return shell;
}

}  // namespace zelvan::ui

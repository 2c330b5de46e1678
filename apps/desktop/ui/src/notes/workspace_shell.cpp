#include "notes/workspace_shell.h"

#include <QAccessible>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

#include "notes/documents_workspace_parts.h"
#include "notes/workspace_chrome.h"
#include "widgets/accessible_roles.h"

namespace zelvan::ui {

// The shell's rules while the workspace stands alone.

bool WorkspaceShell::desktop(const QWidget& view) const {
  const QWidget* window = view.window();
  const QSize size = window ? window->size() : view.size();
  return size.width() >= 900 && size.height() >= 600;
}

qreal WorkspaceShell::gap(const QWidget&, qreal value) const { return value; }

QFont WorkspaceShell::readingFont(const QWidget& view) const {
  QFont font = view.font();
  font.setFamily(QStringLiteral("IBMPlexSerif"));
  font.setPixelSize(17);
  return font;
}

WorkspacePanels* WorkspaceShell::panels(const QWidget& view) const { return WorkspacePanels::maybeOf(&view); }

QWidget* WorkspaceShell::message(const QString& text, std::function<void()> onDismiss, QWidget* parent) const {
  auto* strip = new QFrame(parent);
  strip->setObjectName(QStringLiteral("workspaceMessage"));
  strip->setFrameShape(QFrame::StyledPanel);
  auto* row = new QHBoxLayout(strip);
  auto* label = new QLabel(text, strip);
  label->setWordWrap(true);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  row->addWidget(label, 1);
  auto* dismiss = workspace_parts::textButton(QStringLiteral("Dismiss"), strip);
  QObject::connect(dismiss, &QPushButton::clicked, strip, std::move(onDismiss));
  row->addWidget(dismiss);
  // Told as every message of what an action did is: a notification.
  announceAsNotice(label);
  label->setAccessibleName(text);
  QAccessibleEvent alert(label, QAccessible::Alert);
  QAccessible::updateAccessibility(&alert);
  return strip;
}

qreal WorkspaceShell::textScale(const QWidget&) const { return 1; }

int WorkspaceShell::motionMs(const QWidget&, int ms) const { return ms; }

const WorkspaceShell& WorkspaceShell::plain() {
  static const WorkspaceShell shell;
  return shell;
}

}  // namespace zelvan::ui

// What the documents workspace and its panes use of the shell around them:
// the theme's layout functions, the chrome's panels scope and the message
// strip.
#pragma once

#include <QFont>
#include <QString>
#include <QWidget>

#include <functional>

namespace zelvan::ui {

class WorkspacePanels;

// The home hands in the shell's own; this base follows the same rules in
// the normal density and finds the panels of a chrome around the
// workspace, if any.
class WorkspaceShell {
 public:
  virtual ~WorkspaceShell() = default;
  // The wide layout: a window at least 900 wide and 600 high.
  virtual bool desktop(const QWidget& view) const;
  // A nominal spacing in the current density.
  virtual qreal gap(const QWidget& view, qreal value) const;
  // The reading text: "IBMPlexSerif", 17.
  virtual QFont readingFont(const QWidget& view) const;
  virtual WorkspacePanels* panels(const QWidget& view) const;
  // The message banner above a workspace screen (`WorkspaceMessage`: cut
  // with "Details" on a narrow area); its "Dismiss" calls `onDismiss`. It
  // raises an accessibility alert when shown.
  virtual QWidget* message(const QString& text, std::function<void()> onDismiss, QWidget* parent) const;
  // The factor of the user's text scaling (1 without one).
  virtual qreal textScale(const QWidget& view) const;
  // The length of a motion of `ms` milliseconds: 0 where motion is reduced.
  virtual int motionMs(const QWidget& view, int ms) const;

  static const WorkspaceShell& plain();
};

}  // namespace zelvan::ui

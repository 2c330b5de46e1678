// The frame around the workspace after unlocking: on a desktop-sized window
// a slim title bar and a collapsible sidebar (record and new-note buttons,
// the section list, the account and sync status, the collapse toggle and
// the appearance switch); on a smaller window a bottom navigation bar. The
// home screen gives it the section, the body and the callbacks; the screens
// inside reach it through `WorkspacePanels`.
#pragma once

#include <QObject>
#include <QString>
#include <QWidget>

#include <functional>
#include <set>
#include <vector>

#include "channel/src/clock.h"

class QLabel;
class QPushButton;
class QScrollArea;
class QToolButton;
class QHBoxLayout;
class QVBoxLayout;
class QGridLayout;

namespace zelvan::ui {

class ThemeSwitch;
class WorkspaceChrome;

// The workspace sections.
enum WorkspaceSection : int {
  kLibrarySection = 0,
  kRecordSection = 1,
  kTasksSection = 2,
  kSearchSection = 3,
  kSettingsSection = 4,
  kDevicesSection = 5,
};

// What the screens inside the chrome read of it.
class WorkspacePanels : public QObject {
  Q_OBJECT

 public:
  // The panels of the chrome around `view`; none outside a chrome.
  static WorkspacePanels* maybeOf(const QWidget* view);

  virtual bool collapsed() const;
  virtual int section() const;
  // Flips the sidebar between collapsed and expanded.
  virtual void toggleSidebar();
  // Records that `owner` shows (or no longer shows) a full-screen detail
  // view in the small-window layout; the chrome rebuilds once, after the
  // current frame, when that changes the set of owners.
  virtual void reportMobileDetail(const void* owner, bool shown);

 signals:
  // `collapsed` or `section` changed; nothing else is announced.
  void changed();

 protected:
  // A scope that stands in for a chrome's (in tests): expanded, on the
  // library, and deaf to reports unless a subclass says otherwise.
  WorkspacePanels() = default;

 private:
  friend class WorkspaceChrome;
  explicit WorkspacePanels(WorkspaceChrome& chrome) : chrome_(&chrome) {}
  WorkspaceChrome* chrome_ = nullptr;
};

class WorkspaceChrome final : public QWidget {
  Q_OBJECT

 public:
  // `clock` times the messages of the appearance switch.
  explicit WorkspaceChrome(channel::Clock& clock, QWidget* parent = nullptr);

  // The inputs of the home screen.
  void setSection(int section);
  void setOnSection(std::function<void(int)> onSection) { onSection_ = std::move(onSection); }
  void setOnNewNote(std::function<void()> onNewNote) { onNewNote_ = std::move(onNewNote); }
  void setStatus(const QString& title, const QString& detail);
  // The body, owned by the chrome from now on; the one before is deleted.
  void setBody(QWidget* body);
  // The menu at the right of the desktop title bar, owned by the chrome.
  void setTitleMenu(QWidget* menu);

  int section() const { return section_; }
  bool collapsed() const { return collapsed_; }
  WorkspacePanels& panels() { return panels_; }

  // What is shown.
  bool desktopLayout() const { return desktop_; }
  QWidget* titleBar() const { return titleBar_; }
  QWidget* sidebar() const { return sidebar_; }
  QWidget* navigationBar() const { return navigationBar_; }
  QWidget* body() const { return body_; }
  bool rebuildScheduled() const { return rebuildScheduled_; }
  // Rebuilds that reports of detail views caused.
  int detailRebuilds() const { return detailRebuilds_; }

  static constexpr int kTitleBarHeight = 40;
  static constexpr int kSidebarWidth = 220;
  static constexpr int kCollapsedWidth = 64;

 protected:
  void changeEvent(QEvent* event) override;

 private:
  friend class WorkspacePanels;
  struct SectionRow {
    QPushButton* button;
    QString label;
    int section;
  };

  void buildTitleBar();
  void buildSidebar(channel::Clock& clock);
  void buildNavigationBar();
  void rebuild();
  // The sidebar as wide as it is, and its scroll bar while that shows.
  void fitSidebarWidth();
  void toggleSidebar();
  void reportMobileDetail(const void* owner, bool shown);
  void pick(int section);
  void labelSidebarButton(QPushButton* button, const QString& label);

  WorkspacePanels panels_;
  std::function<void(int)> onSection_;
  std::function<void()> onNewNote_;
  int section_ = kLibrarySection;
  bool collapsed_ = false;
  std::set<const void*> detailOwners_;
  bool rebuildScheduled_ = false;
  int detailRebuilds_ = 0;
  bool desktop_ = false;

  QWidget* titleBar_ = nullptr;
  QGridLayout* titleLayout_ = nullptr;
  QWidget* titleMenu_ = nullptr;
  QWidget* sidebar_ = nullptr;
  QScrollArea* sidebarScroll_ = nullptr;
  QVBoxLayout* sidebarLayout_ = nullptr;
  QWidget* sidebarDivider_ = nullptr;
  QLabel* mark_ = nullptr;
  QLabel* brand_ = nullptr;
  QPushButton* record_ = nullptr;
  QPushButton* newNote_ = nullptr;
  std::vector<SectionRow> rows_;
  QWidget* status_ = nullptr;
  QLabel* lock_ = nullptr;
  QLabel* statusTitle_ = nullptr;
  QLabel* statusDetail_ = nullptr;
  QToolButton* collapseToggle_ = nullptr;
  ThemeSwitch* themeSwitch_ = nullptr;
  QWidget* navigationBar_ = nullptr;
  std::vector<QToolButton*> destinations_;
  QHBoxLayout* row_ = nullptr;
  QWidget* body_ = nullptr;
};

}  // namespace zelvan::ui

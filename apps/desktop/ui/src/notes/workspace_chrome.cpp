/*
 * Frames the app's screens in one of two forms: title bar and sidebar on the desktop, a navigation
 * bar otherwise. All widgets are built once; rebuild() then derives what they show from the form,
 * section, collapsed state and reported details, and whatever changes one of these leads to it. A
 * click does not change the section itself: pick() hands it to the owner's callback, and the view
 * moves when setSection() is called. Screens inside the body reach the chrome through
 * WorkspacePanels, found by walking up their parents.
 */
#include "notes/workspace_chrome.h"

#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>

#include "widgets/accessible_roles.h"
#include "widgets/controls.h"
#include "widgets/icons.h"
#include "widgets/theme.h"
#include "widgets/theme_switch.h"

namespace zelvan::ui {

namespace chrome_parts {

// One entry of either list. `section` is the number handed to pick() when the entry is used.
struct Destination {
  const char* label;
  Icon icon;
  int section;
};

// The sidebar's section list, in its order.
constexpr Destination kSidebarRows[] = {
    {"Library", Icon::library, kLibrarySection},    {"Tasks", Icon::tasks, kTasksSection},
    {"Search", Icon::search, kSearchSection},       {"Devices & Privacy", Icon::devices, kDevicesSection},
    {"Settings", Icon::settings, kSettingsSection},
};

// The navigation bar's destinations; picking one opens the section of its
// position.
constexpr Destination kNavigation[] = {
    {"Library", Icon::library, 0}, {"Record", Icon::microphone, 1}, {"Tasks", Icon::tasks, 2},
    {"Search", Icon::search, 3},   {"Me", Icon::person, 4},
};

// The chrome's column. A widget's layout places its children before the
// widget sees its resize: a new size across the desktop form changes the
// form first, here, so that the content is laid out once, at the width
// the sidebar leaves it, and not first beside the sidebar that is going.
class FormColumn final : public QVBoxLayout {
 public:
  FormColumn(QWidget* parent, std::function<void()> follow) : QVBoxLayout(parent), follow_(std::move(follow)) {}
  // Runs on every layout pass, so follow_ has to return at once when the form has not changed.
  void setGeometry(const QRect& rect) override {
    follow_();
    QVBoxLayout::setGeometry(rect);
  }

 private:
  std::function<void()> follow_;
};

}  // namespace chrome_parts

// Starts at the view itself and climbs to the nearest chrome. The answer is null for a null view
// or one outside a chrome, so callers have to check it. The const is cast away because the panels'
// calls change the chrome.
WorkspacePanels* WorkspacePanels::maybeOf(const QWidget* view) {
  for (const QWidget* widget = view; widget; widget = widget->parentWidget()) {
    if (auto* chrome = qobject_cast<const WorkspaceChrome*>(widget))
      return &const_cast<WorkspaceChrome*>(chrome)->panels();
  }
  return nullptr;
}

// Without a chrome these answer "not collapsed" and section 0, and the calls below do nothing.
bool WorkspacePanels::collapsed() const { return chrome_ && chrome_->collapsed(); }
int WorkspacePanels::section() const { return chrome_ ? chrome_->section() : 0; }
void WorkspacePanels::toggleSidebar() {
  if (chrome_) chrome_->toggleSidebar();
}
void WorkspacePanels::reportMobileDetail(const void* owner, bool shown) {
  if (chrome_) chrome_->reportMobileDetail(owner, shown);
}

WorkspaceChrome::WorkspaceChrome(channel::Clock& clock, QWidget* parent) : QWidget(parent), panels_(*this) {
  auto* column = new chrome_parts::FormColumn(this, [this] {
    if (workspaceDesktop(this) == desktop_) return;
    // A widget shown lays its parent out at once: the column waits for the
    // whole change, and the sidebar's row is measured again with it.
    layout()->setEnabled(false);
    // Also stores the new form in desktop_, so the next layout pass stops at the comparison above
    // instead of rebuilding again.
    rebuild();
    layout()->setEnabled(true);
    row_->invalidate();
  });
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  buildTitleBar();
  column->addWidget(titleBar_);
  row_ = new QHBoxLayout;
  row_->setSpacing(0);
  buildSidebar(clock);
  row_->addWidget(sidebar_);
  sidebarDivider_ = divider(Qt::Vertical, this);
  row_->addWidget(sidebarDivider_);
  body_ = new QWidget(this);
  row_->addWidget(body_, 1);
  column->addLayout(row_, 1);
  buildNavigationBar();
  column->addWidget(navigationBar_);
  // Has to come last, as it touches widgets made by all three build methods.
  rebuild();
}

void WorkspaceChrome::buildTitleBar() {
  titleBar_ = new QWidget(this);
  titleBar_->setProperty("role", QStringLiteral("titleBar"));
  titleBar_->setAttribute(Qt::WA_StyledBackground);
  titleBar_->setFixedHeight(kTitleBarHeight);
  titleLayout_ = new QGridLayout(titleBar_);
  titleLayout_->setContentsMargins(0, 0, 8, 0);
  // The title menu later goes into this same grid cell, aligned right, so its width does not push
  // the title off centre.
  titleLayout_->addWidget(styledLabel(QStringLiteral("quadrel"), "windowTitle", titleBar_), 0, 0, Qt::AlignCenter);
}

void WorkspaceChrome::buildSidebar(channel::Clock& clock) {
  sidebar_ = new QWidget(this);
  sidebar_->setProperty("surface", QStringLiteral("surface"));
  sidebar_->setAttribute(Qt::WA_StyledBackground);
  // What the sidebar holds scrolls where the window is too low for all of
  // it (the text at its largest), rather than squeezing its texts; the
  // sidebar is wider by its scroll bar while that shows.
  auto* holder = new QVBoxLayout(sidebar_);
  holder->setContentsMargins(0, 0, 0, 0);
  sidebarScroll_ = new QScrollArea(sidebar_);
  sidebarScroll_->setFrameShape(QFrame::NoFrame);
  sidebarScroll_->setWidgetResizable(true);
  sidebarScroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  sidebarScroll_->setFocusPolicy(Qt::NoFocus);
  sidebarScroll_->viewport()->setAutoFillBackground(false);
  holder->addWidget(sidebarScroll_);
  auto* content = new QWidget;
  content->setProperty("surface", QStringLiteral("none"));
  sidebarScroll_->setWidget(content);
  // The range changes when the content starts or stops fitting the height, which is when the width
  // for the scroll bar has to be added or taken back.
  connect(sidebarScroll_->verticalScrollBar(), &QScrollBar::rangeChanged, this, [this] { fitSidebarWidth(); });
  sidebarLayout_ = new QVBoxLayout(content);

  auto* header = new QHBoxLayout;
  mark_ = new QLabel(sidebar_);
  header->addWidget(mark_);
  brand_ = new ElidedLabel(QStringLiteral("quadrel"), sidebar_);
  brand_->setProperty("textStyle", QStringLiteral("brand"));
  // The name's own length must not ask for room: it takes what the mark leaves and is elided to
  // that.
  brand_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  header->addWidget(brand_, 1);
  sidebarLayout_->addLayout(header);

  record_ = themedButton(QStringLiteral("Record"), "record", sidebar_);
  setThemedIcon(record_, Icon::microphone);
  connect(record_, &QPushButton::clicked, this, [this] { pick(kRecordSection); });
  sidebarLayout_->addWidget(record_);
  newNote_ = themedButton(QStringLiteral("New note"), "text", sidebar_);
  setThemedIcon(newNote_, Icon::plus);
  connect(newNote_, &QPushButton::clicked, this, [this] {
    if (onNewNote_) onNewNote_();
  });
  sidebarLayout_->addWidget(newNote_);

  for (const auto& destination : chrome_parts::kSidebarRows) {
    auto* button = themedButton(QString::fromLatin1(destination.label), "row", sidebar_);
    button->setCheckable(true);
    announceAsChoice(button);
    setThemedIcon(button, destination.icon);
    const int section = destination.section;
    // Listens to `toggled`, so a change of the check that is not a mouse click also arrives at
    // pick(), which puts the check back to the real section.
    connect(button, &QPushButton::toggled, this, [this, section] { pick(section); });
    rows_.push_back({button, QString::fromLatin1(destination.label), section});
    sidebarLayout_->addWidget(button);
  }
  // Pushes the status, the collapse button and the theme switch to the bottom while there is
  // height to spare.
  sidebarLayout_->addStretch(1);

  status_ = new QWidget(sidebar_);
  auto* statusLayout = new QHBoxLayout(status_);
  statusLayout->setContentsMargins(8, 0, 8, 0);
  lock_ = new QLabel(status_);
  statusLayout->addWidget(lock_, 0, Qt::AlignTop);
  auto* statusTexts = new QVBoxLayout;
  statusTexts->setSpacing(2);
  statusTitle_ = new QLabel(status_);
  statusTitle_->setWordWrap(true);
  statusDetail_ = styledLabel(QString(), "small", status_);
  statusDetail_->setWordWrap(true);
  statusTexts->addWidget(statusTitle_);
  statusTexts->addWidget(statusDetail_);
  statusLayout->addLayout(statusTexts, 1);
  sidebarLayout_->addWidget(status_);

  collapseToggle_ = new QToolButton(sidebar_);
  connect(collapseToggle_, &QToolButton::clicked, this, &WorkspaceChrome::toggleSidebar);
  sidebarLayout_->addWidget(collapseToggle_, 0, Qt::AlignLeft);
  themeSwitch_ = new ThemeSwitch(clock, sidebar_);
  sidebarLayout_->addWidget(themeSwitch_, 0, Qt::AlignHCenter);
}

void WorkspaceChrome::buildNavigationBar() {
  navigationBar_ = new QWidget(this);
  navigationBar_->setProperty("role", QStringLiteral("navigationBar"));
  navigationBar_->setAttribute(Qt::WA_StyledBackground);
  navigationBar_->setFixedHeight(72);
  auto* bar = new QHBoxLayout(navigationBar_);
  bar->setContentsMargins(8, 6, 8, 6);
  for (const auto& destination : chrome_parts::kNavigation) {
    auto* button = new QToolButton(navigationBar_);
    button->setProperty("role", QStringLiteral("destination"));
    button->setText(QString::fromLatin1(destination.label));
    button->setAccessibleName(button->text());
    button->setCheckable(true);
    announceAsChoice(button);
    button->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    button->setIconSize(QSize(24, 24));
    setThemedIcon(button, destination.icon);
    // Picking sends this number, but rebuild() marks the entry by its index in destinations_. The
    // table therefore has to list the sections in order from 0.
    const int position = destination.section;
    connect(button, &QToolButton::toggled, this, [this, position] { pick(position); });
    destinations_.push_back(button);
    bar->addWidget(button);
  }
}

void WorkspaceChrome::setSection(int section) {
  // The same section again causes neither a rebuild nor a signal, so an owner may repeat the call
  // freely.
  if (section == section_) return;
  section_ = section;
  rebuild();
  // Sent after the rebuild, so listeners that read the chrome find it already in its new state.
  emit panels_.changed();
}

void WorkspaceChrome::setStatus(const QString& title, const QString& detail) {
  statusTitle_->setText(title);
  statusDetail_->setText(detail);
  // Hidden when empty, so that no blank line stays below the title.
  statusDetail_->setVisible(!detail.isEmpty());
}

// The chrome takes over the body and deletes the former one. Null puts an empty widget in its
// place, so the row always has something to stretch.
void WorkspaceChrome::setBody(QWidget* body) {
  QWidget* former = body_;
  body_ = body ? body : new QWidget;
  // The swap needs the former widget still in the row, so it is deleted only afterwards.
  // replaceWidget() hands back the old layout item, which the caller owns and deletes here.
  delete row_->replaceWidget(former, body_);
  delete former;
  // A widget added to a parent that is already on screen stays hidden until it is shown.
  body_->show();
}

// Deletes the menu set before; null just removes it.
void WorkspaceChrome::setTitleMenu(QWidget* menu) {
  delete titleMenu_;
  titleMenu_ = menu;
  if (menu) titleLayout_->addWidget(menu, 0, 0, Qt::AlignRight | Qt::AlignVCenter);
}

void WorkspaceChrome::labelSidebarButton(QPushButton* button, const QString& label) {
  // Collapsed, only the icon is left and the label moves to the tooltip. The accessible name stays
  // the label in both states, so a screen reader notices no difference.
  button->setText(collapsed_ ? QString() : buttonText(label));
  button->setToolTip(collapsed_ ? label : QString());
  setAccessibleNameOnce(button, label);
  button->setIconSize(QSize(20, 20));
  setStyleRole(button, "iconOnly", collapsed_);
}

void WorkspaceChrome::fitSidebarWidth() {
  const QScrollBar* bar = sidebarScroll_->verticalScrollBar();
  // Equal ends of the range mean there is nothing to scroll and add 0; otherwise the bar's width
  // is added, so the content keeps its own.
  const int scrolling = bar->maximum() > bar->minimum() ? bar->sizeHint().width() : 0;
  sidebar_->setFixedWidth((collapsed_ ? kCollapsedWidth : kSidebarWidth) + scrolling);
}

// Can be called at any time once the constructor is through, and as often as wanted: it sets
// everything from the present state and keeps nothing from the last call.
void WorkspaceChrome::rebuild() {
  desktop_ = workspaceDesktop(this);
  titleBar_->setVisible(desktop_);
  sidebar_->setVisible(desktop_);
  sidebarDivider_->setVisible(desktop_);
  // A reported detail hides the navigation bar only in the library. Reports are kept while another
  // section is shown and count again on return.
  const bool detailShown = section_ == kLibrarySection && !detailOwners_.empty();
  navigationBar_->setVisible(!desktop_ && !detailShown);

  // The sidebar.
  fitSidebarWidth();
  const int gap = qRound(workspaceGap(this, 12));
  sidebarLayout_->setContentsMargins(gap, gap, gap, gap);
  sidebarLayout_->setSpacing(qRound(workspaceGap(this, 4)));
  brand_->setVisible(!collapsed_);
  const ThemeColors colours = themeColors(themeBrightness(this).value_or(Brightness::light));
  mark_->setPixmap(makeIcon(Icon::mark, colours.primary, 28).pixmap(28, 28));
  lock_->setPixmap(makeIcon(Icon::lock, colours.onSurfaceVariant, 18).pixmap(18, 18));
  labelSidebarButton(record_, QStringLiteral("Record"));
  labelSidebarButton(newNote_, QStringLiteral("New note"));
  for (const SectionRow& row : rows_) {
    labelSidebarButton(row.button, row.label);
    // Has to set the check without a `toggled` signal: that would call pick(), which rebuilds and
    // would come back here.
    setCheckedQuietly(row.button, row.section == section_);
  }
  status_->setVisible(!collapsed_);
  const QString toggle = collapsed_ ? QStringLiteral("Expand sidebar") : QStringLiteral("Collapse sidebar");
  collapseToggle_->setToolTip(toggle);
  setAccessibleNameOnce(collapseToggle_, toggle);
  setThemedIcon(collapseToggle_, collapsed_ ? Icon::expand : Icon::collapse);

  // The navigation bar: section 5 is reached through "Me".
  const int selected = std::min(section_, 4);
  for (int i = 0; i < int(destinations_.size()); ++i) setCheckedQuietly(destinations_[i], i == selected);
}

void WorkspaceChrome::toggleSidebar() {
  collapsed_ = !collapsed_;
  rebuild();
  emit panels_.changed();
}

// `owner` serves only as a key. With two owners reporting a detail, the bar comes back after both
// have withdrawn, so each must report false before it goes away. A repeated report, or withdrawing
// one never made, changes nothing and schedules nothing.
void WorkspaceChrome::reportMobileDetail(const void* owner, bool shown) {
  const bool changed = shown ? detailOwners_.insert(owner).second : detailOwners_.erase(owner) > 0;
  // The set is already updated at this point, so a rebuild that is waiting will see this report
  // too.
  if (!changed || rebuildScheduled_) return;
  rebuildScheduled_ = true;
  // After the current frame: many reports while screens build themselves
  // make one rebuild. (A chrome that goes away first takes the call along.)
  QMetaObject::invokeMethod(
      this,
      [this] {
        // Cleared before the rebuild, so a report made during it can schedule the next one.
        rebuildScheduled_ = false;
        ++detailRebuilds_;
        rebuild();
      },
      Qt::QueuedConnection);
}

void WorkspaceChrome::pick(int section) {
  // A checkable entry shows the chrome's section, not the click or toggle.
  rebuild();
  // Called after the rebuild, so a setSection() from inside the callback has the last word.
  // Picking the section already shown is passed on as well.
  if (onSection_) onSection_(section);
}

// A style change can arrive before the sidebar is built, when there is nothing to rebuild yet.
void WorkspaceChrome::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // A new theme: other gaps and another mark colour.
  if (event->type() == QEvent::StyleChange && sidebar_) rebuild();
}

}  // namespace zelvan::ui

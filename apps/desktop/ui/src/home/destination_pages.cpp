/*
 * Fills the home's table of pages and sharing actions with factories and callbacks. The board and
 * search factories build a widget from a snapshot of the home's state, then compare a fresh
 * snapshot on each rebuild and pass it on only when something they watch has changed. The sharing
 * callbacks hold one shared state, which stays without memberships until the devices page is built
 * and loses them when that page is destroyed, so each callback has an answer for their absence.
 */
#include "home/destination_pages.h"

#include <QPointer>

#include <memory>

#include "app/controller.h"
#include "devices/device_sync.h"
#include "devices/devices_screen.h"
#include "engine/waits.h"
#include "notes/workspace_chrome.h"
#include "search/search_screen.h"
#include "sharing/shared_library_screen.h"
#include "sharing/sharing_memberships.h"
#include "sharing/sharing_screen.h"
#include "tasks/tasks_board.h"

namespace zelvan::ui {

namespace {

// Takes a fresh snapshot on every call; the rebuild handler compares two of them to decide whether
// the board needs an update.
TasksBoardInputs boardInputs(NotebookHome& home) {
  NotebookController& controller = home.controller();
  TasksBoardInputs in;
  in.backend = controller.backend().shared_from_this();
  in.clock = &controller.clock();
  // The callbacks may outlive the home, so they hold a guarded pointer and do nothing once it is
  // gone.
  const QPointer<NotebookHome> owner(&home);
  in.onOpenNote = [owner](QString id) {
    if (owner) owner->openDocument(id);
  };
  in.onOpenSource = [owner](core::json::Value source) {
    if (owner) owner->openSourcePassage(source);
  };
  in.onPlaySource = in.onOpenSource;
  in.paused = controller.capture().active();
  in.active = home.visiblePage() == kTasksSection;
  in.revision = home.recordingGenerations();
  return in;
}

SearchScreenInputs searchInputs(NotebookHome& home) {
  NotebookController& controller = home.controller();
  SearchScreenInputs in;
  in.search = &controller.localSearch();
  in.clock = &controller.clock();
  const QPointer<NotebookHome> owner(&home);
  in.onOpenHit = [owner](const core::json::Value& hit) {
    if (owner) owner->openSearchHit(hit);
  };
  in.active = home.visiblePage() == kSearchSection;
  return in;
}

// The sharing memberships of the newest home: made with its devices page
// for the given sharing connection, else the workspace's device
// connection, refreshed after the sharing page closes, gone with that page.
struct HomeSharing {
  HomeSharingConnection given;
  SharingDevices* devices = nullptr;
  std::unique_ptr<SharingMemberships> memberships;
  QPointer<NotebookHome> home;
  // Identifies the page that owns the memberships; it is only compared, never dereferenced.
  const QObject* page = nullptr;

  void open(NotebookHome& owner, const QObject* ownerPage) {
    // The old memberships were built on the previous connection, so they go before it is replaced.
    // If the new connection cannot share, they stay empty.
    memberships.reset();
    page = ownerPage;
    devices = given.devices ? given.devices : dynamic_cast<SharingDevices*>(&owner.controller().devices());
    if (devices == nullptr) return;
    home = &owner;
    memberships = std::make_unique<SharingMemberships>(*devices);
    memberships->addListener([this]() {
      if (home) home->sharingChanged();
    });
  }
  void close(const QObject* ownerPage) {
    // A newer page may open before an older one is destroyed. If page A opens, then page B, the
    // late end of A no longer matches and B's memberships survive.
    if (page == ownerPage) memberships.reset();
  }
};

// Returns null when the connection is not a DeviceSync. The kind is passed on only together with
// an id; an empty id leaves both unset.
QWidget* sharingPage(SharingPageInputs inputs, QWidget* parent) {
  auto* devices = dynamic_cast<DeviceSync*>(inputs.devices);
  if (devices == nullptr) return nullptr;
  SharingScreenInputs in;
  if (!inputs.id.isEmpty()) {
    in.resourceKind = inputs.kind;
    in.resourceId = inputs.id;
  }
  in.notebookId = inputs.notebookId;
  in.shareId = inputs.shareId;
  in.allowInvite = inputs.invitationsAllowed;
  return new SharingScreen(*devices, std::move(in), devices->clock(), parent);
}

// The "Shared with me" screen over the home's memberships; none without
// them.
QWidget* sharedLibraryPage(const HomeSharing& sharing, SharedLibraryInputs inputs, QWidget* parent) {
  std::shared_ptr<NotebookApi> engine = sharing.given.engine;
  if (!engine && inputs.backend != nullptr) engine = inputs.backend->shared_from_this();
  // The memberships are the test here, because the devices pointer keeps its last value after a
  // close.
  if (!sharing.memberships || !engine) return nullptr;
  SharedLibraryScreenInputs in;
  in.backend = std::move(engine);
  in.scratchFolder = std::move(inputs.scratchFolder);
  in.playback = inputs.playback;
  in.devices = sharing.devices;
  in.memberships = sharing.memberships.get();
  in.openShare = std::move(inputs.openShare);
  in.openSharing = std::move(inputs.openSharing);
  in.fileDialogs = inputs.fileDialogs;
  in.clock = inputs.clock;
  in.lifecycle = inputs.lifecycle;
  in.memoryWarnings = inputs.memoryWarnings;
  return new SharedLibraryScreen(std::move(in), parent);
}

}  // namespace

void addDestinationPages(HomePages& pages, HomeSharingConnection connection) {
  // Each callback below that captures this keeps it alive, so the state lasts as long as any of
  // them.
  auto sharing = std::make_shared<HomeSharing>();
  sharing->given = std::move(connection);
  pages.actions.sharingScreen = sharingPage;
  pages.actions.sharedLibrary = [sharing](SharedLibraryInputs inputs, QWidget* parent) {
    return sharedLibraryPage(*sharing, std::move(inputs), parent);
  };
  pages.actions.sharingLabel = [sharing](QString kind, QString id, std::optional<QString> notebookId) {
    return sharing->memberships ? sharing->memberships->label(kind, id, notebookId) : SharingMemberships::kUnknown;
  };
  pages.actions.refreshSharing = [sharing]() -> QCoro::Task<> {
    // Without memberships the caller still gets a task to await.
    return sharing->memberships ? sharing->memberships->refresh() : afterOneTurn();
  };
  pages.tasks = [](NotebookHome& home, QWidget* parent) -> QWidget* {
    auto* board = new TasksBoard(boardInputs(home), parent);
    // With the board as context, the connection ends when the board is destroyed.
    QObject::connect(&home, &NotebookHome::rebuilt, board, [&home, board] {
      const TasksBoardInputs& now = board->state().inputs();
      TasksBoardInputs next = boardInputs(home);
      // A capture that starts turns paused from false to true and updates the board; a rebuild
      // that leaves all three values equal does not touch it.
      if (now.paused != next.paused || now.active != next.active || now.revision != next.revision)
        board->setInputs(std::move(next));
    });
    return board;
  };
  pages.search = [](NotebookHome& home, QWidget* parent) -> QWidget* {
    auto* screen = new SearchScreen(searchInputs(home), parent);
    // Only a change of the shown page is news to it: it rebuilds on every
    // update.
    auto active = std::make_shared<bool>(home.visiblePage() == kSearchSection);
    QObject::connect(&home, &NotebookHome::rebuilt, screen, [&home, screen, active] {
      const bool shown = home.visiblePage() == kSearchSection;
      if (shown == *active) return;
      *active = shown;
      screen->update(searchInputs(home));
    });
    return screen;
  };
  pages.devices = [sharing](NotebookHome& home, QWidget* parent) -> QWidget* {
    NotebookController& controller = home.controller();
    QWidget* page = devicesPanel(controller.devices(), controller.pairing(), controller.clock(), false, parent);
    // The devices page is made once with the home and goes with it.
    sharing->open(home, page);
    // By the time this signal arrives the page is already being torn down, so its address serves
    // only for the comparison in close.
    QObject::connect(page, &QObject::destroyed, [sharing](QObject* gone) { sharing->close(gone); });
    return page;
  };
}

}  // namespace zelvan::ui

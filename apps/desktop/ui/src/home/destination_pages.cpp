#include "home/destination_pages.h"

#include <QPointer>

#include <memory>

#include "controller.h"
#include "devices_screen.h"
#include "search_screen.h"
#include "tasks_board.h"
#include "workspace_chrome.h"

namespace zelvan::ui {

namespace {

TasksBoardInputs boardInputs(NotebookHome& home) {
  NotebookController& controller = home.controller();
  TasksBoardInputs in;
  in.backend = controller.backend().shared_from_this();
  in.clock = &controller.clock();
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

}  // namespace

void addDestinationPages(HomePages& pages) {
  pages.tasks = [](NotebookHome& home, QWidget* parent) -> QWidget* {
    auto* board = new TasksBoard(boardInputs(home), parent);
    QObject::connect(&home, &NotebookHome::rebuilt, board, [&home, board] {
      const TasksBoardInputs& now = board->state().inputs();
      TasksBoardInputs next = boardInputs(home);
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
  pages.devices = [](NotebookHome& home, QWidget* parent) -> QWidget* {
    return devicesPanel(home.controller(), false, parent);
  };
}

}  // namespace zelvan::ui

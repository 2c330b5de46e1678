// The task board, the search screen and the devices page as the home's
// destinations. The board and the search follow the home's
// rebuilds (the board pauses during a capture and reloads when generations
// change; each is active only while its page shows) and open what they
// point at in the documents workspace; the devices page follows the device
// connection.
#pragma once

#include <memory>

#include "home/home_screen.h"

namespace zelvan::ui {

class NotebookApi;
class SharingDevices;

// The sharing connection of the home's "Shared with me" and its memberships:
// by default the controller's device connection, when it can share, and
// the notebook's engine.
struct HomeSharingConnection {
  SharingDevices* devices = nullptr;
  std::shared_ptr<NotebookApi> engine;
};

void addDestinationPages(HomePages& pages, HomeSharingConnection connection = {});

}  // namespace zelvan::ui

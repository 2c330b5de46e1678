// The task board, the search screen and the devices page as the home's
// destinations. The board and the search follow the home's
// rebuilds (the board pauses during a capture and reloads when generations
// change; each is active only while its page shows) and open what they
// point at in the documents workspace; the devices page follows the device
// connection.
#pragma once

#include "home/home_screen.h"

namespace zelvan::ui {

void addDestinationPages(HomePages& pages);

}  // namespace zelvan::ui

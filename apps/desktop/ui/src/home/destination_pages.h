// The task board and the search screen as the home's destinations: each
// follows the home's rebuilds (the board pauses during a capture and reloads
// when generations change; each is active only while its page shows), and
// opens what it points at in the documents workspace.
#pragma once

#include "home/home_screen.h"

namespace zelvan::ui {

void addDestinationPages(HomePages& pages);

}  // namespace zelvan::ui

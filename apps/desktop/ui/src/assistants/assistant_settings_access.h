// Access to an assistant client's settings folder. On this platform no step
// asks the user for it: the object has no state and no operations.
#pragma once

namespace zelvan::ui {

struct AssistantSettingsAccess {};

}  // namespace zelvan::ui

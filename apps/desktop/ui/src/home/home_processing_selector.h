// The "Process on" panel of the home's recording actions, over the
// program's device connection.
#pragma once

#include <QWidget>

#include "generation/processing_selector_inputs.h"

namespace zelvan::ui {

// The panel for the home's recording actions; none without the program's
// device connection. A `current` panel of the same connection is given the
// new inputs and answered, so that its controls stay in place.
QWidget* homeProcessingSelector(ProcessingSelectorInputs inputs, QWidget* parent, QWidget* current = nullptr);

}  // namespace zelvan::ui

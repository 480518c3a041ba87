#pragma once

#include "platform/AccessibleElement.h"

// The program's own widgets read through Qt's accessibility in-process: asking our own
// accessibility bridge over the bus from the main thread would wait on ourselves.
namespace OwnAccessibility {

// The accessible of the widget with keyboard focus; none when no widget has it.
AccessibleRef focusedElement();

} // namespace OwnAccessibility

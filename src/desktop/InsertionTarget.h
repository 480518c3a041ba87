#pragma once

#include "platform/AccessibleElement.h"
#include "platform/RunningApplication.h"

#include <QRectF>
#include <QString>

#include <optional>

// A captured text field and what is needed to find it again: its application, the element
// (identity compared with sameElement), role and subrole, window, frame in screen coordinates,
// and the address of the web page around it.
struct InsertionTarget
{
    RunningApplication application;
    AccessibleRef element;
    std::optional<QString> role;
    std::optional<QString> subrole;
    AccessibleRef window;
    std::optional<QRectF> frame;
    std::optional<QString> webAddress;
};

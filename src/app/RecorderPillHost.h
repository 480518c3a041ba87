#pragma once

#include <QString>

#include <functional>

// The floating pill of a notes recording as the application model drives it: the model alone
// writes its clock and shows or hides it. main.cpp gives the pill's controller.
class RecorderPillHost
{
public:
    virtual ~RecorderPillHost() = default;
    virtual void setClock(const QString& clock) = 0;
    // Shows the pill; a visible one stays where it is.
    virtual void show() = 0;
    // Orders the pill out and drops its window; the next show starts at the default place.
    virtual void hide() = 0;
    // The pill's three controls.
    virtual void setActions(std::function<void()> onStop, std::function<void()> onHighlight,
                            std::function<void()> onOpen) = 0;
};

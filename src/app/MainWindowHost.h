#pragma once

#include "records/AppSection.h"

// The main window as the application model drives it. The model makes one through the factory
// main.cpp gives it, the first time the window is shown, and keeps it for its own life.
class MainWindowHost
{
public:
    virtual ~MainWindowHost() = default;
    // Selects the section, brings the window up on a present screen and raises it.
    virtual void show(AppSection section) = 0;
    // Hides the window without destroying it.
    virtual void orderOut() = 0;
    virtual bool isVisible() const = 0;
    virtual bool isMiniaturized() const = 0;
};

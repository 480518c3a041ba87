#pragma once

#include "desktop/TargetProcess.h"
#include "platform/X11WindowSystem.h"

#include <gtest/gtest.h>

#include "desktop/XTestKeyboard.h"

// A user at the test X server: the keyboard and pointer through XTEST, and the window system to
// tell which program is in front.
struct DesktopUser
{
    bool frontIs(qint64 pid)
    {
        const auto front = windows.frontmostApplication();
        return front && front->processIdentifier == pid;
    }

    // Types the letters into the test application's focused line field and waits until the field
    // shows the text expected so far; the application stays in front all along.
    void type(TargetProcess& app, const QString& letters, QString& expected)
    {
        for (QChar c : letters) {
            keyboard.tap({static_cast<unsigned long>(c.unicode())});
            expected.append(c);
        }
        EXPECT_TRUE(waitUntil([&] { return app.lastText(QStringLiteral("line")) == expected; }))
            << "the field holds [" << app.lastText(QStringLiteral("line")).toStdString()
            << "], not [" << expected.toStdString() << "]";
        EXPECT_TRUE(frontIs(app.pid));
    }

    X11WindowSystem windows;
    XTestKeyboard keyboard;
    XTestPointer pointer{keyboard.display()};
};

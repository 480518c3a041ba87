#pragma once

// The program's elements found and clicked as a user reaches them: through the accessibility bus
// and the pointer.

#include "ProgramDesktop.h"
#include "platform/AtSpiAccessibility.h"
#include "support/Wait.h"

#include <QPoint>
#include <QProcess>
#include <QRectF>

#include <optional>
#include <utility>
#include <vector>

namespace {

// The element of the program named `name` in the window that holds its focus, found through
// the accessibility bus as a screen reader finds it; none while it is not there.
inline AccessibleRef findNamed(AtSpiAccessibility& accessibility, qint64 pid, const QString& name)
{
    const AccessibleRef focused = accessibility.focusedElement(qint32(pid));
    const AccessibleRef window = focused ? focused->window() : nullptr;
    if (!window)
        return nullptr;
    std::vector<std::pair<AccessibleRef, int>> stack{{window, 0}};
    while (!stack.empty()) {
        const auto [element, depth] = stack.back();
        stack.pop_back();
        if (element->title() == name && !element->isHidden())
            return element;
        if (depth < 40)
            for (const AccessibleRef& child : element->children())
                stack.emplace_back(child, depth + 1);
    }
    return nullptr;
}

// Clicks the middle of the element named `name`, once it is on screen.
inline bool clickNamed(AtSpiAccessibility& accessibility, qint64 pid, const QString& name)
{
    std::optional<QRectF> frame;
    if (!waitUntil(
            [&] {
                const AccessibleRef element = findNamed(accessibility, pid, name);
                frame = element ? element->frame() : std::nullopt;
                return frame && !frame->isEmpty();
            },
            10000))
        return false;
    const QPoint centre = frame->center().toPoint();
    // No --sync: on a busy machine its wait outlasted the tool's 5 s, and no click was sent; the
    // server takes the move and the click in order all the same.
    xdotool({"mousemove", QString::number(centre.x()), QString::number(centre.y()), "click", "1"});
    return true;
}

// Does the first action of each control named in `names`, in turn, through AT-SPI as a screen
// reader asks for it; whether each was found.
inline bool pressNamed(qint64 pid, const QStringList& names)
{
    QProcess press;
    press.start(QStringLiteral("/usr/bin/python3"),
                QStringList{QStringLiteral(ONDREL_SOURCE_DIR "/tests/app/click_accessible.py"),
                            QString::number(pid)} +
                    names);
    const bool pressed = press.waitForFinished(60000) && press.exitCode() == 0;
    if (!pressed)
        std::fprintf(stderr, "click_accessible.py: %s%s\n",
                     press.readAllStandardOutput().constData(),
                     press.readAllStandardError().constData());
    return pressed;
}

// Whether an element named `name` on screen reads as a selected page tab through AT-SPI (a page's
// title may share its sidebar item's name); none when no such element is shown.
inline std::optional<bool> shownSelected(qint64 pid, const QString& name)
{
    QProcess tree;
    tree.start(
        QStringLiteral("/usr/bin/python3"),
        {QStringLiteral(ONDREL_SOURCE_DIR "/tests/app/accessible_tree.py"), QString::number(pid)});
    tree.waitForFinished(20000);
    std::optional<bool> selected;
    for (const QString& line : QString::fromUtf8(tree.readAllStandardOutput()).split('\n')) {
        const QStringList fields = line.split('\t');
        if (fields.size() >= 5 && fields[1] == name)
            selected = selected.value_or(false) ||
                       (fields[4] == QStringLiteral("page tab") &&
                        fields[3].split(' ').contains(QStringLiteral("selected")));
    }
    return selected;
}

} // namespace

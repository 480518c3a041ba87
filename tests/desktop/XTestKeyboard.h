#pragma once

// Presses keys on the test X server the way a user would, through the XTEST extension on a
// connection of its own. Include after Qt headers: Xlib's macros clash with Qt names.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <cstdlib>

#include "support/Wait.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#undef KeyPress
#undef KeyRelease
#undef None
#undef Bool
#undef Status
#undef FocusIn
#undef FocusOut

class XTestKeyboard
{
public:
    XTestKeyboard()
        : m_display(XOpenDisplay(nullptr))
    {}
    ~XTestKeyboard()
    {
        if (m_display)
            XCloseDisplay(m_display);
    }
    bool isOpen() const { return m_display != nullptr; }
    _XDisplay* display() const { return m_display; }

    void down(unsigned long keysym) { send(keysym, true); }
    void up(unsigned long keysym) { send(keysym, false); }
    // Presses the keys in order and releases them in reverse order.
    void tap(std::initializer_list<unsigned long> keysyms)
    {
        for (unsigned long k : keysyms)
            down(k);
        for (auto it = std::rbegin(keysyms); it != std::rend(keysyms); ++it)
            up(*it);
    }

private:
    void send(unsigned long keysym, bool press)
    {
        XTestFakeKeyEvent(m_display, XKeysymToKeycode(m_display, keysym), press, 0);
        XFlush(m_display);
        XSync(m_display, 0);
    }

    _XDisplay* m_display;
};

// Runs the event loop for a while.
inline void spinEventLoop(int milliseconds)
{
    QElapsedTimer timer;
    timer.start();
    QTimer wake; // sleeps between events instead of spinning a core
    wake.setTimerType(Qt::PreciseTimer);
    wake.start(1);
    while (timer.elapsed() < milliseconds)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

// The pointer on the test X server, moved and clicked through XTEST like a user's mouse.
class XTestPointer
{
public:
    explicit XTestPointer(_XDisplay* display)
        : m_display(display)
    {}
    // Takes Qt's device-independent pixels; the server counts device pixels.
    void moveTo(QPoint p)
    {
        const qreal ratio = QGuiApplication::primaryScreen()->devicePixelRatio();
        XTestFakeMotionEvent(m_display, -1, qRound(p.x() * ratio), qRound(p.y() * ratio), 0);
        XSync(m_display, 0);
    }
    void button(bool press)
    {
        XTestFakeButtonEvent(m_display, 1, press, 0);
        XSync(m_display, 0);
    }
    void click(QPoint p)
    {
        moveTo(p);
        spinEventLoop(30);
        button(true);
        spinEventLoop(30);
        button(false);
    }
    // Shown, and where the X server has it as Qt sees it. While the window manager takes in a
    // new window, Qt can hold its place of that moment (the top left corner) for a while under
    // load, and a click or a reading aimed by Qt's place then misses the window.
    bool placed(QWindow* window)
    {
        if (!window || !QTest::qWaitForWindowExposed(window))
            return false;
        return waitUntil([&] {
            int x = 0, y = 0;
            Window child = 0;
            if (!XTranslateCoordinates(m_display, Window(window->winId()),
                                       DefaultRootWindow(m_display), 0, 0, &x, &y, &child))
                return false;
            const QPoint origin = window->mapToGlobal(QPoint(0, 0));
            const qreal ratio = window->devicePixelRatio();
            return std::abs(qRound(origin.x() * ratio) - x) <= 1 &&
                   std::abs(qRound(origin.y() * ratio) - y) <= 1;
        });
    }
    // Press, move in steps, release.
    void drag(QPoint from, QPoint to)
    {
        moveTo(from);
        spinEventLoop(30);
        button(true);
        for (int i = 1; i <= 6; ++i) {
            moveTo(from + (to - from) * i / 6);
            spinEventLoop(30);
        }
        button(false);
    }

private:
    _XDisplay* m_display;
};

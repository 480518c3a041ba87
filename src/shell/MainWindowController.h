#pragma once

#include "app/MainWindowHost.h"

#include <QObject>
#include <QRect>
#include <QSize>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class Defaults;
class QMainWindow;
class QTimer;
class QWidget;

// Owns the one main window: made when it is shown, and given back with its pages once it is closed
// or hidden (not minimized), so a tray program that runs all day keeps no window it does not
// show. Its place and size are kept in the settings and brought back onto a screen that is present.
class MainWindowController : public QObject, public MainWindowHost
{
    Q_OBJECT

public:
    // The settings key of the window's frame: "x y width height".
    static inline const QString frameKey = QStringLiteral("KelvaneMainWindowV1");
    static constexpr QSize initialSize{1120, 720};
    static constexpr QSize minimumContentSize{940, 600};

    using ContentFactory = std::function<QWidget*()>;

    // `content` makes the window's content, now and each time the window is made again.
    // `defaults` outlives the controller.
    MainWindowController(Defaults& defaults, ContentFactory content, QObject* parent = nullptr);
    ~MainWindowController() override;

    void show(AppSection section) override;
    void orderOut() override;
    bool isVisible() const override;
    bool isMiniaturized() const override;

    // The window while it exists: none after a close until the next show.
    QMainWindow* window() const { return m_window.get(); }

    // Selects the page to show (the model's selected section).
    std::function<void(AppSection)> onSelectSection;
    // The window was shown, closed (on the next turn of the event loop), minimized or restored.
    std::function<void()> onVisibilityChanged;
    // The menu's own items.
    std::function<void()> onAbout;
    std::function<void()> onSettings;
    std::function<void()> onQuit;
    std::function<void()> onHelp;

    // A stored frame, placed onto the present screens: kept when its top strip (where the title
    // bar is) is on a screen, else centred on the primary screen.
    static std::optional<QRect> parseFrame(const QString& text);
    static QRect placedOnScreens(const QRect& frame);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void build();
    void saveFrame();
    void visibilityChanged();
    void releaseHidden();

    Defaults& m_defaults;
    const ContentFactory m_content;
    std::unique_ptr<QMainWindow> m_window;
    QTimer* m_saveTimer = nullptr;
};

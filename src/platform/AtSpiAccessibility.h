#pragma once

#include "platform/Accessibility.h"

#include <QHash>

#include <memory>

// Accessibility over AT-SPI (libatspi inside Qt's GLib event loop, every call with a time-out).
// Focus comes from focus events and is remembered per process, since toolkits clear the focused
// state when their window goes to the background; while the application is in front the
// remembered element stands only as long as it keeps that state. A bounded search of the
// application's tree finds the focus when no event was seen. The program's own windows are read
// in-process through Qt's accessibility, never by a synchronous request to itself.
class AtSpiAccessibility final : public Accessibility
{
    Q_OBJECT

public:
    explicit AtSpiAccessibility(QObject* parent = nullptr);
    ~AtSpiAccessibility() override;

    bool isTrusted() override;
    void requestTrust() override;
    AccessibleRef focusedElement(qint32 processIdentifier) override;
    bool showsApplication(qint32 processIdentifier) override;
    bool joinsOnceRestarted(qint32 processIdentifier) override;
    std::unique_ptr<AccessibilityObserver> createObserver(qint32 processIdentifier) override;

    struct Private;

private:
    std::unique_ptr<Private> d;
};

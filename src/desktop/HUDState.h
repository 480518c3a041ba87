#pragma once

#include <QObject>
#include <QPointF>
#include <QString>

#include <functional>

// What the recording panel shows and what its buttons call. The application model writes the
// values; every change redraws the panel.
class HUDState : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

    bool isTranscribing() const { return m_isTranscribing; }
    const QString& elapsed() const { return m_elapsed; }
    double level() const { return m_level; }
    const QString& shortcut() const { return m_shortcut; }
    const QString& destination() const { return m_destination; }
    const QString& styleTitle() const { return m_styleTitle; }

    void setIsTranscribing(bool value) { assign(m_isTranscribing, value); }
    void setElapsed(const QString& value) { assign(m_elapsed, value); }
    void setLevel(double value) { assign(m_level, value); }
    void setShortcut(const QString& value) { assign(m_shortcut, value); }
    void setDestination(const QString& value) { assign(m_destination, value); }
    void setStyleTitle(const QString& value) { assign(m_styleTitle, value); }

    std::function<void()> onFinish;
    std::function<void()> onCancel;
    // Start and current point of a drag on the panel, in the panel's own coordinates.
    std::function<void(const QPointF& start, const QPointF& current)> onDragChanged;

signals:
    void changed();

private:
    template <typename T> void assign(T& field, const T& value)
    {
        if (field == value)
            return;
        field = value;
        emit changed();
    }

    bool m_isTranscribing = false;
    QString m_elapsed = QStringLiteral("0:00");
    double m_level = 0.05;
    QString m_shortcut = QStringLiteral("Ctrl+Alt+Space");
    QString m_destination = QStringLiteral("Choose a field after dictation");
    QString m_styleTitle = QStringLiteral("Clean");
};

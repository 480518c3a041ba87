/*
 * Holds the placement prompt's message and inserting flag, announcing a change of either through
 * one signal, and leaves the buttons' work to two replaceable callbacks.
 */
#pragma once

#include <QObject>
#include <QString>

#include <functional>

// What the placement prompt shows and what its two buttons call.
class PlacementState : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

    const QString& message() const { return m_message; }
    bool isInserting() const { return m_isInserting; }

    void setMessage(const QString& value)
    {
        // An equal value emits nothing; otherwise the member is set first, so slots already read
        // the new text.
        if (value != m_message) {
            m_message = value;
            emit changed();
        }
    }
    void setIsInserting(bool value)
    {
        if (value != m_isInserting) {
            m_isInserting = value;
            emit changed();
        }
    }

    std::function<void()> onCopy;
    std::function<void()> onCancel;

signals:
    void changed();

private:
    QString m_message = QStringLiteral("Click a text field to insert your transcript.");
    bool m_isInserting = false;
};

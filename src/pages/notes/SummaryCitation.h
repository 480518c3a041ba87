#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>

#include "pages/notes/NotePopover.h"
class ThemedButton;

// The clock button beside a summary point or an answer sentence. It opens a pop-up with the
// quoted words and, when the note still has its audio, "Play from here".
class SummaryCitation : public QWidget
{
    Q_OBJECT

public:
    SummaryCitation(const QString& quote, qint64 ms, bool playable, std::function<void()> onPlay,
                    QWidget* parent = nullptr);

    ThemedButton* button() const { return m_button; }
    bool isShowing() const;
    // The open pop-up; null while closed.
    NotePopover* popover() const { return m_popover; }

    void open();

private:
    QString m_quote;
    qint64 m_ms;
    bool m_playable;
    std::function<void()> m_onPlay;
    ThemedButton* m_button;
    QPointer<NotePopover> m_popover;
};

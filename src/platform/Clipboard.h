#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>

// Every format the clipboard offered at one moment, with its data (the X11 bookkeeping targets
// left out). An empty snapshot stands for an empty clipboard.
struct ClipboardSnapshot
{
    QList<QPair<QString, QByteArray>> formats;
    friend bool operator==(const ClipboardSnapshot&, const ClipboardSnapshot&) = default;
};

// The desktop clipboard. Runs on the main thread.
class Clipboard : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

    virtual ClipboardSnapshot snapshot() = 0;
    virtual void restore(const ClipboardSnapshot& snapshot) = 0;
    // Puts dictated text on the clipboard, marked so that clipboard managers do not keep it.
    virtual void writeText(const QString& text) = 0;
    // Grows by one with every change of the clipboard, ours or another program's.
    virtual quint64 changeCount() = 0;

signals:
    // A program fetched the text we wrote in a text format; a request for the list of formats
    // does not count. The process is the requesting client's, 0 when unknown.
    void textFetched(qint32 processIdentifier);
};

// The clipboard of the running Qt application; on X11 it also sees who fetches our text.
class QtClipboard final : public Clipboard
{
    Q_OBJECT

public:
    explicit QtClipboard(QObject* parent = nullptr);
    ~QtClipboard() override;

    ClipboardSnapshot snapshot() override;
    void restore(const ClipboardSnapshot& snapshot) override;
    void writeText(const QString& text) override;
    quint64 changeCount() override { return m_changeCount; }

private:
    class Filter;
    Filter* m_filter = nullptr;
    quint64 m_changeCount = 0;
};

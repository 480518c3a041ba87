#include "pages/notes/NoteSharing.h"

#include "notes/store/Note.h"
#include "notes/store/NoteExport.h"
#include "platform/Clipboard.h"
#include "platform/Text.h"

#include <QDir>
#include <QFileDialog>
#include <QProcess>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTimeZone>

NoteSharing::NoteSharing(Clipboard* clipboard, QString attachmentFolder, QString documentsFolder)
    : m_clipboard(clipboard)
    , m_attachmentFolder(std::move(attachmentFolder))
    , m_documentsFolder(std::move(documentsFolder))
{
}

QString NoteSharing::document(const Note& note)
{
    return NoteExport::share(note, QTimeZone::systemTimeZone());
}

QString NoteSharing::fileName(const Note& note)
{
    QString name;
    for (const QChar c : Text::trimmed(note.title))
        name += (c == QLatin1Char('/') || c.category() == QChar::Other_Control) ? QChar('-') : c;
    // "." and ".." name folders, not files.
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        name = QStringLiteral("Note");
    return name + QStringLiteral(".txt");
}

QString NoteSharing::mailer()
{
    return QStandardPaths::findExecutable(QStringLiteral("xdg-email"));
}

void NoteSharing::copy(const Note& note) const
{
    if (m_clipboard)
        m_clipboard->writeText(document(note));
}

bool NoteSharing::write(const QString& document, const QString& path)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(document.toUtf8());
    return file.commit();
}

bool NoteSharing::saveAs(const Note& note, QWidget* parent) const
{
    const QString suggested = QDir(m_documentsFolder).filePath(fileName(note));
    const QString path =
        chooseFile ? chooseFile(parent, suggested)
                   : QFileDialog::getSaveFileName(parent, QStringLiteral("Save as text file"),
                                                  suggested, QStringLiteral("Text (*.txt)"));
    if (path.isEmpty())
        return false;
    return write(document(note), path);
}

bool NoteSharing::email(const Note& note) const
{
    const QString program = mailer();
    if (program.isEmpty())
        return false;
    const QString text = document(note);
    QStringList arguments{QStringLiteral("--utf8"), QStringLiteral("--subject"), note.title};
    if (text.size() > longDocument) {
        if (!QDir().mkpath(m_attachmentFolder))
            return false;
        QFile::setPermissions(m_attachmentFolder,
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                  QFileDevice::ExeOwner);
        const QString path = QDir(m_attachmentFolder).filePath(fileName(note));
        if (!write(text, path))
            return false;
        arguments << QStringLiteral("--attach") << path;
    } else {
        arguments << QStringLiteral("--body") << text;
    }
    // Arguments go to the program as they are, never through a shell.
    return QProcess::startDetached(program, arguments);
}

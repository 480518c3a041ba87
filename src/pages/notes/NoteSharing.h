#pragma once

#include <QString>

#include <functional>

class Clipboard;
class QWidget;
struct Note;

// Sharing a note from the desktop: its share document copied, saved as a text file, or handed
// to the desktop's e-mail composer.
class NoteSharing
{
public:
    // Above this many characters a document goes to the composer as an attached file: a mailto
    // body that long is cut or refused by many mail programs.
    static constexpr qsizetype longDocument = 2000;

    // `attachmentFolder` holds the documents attached to e-mails (made private when created);
    // `documentsFolder` is where the save dialog opens.
    NoteSharing(Clipboard* clipboard, QString attachmentFolder, QString documentsFolder);

    static QString document(const Note& note);
    // The note's title as a file name: "/" and control characters replaced, ".txt" added.
    static QString fileName(const Note& note);
    // The e-mail composer; empty when xdg-email is not on PATH.
    static QString mailer();

    void copy(const Note& note) const;
    // Asks where to save, then writes the document there. False when the user cancelled or
    // the file could not be written.
    bool saveAs(const Note& note, QWidget* parent) const;
    // Writes the document to `path` as a whole or not at all.
    static bool write(const QString& document, const QString& path);
    // Starts the composer with the title as subject and the document as body or attachment.
    bool email(const Note& note) const;

    // Replaces the file dialog in tests: returns the chosen path, empty when cancelled.
    std::function<QString(QWidget*, const QString& suggested)> chooseFile;

private:
    Clipboard* m_clipboard;
    QString m_attachmentFolder;
    QString m_documentsFolder;
};

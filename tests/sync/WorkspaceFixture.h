/*
 * Gives each test a fresh set of stores on temporary paths. The sync object is built on first use
 * and then kept, so what a test puts into the settings or folders before that call is there when
 * it is constructed. Notes are reached through short-lived stores that share one folder and one
 * mutex with the sync object. Other helpers write or read a note's files directly, past the store.
 */
#pragma once

#include "platform/Defaults.h"
#include "platform/JsonCoding.h"
#include "store/PendingRecordingStore.h"
#include "sync/WorkspaceSync.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>

// A workspace sync over in-memory settings, a temporary notes folder and a temporary folder of
// waiting recordings, with helpers that put items into the library.
class WorkspaceFixture : public ::testing::Test
{
protected:
    WorkspaceSync& sync()
    {
        // Later calls return the same object, so whatever it holds in memory lasts for the whole
        // test.
        if (!m_sync)
            m_sync = std::make_unique<WorkspaceSync>(*defaults, recordings, notesRoot(), lock);
        return *m_sync;
    }
    NotesStore notes() { return NotesStore(notesRoot(), lock); }
    QString notesRoot() const { return folder.filePath("Notes"); }

    static QString newId() { return Json::uuidText(QUuid::createUuid()).toLower(); }
    static QString lower(const QUuid& id) { return Json::uuidText(id).toLower(); }

    QUuid addWord(const QString& spelling, const QStringList& forms)
    {
        const QUuid id = QUuid::createUuid();
        sync().data.importWord(PersonalDictionaryEntry{id, spelling, forms}, id);
        return id;
    }
    QUuid addSnippet(const QString& trigger, const QString& expansion)
    {
        const QUuid id = QUuid::createUuid();
        sync().data.importSnippet(VoiceSnippet{id, trigger, expansion}, id);
        return id;
    }
    // A dictation created `ms` after 1970; with a recording name, one still waiting.
    QUuid addDictation(const QString& text, double ms, std::optional<QString> recording = {})
    {
        TranscriptEntry entry;
        entry.id = QUuid::createUuid();
        // Dividing by 1000.0 rather than 1000 makes the seconds fractional whatever the type of
        // `ms`: 1500 gives 1.5.
        entry.createdAt = Timestamp::fromUnixSeconds(ms / 1000.0);
        entry.text = text;
        entry.source = "Editor";
        if (recording) {
            const QString name = Json::uuidText(entry.id) + ".wav";
            // QFile creates the file but not its folder, so the folder has to exist first.
            QDir().mkpath(recordings.directoryURL());
            QFile file(recordings.directoryURL() + '/' + name);
            // EXPECT rather than ASSERT, since ASSERT needs a function returning void.
            EXPECT_TRUE(file.open(QIODevice::WriteOnly));
            entry.recordingFileName = name;
        }
        sync().data.addHistory(entry);
        return entry.id;
    }

    static Note makeNote(NoteState state, const QString& title = "Meeting")
    {
        Note note;
        note.id = QUuid::createUuid();
        note.title = title;
        note.state = state;
        note.createdAt = Timestamp::fromUnixSeconds(1700000000);
        note.durationMs = 1000;
        note.turns = {NoteTurn{"you", 0, 1000, "hello"}};
        return note;
    }
    static NoteSection section(qint64 index, bool done, const QString& transcript)
    {
        NoteSection s;
        s.index = index;
        // Sections lie end to end, one second each: index 2 runs from 2000 to 3000 ms, where index
        // 3 starts.
        s.startMs = index * 1000;
        s.endMs = (index + 1) * 1000;
        s.closed = true;
        s.done = done;
        s.transcript = transcript;
        return s;
    }
    void writeNote(const Note& note) { notes().create(note); }
    QString noteFolder(const QUuid& id) const { return notesRoot() + '/' + Json::uuidText(id); }
    void writeFile(const QUuid& id, const QString& name, const QByteArray& bytes = "audio")
    {
        QDir().mkpath(noteFolder(id));
        QFile file(noteFolder(id) + '/' + name);
        // A failure here leaves only this helper; the calling test runs on.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
    void writeRawNote(const QUuid& id, const QByteArray& bytes)
    {
        writeFile(id, NotesStore::noteFileName, bytes);
    }
    QByteArray rawNote(const QUuid& id)
    {
        QFile file(noteFolder(id) + '/' + NotesStore::noteFileName);
        // A missing file and an empty one both give an empty array.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Declared before `recordings`, whose initializer takes its path from here.
    QTemporaryDir folder;
    std::unique_ptr<Defaults> defaults = Defaults::inMemory();
    PendingRecordingStore recordings{folder.filePath("Pending")};
    std::shared_ptr<std::mutex> lock = std::make_shared<std::mutex>();

private:
    // Declared last, so it is destroyed first, while the settings and recordings it was given
    // still exist.
    std::unique_ptr<WorkspaceSync> m_sync;
};

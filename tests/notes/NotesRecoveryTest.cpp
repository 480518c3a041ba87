/*
 * Writes notes to a temporary folder in the state a crash would leave them, runs the store's
 * recovery over them and checks both the notes it returns and the files it leaves. Each test
 * stores a note first, then puts WAV section files beside it, since the section paths are asked
 * from the store by note id. Recovery takes up notes still marked as recording, sets their
 * sections from the files found, and saves them as interrupted. That saved state is why a second
 * recovery finds nothing, and why a loop can reuse one store for several cases. Audio lengths
 * follow from 16 kHz, 16-bit mono: 32 bytes a millisecond, so 3'200 bytes are 100 ms.
 */
#include "audio/WaveFileWriter.h"
#include "notes/store/NotesStore.h"
#include "platform/JsonCoding.h"
#include "support/FileChecks.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

#include <functional>
#include <unistd.h>

namespace {

class NotesRecoveryTest : public ::testing::Test
{
protected:
    QTemporaryDir dir;
    // Built from the temporary folder's path, so it has to be declared after dir: members are
    // initialised in the order they are declared.
    NotesStore store{dir.path()};
    const SectionWriterConfiguration configuration; // 30 s sections, 2 s overlap: a 28 s step

    // Saves the note as well as returning it, so the result can be compared with what recovery
    // makes of the copy on disk.
    Note recording(std::vector<NoteSection> sections, qint64 durationMs = 0)
    {
        Note n;
        n.id = QUuid::createUuid();
        n.state = NoteState::recording;
        n.sections = std::move(sections);
        n.durationMs = durationMs;
        store.create(n);
        return n;
    }

    // A section file as a crash leaves it: the header still says "no data".
    void sectionFile(const Note& n, qint64 index, qint64 dataBytes)
    {
        ASSERT_TRUE(FileChecks::writeFile(store.sectionAudioURL(n.id, index),
                                          WaveFileWriter::header(0) + QByteArray(dataBytes, 1)));
    }

    // Both flags are set and there is a transcript, which marks a section whose work is done;
    // recovery has to hand such a section back field for field.
    static NoteSection closedSection(qint64 index, qint64 start, qint64 end)
    {
        return {index, start, end, true, true, QStringLiteral("said %1").arg(index), {}};
    }
};

TEST_F(NotesRecoveryTest, RebuildsSectionsFromTheFilesOnDisk)
{
    const NoteSection zero = closedSection(0, 0, 30'000);
    const NoteSection one = closedSection(1, 28'000, 58'000);
    // A section still open at the crash has an end equal to its start; 56'000 is its index 2 times
    // the 28'000 ms step.
    const NoteSection openTwo{2, 56'000, 56'000, false, false, {}, {}};
    const Note n = recording({zero, one, openTwo}, 1'000);
    sectionFile(n, 0, 960'000);
    sectionFile(n, 1, 960'000);
    sectionFile(n, 2, 3'201); // a torn last sample is cut off

    const auto recovered = store.recoverInterrupted(configuration);
    ASSERT_EQ(recovered.size(), 1u);
    const Note& note = recovered[0];
    ASSERT_EQ(note.sections.size(), 3u);
    EXPECT_EQ(note.sections[0], zero);
    EXPECT_EQ(note.sections[1], one);
    // The odd byte is dropped, leaving 3'200 bytes or 100 ms, so the end moves from 56'000 to
    // 56'100 and the section is now closed.
    EXPECT_EQ(note.sections[2], (NoteSection{2, 56'000, 56'100, true, false, {}, {}}));
    EXPECT_EQ(note.durationMs, 58'000); // section 1's end is the greatest
    EXPECT_EQ(note.state, NoteState::interrupted);
    EXPECT_EQ(note.message, QStringLiteral("Ondrel quit while this was recording. The audio "
                                           "captured so far is kept on this computer."));
    // The whole repair is one saved change, however many sections it touched.
    EXPECT_EQ(note.revision, n.revision + 1);
    EXPECT_EQ(store.load(n.id), note);

    const QByteArray repaired = FileChecks::contents(store.sectionAudioURL(n.id, 2));
    // The file is cut to the 44-byte header and whole samples, and the data length at byte 40 of
    // the header, which was 0, now matches.
    EXPECT_EQ(repaired.size(), 44 + 3'200);
    EXPECT_EQ(qFromLittleEndian<quint32>(repaired.constData() + 40), 3'200u);

    // The note is no longer marked as recording, so a second run has nothing to do.
    EXPECT_TRUE(store.recoverInterrupted(configuration).empty());
}

// Each case pairs stored sections with files. The result runs from index 0 up to the first index
// without a file, and the duration is the greater of the stored one and the last kept end: with a
// gap at 1, only section 0 stays, yet the stored 86'000 is kept.
TEST_F(NotesRecoveryTest, SectionTable)
{
    struct Case
    {
        const char* name;
        std::vector<NoteSection> stored;
        std::vector<std::pair<qint64, qint64>> files; // index, data bytes
        qint64 durationMs;
        std::vector<NoteSection> expected;
        qint64 expectedDurationMs;
    };
    const NoteSection doneZero = closedSection(0, 0, 30'000);
    // In the first case, index 3 starts at 3 × 28'000 = 84'000 and its 6'400 bytes last 200 ms, so
    // it ends at 84'200.
    const Case cases[] = {
        {"a file without a stored section is placed by the step",
         {},
         {{0, 3'200}, {1, 3'200}, {2, 3'200}, {3, 6'400}},
         0,
         {{0, 0, 100, true, false, {}, {}},
          {1, 28'000, 28'100, true, false, {}, {}},
          {2, 56'000, 56'100, true, false, {}, {}},
          {3, 84'000, 84'200, true, false, {}, {}}},
         84'200},
        {"a header-only file drops an undone section",
         {{0, 0, 0, false, false, {}, {}}},
         {{0, 0}},
         500,
         {},
         500},
        {"a header-only file keeps a done section with its times",
         {doneZero},
         {{0, 0}},
         0,
         {doneZero},
         30'000},
        {"a gap ends the sections",
         {doneZero, closedSection(1, 28'000, 58'000), closedSection(2, 56'000, 86'000)},
         {{0, 960'000}, {2, 960'000}},
         86'000,
         {doneZero},
         86'000},
        {"no files keeps no sections and the duration", {doneZero}, {}, 4'000, {}, 4'000},
        {"a closed section of no length takes the repaired length",
         {{0, 0, 0, true, false, {}, {}}},
         {{0, 32'000}},
         0,
         {{0, 0, 1'000, true, false, {}, {}}},
         1'000},
    };
    for (const auto& c : cases) {
        const Note n = recording(c.stored, c.durationMs);
        for (const auto& [index, bytes] : c.files) {
            sectionFile(n, index, bytes);
        }
        const auto recovered = store.recoverInterrupted(configuration);
        // Notes of earlier cases are still in the store but already interrupted, so just this
        // case's note comes back.
        ASSERT_EQ(recovered.size(), 1u) << c.name;
        EXPECT_EQ(recovered[0].sections, c.expected) << c.name;
        EXPECT_EQ(recovered[0].durationMs, c.expectedDurationMs) << c.name;
        EXPECT_EQ(recovered[0].state, NoteState::interrupted) << c.name;
    }
}

// A section file someone else could have put in place is not rewritten, nor is what a link there
// names: it is left as it is and not taken into the note.
TEST_F(NotesRecoveryTest, ASectionSomeoneElseCouldHaveChangedIsNotRewritten)
{
    // An odd number of data bytes under a header that says 0: exactly what recovery would repair
    // in a file of the user's own, so unchanged bytes prove it was left alone.
    const QByteArray torn = WaveFileWriter::header(0) + QByteArray(3'201, 1);
    const QString elsewhere = dir.filePath("elsewhere.wav");
    ASSERT_TRUE(FileChecks::writeFile(elsewhere, torn));
    struct Case
    {
        const char* what;
        std::function<void(const QString& section)> plant;
    };
    const Case cases[] = {
        {"a link to another file",
         [&](const QString& section) { ASSERT_TRUE(QFile::link(elsewhere, section)); }},
        {"another account's file",
         [&](const QString& section) {
             ASSERT_TRUE(FileChecks::writeFile(section, torn));
             // Giving a file away needs privileges an ordinary user lacks, so the case is skipped
             // there.
             if (::chown(QFile::encodeName(section).constData(), 65534, 65534) != 0)
                 GTEST_SKIP() << "cannot give a file to another user here";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Note n = recording({}, 0);
        const QString section = store.sectionAudioURL(n.id, 0);
        c.plant(section);
        // The skip inside the lambda returns from the lambda alone; the test has to stop itself
        // here.
        if (IsSkipped())
            return;
        const auto recovered = store.recoverInterrupted(configuration);
        ASSERT_EQ(recovered.size(), 1u);
        EXPECT_TRUE(recovered[0].sections.empty());
        EXPECT_EQ(FileChecks::contents(section), torn);
    }
    EXPECT_EQ(FileChecks::contents(elsewhere), torn);
}

// Each note has an open section and a torn file, so its state is the one thing that keeps recovery
// away. Neither the note, its revision included, nor the odd 3'201 bytes may change.
TEST_F(NotesRecoveryTest, NotesInOtherStatesAreLeftAlone)
{
    for (NoteState state : {NoteState::ready, NoteState::finishing, NoteState::retry}) {
        Note n;
        n.id = QUuid::createUuid();
        n.state = state;
        n.sections = {{0, 0, 0, false, false, {}, {}}};
        store.create(n);
        sectionFile(n, 0, 3'201);
        EXPECT_TRUE(store.recoverInterrupted(configuration).empty());
        EXPECT_EQ(store.load(n.id), n);
        EXPECT_EQ(FileChecks::contents(store.sectionAudioURL(n.id, 0)).size(), 44 + 3'201);
    }
}

} // namespace

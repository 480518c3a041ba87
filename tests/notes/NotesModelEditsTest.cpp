// The notes controller: the user's edits, sharing and questions.
#include "NotesModelFixture.h"

#include "platform/PathBytes.h"
#include "support/FileChecks.h"

namespace {

using namespace NotesModelTesting;

// Drives the notes controller as its views would and checks what reaches the store, the clipboard,
// the mail program and the answering service. An edit test usually stores a note, loads the model,
// makes the edit and waits for the note's next revision before it reads the listed copy. The
// revision is therefore what puts asynchronous writes in order, and a test must count from the
// right one. Edits to passages, saving and mailing are tasks run to their end instead, and
// questions stay open until the test fails or finishes their promise.
class NotesModelEditsTest : public NotesModelFixture
{};

// Edits

TEST_F(NotesModelEditsTest, BookmarksAreClampedOrderedAndLimited)
{
    Note note = stored(NoteState::ready);
    TaskRunner::run(model->load());
    qint64 revision = 0;
    // Waits out each write before the next bookmark, so the five calls below must make revisions 1
    // to 5. The repeated 10'000 counts too: it adds no bookmark but still makes a revision.
    const auto bookmarkAt = [&](qint64 atMs) {
        model->bookmark(note.id, atMs);
        EXPECT_TRUE(waitForRevision(note.id, ++revision));
    };
    bookmarkAt(30'000);
    bookmarkAt(10'000);
    bookmarkAt(-500);
    bookmarkAt(90'000);
    bookmarkAt(10'000); // already one there
    std::vector<qint64> times;
    const Note bookmarked = *listed(note.id);
    for (const NoteHighlight& h : bookmarked.highlights) {
        times.push_back(h.atMs);
    }
    // Added as 30'000, 10'000, -500 and 90'000, the times come back sorted, with -500 raised to 0
    // and 90'000 lowered to 60'000, the end of the note.
    EXPECT_EQ(times, (std::vector<qint64>{0, 10'000, 30'000, 60'000}));

    // Fills the list to its limit of 200 directly in the store, which is quicker than 200
    // bookmarks through the model.
    store->update(note.id, [](Note& n) {
        n.highlights.clear();
        for (int i = 0; i < 200; ++i) {
            n.highlights.push_back({QUuid::createUuid(), i, QString()});
        }
    });
    // The store was changed behind the model, so the local counter no longer fits and is read
    // again from the file.
    revision = store->load(note.id)->revision;
    model->select(note.id);
    // Starts on another tab, so that the switch to the highlights checked below can only come from
    // addHighlight.
    model->setTab(NoteTab::summary);
    model->addHighlight();
    ASSERT_TRUE(waitForRevision(note.id, revision + 1)) << "the file is written all the same";
    EXPECT_EQ(listed(note.id)->highlights.size(), 200u);
    EXPECT_EQ(model->tab(), NoteTab::highlights);
}

// Each edit here is followed by a wait for its own revision, because the listed note is read
// straight after it.
TEST_F(NotesModelEditsTest, TitlesAndNamesAreBoundedAndBlankOnesFallBack)
{
    Note note = stored(NoteState::ready);
    HostedSummary summary;
    summary.title = QStringLiteral("  Launch   plan ");
    store->update(note.id, [&](Note& n) { n.summary = summary; });
    TaskRunner::run(model->load());
    qint64 revision = listed(note.id)->revision;

    model->rename(note.id, QString(200, u'a'));
    ASSERT_TRUE(waitForRevision(note.id, ++revision));
    EXPECT_EQ(listed(note.id)->title, QString(120, u'a'));
    EXPECT_TRUE(listed(note.id)->titleEdited);
    // A title of white space alone counts as none. The note goes back to its summary's title with
    // the runs of spaces collapsed, so "  Launch   plan " becomes "Launch plan", and it no longer
    // counts as edited by the user.
    model->rename(note.id, QStringLiteral(" \n "));
    ASSERT_TRUE(waitForRevision(note.id, ++revision));
    EXPECT_EQ(listed(note.id)->title, QStringLiteral("Launch plan"));
    EXPECT_FALSE(listed(note.id)->titleEdited);

    model->setSpeakerNames(note.id, QStringLiteral("Ana"), QStringLiteral("Ben"));
    ASSERT_TRUE(waitForRevision(note.id, ++revision));
    // A blank name removes the entry rather than storing an empty string, so only the name for
    // "you" is left in the map.
    model->setSpeakerNames(note.id, QStringLiteral("Ana"), QString());
    ASSERT_TRUE(waitForRevision(note.id, ++revision));
    EXPECT_EQ(listed(note.id)->speakerNames,
              (std::map<QString, QString>{{QStringLiteral("you"), QStringLiteral("Ana")}}));

    // Dismissals are kept as speaker and lower-case name, so "Carla" and "CARLA" are one entry,
    // "them|carla".
    model->dismissNameSuggestion(note.id, {Note::themSpeaker, QStringLiteral("Carla"), {}, 0});
    model->dismissNameSuggestion(note.id, {Note::themSpeaker, QStringLiteral("CARLA"), {}, 0});
    model->acceptNameSuggestion(note.id, {Note::roomSpeaker, QStringLiteral("Dora"), {}, 0});
    ASSERT_TRUE(waitForRevision(note.id, revision + 2));
    EXPECT_EQ(listed(note.id)->dismissedNameSuggestions, QStringList{QStringLiteral("them|carla")});
    // Three calls make exactly two revisions: the second one arrives above, and a third must not
    // come within the wait.
    EXPECT_FALSE(waitForRevision(note.id, revision + 3));
}

// An edit carries the passage the user saw as well as its index, and both must match the stored
// note before anything is written.
TEST_F(NotesModelEditsTest, AnEditGoesOnlyToThePassageTheUserEdited)
{
    const NoteTurn first = turn(0, 10'000, QStringLiteral("First passage."));
    const NoteTurn second = turn(10'000, 20'000, QStringLiteral("Second passage."));
    Note note = stored(NoteState::ready, 1000, {first, second});
    TaskRunner::run(model->load());

    // Sync replaced the turns while the sheet was open: index 1 now holds another passage.
    store->update(note.id, [&](Note& n) {
        n.turns = {turn(0, 5'000, QStringLiteral("Inserted.")), first, second};
    });
    // Index 1 was the second passage when the model loaded, but now holds the first. The edit is
    // refused, the passage there stays as it was, and no original turns are set aside.
    EXPECT_FALSE(TaskRunner::run(
        model->editTurn(note.id, 1, second, QStringLiteral("Changed."), QStringLiteral("You"))));
    EXPECT_EQ(store->load(note.id)->turns[1], first);
    EXPECT_FALSE(store->load(note.id)->originalTurns);

    // The same passage under its present index, 2, is accepted, and both the file and the listed
    // note show the new text.
    EXPECT_TRUE(TaskRunner::run(
        model->editTurn(note.id, 2, second, QStringLiteral("Changed."), QStringLiteral("You"))));
    EXPECT_EQ(store->load(note.id)->turns[2].text, QStringLiteral("Changed."));
    EXPECT_EQ(listed(note.id)->turns[2].text, QStringLiteral("Changed."));
}

// Makes one file of a note's folder impossible to remove: a read-only folder, or for root (who
// ignores that) an immutable file. Undone by the returned function.
std::function<void()> pinFile(const QString& folder, const QString& file)
{
    // Removing a file needs write permission on its folder, not on the file. Mode 0500 takes that
    // away and still lets the note be read.
    if (::geteuid() != 0) {
        ::chmod(QFile::encodeName(folder).constData(), 0500);
        return [folder] { ::chmod(QFile::encodeName(folder).constData(), 0700); };
    }
    // Any result but 0, such as when chattr is not installed or the file system has no such flag,
    // gives an empty function, which the caller must test before going on.
    if (QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("+i"), file}) != 0) {
        return nullptr;
    }
    return [file] { QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("-i"), file}); };
}

// Deletes one note that can go and one that cannot, to show that the list follows what is on disk
// and that one failure does not hold up the other deletion.
TEST_F(NotesModelEditsTest, ANoteWhoseFolderCannotBeRemovedStaysListed)
{
    Note kept = stored(NoteState::ready, 2000);
    Note gone = stored(NoteState::ready, 1000);
    const QString audio = noteFolder(kept.id) + QStringLiteral("/audio.m4a");
    AudioFixtures::writeWave(audio, 100);
    TaskRunner::run(model->load());
    model->select(gone.id);

    const std::function<void()> unpin = pinFile(noteFolder(kept.id), audio);
    ASSERT_TRUE(unpin) << "this file system cannot pin a file";
    model->deleteNote(kept.id);
    model->deleteNote(gone.id);
    ASSERT_TRUE(waitUntil([&] { return !listed(gone.id); }));
    // The selected note is gone, so the selection is cleared rather than moved to the note that is
    // left.
    EXPECT_EQ(model->selectedID(), std::nullopt);
    EXPECT_TRUE(listed(kept.id)) << "its note and audio are still on disk";
    EXPECT_TRUE(store->load(kept.id));
    // Undone before the test ends, so that the note's folder can be cleaned up.
    unpin();
    EXPECT_FALSE(QFileInfo::exists(noteFolder(gone.id)));
}

// The first edit sets the old turns aside as originalTurns. Restoring puts them back and clears
// that copy, and it marks the summary for a refresh because the transcript has changed once more.
TEST_F(NotesModelEditsTest, RestoringPutsBackTheTurnsBeforeTheFirstEdit)
{
    const NoteTurn original = turn(0, 10'000, QStringLiteral("As it was said."));
    Note note = stored(NoteState::ready, 1000, {original});
    TaskRunner::run(model->load());
    ASSERT_TRUE(TaskRunner::run(
        model->editTurn(note.id, 0, original, QStringLiteral("Edited."), QStringLiteral("You"))));
    const qint64 revision = listed(note.id)->revision;
    model->restoreTranscript(note.id);
    ASSERT_TRUE(waitForRevision(note.id, revision + 1));
    EXPECT_EQ(listed(note.id)->turns, std::vector<NoteTurn>{original});
    EXPECT_FALSE(listed(note.id)->originalTurns);
    EXPECT_TRUE(listed(note.id)->summaryNeedsRefresh);
}

// Empty text is not copied and shows no notice.
TEST_F(NotesModelEditsTest, ACopyShowsItsNoticeUntilTwoSecondsAfterTheLastCopy)
{
    model->copy(QString(), QStringLiteral("Nothing"));
    EXPECT_TRUE(clipboard.empty());
    EXPECT_FALSE(model->toast());
    model->copy(QStringLiteral("one"), QStringLiteral("Summary copied"));
    EXPECT_EQ(clipboard, std::vector<QString>{QStringLiteral("one")});
    EXPECT_EQ(model->toast(), QStringLiteral("Summary copied"));
    QTest::qWait(1000);
    model->copy(QStringLiteral("two"), QStringLiteral("Transcript copied"));
    // 2.5 seconds after the first copy but only 1.5 after the second. The notice still showing
    // proves that the first copy's two seconds do not end the second copy's notice.
    QTest::qWait(1500);
    EXPECT_EQ(model->toast(), QStringLiteral("Transcript copied"));
    ASSERT_TRUE(waitUntil([&] { return !model->toast(); }));
}

// Sharing

// The share document saved as a file, and handed to the mail program found on PATH: in the body
// while short, as a private attachment with the summary as body once long.
TEST_F(NotesModelEditsTest, TheShareDocumentIsSavedAsWrittenAndMailedInTheBodyOrAttached)
{
    Note note = stored(NoteState::ready, 1'600'000'000,
                       {turn(0, 4'000, QStringLiteral("We ship on Friday."))});
    // The slash must reach the mail program's subject unchanged.
    note.title = QStringLiteral("Release / plan");
    const QString document = NotesModel::shareDocument(note);
    ASSERT_TRUE(document.contains(QStringLiteral("We ship on Friday.")));

    const QString saved = folder.filePath(QStringLiteral("shared.txt"));
    EXPECT_TRUE(TaskRunner::run(model->saveShare(note, saved)));
    QFile file(saved);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(file.readAll()), document);

    // A stand-in mail program that writes each argument on a line of its own.
    QTemporaryDir bin;
    const QString argumentsFile = bin.filePath(QStringLiteral("arguments"));
    QFile script(bin.filePath(QStringLiteral("xdg-email")));
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    script.write("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n--\\n' \"$a\"; done > '" +
                 argumentsFile.toUtf8() + "'\n");
    // Closed before it is run: the text has to be on disk, and Linux refuses to execute a file
    // still open for writing.
    script.close();
    script.setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", bin.path().toUtf8() + ':' + path);
    const auto arguments = [&] {
        QFile f(argumentsFile);
        EXPECT_TRUE(f.open(QIODevice::ReadOnly));
        // The document has line breaks of its own, so arguments are split at the "--" line after
        // each one. The last separator leaves an empty piece at the end, which is dropped.
        QStringList list = QString::fromUtf8(f.readAll()).split(QStringLiteral("\n--\n"));
        list.removeLast();
        return list;
    };

    EXPECT_TRUE(TaskRunner::run(model->emailShare(note)));
    EXPECT_EQ(arguments(), (QStringList{QStringLiteral("--subject"), note.title,
                                        QStringLiteral("--body"), document}));

    // Past 16 KiB of UTF-8 the document goes as a file only this user can read.
    note.turns.push_back(turn(5'000, 9'000, QString(17 * 1024, u'x')));
    const QString longDocument = NotesModel::shareDocument(note);
    EXPECT_TRUE(TaskRunner::run(model->emailShare(note)));
    const QStringList sent = arguments();
    // Three options with a value each: subject, body and attachment. The body is now the summary
    // alone.
    ASSERT_EQ(sent.size(), 6);
    EXPECT_EQ(sent.mid(0, 3),
              (QStringList{QStringLiteral("--subject"), note.title, QStringLiteral("--body")}));
    EXPECT_EQ(sent[3], NoteExport::summary(note));
    EXPECT_EQ(sent[4], QStringLiteral("--attach"));
    const QString attachments = runtime.filePath(QStringLiteral("Kelvane"));
    EXPECT_EQ(QFileInfo(sent[5]).absolutePath(), attachments);
    // Qt also reports the current user's rights as the User flags. With those masked out, exactly
    // owner read, write and execute must be left, which is mode 0700.
    EXPECT_EQ(QFileInfo(attachments).permissions() &
                  ~(QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser),
              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QFile attached(sent[5]);
    ASSERT_TRUE(attached.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(attached.readAll()), longDocument);
    EXPECT_EQ(attached.permissions() & ~(QFileDevice::ReadUser | QFileDevice::WriteUser),
              QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    ASSERT_TRUE(QFile::remove(sent[5]));

    // A runtime folder that cannot be made private sends nothing: a link to a folder others may
    // use is followed, and never re-moded.
    ASSERT_TRUE(QDir(attachments).removeRecursively());
    const QString shared = folder.filePath(QStringLiteral("shared"));
    ASSERT_TRUE(QDir().mkpath(shared));
    ASSERT_TRUE(QFile::setPermissions(shared, QFile::ReadOwner | QFile::WriteOwner |
                                                  QFile::ExeOwner | QFile::ReadOther |
                                                  QFile::ExeOther));
    ASSERT_TRUE(QFile::link(shared, attachments));
    // Clears the record of the earlier mail, so that a file found here afterwards could only come
    // from a new run of the mail program.
    QFile::remove(argumentsFile);
    EXPECT_FALSE(TaskRunner::run(model->emailShare(note)));
    EXPECT_FALSE(QFile::exists(argumentsFile));
    qputenv("PATH", path);
}

// The share saved into a folder named in bytes that are no text, and mailed from a runtime folder
// so named: the file is written whole in that very folder, and the mail program is handed the
// attachment by its bytes; a look-alike folder is never written to.
TEST_F(NotesModelEditsTest, TheShareGoesByItsBytesIntoFoldersNamedInBytesThatAreNoText)
{
    // The second passage alone is 17 KiB, past the limit for the body, so mailing this note has to
    // use an attachment.
    Note note = stored(NoteState::ready, 1'600'000'000,
                       {turn(0, 4'000, QStringLiteral("We ship on Friday.")),
                        turn(5'000, 9'000, QString(17 * 1024, u'x'))});
    const FileChecks::BytesFolder cafe(folder.path());
    ASSERT_TRUE(cafe.made);
    // The name a lossy conversion would produce, with a question mark for the byte that is no
    // text. The folder exists, so a write gone astray would succeed and be seen.
    const QByteArray alike = QFile::encodeName(folder.path()) + "/caf?";
    ASSERT_EQ(::mkdir(alike.constData(), 0700), 0);
    const QString document = NotesModel::shareDocument(note);

    EXPECT_TRUE(
        TaskRunner::run(model->saveShare(note, PathBytes::decode(cafe.path + "/shared.txt"))));
    // Exactly one name: no temporary file is left beside the saved share.
    EXPECT_EQ(FileChecks::namesIn(cafe.path), QByteArrayList{"shared.txt"});
    EXPECT_EQ(FileChecks::contentsAt(cafe.path + "/shared.txt"), document.toUtf8());
    EXPECT_TRUE(FileChecks::namesIn(alike).isEmpty());

    // A stand-in mail program that writes the attachment's path as it was handed over.
    QTemporaryDir bin;
    const QByteArray handed = QFile::encodeName(bin.filePath(QStringLiteral("attached")));
    // The attachment's path is the sixth argument, after the subject, body and attach options and
    // the first two values. It is printed without a line break, so the file holds its bytes and
    // nothing else.
    ASSERT_TRUE(FileChecks::writeFileAt(QFile::encodeName(bin.filePath("xdg-email")),
                                        "#!/bin/sh\nprintf '%s' \"$6\" > '" + handed + "'\n"));
    ASSERT_EQ(::chmod(QFile::encodeName(bin.filePath("xdg-email")).constData(), 0700), 0);
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", QFile::encodeName(bin.path()) + ':' + path);
    runtimeHome = PathBytes::decode(cafe.path);
    EXPECT_TRUE(TaskRunner::run(model->emailShare(note)));
    qputenv("PATH", path);
    const QByteArray attachment = FileChecks::contentsAt(handed);
    // Compared as hex, since the path's bytes are no valid text and a failure should still print
    // readably.
    EXPECT_EQ(attachment.toHex().toStdString(),
              (cafe.path + "/Kelvane/" + note.id.toString(QUuid::WithoutBraces).toUtf8() + ".txt")
                  .toHex()
                  .toStdString());
    EXPECT_EQ(FileChecks::contentsAt(attachment), document.toUtf8());
    EXPECT_TRUE(FileChecks::namesIn(alike).isEmpty());
}

// Questions

TEST_F(NotesModelEditsTest, QuestionsAreAskedOneAtATimePerNoteAndKeptFiveDeep)
{
    const std::vector<NoteTurn> turns{
        turn(0, 10'000, QStringLiteral("We agreed to ship the release on Friday after review."))};
    Note a = stored(NoteState::ready, 2000, turns);
    Note b = stored(NoteState::ready, 1000, turns);
    TaskRunner::run(model->load());

    model->ask(a.id, QStringLiteral("  When   do\n\nwe ship? "));
    model->ask(a.id, QStringLiteral("Ignored while the first is asked"));
    model->ask(b.id, QStringLiteral("Sent for another note"));
    model->ask(a.id, QStringLiteral("x"));
    // Of four calls only the first for each note is sent. The second note's question goes out
    // although the first note's is still open, and white space in a question is trimmed and
    // collapsed.
    ASSERT_EQ(service.questions.size(), 2u);
    EXPECT_EQ(service.questions[0].first, QStringLiteral("When do we ship?"));
    EXPECT_EQ(model->questions(a.id).size(), 1u);

    std::shared_ptr<QPromise<HostedAnswer>> pending = service.questions[0].second;
    for (int i = 0; i < 5; ++i) {
        // The open question has to fail before the next is asked, or the next would be ignored.
        // Six are asked in all, so the first one drops off the list.
        fail(*pending, HostedError::offline());
        ASSERT_TRUE(waitUntil([&] {
            return model->questions(a.id).front().state.kind == NoteQuestion::State::Kind::failed;
        }));
        model->ask(a.id, QStringLiteral("Question %1").arg(i));
        pending = service.questions.back().second;
    }
    const std::vector<NoteQuestion> kept = model->questions(a.id);
    ASSERT_EQ(kept.size(), 5u);
    // Newest first: "Question 4" is still open at the front, and the entry behind it, "Question
    // 3", failed as offline.
    EXPECT_EQ(kept.front().question, QStringLiteral("Question 4"));
    EXPECT_EQ(kept.back().question, QStringLiteral("Question 0"));
    EXPECT_EQ(kept[1].state, NoteQuestion::State::failed(QStringLiteral(
                                 "Couldn’t reach Ondrel. Check your connection and try again.")));
}

// An expired session is reported twice over: to the account handler and as the question's own
// message.
TEST_F(NotesModelEditsTest, ARetriedQuestionShowsOnlyItsOwnAnswer)
{
    const std::vector<NoteTurn> turns{
        turn(0, 10'000, QStringLiteral("We agreed to ship the release on Friday after review."))};
    Note note = stored(NoteState::ready, 1000, turns);
    std::vector<HostedError> accountErrors;
    model->onAccountError = [&](const HostedError& e) { accountErrors.push_back(e); };
    TaskRunner::run(model->load());

    model->ask(note.id, QStringLiteral("When do we ship?"));
    fail(*service.questions[0].second, HostedError::sessionExpired());
    ASSERT_TRUE(waitUntil([&] { return !accountErrors.empty(); }));
    ASSERT_TRUE(waitUntil([&] {
        return model->questions(note.id).front().state.kind == NoteQuestion::State::Kind::failed;
    }));
    EXPECT_EQ(model->questions(note.id).front().state.message,
              QStringLiteral("Sign in to Ondrel again to ask about this recording."));

    const QUuid failed = model->questions(note.id).front().id;
    model->retryQuestion(note.id, failed);
    // The retry takes the failed question's place in the list under a new id, instead of adding a
    // second entry.
    ASSERT_EQ(model->questions(note.id).size(), 1u);
    EXPECT_NE(model->questions(note.id).front().id, failed);
    EXPECT_EQ(model->questions(note.id).front().state, NoteQuestion::State::asking());
    ASSERT_EQ(service.questions.size(), 2u);
    HostedAnswer answer;
    answer.found = true;
    // The cited words are found in the note's only passage, part 1, which starts at 0.
    answer.sentences = {
        {QStringLiteral("On Friday."), {{QStringLiteral("ship the release on Friday"), 1, 0}}}};
    finish(*service.questions[1].second, answer);
    ASSERT_TRUE(waitUntil([&] {
        return model->questions(note.id).front().state.kind == NoteQuestion::State::Kind::answered;
    }));
    EXPECT_EQ(model->questions(note.id).front().state.sentences.front().text,
              QStringLiteral("On Friday."));
}

} // namespace

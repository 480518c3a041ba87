/*
 * Checks the closures that NotesActions::live builds over a NotesModel by what becomes of the note
 * they act on. The table test runs every action against a live controller, where the changed note
 * must turn up in the model's list, and against a preview, where list and store must stay as they
 * were. The second test calls the closures on a preview and again once its controller is
 * destroyed.
 */
#include "notes/controller/NotesModel.h"
#include "pages/notes/NotesActions.h"
#include "pages/notes/NotesFixture.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

namespace {

using namespace NotesFixture;

// Returns a copy, so the caller keeps no reference into the model's list, and nullopt when no note
// has the id, which lets a polling caller simply try again.
std::optional<Note> listed(const NotesModel& model, const QUuid& id)
{
    for (const Note& note : model.notes())
        if (note.id == id)
            return note;
    return std::nullopt;
}

TEST(NotesActions, ClosuresOverALiveAndAPreviewController)
{
    // 130 characters whose first 120 end in a space.
    const QString longTitle = QString(119, 'a') + QStringLiteral(" ") + QString(10, 'b');
    // One character over the limit of 80, so a label kept whole and a label cut one too short both
    // fail.
    const QString longLabel = QString(81, 'l');
    struct Case
    {
        const char* name;
        std::function<void(NotesActions&, const Note&)> act;
        std::function<bool(const Note&)> changed; // on the note as the live controller lists it
    };
    const Case cases[] = {
        {"a blank title gives back the automatic one",
         [](NotesActions& a, const Note& n) { a.rename(n.id, QStringLiteral("  \n ")); },
         [](const Note& n) { return n.title == "New recording" && !n.titleEdited; }},
        {"a long title keeps its first 120 characters, trimmed",
         [&](NotesActions& a, const Note& n) { a.rename(n.id, longTitle); },
         [](const Note& n) { return n.title == QString(119, 'a') && n.titleEdited; }},
        {"a title with line breaks is stored on one line",
         [](NotesActions& a, const Note& n) { a.rename(n.id, QStringLiteral("Q3\n\n plan")); },
         [](const Note& n) { return n.title == "Q3 plan"; }},
        {"a bookmark label of 81 keeps 80",
         [&](NotesActions& a, const Note& n) {
             a.renameHighlight(n.id, n.highlights.front().id, longLabel);
         },
         [](const Note& n) { return n.highlights.front().label == QString(80, 'l'); }},
        {"a bookmark at a time", [](NotesActions& a, const Note& n) { a.bookmark(n.id, 30'000); },
         [](const Note& n) { return n.highlights.size() == 2 && n.highlights[1].atMs == 30'000; }},
        {"a bookmark removed",
         [](NotesActions& a, const Note& n) { a.deleteHighlight(n.id, n.highlights.front().id); },
         [](const Note& n) { return n.highlights.empty(); }},
        {"speaker names bounded to 40",
         [](NotesActions& a, const Note& n) {
             // The first name is five characters too long and the second has spaces around it, so
             // one case covers both cutting and trimming.
             a.setSpeakerNames(n.id, QString(45, 'y'), QStringLiteral(" Dana "));
         },
         [](const Note& n) {
             return n.speakerNames.at("you") == QString(40, 'y') &&
                    n.speakerNames.at("them") == "Dana";
         }},
    };
    for (const Case& c : cases) {
        for (bool live : {true, false}) {
            // Each case gets its own controller and store in both modes, so no change carries over
            // from the case before.
            Controller controller(live);
            const Note note = readyNote();
            controller.store->create(note);
            if (!live)
                controller.model->setPreviewState({note}, std::nullopt, std::nullopt, std::nullopt,
                                                  {});
            NotesActions actions = NotesActions::live(*controller.model, [] {});
            c.act(actions, note);
            if (live) {
                // A live change reaches the list through the event loop, so the condition is
                // polled; it also holds off while the note isn't listed yet.
                EXPECT_TRUE(waitUntil([&] {
                    const std::optional<Note> n = listed(*controller.model, note.id);
                    return n && c.changed(*n);
                })) << c.name;
            } else {
                // A preview changes neither its list nor the file.
                QCoreApplication::processEvents();
                EXPECT_EQ(controller.model->notes(), std::vector<Note>{note}) << c.name;
                EXPECT_EQ(controller.store->load(note.id)->revision, note.revision) << c.name;
            }
        }
    }
}

TEST(NotesActions, SelectActsOnAPreviewAndNothingOutlivesTheController)
{
    // Held by pointer so that the test can destroy the controller while the closures live on.
    auto controller = std::make_unique<Controller>(false);
    const Note note = readyNote();
    controller->model->setPreviewState({note}, std::nullopt, std::nullopt, std::nullopt, {});
    int records = 0;
    NotesActions actions = NotesActions::live(*controller->model, [&] { ++records; });
    actions.select(note.id);
    EXPECT_EQ(controller->model->selectedID(), note.id);
    actions.record();
    EXPECT_EQ(records, 1);
    actions.openSystemAudioSettings(); // nothing to open here, and nothing breaks

    controller.reset();
    actions.select(note.id);
    actions.stop();
    actions.rename(note.id, QStringLiteral("x"));
    // Starts as true, so the false expected below can only come from the edit's own answer.
    bool edited = true;
    // A QCoro task starts running at the call, and the check right after it expects the edit to
    // have finished without a turn of the event loop.
    [&]() -> QCoro::Task<void> {
        edited = co_await actions.editTurn(note.id, 0, note.turns.front(), "y", "You");
    }();
    EXPECT_FALSE(edited);
}

} // namespace

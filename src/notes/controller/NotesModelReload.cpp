#include "notes/controller/NotesModel.h"

#include "notes/store/NotePlayer.h"
#include "notes/store/NotesStore.h"

#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

QCoro::Task<void> NotesModel::reload()
{
    if (!m_live || !m_loaded || m_recording || m_isStarting)
        co_return;
    QPointer<NotesModel> self(this);
    // A recording that starts during the read makes its note after it: that list would drop it.
    const auto started = std::make_shared<bool>(false);
    const QMetaObject::Connection starting =
        connect(this, &NotesModel::isStartingChanged, this, [started] { *started = true; });
    const std::shared_ptr<NotesStore> store = m_env.store;
    // Named: g++ 12 destroys a lambda temporary inside a co_await expression twice.
    QFuture<std::shared_ptr<NotesStore::Listing>> reading =
        QtConcurrent::run(m_storePool.get(),
                          [store] { return std::make_shared<NotesStore::Listing>(store->list()); });
    std::shared_ptr<NotesStore::Listing> stored = co_await reading;
    if (!self)
        co_return;
    disconnect(starting);
    // What is left out is so whatever the list takes.
    setLeftOut(std::move(stored->leftOut));
    if (!*started && !m_recording && !m_isStarting)
        take(stored->notes);
    // Thousands of notes took the main thread tens of milliseconds to free (the future keeps its
    // holder, so the notes themselves are handed over).
    m_storePool->start([gone = std::move(stored->notes)]() mutable { gone.clear(); });
}

void NotesModel::setLeftOut(NotesStore::LeftOut leftOut)
{
    if (leftOut == m_leftOut)
        return;
    m_leftOut = std::move(leftOut);
    emit leftOutChanged();
}

void NotesModel::take(std::vector<Note>& stored)
{
    QHash<QUuid, std::size_t> here;
    for (std::size_t i = 0; i < m_notes.size(); ++i)
        here.insert(m_notes[i].id, i);
    // Changed notes are replaced in place first, as any update is (an older copy never replaces
    // a newer one: an edit made here may be published after the read).
    bool membership = stored.size() != m_notes.size();
    for (Note& note : stored) {
        const auto found = here.constFind(note.id);
        if (found == here.cend()) {
            membership = true;
        } else if (note.revision != m_notes[*found].revision) {
            applyListed(std::move(note), *found);
        }
    }
    if (!membership)
        return;
    std::vector<Note> next;
    next.reserve(stored.size());
    for (Note& note : stored) {
        const auto found = here.constFind(note.id);
        next.push_back(found == here.cend() ? std::move(note) : std::move(m_notes[*found]));
    }
    // Only moved-from notes are left to free here.
    m_notes = std::move(next);
    emit notesChanged();
    if (m_selectedID && !indexOf(*m_selectedID)) {
        if (m_player->noteID() == m_selectedID)
            m_player->unload();
        setSelectedID(std::nullopt);
    }
}
